// The named-pipe wire protocol's messages, byte for byte: how a key names its
// socket file, how requests and replies cross the socket, and the sealed page
// through which the server tells its disconnect (see pipe_protocol.h).
#include "pipe_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// Keys at most this long, of plain characters, name their socket file directly.
constexpr size_t kMaxPlainKeyLength = 48;

// What a shared page must be before it is mapped: sealed so that no process
// can shrink it under the mapping (a touch past a file's end is SIGBUS), and
// of its size.
constexpr int kShareSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Tells whether a key can serve as a file name unchanged. Upper-case letters, slashes, spaces and
// bytes outside ASCII all fail, as do an empty key and one that starts with a dot; 48 characters
// still pass, 49 do not.
bool IsPlainKey(const std::string &key)
{
    if (key.empty() || key.size() > kMaxPlainKeyLength || key[0] == '.') {
        return false;
    }
    for (char c : key) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                     c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// 64-bit FNV-1a: each byte is xored in, then multiplied by the FNV prime, wrapping modulo 2^64.
// The basis is a parameter so that two runs over one key give different halves. The unsigned char
// matters, since a sign-extended byte would change the hash.
uint64_t Fnv1a(const std::string &text, uint64_t basis)
{
    uint64_t hash = basis;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// Waits until `deadline` (-1: without limit) for fd to become readable.
// Returns 1 when it did, 0 on time-out, -1 on failure.
int WaitReadable(int fd, int64_t deadline)
{
    for (;;) {
        pollfd poller = {fd, POLLIN, 0};
        int ready = poll(&poller, 1, PollTimeoutUntil(deadline));
        if (ready > 0) {
            // Readable here includes a hang-up or an error on the socket; the recvmsg that follows
            // finds out which.
            return 1;
        }
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        // A time-out of poll alone is not the end: PollTimeoutUntil cuts far deadlines to INT_MAX
        // milliseconds, so the clock decides. An interrupted poll just goes round again with what
        // time is left.
        if (ready == 0 && deadline >= 0 && NowMs() >= deadline) {
            return 0;
        }
    }
}

}  // namespace

std::string SocketFileOf(const std::string &key)
{
    if (IsPlainKey(key)) {
        // The prefixes keep the two kinds of name apart: a plain key that looks like a hash still
        // begins with "n-", never "h-".
        return "n-" + key;
    }
    // Two characters of prefix, 32 hex digits and the terminator take 35 bytes.
    char hex[40];
    std::snprintf(hex, sizeof hex, "h-%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(key, 0xcbf29ce484222325ull)),
                  static_cast<unsigned long long>(Fnv1a(key, 0x84222325cbf29ce4ull)));
    return hex;
}

// Asks the kernel for the peer's credentials, which the peer cannot forge in its messages. A
// failed query counts as another user.
bool IsOwnUser(int fd)
{
    ucred peer;
    socklen_t peerSize = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.uid == geteuid();
}

DWORD ConnectAtOnce(int fd, const sockaddr_un &address)
{
    int connected;
    do {
        connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    return connected == 0 ? ERROR_SUCCESS : ErrorFromPipeConnectErrno(errno);
}

bool SendRequestOn(int fd, uint16_t kind, uint32_t access, const std::string &key)
{
    Request request = {kMagic, kVersion, kind, access, static_cast<uint32_t>(key.size())};
    // Header and name go out in one sendmsg, so the server can usually read both at once. The
    // const_cast only satisfies iovec, which has no const form; sending does not write to the key.
    iovec pieces[2] = {{&request, sizeof request}, {const_cast<char *>(key.data()), key.size()}};
    msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    // A short send counts as failure too, as nothing here sends the rest. MSG_NOSIGNAL turns a
    // vanished server into an error instead of SIGPIPE.
    return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request + key.size());
}

// Stateless: the caller passes everything received so far and calls again once more has come. With
// 10 bytes, 6 are missing; with 30 bytes and a nameLength of 20, the whole is 36 and again 6 are
// missing.
ParsedRequest ParseRequest(const std::string &bytes)
{
    ParsedRequest parsed = {RequestProgress::Incomplete, sizeof(Request), {}, std::string()};
    if (bytes.size() < sizeof(Request)) {
        parsed.missing = sizeof(Request) - bytes.size();
        return parsed;
    }
    std::memcpy(&parsed.header, bytes.data(), sizeof(Request));
    // The length is checked before it is used, so a client cannot make the server wait for or hold
    // more than the limit.
    if (parsed.header.magic != kMagic || parsed.header.nameLength > kMaxWireNameLength) {
        parsed.progress = RequestProgress::Malformed;
        return parsed;
    }
    // Decided from the header alone, without waiting for the name, so the client can be answered
    // at once.
    if (parsed.header.version != kVersion) {
        parsed.progress = RequestProgress::OtherVersion;
        return parsed;
    }
    size_t whole = sizeof(Request) + parsed.header.nameLength;
    if (bytes.size() < whole) {
        parsed.missing = whole - bytes.size();
        return parsed;
    }
    parsed.progress = RequestProgress::Whole;
    parsed.name = bytes.substr(sizeof(Request), parsed.header.nameLength);
    return parsed;
}

bool SendReply(int fd, uint16_t kind, DWORD status, uint32_t detail, const int *passedFds,
               size_t passedCount)
{
    Reply reply = {kMagic, kVersion, kind, status, detail};
    iovec data = {&reply, sizeof reply};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Keeps the copy below within the control buffer, which has room for kMaxPassedFds
    // descriptors.
    passedCount = std::min(passedCount, kMaxPassedFds);
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedFds * sizeof(int))];
    if (passedCount > 0) {
        message.msg_control = control;
        // Must be set before CMSG_FIRSTHDR, which returns null when the length cannot hold a
        // header. CMSG_SPACE counts the trailing padding, CMSG_LEN does not.
        message.msg_controllen = CMSG_SPACE(passedCount * sizeof(int));
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(passedCount * sizeof(int));
        std::memcpy(CMSG_DATA(header), passedFds, passedCount * sizeof(int));
    }
    return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof reply);
}

ReplyOutcome ReceiveReply(int fd, uint16_t kind, int64_t deadline, Reply *reply, int *passedFds,
                          size_t passedCount)
{
    char *bytes = reinterpret_cast<char *>(reply);
    size_t done = 0;
    // Descriptors are gathered here first and handed over only once the reply has proved good, so
    // a caller never gets any from a failed one.
    int received[kMaxPassedFds] = {-1, -1};
    size_t receivedCount = 0;
    ReplyOutcome outcome = ReplyOutcome::Received;
    while (done < sizeof *reply) {
        int ready = WaitReadable(fd, deadline);
        if (ready <= 0) {
            outcome = ready == 0 ? ReplyOutcome::Late : ReplyOutcome::Closed;
            break;
        }
        // Continues where the last read stopped: after 6 bytes, the next read asks for the
        // remaining 10.
        iovec data = {bytes + done, sizeof *reply - done};
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        // Room for the descriptors a reply may carry; the kernel closes any beyond.
        alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedFds * sizeof(int))];
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Readiness may prove false, so the read itself must not block past the deadline; EAGAIN
        // leads back to the wait. Close-on-exec is set as the descriptors arrive, leaving no gap
        // for a fork and exec in another thread.
        ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                if (receivedCount < kMaxPassedFds) {
                    received[receivedCount++] = passed;
                } else {
                    close(passed);
                }
            }
        }
        if (n <= 0) {
            outcome = done == 0 && receivedCount == 0 ? ReplyOutcome::Unanswered
                                                      : ReplyOutcome::Closed;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (outcome == ReplyOutcome::Received) {
        if (reply->magic != kMagic) {
            outcome = ReplyOutcome::Closed;
        } else if (reply->version != kVersion) {
            // The outcome stays Received, so the caller meets this as an ordinary refusal by
            // status. The kind is not compared, as the version already differs.
            reply->status = ERROR_NOT_SUPPORTED;  // a server of another version
        } else if (reply->kind != kind) {
            outcome = ReplyOutcome::Closed;
        }
    }
    bool keep = outcome == ReplyOutcome::Received;
    for (size_t i = 0; i < passedCount; ++i) {
        passedFds[i] = keep && i < receivedCount ? received[i] : -1;
    }
    // Closes what the caller was not given: the surplus of a good reply, or every descriptor of a
    // failed one.
    for (size_t i = keep ? passedCount : 0; i < receivedCount; ++i) {
        close(received[i]);
    }
    return outcome;
}

DWORD MakeBell(int fds[2])
{
    // Non-blocking, so that a ring never waits, whatever waiters do to the pipe.
    return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

void RingBell(int fds[2])
{
    if (fds[1] >= 0) {
        char ring = 1;
        // Written while the bell's own read end is still open, so the write cannot raise SIGPIPE
        // even if no waiter is left.
        ssize_t written = write(fds[1], &ring, 1);
        (void)written;  // a full pipe has rung already
        close(fds[1]);
    }
    if (fds[0] >= 0) {
        close(fds[0]);
    }
    // Marks the bell as never made, so ringing it again does nothing and cannot close a reused
    // descriptor number.
    fds[0] = -1;
    fds[1] = -1;
}

// True for either end, and for a named FIFO as well; which end it is remains unchecked.
bool IsPipeEnd(int fd)
{
    struct stat status;
    return fd >= 0 && fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

BellOutcome WaitForBells(const int bells[2], int64_t deadline)
{
    for (;;) {
        pollfd polled[2] = {{bells[kListenBell], POLLIN, 0}, {bells[kPipeBell], POLLIN, 0}};
        int ready = poll(polled, 2, PollTimeoutUntil(deadline));
        if (ready < 0 && errno != EINTR) {
            if (deadline >= 0 && NowMs() >= deadline) {
                return BellOutcome::Late;
            }
            usleep(10000);  // out of memory: try again shortly
            continue;
        }
        // Tests for any event, not just POLLIN: if the server dies without ringing, its write end
        // closes and only POLLHUP is reported.
        if (polled[kPipeBell].revents != 0) {
            return BellOutcome::Gone;
        }
        if (polled[kListenBell].revents != 0) {
            return BellOutcome::Listening;
        }
        if (ready == 0 && deadline >= 0 && NowMs() >= deadline) {
            return BellOutcome::Late;
        }
    }
}

Result<NewShare> CreateShare()
{
    int fd = memfd_create("ostrel-pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return Failure{ErrorFromErrno(errno)};
    }
    void *page = MAP_FAILED;
    // The size must come first, as the seals forbid any later change of it. Writing stays unsealed
    // because the server sets the flag through its mapping.
    if (ftruncate(fd, kShareSize) == 0 && fcntl(fd, F_ADD_SEALS, kShareSeals) == 0) {
        page = mmap(nullptr, kShareSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (page == MAP_FAILED) {
        // Taken before close, which may overwrite errno.
        DWORD error = ErrorFromErrno(errno);
        close(fd);
        return Failure{error};
    }
    // A new memfd reads as zeros: not disconnected.
    return NewShare{static_cast<ConnectionShare *>(page), fd};
}

Result<ConnectionShare *> MapPassedShare(int fd)
{
    struct stat status;
    int seals = fd >= 0 ? fcntl(fd, F_GET_SEALS) : -1;
    // With the seals confirmed first, the size that fstat reports can no longer change before or
    // after the mapping. A descriptor that does not support seals fails at F_GET_SEALS.
    if (seals < 0 || (seals & kShareSeals) != kShareSeals || fstat(fd, &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(kShareSize)) {
        return Failure{ERROR_BAD_PIPE};
    }
    void *page = mmap(nullptr, kShareSize, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        return Failure{ErrorFromErrno(errno)};
    }
    // The mapping outlives the descriptor, which stays open here and remains the caller's to
    // close.
    return static_cast<ConnectionShare *>(page);
}

// The server must close its own copy of the write end once it is passed on, or the read end never
// reports a hang-up. Close-on-exec keeps programs started by either side from holding the line
// open.
DWORD MakeLifeLine(int fds[2])
{
    return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

bool LifeLineEnded(int readEnd)
{
    // Asked for no event: only the end of the writers (POLLHUP) or a fault
    // answers, whatever a client may have written into it.
    pollfd polled = {readEnd, 0, 0};
    int ready;
    do {
        ready = poll(&polled, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // The zero time-out makes this a mere look. If poll itself fails, the line counts as still
    // held.
    return ready > 0;
}

int64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int PollTimeoutUntil(int64_t deadline)
{
    if (deadline < 0) {
        return -1;
    }
    // With a deadline of 5000, a clock at 3200 gives 1800 and one at 6000 gives 0. The lower bound
    // matters, since a negative time-out would make poll wait forever.
    return static_cast<int>(std::clamp<int64_t>(deadline - NowMs(), 0, INT_MAX));
}

}  // namespace ostrel

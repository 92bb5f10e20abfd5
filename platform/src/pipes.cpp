// Named pipes over Unix domain stream sockets.
//
// A pipe name that this process serves is one listening socket in the user's
// private directory, with one thread that answers clients at once, as the
// Windows pipe file system does, whether or not the server is inside
// ConnectNamedPipe. A connected instance is the accepted socket; the client
// end is the socket that connected. Message-type pipes frame each write with
// its length; byte-type pipes are the bare stream. The server's disconnect is
// told to the client through a page the two share, since the stream alone
// cannot tell it from a close. docs/wire-protocol.md gives the protocol.
#include "pipes.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "handles.h"
#include "win32_constants.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire protocol's integers are little-endian, as the host's");

namespace ostrel {

namespace {

// ---- Names -----------------------------------------------------------------

// The ANSI calls convert names into a MAX_PATH buffer: 259 characters and the NUL.
constexpr size_t kMaxAnsiNameLength = 259;
// Keys at most this long, of plain characters, name their socket file directly.
constexpr size_t kMaxPlainKeyLength = 48;

enum class NameUse { Create, Wait, Open };

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithIgnoringCase(const char *text, const char *prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (LowerAscii(*text) != *prefix) {
            return false;
        }
    }
    return true;
}

// The code a call fails with for a name outside \\.\pipe\, as Wine answers
// where Windows' documentation names none: 3 for a remote name, an empty one
// and one under another device (\\.\pipx\name); otherwise, for a path on a
// drive or a relative one, CreateNamedPipeA gives 123 and WaitNamedPipeA 3.
DWORD NotAPipeName(const char *name, NameUse use, bool device)
{
    bool remote = !device && IsSeparator(name[0]) && IsSeparator(name[1]);
    if (use == NameUse::Create && !device && !remote && name[0] != '\0') {
        return ERROR_INVALID_NAME;
    }
    return ERROR_PATH_NOT_FOUND;
}

// Takes NAME out of \\.\pipe\NAME (also \\?\pipe\NAME, and '/' for '\' in the
// \\.\ form) and gives it in lower case, the key under which the pipe is
// known: names differ only in ASCII case mean the same pipe. Returns 0 or the
// code that the call fails with.
DWORD PipeKeyOf(const char *name, NameUse use, std::string *key)
{
    if (name == nullptr) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (std::strlen(name) > kMaxAnsiNameLength) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    bool dotted = IsSeparator(name[0]) && IsSeparator(name[1]) && name[2] == '.' &&
                  IsSeparator(name[3]);
    bool literal = std::strncmp(name, "\\\\?\\", 4) == 0;
    if (!dotted && !literal) {
        return NotAPipeName(name, use, false);
    }
    const char *rest = name + 4;
    bool pipeDevice = StartsWithIgnoringCase(rest, "pipe");
    bool underPipe = pipeDevice && (dotted ? IsSeparator(rest[4]) : rest[4] == '\\');
    // WaitNamedPipeA takes \\.\pipe, without the separator, as a name under no pipe device.
    bool pipeSystem = pipeDevice && rest[4] == '\0' && use != NameUse::Wait;
    if (!underPipe && !pipeSystem) {
        return NotAPipeName(name, use, true);
    }
    const char *pipeName = underPipe ? rest + 5 : rest + 4;
    if (*pipeName == '\0') {
        // The pipe file system itself (\\.\pipe\ or \\.\pipe), which holds no data.
        switch (use) {
        case NameUse::Create: return ERROR_INVALID_NAME;
        case NameUse::Wait: return ERROR_INVALID_PARAMETER;
        case NameUse::Open: return ERROR_NOT_SUPPORTED;
        }
    }
    key->clear();
    for (const char *c = pipeName; *c != '\0'; ++c) {
        key->push_back(dotted && *c == '/' ? '\\' : LowerAscii(*c));
    }
    return ERROR_SUCCESS;
}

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

uint64_t Fnv1a(const std::string &text, uint64_t basis)
{
    uint64_t hash = basis;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// The socket's file name: the key itself when it is short and plain, else 128
// bits of hash, so that every legal name fits in sun_path. Two keys that hash
// alike are told apart by the name that the client sends.
std::string SocketFileOf(const std::string &key)
{
    if (IsPlainKey(key)) {
        return "n-" + key;
    }
    char hex[40];
    std::snprintf(hex, sizeof hex, "h-%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(key, 0xcbf29ce484222325ull)),
                  static_cast<unsigned long long>(Fnv1a(key, 0x84222325cbf29ce4ull)));
    return hex;
}

std::mutex directoryMutex;
std::string *directoryOverride = nullptr;  // guarded by directoryMutex; never freed

// Opens the private directory and checks that it is a directory of this
// user's that nobody else may enter. A server creates it, mode 0700, when
// missing; a client creates nothing, and where the directory is missing or
// cannot be opened there is no pipe to reach (2). Returns its descriptor, or
// -1 with the code: 5 when it is not private.
enum class DirectoryUse { Serve, Reach };

int OpenPrivateDirectory(const std::string &directory, DirectoryUse use, DWORD *error)
{
    bool created = use == DirectoryUse::Serve && mkdir(directory.c_str(), 0700) == 0;
    if (use == DirectoryUse::Serve && !created && errno != EEXIST) {
        *error = ErrorFromPathErrno(errno, directory.c_str());
        return -1;
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED
                 : use == DirectoryUse::Reach   ? ERROR_FILE_NOT_FOUND
                                                : ErrorFromErrno(errno);
        return -1;
    }
    if (created) {
        fchmod(fd, 0700);  // whatever the umask took away
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 0777) != 0700) {
        close(fd);
        *error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

bool SocketAddressOf(const std::string &path, sockaddr_un *address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// ---- Wire protocol -----------------------------------------------------------

constexpr uint32_t kMagic = 0x5054534f;  // "OSTP"
constexpr uint16_t kVersion = 1;
constexpr uint16_t kOpenRequest = 1;
constexpr uint16_t kWaitRequest = 2;
constexpr uint32_t kWantsRead = 1;
constexpr uint32_t kWantsWrite = 2;
constexpr uint32_t kMessageTypePipe = 1;
constexpr uint32_t kMaxWireNameLength = 1024;
constexpr int kRequestTimeoutMs = 2000;   // a client sends its request with its connect
constexpr int kReplyTimeoutMs = 30000;    // the server answers from its own thread

struct Request {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t access;
    uint32_t nameLength;
};
static_assert(sizeof(Request) == 16, "requests are 16 bytes before the name");

struct Reply {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t status;  // a Windows error code; ERROR_IO_PENDING: wait for a second reply
    uint32_t detail;  // open: kMessageTypePipe or 0; pending wait: the default time-out
};
static_assert(sizeof(Reply) == 16, "replies are 16 bytes");

// The page that both ends of a connection map. Only the server writes it.
struct ConnectionShare {
    std::atomic<uint32_t> serverDisconnected;
};
constexpr size_t kShareSize = 4096;
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the share is used across processes");

ssize_t ReceiveAll(int fd, void *buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = recv(fd, static_cast<char *>(buffer) + done, count - done, MSG_WAITALL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Sends a reply, with a descriptor when passedFd >= 0. Never blocks: the
// socket is new and its buffer empty.
bool SendReply(int fd, uint16_t kind, DWORD status, uint32_t detail, int passedFd = -1)
{
    Reply reply = {kMagic, kVersion, kind, status, detail};
    iovec data = {&reply, sizeof reply};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passedFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passedFd, sizeof(int));
    }
    return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof reply);
}

// Waits up to timeoutMs (-1: without limit) for fd to become readable.
// Returns 1 when it did, 0 on time-out, -1 on failure.
int WaitReadable(int fd, int64_t timeoutMs)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int slice = -1;
        if (timeoutMs >= 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            int64_t left = timeoutMs - elapsed;
            if (left <= 0) {
                left = 0;
            }
            slice = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        pollfd poller = {fd, POLLIN, 0};
        int ready = poll(&poller, 1, slice);
        if (ready > 0) {
            return 1;
        }
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (ready == 0 && slice >= 0 && slice < INT_MAX) {
            return 0;
        }
    }
}

// Receives a reply of `kind`, and the descriptor that comes with it when
// passedFd is given. False when the server closed or sent something else.
bool ReceiveReply(int fd, uint16_t kind, Reply *reply, int *passedFd)
{
    if (WaitReadable(fd, kReplyTimeoutMs) != 1) {
        return false;
    }
    iovec data = {reply, sizeof *reply};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    int received = -1;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&received, CMSG_DATA(header), sizeof(int));
        }
    }
    bool valid = n == static_cast<ssize_t>(sizeof *reply) && reply->magic == kMagic;
    if (valid && reply->version != kVersion) {
        reply->status = ERROR_NOT_SUPPORTED;  // a server of another version
    } else if (valid && reply->kind != kind) {
        valid = false;
    }
    if (passedFd != nullptr && valid) {
        *passedFd = received;
    } else if (received >= 0) {
        close(received);
    }
    return valid;
}

// Is the process at the socket's other end this user's? Both ends ask, beyond
// the directory's own protection.
bool IsOwnUser(int fd)
{
    ucred peer;
    socklen_t peerSize = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.uid == geteuid();
}

ConnectionShare *MapShare(int fd)
{
    void *page = mmap(nullptr, kShareSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return page == MAP_FAILED ? nullptr : static_cast<ConnectionShare *>(page);
}

// A new share for a connection: its page, and a descriptor to pass to the client.
ConnectionShare *CreateShare(int *fd)
{
    *fd = memfd_create("ostrel-pipe", MFD_CLOEXEC);
    if (*fd < 0) {
        return nullptr;
    }
    ConnectionShare *share = ftruncate(*fd, kShareSize) == 0 ? MapShare(*fd) : nullptr;
    if (share == nullptr) {
        close(*fd);
        *fd = -1;
    }
    return share;  // a new memfd reads as zeros: not disconnected
}

// ---- Connections -------------------------------------------------------------

// One end's socket of a connected pair. The descriptor is closed only when the
// last user lets go, so that a thread still blocked in it never meets a reused
// number; Shutdown() wakes such threads and tells the peer that this end is gone.
class Connection {
public:
    Connection(int fd, ConnectionShare *share, bool messageType)
        : fd_(fd), share_(share), messageType_(messageType)
    {
    }
    ~Connection()
    {
        if (share_ != nullptr) {
            munmap(share_, kShareSize);
        }
        close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return fd_; }
    bool messageType() const { return messageType_; }
    bool ServerDisconnected() const
    {
        return share_->serverDisconnected.load(std::memory_order_acquire) != 0;
    }
    void MarkServerDisconnected() { share_->serverDisconnected.store(1, std::memory_order_release); }

    void Shutdown()
    {
        shut_.store(true, std::memory_order_release);
        shutdown(fd_, SHUT_RDWR);
    }
    bool IsShut() const { return shut_.load(std::memory_order_acquire); }

    // Reads and writes: ERROR_SUCCESS, ERROR_MORE_DATA (a message goes on),
    // ERROR_BROKEN_PIPE (the peer has closed its end), ERROR_NO_DATA (a write
    // found the peer gone), or the translated errno.
    DWORD ReadStream(char *buffer, DWORD count, DWORD *transferred);
    DWORD ReadMessage(char *buffer, DWORD count, DWORD *transferred);
    DWORD ReadMessagesAsBytes(char *buffer, DWORD count, DWORD *transferred);
    DWORD Write(const char *buffer, DWORD count, DWORD *transferred);
    // Returns once the peer has read all that this end sent, or is gone, or
    // this end is shut.
    void WaitUntilDrained();
    bool PeerHasClosed() const;

private:
    DWORD WaitForData();
    DWORD ReadHeader();
    bool BytesQueuedPastEmptyMessages() const;

    const int fd_;
    ConnectionShare *const share_;
    const bool messageType_;
    std::atomic<bool> shut_{false};
    // Read by one call at a time: the end's handle takes its calls in turn.
    uint32_t messageLeft_ = 0;
    bool inMessage_ = false;
};

DWORD ReadFailure(ssize_t received)
{
    return received == 0 ? ERROR_BROKEN_PIPE : ErrorFromErrno(errno);
}

ssize_t ReceiveSome(int fd, void *buffer, size_t count, int flags)
{
    ssize_t n;
    do {
        n = recv(fd, buffer, count, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A read of 0 bytes waits for data as Windows does, and consumes none.
DWORD Connection::WaitForData()
{
    char byte;
    ssize_t n = ReceiveSome(fd_, &byte, 1, MSG_PEEK);
    return n > 0 ? ERROR_SUCCESS : ReadFailure(n);
}

DWORD Connection::ReadStream(char *buffer, DWORD count, DWORD *transferred)
{
    if (count == 0) {
        return WaitForData();
    }
    ssize_t n = ReceiveSome(fd_, buffer, count, 0);
    if (n <= 0) {
        return ReadFailure(n);
    }
    *transferred = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
}

DWORD Connection::ReadHeader()
{
    uint32_t length;
    ssize_t n = ReceiveAll(fd_, &length, sizeof length);
    if (n != static_cast<ssize_t>(sizeof length)) {
        return n >= 0 ? ERROR_BROKEN_PIPE : ErrorFromErrno(errno);
    }
    messageLeft_ = length;
    inMessage_ = true;
    return ERROR_SUCCESS;
}

// Message read mode: one message per read; a read shorter than the message
// gets its first bytes and ERROR_MORE_DATA, and the next read goes on with it.
DWORD Connection::ReadMessage(char *buffer, DWORD count, DWORD *transferred)
{
    if (!inMessage_) {
        DWORD error = ReadHeader();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    DWORD wanted = std::min(count, messageLeft_);
    ssize_t n = wanted > 0 ? ReceiveAll(fd_, buffer, wanted) : 0;
    if (n < static_cast<ssize_t>(wanted)) {
        // The writer died inside its message, or the socket failed.
        return n < 0 ? ErrorFromErrno(errno) : ERROR_BROKEN_PIPE;
    }
    messageLeft_ -= wanted;
    *transferred = wanted;
    if (messageLeft_ > 0) {
        return ERROR_MORE_DATA;
    }
    inMessage_ = false;
    return ERROR_SUCCESS;
}

// Byte read mode on a message-type pipe, as Wine reads it where Windows'
// documentation is silent: the bytes of as many queued messages as fit,
// boundaries ignored. An empty message before or between bytes is passed
// over; one after the last queued byte stays queued. A read that finds an
// empty message first and no bytes behind it, or is a read of 0 bytes, takes
// that one empty message and returns 0 bytes; a read of 0 bytes takes no data.
DWORD Connection::ReadMessagesAsBytes(char *buffer, DWORD count, DWORD *transferred)
{
    *transferred = 0;
    if (!inMessage_) {
        DWORD error = ReadHeader();  // waits for the first message
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (messageLeft_ == 0) {
            inMessage_ = false;
            if (count == 0 || !BytesQueuedPastEmptyMessages()) {
                return ERROR_SUCCESS;
            }
        }
    }
    DWORD total = 0;
    for (;;) {
        if (!inMessage_) {
            if (total == count || !BytesQueuedPastEmptyMessages() || ReadHeader() != ERROR_SUCCESS) {
                break;
            }
            inMessage_ = messageLeft_ > 0;
            continue;
        }
        if (total == count) {
            break;
        }
        DWORD wanted = std::min(count - total, messageLeft_);
        ssize_t n = ReceiveSome(fd_, buffer + total, wanted, total == 0 ? 0 : MSG_DONTWAIT);
        if (n <= 0) {
            if (total > 0) {
                break;
            }
            return ReadFailure(n);
        }
        total += static_cast<DWORD>(n);
        messageLeft_ -= static_cast<DWORD>(n);
        inMessage_ = messageLeft_ > 0;
    }
    *transferred = total;
    return ERROR_SUCCESS;
}

// Are bytes of a message queued, behind no more than empty messages? Looks
// without taking anything. A writer sends a message's length with its first
// bytes, so a length whose bytes have not come yet counts as none.
bool Connection::BytesQueuedPastEmptyMessages() const
{
    std::vector<char> ahead(256);
    for (;;) {
        ssize_t n = ReceiveSome(fd_, ahead.data(), ahead.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) {
            return false;
        }
        size_t queued = static_cast<size_t>(n);
        size_t offset = 0;
        for (; offset + sizeof(uint32_t) <= queued; offset += sizeof(uint32_t)) {
            uint32_t length;
            std::memcpy(&length, ahead.data() + offset, sizeof length);
            if (length > 0) {
                return offset + sizeof length < queued;
            }
        }
        if (queued < ahead.size()) {
            return false;
        }
        ahead.resize(ahead.size() * 4);  // a long run of empty messages: look further
    }
}

bool Connection::PeerHasClosed() const
{
    pollfd poller = {fd_, POLLRDHUP, 0};
    return poll(&poller, 1, 0) > 0 && (poller.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

DWORD WriteFailure(int error)
{
    // ECONNRESET: the peer closed with our bytes unread; a write sees a pipe being closed.
    return error == ECONNRESET ? ERROR_NO_DATA : ErrorFromErrno(error);
}

// Writes all of the buffer, as a blocking Windows pipe does; on a message-type
// pipe, as one message behind its length.
DWORD Connection::Write(const char *buffer, DWORD count, DWORD *transferred)
{
    uint32_t length = count;
    iovec pieces[2] = {{&length, sizeof length}, {const_cast<char *>(buffer), count}};
    iovec *next = messageType_ ? &pieces[0] : &pieces[1];
    iovec *end = &pieces[2];
    if (!messageType_ && count == 0) {
        return PeerHasClosed() ? ERROR_NO_DATA : ERROR_SUCCESS;
    }
    while (next != end) {
        msghdr message = {};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(end - next);
        ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WriteFailure(errno);
        }
        size_t sent = static_cast<size_t>(n);
        while (next != end && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
        }
        if (next != end) {
            next->iov_base = static_cast<char *>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
    *transferred = count;
    return ERROR_SUCCESS;
}

void Connection::WaitUntilDrained()
{
    useconds_t pause = 20;
    while (!IsShut()) {
        int unread = 0;
        if (ioctl(fd_, SIOCOUTQ, &unread) != 0 || unread == 0) {
            return;
        }
        pollfd poller = {fd_, 0, 0};
        if (poll(&poller, 1, 0) > 0 && (poller.revents & (POLLHUP | POLLERR)) != 0) {
            return;  // the peer is gone, and its unread bytes with it
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 2000);
    }
}

// Reads in the way the end's read mode and the pipe's type call for.
DWORD ReadFrom(Connection &connection, bool readMessages, void *buffer, DWORD count,
               DWORD *transferred)
{
    char *bytes = static_cast<char *>(buffer);
    if (!connection.messageType()) {
        return connection.ReadStream(bytes, count, transferred);
    }
    return readMessages ? connection.ReadMessage(bytes, count, transferred)
                        : connection.ReadMessagesAsBytes(bytes, count, transferred);
}

struct Access {
    bool read;
    bool write;
};

// The rights a client end's access mask gives. On a pipe FILE_APPEND_DATA is
// FILE_CREATE_PIPE_INSTANCE, which moves no data.
Access AccessOf(DWORD desiredAccess)
{
    return {(desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0,
            (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0};
}

// What the open asks of the pipe's direction: only GENERIC_READ and
// GENERIC_WRITE are refused by it, as Wine refuses them; the specific rights
// and GENERIC_ALL open a pipe of either direction.
uint32_t DirectionWants(DWORD desiredAccess)
{
    return ((desiredAccess & GENERIC_READ) != 0 ? kWantsRead : 0) |
           ((desiredAccess & GENERIC_WRITE) != 0 ? kWantsWrite : 0);
}

// ---- The client end ------------------------------------------------------------

class ClientEnd final : public KernelObject {
public:
    ClientEnd(std::shared_ptr<Connection> connection, Access access)
        : connection_(std::move(connection)), access_(access)
    {
    }

    BOOL Read(void *buffer, DWORD count, DWORD *transferred) override
    {
        if (!access_.read) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (connection_->ServerDisconnected()) {
            return Fail(ERROR_PIPE_NOT_CONNECTED);
        }
        DWORD error = ReadFrom(*connection_, false, buffer, count, transferred);
        return error == ERROR_SUCCESS ? TRUE : Fail(AfterFailure(error));
    }

    BOOL Write(const void *buffer, DWORD count, DWORD *transferred) override
    {
        if (!access_.write) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (connection_->ServerDisconnected()) {
            return Fail(ERROR_PIPE_NOT_CONNECTED);
        }
        DWORD error = connection_->Write(static_cast<const char *>(buffer), count, transferred);
        return error == ERROR_SUCCESS ? TRUE : Fail(AfterFailure(error));
    }

    BOOL Flush() override
    {
        if (!connection_->ServerDisconnected()) {
            connection_->WaitUntilDrained();
        }
        if (connection_->ServerDisconnected()) {
            return Fail(ERROR_PIPE_NOT_CONNECTED);
        }
        return closed_.load() ? Fail(ERROR_BROKEN_PIPE) : TRUE;
    }

    void Close() override
    {
        closed_.store(true);
        connection_->Shutdown();
    }

private:
    // A failure that the server's disconnect caused reads as the disconnect.
    DWORD AfterFailure(DWORD error) const
    {
        if (connection_->ServerDisconnected()) {
            return ERROR_PIPE_NOT_CONNECTED;
        }
        return closed_.load() ? ERROR_BROKEN_PIPE : error;
    }

    const std::shared_ptr<Connection> connection_;
    const Access access_;
    std::atomic<bool> closed_{false};
};

// ---- The server side ---------------------------------------------------------------

class ServerInstance;

// A pipe name that this process serves, with its listening socket.
struct PipeServer {
    std::string key;
    std::string path;
    int listenFd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    DWORD direction = 0;  // PIPE_ACCESS_INBOUND, _OUTBOUND or _DUPLEX
    bool messageType = false;
    DWORD maxInstances = 0;
    DWORD defaultTimeOut = 0;

    std::mutex mutex;                         // guards what follows
    std::vector<ServerInstance *> instances;  // in creation order: the first listening one gets a client
    std::vector<int> waiters;                 // WaitNamedPipeA clients' sockets, until one listens
    bool removed = false;

    ~PipeServer()
    {
        if (listenFd >= 0) {
            close(listenFd);
        }
        for (int waiter : waiters) {
            close(waiter);
        }
    }
};

// The pipes this process serves, by key. Its mutex also orders the creation
// and removal of socket files within the process.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PipeServer>> pipes;
};

Registry &Pipes()
{
    static Registry *registry = new Registry;  // never destroyed: handles outlive static destructors
    return *registry;
}

enum class InstanceState { Listening, Connected, Disconnected };

enum class Offer { NotListening, Taken, ClientGone };

void NotifyWaiters(PipeServer &pipe);
void ReleaseInstance(const std::shared_ptr<PipeServer> &pipe, ServerInstance *instance);

class ServerInstance final : public KernelObject {
public:
    ServerInstance(std::shared_ptr<PipeServer> pipe, DWORD openMode, DWORD pipeMode)
        : pipe_(std::move(pipe)),
          canRead_((openMode & PIPE_ACCESS_INBOUND) != 0),
          canWrite_((openMode & PIPE_ACCESS_OUTBOUND) != 0),
          readMessages_((pipeMode & PIPE_READMODE_MESSAGE) != 0)
    {
    }

    BOOL Read(void *buffer, DWORD count, DWORD *transferred) override
    {
        if (!canRead_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        std::shared_ptr<Connection> connection = ConnectionOrFail();
        if (!connection) {
            return FALSE;
        }
        DWORD error = ReadFrom(*connection, readMessages_, buffer, count, transferred);
        if (error == ERROR_SUCCESS) {
            return TRUE;
        }
        return Fail(error == ERROR_MORE_DATA ? error : AfterFailure(error));
    }

    BOOL Write(const void *buffer, DWORD count, DWORD *transferred) override
    {
        if (!canWrite_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        std::shared_ptr<Connection> connection = ConnectionOrFail();
        if (!connection) {
            return FALSE;
        }
        DWORD error = connection->Write(static_cast<const char *>(buffer), count, transferred);
        return error == ERROR_SUCCESS ? TRUE : Fail(AfterFailure(error));
    }

    // Nothing to wait for unless a client is connected.
    BOOL Flush() override
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection = connection_;
        }
        if (connection) {
            connection->WaitUntilDrained();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_ ? Fail(ERROR_BROKEN_PIPE) : TRUE;
    }

    void Close() override
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            connection = std::move(connection_);
        }
        changed_.notify_all();
        if (connection) {
            connection->Shutdown();  // the client sees a close: 109 and 232, not 233
        }
        ReleaseInstance(pipe_, this);
    }

    BOOL Connect()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        if (state_ == InstanceState::Connected) {
            return Fail(connection_->PeerHasClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        }
        if (state_ == InstanceState::Disconnected) {
            state_ = InstanceState::Listening;
            lock.unlock();
            NotifyWaiters(*pipe_);
            lock.lock();
        }
        changed_.wait(lock, [this] { return state_ != InstanceState::Listening || closed_; });
        return closed_ ? Fail(ERROR_BROKEN_PIPE) : TRUE;
    }

    BOOL Disconnect()
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) {
                return Fail(ERROR_INVALID_HANDLE);
            }
            if (state_ == InstanceState::Listening) {
                return Fail(ERROR_PIPE_LISTENING);
            }
            if (state_ == InstanceState::Disconnected) {
                return Fail(ERROR_PIPE_NOT_CONNECTED);
            }
            connection = std::move(connection_);
            state_ = InstanceState::Disconnected;
        }
        connection->MarkServerDisconnected();  // before the shutdown that wakes the client
        connection->Shutdown();
        return TRUE;
    }

    // From the pipe's thread, under the pipe's mutex: takes the client when
    // listening, once `reply` has told the client so.
    template <class SendReply>
    Offer OfferClient(const std::shared_ptr<Connection> &connection, SendReply reply)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || state_ != InstanceState::Listening) {
            return Offer::NotListening;
        }
        if (!reply()) {
            return Offer::ClientGone;
        }
        connection_ = connection;
        state_ = InstanceState::Connected;
        changed_.notify_all();
        return Offer::Taken;
    }

    bool IsListening()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !closed_ && state_ == InstanceState::Listening;
    }

private:
    // The connection to transfer through, or null with 536 or 233.
    std::shared_ptr<Connection> ConnectionOrFail()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (state_) {
        case InstanceState::Listening:
            SetLastError(ERROR_PIPE_LISTENING);
            return nullptr;
        case InstanceState::Disconnected:
            SetLastError(ERROR_PIPE_NOT_CONNECTED);
            return nullptr;
        case InstanceState::Connected:
            break;
        }
        if (!connection_) {
            SetLastError(ERROR_BROKEN_PIPE);  // closed under us
        }
        return connection_;
    }

    // A failure caused by a disconnect or close meanwhile reads as that.
    DWORD AfterFailure(DWORD error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return ERROR_BROKEN_PIPE;
        }
        return state_ == InstanceState::Disconnected ? ERROR_PIPE_NOT_CONNECTED : error;
    }

    const std::shared_ptr<PipeServer> pipe_;
    const bool canRead_;
    const bool canWrite_;
    const bool readMessages_;
    std::mutex mutex_;  // guards what follows; taken after the pipe's mutex, never before
    std::condition_variable changed_;
    InstanceState state_ = InstanceState::Listening;
    std::shared_ptr<Connection> connection_;
    bool closed_ = false;
};

bool AnyListening(PipeServer &pipe)
{
    for (ServerInstance *instance : pipe.instances) {
        if (instance->IsListening()) {
            return true;
        }
    }
    return false;
}

// An instance has begun to listen: every waiting WaitNamedPipeA returns.
void NotifyWaiters(PipeServer &pipe)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    for (int waiter : pipe.waiters) {
        SendReply(waiter, kWaitRequest, ERROR_SUCCESS, 0);
        close(waiter);
    }
    pipe.waiters.clear();
}

// Removes the socket file if it is still the one this pipe bound.
void RemoveSocketFile(const PipeServer &pipe)
{
    DWORD error;
    int directory = OpenPrivateDirectory(PipeDirectory(), DirectoryUse::Reach, &error);
    if (directory >= 0) {
        flock(directory, LOCK_EX);
    }
    struct stat status;
    if (stat(pipe.path.c_str(), &status) == 0 && status.st_dev == pipe.device &&
        status.st_ino == pipe.inode) {
        unlink(pipe.path.c_str());
    }
    if (directory >= 0) {
        close(directory);  // and with it the lock
    }
}

// The last instance has closed: the name goes, clients in WaitNamedPipeA fail,
// and the pipe's thread ends.
void StopServing(PipeServer &pipe, std::vector<int> waiters)
{
    RemoveSocketFile(pipe);
    shutdown(pipe.listenFd, SHUT_RDWR);
    for (int waiter : waiters) {
        close(waiter);
    }
}

void ReleaseInstance(const std::shared_ptr<PipeServer> &pipe, ServerInstance *instance)
{
    Registry &registry = Pipes();
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    std::vector<int> waiters;
    {
        std::lock_guard<std::mutex> lock(pipe->mutex);
        auto &instances = pipe->instances;
        instances.erase(std::remove(instances.begin(), instances.end(), instance), instances.end());
        if (!instances.empty() || pipe->removed) {
            return;
        }
        pipe->removed = true;
        waiters.swap(pipe->waiters);
    }
    auto found = registry.pipes.find(pipe->key);
    if (found != registry.pipes.end() && found->second == pipe) {
        registry.pipes.erase(found);
    }
    StopServing(*pipe, std::move(waiters));
}

// Drops the sockets of waiters that have given up.
void PruneWaiters(std::vector<int> &waiters)
{
    auto gone = [](int waiter) {
        pollfd poller = {waiter, POLLRDHUP, 0};
        if (poll(&poller, 1, 0) > 0 && (poller.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            close(waiter);
            return true;
        }
        return false;
    };
    waiters.erase(std::remove_if(waiters.begin(), waiters.end(), gone), waiters.end());
}

void AnswerOpen(PipeServer &pipe, int fd, uint32_t access)
{
    // The client reads what the server writes, and writes what it reads.
    bool refused = ((access & kWantsRead) != 0 && (pipe.direction & PIPE_ACCESS_OUTBOUND) == 0) ||
                   ((access & kWantsWrite) != 0 && (pipe.direction & PIPE_ACCESS_INBOUND) == 0);
    if (refused) {
        // A busy pipe says so before it looks at the access, as Wine's does.
        bool listening;
        {
            std::lock_guard<std::mutex> lock(pipe.mutex);
            listening = AnyListening(pipe);
        }
        SendReply(fd, kOpenRequest, listening ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY, 0);
        close(fd);
        return;
    }
    int shareFd;
    ConnectionShare *share = CreateShare(&shareFd);
    if (share == nullptr) {
        SendReply(fd, kOpenRequest, ErrorFromErrno(errno), 0);
        close(fd);
        return;
    }
    auto connection = std::make_shared<Connection>(fd, share, pipe.messageType);
    uint32_t detail = pipe.messageType ? kMessageTypePipe : 0;
    Offer offer = Offer::NotListening;
    {
        std::lock_guard<std::mutex> lock(pipe.mutex);
        for (ServerInstance *instance : pipe.instances) {
            offer = instance->OfferClient(connection, [&] {
                return SendReply(fd, kOpenRequest, ERROR_SUCCESS, detail, shareFd);
            });
            if (offer != Offer::NotListening) {
                break;
            }
        }
    }
    if (offer == Offer::NotListening) {
        SendReply(fd, kOpenRequest, ERROR_PIPE_BUSY, 0);
    }
    close(shareFd);  // the client has its own now, and the mapping stays
}

void AnswerWait(PipeServer &pipe, int fd)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (AnyListening(pipe)) {
        SendReply(fd, kWaitRequest, ERROR_SUCCESS, 0);
        close(fd);
        return;
    }
    if (!SendReply(fd, kWaitRequest, ERROR_IO_PENDING, pipe.defaultTimeOut)) {
        close(fd);
        return;
    }
    PruneWaiters(pipe.waiters);
    pipe.waiters.push_back(fd);
}

void SetReceiveTimeout(int fd, int milliseconds)
{
    timeval timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Reads one request and answers it. Takes the socket.
void AnswerClient(PipeServer &pipe, int fd)
{
    if (!IsOwnUser(fd)) {
        close(fd);
        return;
    }
    SetReceiveTimeout(fd, kRequestTimeoutMs);
    Request request;
    if (ReceiveAll(fd, &request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
        request.magic != kMagic || request.nameLength > kMaxWireNameLength) {
        close(fd);
        return;
    }
    if (request.version != kVersion) {
        SendReply(fd, request.kind, ERROR_NOT_SUPPORTED, 0);
        close(fd);
        return;
    }
    std::string name(request.nameLength, '\0');
    if (ReceiveAll(fd, &name[0], name.size()) != static_cast<ssize_t>(name.size())) {
        close(fd);
        return;
    }
    SetReceiveTimeout(fd, 0);
    if (name != pipe.key) {
        SendReply(fd, request.kind, ERROR_FILE_NOT_FOUND, 0);  // another name with the same hash
        close(fd);
        return;
    }
    switch (request.kind) {
    case kOpenRequest:
        AnswerOpen(pipe, fd, request.access);
        break;
    case kWaitRequest:
        AnswerWait(pipe, fd);
        break;
    default:
        SendReply(fd, request.kind, ERROR_NOT_SUPPORTED, 0);
        close(fd);
        break;
    }
}

bool IsRemoved(PipeServer &pipe)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    return pipe.removed;
}

void *AcceptClients(void *argument)
{
    std::unique_ptr<std::shared_ptr<PipeServer>> holder(
        static_cast<std::shared_ptr<PipeServer> *>(argument));
    PipeServer &pipe = **holder;
    pthread_setname_np(pthread_self(), "ostrel-pipe");
    for (;;) {
        int fd = accept4(pipe.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (IsRemoved(pipe)) {
            if (fd >= 0) {
                close(fd);
            }
            break;
        }
        if (fd >= 0) {
            AnswerClient(pipe, fd);
        } else if (errno != EINTR && errno != ECONNABORTED) {
            usleep(10000);  // out of descriptors or memory: try again shortly
        }
    }
    return nullptr;
}

bool StartAcceptor(const std::shared_ptr<PipeServer> &pipe)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    auto *argument = new std::shared_ptr<PipeServer>(pipe);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, AcceptClients, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete argument;
        errno = error;
        return false;
    }
    return true;
}

// Is a live server, in another process, listening at the address?
bool IsServedElsewhere(const sockaddr_un &address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    bool live = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
                errno == EAGAIN;
    close(probe);  // its server's thread sees the close at once
    return live;
}

// Binds and listens at the path, replacing a socket whose server has died.
// Returns the socket, or -1 with the code.
int BindListeningSocket(const std::string &path, DWORD openMode, DWORD *error)
{
    sockaddr_un address;
    if (!SocketAddressOf(path, &address)) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = ErrorFromErrno(errno);
            return -1;
        }
        if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            if (listen(fd, SOMAXCONN) == 0) {
                return fd;
            }
            *error = ErrorFromErrno(errno);
            unlink(path.c_str());
            close(fd);
            return -1;
        }
        int bindError = errno;
        close(fd);
        if (bindError != EADDRINUSE) {
            *error = ErrorFromErrno(bindError);
            return -1;
        }
        if (IsServedElsewhere(address)) {
            // Another process serves the name: a first instance cannot be
            // made, and instances in two processes are not carried out here.
            *error = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED
                                                                      : ERROR_NOT_SUPPORTED;
            return -1;
        }
        unlink(path.c_str());  // left behind by a server that died
    }
    *error = ERROR_PIPE_BUSY;
    return -1;
}

std::shared_ptr<PipeServer> ServeNewPipe(const std::string &key, DWORD openMode, DWORD pipeMode,
                                         DWORD maxInstances, DWORD defaultTimeOut, DWORD *error)
{
    std::string directory = PipeDirectory();
    int directoryFd = OpenPrivateDirectory(directory, DirectoryUse::Serve, error);
    if (directoryFd < 0) {
        return nullptr;
    }
    flock(directoryFd, LOCK_EX);  // against another process replacing the same stale socket
    auto pipe = std::make_shared<PipeServer>();
    pipe->key = key;
    pipe->path = directory + "/" + SocketFileOf(key);
    pipe->listenFd = BindListeningSocket(pipe->path, openMode, error);
    struct stat status;
    if (pipe->listenFd >= 0 && stat(pipe->path.c_str(), &status) == 0) {
        pipe->device = status.st_dev;
        pipe->inode = status.st_ino;
    }
    close(directoryFd);
    if (pipe->listenFd < 0) {
        return nullptr;
    }
    pipe->direction = openMode & PIPE_ACCESS_DUPLEX;
    pipe->messageType = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
    pipe->maxInstances = maxInstances;
    pipe->defaultTimeOut = defaultTimeOut != 0 ? defaultTimeOut : 50;
    return pipe;
}

// The arguments that CreateNamedPipeA refuses before it looks at the name:
// 87 for no access bits, nMaxInstances out of range, or PIPE_READMODE_MESSAGE
// without PIPE_TYPE_MESSAGE. Undefined bits in either mode pass, as under Wine.
bool ArePipeArgumentsValid(DWORD openMode, DWORD pipeMode, DWORD maxInstances)
{
    return (openMode & PIPE_ACCESS_DUPLEX) != 0 && maxInstances != 0 &&
           maxInstances <= PIPE_UNLIMITED_INSTANCES &&
           ((pipeMode & PIPE_READMODE_MESSAGE) == 0 || (pipeMode & PIPE_TYPE_MESSAGE) != 0);
}

// What CreateNamedPipeA does not carry out, once the name is known good (50).
bool IsPipeRequestSupported(DWORD openMode, DWORD pipeMode,
                            LPSECURITY_ATTRIBUTES securityAttributes)
{
    return securityAttributes == NULL && (openMode & FILE_FLAG_OVERLAPPED) == 0 &&
           (pipeMode & PIPE_NOWAIT) == 0;
}

// Enters a new instance of an existing pipe, as Windows allows one: within
// maxInstances (231), not as a first instance (5), with the pipe's direction
// (5), and with the pipe's type, which every instance must give (87).
DWORD AddInstance(PipeServer &pipe, ServerInstance *instance, DWORD openMode, DWORD pipeMode,
                  bool isNew)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (!isNew) {
        if (pipe.maxInstances != PIPE_UNLIMITED_INSTANCES &&
            pipe.instances.size() >= pipe.maxInstances) {
            return ERROR_PIPE_BUSY;
        }
        if ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ||
            (openMode & PIPE_ACCESS_DUPLEX) != pipe.direction) {
            return ERROR_ACCESS_DENIED;
        }
        if (((pipeMode & PIPE_TYPE_MESSAGE) != 0) != pipe.messageType) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    pipe.instances.push_back(instance);
    return ERROR_SUCCESS;
}

// ---- The client's requests -------------------------------------------------------------

// Connects to the pipe's socket and sends a request. Returns the socket, or
// -1 with the code: 2 when no server is there.
int SendRequest(const std::string &key, uint16_t kind, uint32_t access, DWORD *error)
{
    std::string directory = PipeDirectory();
    int directoryFd = OpenPrivateDirectory(directory, DirectoryUse::Reach, error);
    if (directoryFd < 0) {
        return -1;
    }
    close(directoryFd);
    sockaddr_un address;
    if (!SocketAddressOf(directory + "/" + SocketFileOf(key), &address)) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ErrorFromErrno(errno);
        return -1;
    }
    int connected;
    do {
        connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // ENOENT and ECONNREFUSED (a dead server's socket) both mean no pipe.
        *error = errno == EAGAIN ? ERROR_PIPE_BUSY : ErrorFromErrno(errno);
        close(fd);
        return -1;
    }
    if (!IsOwnUser(fd)) {
        *error = ERROR_ACCESS_DENIED;
        close(fd);
        return -1;
    }
    Request request = {kMagic, kVersion, kind, access, static_cast<uint32_t>(key.size())};
    iovec pieces[2] = {{&request, sizeof request}, {const_cast<char *>(key.data()), key.size()}};
    msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    if (sendmsg(fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request + key.size())) {
        *error = ERROR_FILE_NOT_FOUND;  // the server went as we came
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string PipeDirectory()
{
    std::lock_guard<std::mutex> lock(directoryMutex);
    if (directoryOverride != nullptr) {
        return *directoryOverride;
    }
    return "/tmp/ostrel-" + std::to_string(geteuid());
}

void SetPipeDirectory(const std::string &directory)
{
    std::lock_guard<std::mutex> lock(directoryMutex);
    if (directoryOverride == nullptr) {
        directoryOverride = new std::string;
    }
    *directoryOverride = directory;
}

std::string PipeSocketPath(const char *name)
{
    std::string key;
    if (PipeKeyOf(name, NameUse::Create, &key) != ERROR_SUCCESS) {
        return std::string();
    }
    return PipeDirectory() + "/" + SocketFileOf(key);
}

}  // namespace ostrel

using namespace ostrel;

// CreateNamedPipeA: creates an instance of the pipe lpName (\\.\pipe\NAME,
// NAME in any ASCII case) and returns its handle, listening for a client from
// now on; INVALID_HANDLE_VALUE with the last-error code on failure. The first
// instance of a name fixes the pipe's direction, type and nMaxInstances (1 to
// 254, or PIPE_UNLIMITED_INSTANCES); later ones take them, failing with 231
// past nMaxInstances, with 5 for another direction or
// FILE_FLAG_FIRST_PIPE_INSTANCE, and with 87 for another type. The checks
// run in this order: an empty name 3; no access bits, nMaxInstances out of
// range, or PIPE_READMODE_MESSAGE without PIPE_TYPE_MESSAGE 87; the name (a
// path on a drive or a relative one 123, a remote one or one under another
// device 3, \\.\pipe\ alone 123, 260 characters or more 206); then what is not
// carried out (50): security attributes, FILE_FLAG_OVERLAPPED, PIPE_NOWAIT,
// and a name that another process serves (5 with FILE_FLAG_FIRST_PIPE_INSTANCE).
// Undefined bits in either mode are ignored. The buffer sizes are the
// socket's own. nDefaultTimeOut 0 means 50 ms. The socket's directory must be
// the user's, mode 0700 (5 otherwise).
HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)nOutBufferSize;
    (void)nInBufferSize;
    std::string key;
    DWORD error = ERROR_SUCCESS;
    if (lpName == NULL || lpName[0] == '\0') {
        error = ERROR_PATH_NOT_FOUND;
    } else if (!ArePipeArgumentsValid(dwOpenMode, dwPipeMode, nMaxInstances)) {
        error = ERROR_INVALID_PARAMETER;
    } else if ((error = PipeKeyOf(lpName, NameUse::Create, &key)) == ERROR_SUCCESS &&
               !IsPipeRequestSupported(dwOpenMode, dwPipeMode, lpSecurityAttributes)) {
        error = ERROR_NOT_SUPPORTED;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    Registry &registry = Pipes();
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    auto found = registry.pipes.find(key);
    bool isNew = found == registry.pipes.end();
    std::shared_ptr<PipeServer> pipe =
        isNew ? ServeNewPipe(key, dwOpenMode, dwPipeMode, nMaxInstances, nDefaultTimeOut, &error)
              : found->second;
    if (!pipe) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto instance = std::make_shared<ServerInstance>(pipe, dwOpenMode, dwPipeMode);
    error = AddInstance(*pipe, instance.get(), dwOpenMode, dwPipeMode, isNew);
    if (error == ERROR_SUCCESS && isNew && !StartAcceptor(pipe)) {
        error = ErrorFromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        if (isNew) {
            StopServing(*pipe, {});
        } else {
            std::lock_guard<std::mutex> lock(pipe->mutex);
            auto &instances = pipe->instances;
            instances.erase(std::remove(instances.begin(), instances.end(), instance.get()),
                            instances.end());
        }
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(instance);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD tableError = GetLastError();
        std::lock_guard<std::mutex> lock(pipe->mutex);
        auto &instances = pipe->instances;
        instances.erase(std::remove(instances.begin(), instances.end(), instance.get()),
                        instances.end());
        if (isNew) {
            pipe->removed = true;
            StopServing(*pipe, {});
        }
        SetLastError(tableError);
        return INVALID_HANDLE_VALUE;
    }
    if (isNew) {
        registry.pipes.emplace(key, pipe);
    } else {
        NotifyWaiters(*pipe);
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// ConnectNamedPipe: waits until a client opens the server instance hNamedPipe.
// Nonzero once one has; at once when it was listening and a client came while
// this thread waited. FALSE with 535 when the client came before the call,
// with 232 when that client has already closed (DisconnectNamedPipe first),
// with 109 when the handle is closed meanwhile. A disconnected instance
// listens again. A handle that is no server instance: 1. lpOverlapped: 50.
// Waits for the handle's turn, as ReadFile does.
BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<ServerInstance> instance =
        LookupHandleOf<ServerInstance>(hNamedPipe, ERROR_INVALID_FUNCTION);
    if (!instance) {
        return FALSE;
    }
    if (lpOverlapped != NULL) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    CallTurn turn(*instance);
    return turn && instance->Connect();
}

// DisconnectNamedPipe: ends the server instance's connection. Unread data in
// both directions is dropped, and the client's reads and writes fail with 233,
// as do the server's until ConnectNamedPipe. FALSE with 536 on a listening
// instance, 233 on a disconnected one, 50 on a client end, 1 on anything else.
// Waits for the handle's turn, as ReadFile does.
BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    std::shared_ptr<KernelObject> object = LookupHandle(hNamedPipe);
    if (!object) {
        return FALSE;
    }
    if (auto *instance = dynamic_cast<ServerInstance *>(object.get())) {
        CallTurn turn(*instance);
        return turn && instance->Disconnect();
    }
    return Fail(dynamic_cast<ClientEnd *>(object.get()) != nullptr ? ERROR_NOT_SUPPORTED
                                                                   : ERROR_INVALID_FUNCTION);
}

// WaitNamedPipeA: waits until an instance of the pipe lpNamedPipeName is
// listening, and returns nonzero then (without keeping it for the caller).
// nTimeOut in milliseconds; NMPWAIT_USE_DEFAULT_WAIT (0) takes the pipe's
// default, NMPWAIT_WAIT_FOREVER waits without limit. FALSE with 121 when the
// time runs out, with 2 at once when no pipe has that name and as soon as the
// pipe's last instance closes. \\.\pipe\ alone: 87; a name outside
// \\.\pipe\, a remote one included: 3, as Wine answers.
BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::string key;
    DWORD error = PipeKeyOf(lpNamedPipeName, NameUse::Wait, &key);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    int fd = SendRequest(key, kWaitRequest, 0, &error);
    if (fd < 0) {
        return Fail(error);
    }
    Reply reply;
    if (!ReceiveReply(fd, kWaitRequest, &reply, nullptr)) {
        close(fd);
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    if (reply.status != ERROR_IO_PENDING) {
        close(fd);
        return reply.status == ERROR_SUCCESS ? TRUE : Fail(reply.status);
    }
    DWORD wait = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? reply.detail : nTimeOut;
    int ready = WaitReadable(fd, wait == NMPWAIT_WAIT_FOREVER ? -1 : static_cast<int64_t>(wait));
    if (ready == 0) {
        close(fd);
        return Fail(ERROR_SEM_TIMEOUT);
    }
    bool listening = ready == 1 && ReceiveReply(fd, kWaitRequest, &reply, nullptr) &&
                     reply.status == ERROR_SUCCESS;
    close(fd);
    return listening ? TRUE : Fail(ERROR_FILE_NOT_FOUND);
}

// OpenPipeClient: see pipes.h. Gets a listening instance at once, or fails
// with 231 when none listens, 2 when the pipe does not exist, 5 when a
// listening instance's direction refuses the access asked (GENERIC_READ on an
// inbound pipe, GENERIC_WRITE on an outbound one). The end reads with
// FILE_READ_DATA, GENERIC_READ or GENERIC_ALL, writes with FILE_WRITE_DATA,
// GENERIC_WRITE or GENERIC_ALL (FILE_APPEND_DATA alone is no right to write),
// and reads in byte mode. On success the last-error code is 0, or 183 for
// OPEN_ALWAYS.
HANDLE OpenPipeClient(const char *name, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition, DWORD flagsAndAttributes)
{
    (void)shareMode;
    (void)flagsAndAttributes;
    std::string key;
    DWORD error = PipeKeyOf(name, NameUse::Open, &key);
    Access access = AccessOf(desiredAccess);
    int fd = error == ERROR_SUCCESS
                 ? SendRequest(key, kOpenRequest, DirectionWants(desiredAccess), &error)
                 : -1;
    if (fd < 0) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    Reply reply;
    int shareFd = -1;
    if (!ReceiveReply(fd, kOpenRequest, &reply, &shareFd)) {
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);  // the pipe went before it answered
        return INVALID_HANDLE_VALUE;
    }
    ConnectionShare *share = nullptr;
    if (reply.status == ERROR_SUCCESS) {
        share = shareFd >= 0 ? MapShare(shareFd) : nullptr;
        error = share != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
    } else {
        error = reply.status;
    }
    if (shareFd >= 0) {
        close(shareFd);
    }
    if (error != ERROR_SUCCESS) {
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto connection = std::make_shared<Connection>(fd, share, (reply.detail & kMessageTypePipe) != 0);
    HANDLE handle = InsertHandle(std::make_shared<ClientEnd>(connection, access));
    if (handle != INVALID_HANDLE_VALUE) {
        // The pipe was there: OPEN_ALWAYS says so, as for a file. CREATE_ALWAYS
        // does not, since a pipe is opened, never overwritten.
        SetLastError(creationDisposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return handle;
}

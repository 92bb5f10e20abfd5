// The client's side of the named pipes (see pipe_client.h): the requests it
// sends to a pipe's server over the protocol of pipe_protocol.h, and the
// client end, which moves its data through a Connection.
#include "pipe_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "errors.h"
#include "pipe_directory.h"
#include "pipe_protocol.h"
#include "pipe_registry.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// What the open asks of the pipe's direction: only GENERIC_READ and
// GENERIC_WRITE are refused by it, as Wine refuses them; the specific rights
// and GENERIC_ALL open a pipe of either direction.
uint32_t DirectionWants(DWORD desiredAccess)
{
    return ((desiredAccess & GENERIC_READ) != 0 ? kWantsRead : 0) |
           ((desiredAccess & GENERIC_WRITE) != 0 ? kWantsWrite : 0);
}

// Connects, without blocking, to the pipe's socket in the directory open as
// `directoryFd` at `directory`, which it closes, and gives the socket:
// ERROR_FILE_NOT_FOUND when no server is there, ERROR_PIPE_BUSY when its
// queue is full (see ConnectAtOnce).
Result<int> ConnectThrough(int directoryFd, const std::string &directory, const std::string &key)
{
    sockaddr_un address;
    bool addressed = SocketAddressIn(directoryFd, directory, SocketFileOf(key), &address);
    int fd = addressed ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    DWORD error = fd >= 0 ? ConnectAtOnce(fd, address) : ErrorFromPipeConnectErrno(errno);
    close(directoryFd);  // the address may name the file through it
    if (!addressed) {
        return Failure{ERROR_FILENAME_EXCED_RANGE};
    }
    if (error != ERROR_SUCCESS) {
        if (fd >= 0) {
            close(fd);
        }
        return Failure{error};
    }
    return fd;
}

// As ConnectThrough, in the directory at `directory`.
Result<int> ConnectIn(const std::string &directory, const std::string &key)
{
    Result<int> directoryFd = OpenPrivateDirectory(directory, DirectoryUse::Reach);
    if (!directoryFd) {
        return directoryFd;
    }
    return ConnectThrough(*directoryFd, directory, key);
}

// As ConnectThrough, in the directory that OpenPipeDirectory chooses and
// opens, whose path it leaves in *directory.
Result<int> ConnectInChosen(const std::string &key, std::string *directory)
{
    Result<int> directoryFd = OpenPipeDirectory(directory, DirectoryUse::Reach);
    if (!directoryFd) {
        return directoryFd;
    }
    return ConnectThrough(*directoryFd, *directory, key);
}

// Connects to the pipe's socket without blocking, and gives the socket, still
// non-blocking, of a server of this user; fails as ConnectIn. A pipe missing
// from the directory chosen may be served from one chosen before, while
// another user held the name that is free again now.
Result<int> ConnectToServer(const std::string &key)
{
    std::string directory;
    Result<int> fd = ConnectInChosen(key, &directory);
    if (!fd && fd.Error() == ERROR_FILE_NOT_FOUND) {
        for (const std::string &former : FormerPipeDirectories(directory)) {
            Result<int> formerFd = ConnectIn(former, key);
            if (formerFd || formerFd.Error() != ERROR_FILE_NOT_FOUND) {
                fd = formerFd;
                break;
            }
        }
    }
    if (fd && !IsOwnUser(*fd)) {
        close(*fd);
        return Failure{ERROR_ACCESS_DENIED};
    }
    return fd;
}

// Sends a request to the pipe's server and receives its reply by `deadline`,
// with up to `passedCount` descriptors, and gives the socket. Asks again,
// after a short pause, while the server's queue is full or the server drops
// the connection before a byte of its reply: its thread drops a client that
// has not spoken yet when many connect and say nothing (pipe_acceptor.cpp),
// and a client preempted between its connect and its request is one of
// them. A pipe that has gone refuses the next connect, ERROR_FILE_NOT_FOUND.
// Fails with ERROR_SEM_TIMEOUT when no reply came by the deadline, with
// ERROR_FILE_NOT_FOUND when the server closed inside its reply or sent
// something else, or as ConnectIn.
Result<int> Ask(const std::string &key, uint16_t kind, uint32_t access, int64_t deadline,
                Reply *reply, int *passedFds, size_t passedCount)
{
    useconds_t pause = 1000;
    for (;;) {
        Result<int> fd = ConnectToServer(key);
        if (!fd && fd.Error() != ERROR_PIPE_BUSY) {
            return fd;
        }
        ReplyOutcome outcome = ReplyOutcome::Unanswered;
        if (fd) {
            outcome = SendRequestOn(*fd, kind, access, key)
                          ? ReceiveReply(*fd, kind, deadline, reply, passedFds, passedCount)
                          : ReplyOutcome::Unanswered;
            if (outcome == ReplyOutcome::Received) {
                return fd;
            }
            close(*fd);
        }
        if (outcome == ReplyOutcome::Closed) {
            return Failure{ERROR_FILE_NOT_FOUND};
        }
        if (outcome == ReplyOutcome::Late || NowMs() >= deadline) {
            return Failure{ERROR_SEM_TIMEOUT};
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 10000);
    }
}

}  // namespace

ClientEnd::ClientEnd(std::string key, std::shared_ptr<Connection> connection, Access access,
                     bool overlapped)
    : key_(std::move(key)), connection_(std::move(connection)), access_(access),
      async_(overlapped ? std::make_shared<AsyncEnd>(false) : nullptr)
{
}

Result<IoTarget> ClientEnd::IoConnection(IoKind kind)
{
    if (!(kind == IoKind::Read ? access_.readData : access_.WritesInPlace())) {
        return Failure{ERROR_ACCESS_DENIED};
    }
    if (connection_->ServerDisconnected()) {
        return Failure{ERROR_PIPE_NOT_CONNECTED};
    }
    return IoTarget{connection_, readMessages_.load()};
}

DWORD ClientEnd::SetReadMessages(bool readMessages)
{
    if (readMessages && !connection_->MessageType()) {
        return ERROR_INVALID_PARAMETER;
    }
    readMessages_.store(readMessages);
    return ERROR_SUCCESS;
}

DWORD ClientEnd::ProcessIds(ULONG *client, ULONG *server)
{
    *client = static_cast<ULONG>(getpid());
    *server = static_cast<ULONG>(connection_->PeerProcess());
    return ERROR_SUCCESS;
}

DWORD ClientEnd::Read(void *buffer, DWORD count, DWORD *transferred)
{
    if (!access_.readData) {
        return ERROR_ACCESS_DENIED;
    }
    if (connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    DWORD error = ReadFrom(*connection_, readMessages_.load(), buffer, count, transferred);
    return error == ERROR_SUCCESS || error == ERROR_MORE_DATA ? error : AfterFailure(error);
}

DWORD ClientEnd::Write(const void *buffer, DWORD count, DWORD *transferred)
{
    if (!access_.WritesInPlace()) {
        return ERROR_ACCESS_DENIED;
    }
    if (connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    DWORD error = connection_->Write(static_cast<const char *>(buffer), count, transferred);
    return error == ERROR_SUCCESS ? error : AfterFailure(error);
}

DWORD ClientEnd::Flush()
{
    DWORD error = ERROR_SUCCESS;
    if (!connection_->ServerDisconnected()) {
        error = connection_->WaitUntilDrained();
    }
    if (connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    return closed_.load() ? ERROR_BROKEN_PIPE : error;
}

bool ClientEnd::CancelFlushes()
{
    return connection_->CancelDrainWaits();
}

void ClientEnd::Close()
{
    closed_.store(true);
    // The handle goes, and with it the instance, unless its server still
    // holds it; first, so that the server sees it gone with the socket.
    int lifeLine = connection_->TakeLifeLine();
    if (lifeLine >= 0) {
        close(lifeLine);
        ClientLetGo(key_);
    }
    if (async_) {
        async_->Close();
    }
    connection_->Shutdown();
}

DWORD ClientEnd::AfterFailure(DWORD error) const
{
    if (connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    return closed_.load() ? ERROR_BROKEN_PIPE : error;
}

DWORD WaitForListening(const std::string &key, DWORD nTimeOut)
{
    // The wait ends nTimeOut from now. The first reply, which says whether an
    // instance listens, is the server thread's stand-in for the kernel's
    // answer: it is due within kReplyTimeoutMs, and within kReplyGraceMs past
    // the end of the wait, however the server fares.
    int64_t start = NowMs();
    bool explicitTimeOut = nTimeOut != NMPWAIT_USE_DEFAULT_WAIT && nTimeOut != NMPWAIT_WAIT_FOREVER;
    int64_t end = explicitTimeOut ? start + nTimeOut : -1;
    int64_t firstDeadline = start + kReplyTimeoutMs;
    if (explicitTimeOut) {
        firstDeadline = std::min(firstDeadline, end + kReplyGraceMs);
    }
    Reply reply;
    int bells[2];
    Result<int> asked = Ask(key, kWaitRequest, 0, firstDeadline, &reply, bells, 2);
    if (!asked) {
        return asked.Error();  // ERROR_SEM_TIMEOUT: a server whose queue stays full, or silent
    }
    close(*asked);
    DWORD error = reply.status;
    if (error == ERROR_IO_PENDING) {
        // None listens now: the bells tell when one does, or the pipe goes.
        if (nTimeOut == NMPWAIT_USE_DEFAULT_WAIT) {
            end = start + reply.detail;
        }
        if (!IsPipeEnd(bells[kListenBell]) || !IsPipeEnd(bells[kPipeBell])) {
            error = ERROR_FILE_NOT_FOUND;  // no bells: not this protocol
        } else {
            switch (WaitForBells(bells, end)) {
            case BellOutcome::Listening:
                error = ERROR_SUCCESS;
                break;
            case BellOutcome::Gone:
                // The pipe's last instance closed while the wait went on: the
                // pipe is gone, as Windows' is once no handle to it remains.
                error = ERROR_HANDLES_CLOSED;
                break;
            case BellOutcome::Late:
                error = ERROR_SEM_TIMEOUT;
                break;
            }
        }
    }
    for (int bell : bells) {
        if (bell >= 0) {
            close(bell);
        }
    }
    return error;
}

Result<HANDLE> OpenClientEnd(const std::string &key, DWORD desiredAccess, bool overlapped)
{
    // A server that does not answer in time is treated as one with no
    // instance free, ERROR_PIPE_BUSY, after which a caller waits and tries again.
    Reply reply;
    int passed[2] = {-1, -1};  // the page, and the instance's life line
    Result<int> asked = Ask(key, kOpenRequest, DirectionWants(desiredAccess),
                            NowMs() + kReplyTimeoutMs, &reply, passed, 2);
    if (!asked) {
        return Failure{asked.Error() == ERROR_SEM_TIMEOUT ? ERROR_PIPE_BUSY : asked.Error()};
    }
    int fd = *asked;
    DWORD error = reply.status;
    ConnectionShare *share = nullptr;
    if (error == ERROR_SUCCESS) {
        Result<ConnectionShare *> mapped = MapPassedShare(passed[0]);
        error = mapped.Error();
        share = mapped.ValueOr(nullptr);
    }
    if (passed[0] >= 0) {
        close(passed[0]);
    }
    // Held, never used: anything but a pipe's end is let go of at once, and
    // the server then ends the instance at its own close.
    int lifeLine = passed[1];
    if (lifeLine >= 0 && (error != ERROR_SUCCESS || !IsPipeEnd(lifeLine))) {
        close(lifeLine);
        lifeLine = -1;
    }
    if (error != ERROR_SUCCESS) {
        close(fd);
        return Failure{error};
    }
    MakeBlocking(fd);
    auto connection =
        std::make_shared<Connection>(fd, share, (reply.detail & kMessageTypePipe) != 0, lifeLine);
    return InsertHandle(
        std::make_shared<ClientEnd>(key, connection, AccessOf(desiredAccess, 0), overlapped));
}

}  // namespace ostrel

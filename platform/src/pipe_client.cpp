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

// Connects, without blocking, to the pipe's socket in the directory at
// `directory`. Returns the socket, or -1 with the code: ERROR_FILE_NOT_FOUND
// when no server is there, ERROR_PIPE_BUSY when its queue is full.
int ConnectIn(const std::string &directory, const std::string &key, DWORD *error)
{
    int directoryFd = OpenPrivateDirectory(directory, DirectoryUse::Reach, error);
    if (directoryFd < 0) {
        return -1;
    }
    sockaddr_un address;
    bool addressed = SocketAddressIn(directoryFd, directory, SocketFileOf(key), &address);
    int fd = addressed ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    int connectError = fd >= 0 ? ConnectAtOnce(fd, address) : errno;
    close(directoryFd);  // the address may name the file through it
    if (!addressed) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    if (fd < 0 || connectError != 0) {
        // ENOENT and ECONNREFUSED (a dead server's socket) both mean no pipe.
        *error = ErrorFromPipeConnectErrno(connectError);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Connects to the pipe's socket and sends a request, without blocking at
// any step. Returns the socket, still non-blocking, or -1 with the code:
// ERROR_FILE_NOT_FOUND when no server is there, ERROR_PIPE_BUSY when its queue
// is full. A pipe missing from
// the directory chosen may be served from one chosen before, while another
// user held the name that is free again now.
int SendRequest(const std::string &key, uint16_t kind, uint32_t access, DWORD *error)
{
    std::string directory;
    int directoryFd = OpenPipeDirectory(&directory, DirectoryUse::Reach, error);
    int fd = -1;
    if (directoryFd >= 0) {
        close(directoryFd);
        fd = ConnectIn(directory, key, error);
    }
    if (fd < 0 && *error == ERROR_FILE_NOT_FOUND) {
        for (const std::string &former : FormerPipeDirectories(directory)) {
            DWORD formerError;
            fd = ConnectIn(former, key, &formerError);
            if (fd >= 0 || formerError != ERROR_FILE_NOT_FOUND) {
                *error = formerError;
                break;
            }
        }
    }
    if (fd < 0) {
        return -1;
    }
    if (!IsOwnUser(fd)) {
        *error = ERROR_ACCESS_DENIED;
        close(fd);
        return -1;
    }
    if (!SendRequestOn(fd, kind, access, key)) {
        *error = ERROR_FILE_NOT_FOUND;  // the server went as we came
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ClientEnd::ClientEnd(std::shared_ptr<Connection> connection, Access access)
    : connection_(std::move(connection)), access_(access)
{
}

DWORD ClientEnd::Read(void *buffer, DWORD count, DWORD *transferred)
{
    if (!access_.readData) {
        return ERROR_ACCESS_DENIED;
    }
    if (connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    DWORD error = ReadFrom(*connection_, false, buffer, count, transferred);
    return error == ERROR_SUCCESS ? error : AfterFailure(error);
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

void ClientEnd::Close()
{
    closed_.store(true);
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
    DWORD error = ERROR_SUCCESS;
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
    int fd;
    useconds_t pause = 1000;
    while ((fd = SendRequest(key, kWaitRequest, 0, &error)) < 0 && error == ERROR_PIPE_BUSY) {
        if (NowMs() >= firstDeadline) {
            return ERROR_SEM_TIMEOUT;  // a server whose queue stays full
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 10000);
    }
    if (fd < 0) {
        return error;
    }
    Reply reply;
    int bells[2];
    ReplyOutcome outcome = ReceiveReply(fd, kWaitRequest, firstDeadline, &reply, bells, 2);
    close(fd);
    switch (outcome) {
    case ReplyOutcome::Late:
        return ERROR_SEM_TIMEOUT;
    case ReplyOutcome::Closed:
        return ERROR_FILE_NOT_FOUND;  // the pipe went
    case ReplyOutcome::Received:
        break;
    }
    error = reply.status;
    if (error == ERROR_IO_PENDING) {
        // None listens now: the bells tell when one does, or the pipe goes.
        if (nTimeOut == NMPWAIT_USE_DEFAULT_WAIT) {
            end = start + reply.detail;
        }
        if (!IsBell(bells[kListenBell]) || !IsBell(bells[kPipeBell])) {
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

Result<HANDLE> OpenClientEnd(const std::string &key, DWORD desiredAccess)
{
    DWORD error = ERROR_SUCCESS;
    int fd = SendRequest(key, kOpenRequest, DirectionWants(desiredAccess), &error);
    if (fd < 0) {
        return Failure{error};
    }
    // A server that does not answer in time is treated as one with no
    // instance free, ERROR_PIPE_BUSY, after which a caller waits and tries again.
    Reply reply;
    int shareFd = -1;
    switch (ReceiveReply(fd, kOpenRequest, NowMs() + kReplyTimeoutMs, &reply, &shareFd, 1)) {
    case ReplyOutcome::Late:
        error = ERROR_PIPE_BUSY;
        break;
    case ReplyOutcome::Closed:
        error = ERROR_FILE_NOT_FOUND;  // the pipe went before it answered
        break;
    case ReplyOutcome::Received:
        error = reply.status;
        break;
    }
    ConnectionShare *share = nullptr;
    if (error == ERROR_SUCCESS) {
        share = MapPassedShare(shareFd, &error);
    }
    if (shareFd >= 0) {
        close(shareFd);
    }
    if (error != ERROR_SUCCESS) {
        close(fd);
        return Failure{error};
    }
    MakeBlocking(fd);
    auto connection = std::make_shared<Connection>(fd, share, (reply.detail & kMessageTypePipe) != 0);
    return InsertHandle(std::make_shared<ClientEnd>(connection, AccessOf(desiredAccess, 0)));
}

}  // namespace ostrel

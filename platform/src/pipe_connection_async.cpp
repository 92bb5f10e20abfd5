// The reads and writes of a Connection that never block, for the completion
// engine (io_engine.h): each moves what the socket has, or has room for, now,
// straight into or out of the caller's buffer, and says ERROR_IO_PENDING when
// that is nothing. The framing is that of pipe_connection.cpp. No peer can
// hold the engine's thread here: a length is taken only once all its bytes
// are queued, and every receive and send is MSG_DONTWAIT.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "errors.h"
#include "pipe_connection.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

ssize_t ReceiveNow(int fd, void *buffer, size_t count, int flags)
{
    ssize_t n;
    do {
        n = recv(fd, buffer, count, flags | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

// What a receive that never waits and gave `n` means when it gave nothing.
DWORD Connection::NothingReceived(ssize_t n)
{
    if (n == 0) {
        return ERROR_BROKEN_PIPE;
    }
    return ErrorFromReceiveNowErrno(errno);
}

// ERROR_SUCCESS once a message's length is queued whole; ERROR_IO_PENDING
// while it is not; ERROR_BROKEN_PIPE when the peer closed before it.
DWORD Connection::HeaderQueued() const
{
    int queued = 0;
    if (ioctl(fd_, SIOCINQ, &queued) == 0 && queued >= static_cast<int>(sizeof(uint32_t))) {
        return ERROR_SUCCESS;
    }
    char byte;
    ssize_t n = ReceiveNow(fd_, &byte, 1, MSG_PEEK);
    if (n > 0) {
        // Part of a length: the rest is on its way, unless the writer is gone.
        return PeerHasClosed() ? ERROR_BROKEN_PIPE : ERROR_IO_PENDING;
    }
    return NothingReceived(n);
}

DWORD Connection::ReadStreamNow(char *buffer, DWORD count, DWORD *transferred)
{
    char byte;
    ssize_t n = count == 0 ? ReceiveNow(fd_, &byte, 1, MSG_PEEK)
                           : ReceiveNow(fd_, buffer, count, 0);
    if (n <= 0) {
        return NothingReceived(n);
    }
    *transferred = count == 0 ? 0 : static_cast<DWORD>(n);
    return ERROR_SUCCESS;
}

DWORD Connection::ReadMessageNow(char *buffer, DWORD count, DWORD *done)
{
    if (!inMessage_) {
        DWORD error = HeaderQueued();
        if (error == ERROR_SUCCESS) {
            error = ReadHeader();
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    while (*done < count && messageLeft_ > 0) {
        DWORD wanted = std::min(count - *done, messageLeft_);
        ssize_t n = ReceiveNow(fd_, buffer + *done, wanted, 0);
        if (n <= 0) {
            return NothingReceived(n);
        }
        *done += static_cast<DWORD>(n);
        messageLeft_ -= static_cast<DWORD>(n);
    }
    if (messageLeft_ > 0) {
        return ERROR_MORE_DATA;
    }
    inMessage_ = false;
    return ERROR_SUCCESS;
}

DWORD Connection::WriteNow(const char *buffer, DWORD count, DWORD *sent)
{
    uint32_t length = count;
    const size_t header = messageType_ ? sizeof length : 0;
    if (!messageType_ && count == 0) {
        return PeerHasClosed() ? ERROR_NO_DATA : ERROR_SUCCESS;
    }
    const size_t total = header + count;
    while (*sent < total) {
        iovec pieces[2];
        int used = 0;
        if (*sent < header) {
            pieces[used++] = {reinterpret_cast<char *>(&length) + *sent, header - *sent};
            pieces[used++] = {const_cast<char *>(buffer), count};
        } else {
            pieces[used++] = {const_cast<char *>(buffer) + (*sent - header), total - *sent};
        }
        msghdr message = {};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(used);
        ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorFromSendNowErrno(errno);
        }
        *sent += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

DWORD Connection::Peek(char *buffer, DWORD count, DWORD *copied, DWORD *available,
                       DWORD *leftInMessage) const
{
    *copied = *available = *leftInMessage = 0;
    int queued = 0;
    if (ioctl(fd_, SIOCINQ, &queued) != 0) {
        return ErrorFromErrno(errno);
    }
    if (queued <= 0) {
        return PeerHasClosed() ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
    }
    // What is queued is bounded by the peer's send buffer, which the kernel limits.
    std::vector<char> ahead(static_cast<size_t>(queued));
    ssize_t n = ReceiveNow(fd_, ahead.data(), ahead.size(), MSG_PEEK);
    if (n <= 0) {
        DWORD error = NothingReceived(n);
        return error == ERROR_IO_PENDING ? ERROR_SUCCESS : error;
    }
    size_t got = static_cast<size_t>(n);
    if (!messageType_) {
        *available = static_cast<DWORD>(got);
        *copied = static_cast<DWORD>(std::min<size_t>(count, got));
        std::memcpy(buffer, ahead.data(), *copied);
        return ERROR_SUCCESS;
    }
    size_t offset = 0;
    bool first = true;
    uint64_t total = 0;
    for (;;) {
        uint32_t length;
        if (first && inMessage_) {
            length = messageLeft_;
        } else {
            if (offset + sizeof length > got) {
                break;
            }
            std::memcpy(&length, ahead.data() + offset, sizeof length);
            offset += sizeof length;
        }
        size_t present = std::min<size_t>(length, got - offset);
        if (first) {
            *copied = static_cast<DWORD>(std::min<size_t>(count, present));
            std::memcpy(buffer, ahead.data() + offset, *copied);
            *leftInMessage = length - *copied;
            first = false;
        }
        total += present;
        offset += present;
        if (present < length || offset >= got) {
            break;
        }
    }
    *available = static_cast<DWORD>(std::min<uint64_t>(total, 0xFFFFFFFFu));
    return ERROR_SUCCESS;
}

pid_t Connection::PeerProcess() const
{
    ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return 0;
    }
    return credentials.pid;
}

DWORD ReadFromNow(Connection &connection, bool readMessages, char *buffer, DWORD count, DWORD *done)
{
    if (!connection.MessageType()) {
        return connection.ReadStreamNow(buffer, count, done);
    }
    return readMessages
               ? connection.ReadMessageNow(buffer, count, done)
               : connection.ReadMessagesAsBytes(buffer, count, done, Connection::Waiting::DontWait);
}

}  // namespace ostrel

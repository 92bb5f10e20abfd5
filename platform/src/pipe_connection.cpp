// One end's socket of a connected named pipe (see pipe_connection.h): the
// message framing, the three ways of reading, whole writes and the drain wait.
#include "pipe_connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "errors.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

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

// Has the peer shut its end down, as poll sees it now? Shut::Writing counts
// a shutdown of its writing alone too; Shut::Both only a close, or a shutdown
// of both ways.
enum class Shut { Writing, Both };

bool PeerHasShut(int fd, Shut shut)
{
    short events = shut == Shut::Writing ? POLLRDHUP : 0;
    pollfd poller = {fd, events, 0};
    return poll(&poller, 1, 0) > 0 && (poller.revents & (events | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Connection::Connection(int fd, ConnectionShare *share, bool messageType, int lifeLine)
    : fd_(fd), share_(share), messageType_(messageType), creator_(getpid()), lifeLine_(lifeLine)
{
}

Connection::~Connection()
{
    if (share_ != nullptr) {
        munmap(share_, kShareSize);
    }
    int lifeLine = TakeLifeLine();
    if (lifeLine >= 0) {
        close(lifeLine);
    }
    close(fd_);
}

void Connection::Shutdown()
{
    shut_.store(true, std::memory_order_release);
    if (getpid() == creator_) {
        shutdown(fd_, SHUT_RDWR);
    }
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
// A read that may block waits for the first message and its first bytes; one
// that may not takes a length only once it is queued whole.
DWORD Connection::ReadMessagesAsBytes(char *buffer, DWORD count, DWORD *transferred,
                                      Waiting waiting)
{
    const bool block = waiting == Waiting::Block;
    *transferred = 0;
    if (!inMessage_) {
        DWORD error = block ? ERROR_SUCCESS : HeaderQueued();
        if (error == ERROR_SUCCESS) {
            error = ReadHeader();
        }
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
            if (total == count || !BytesQueuedPastEmptyMessages() ||
                ReadHeader() != ERROR_SUCCESS) {
                break;
            }
            inMessage_ = messageLeft_ > 0;
            continue;
        }
        if (total == count) {
            break;
        }
        DWORD wanted = std::min(count - total, messageLeft_);
        int flags = block && total == 0 ? 0 : MSG_DONTWAIT;
        ssize_t n = ReceiveSome(fd_, buffer + total, wanted, flags);
        if (n <= 0) {
            if (total > 0) {
                break;
            }
            return block ? ReadFailure(n) : NothingReceived(n);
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
    return PeerHasShut(fd_, Shut::Writing);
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
            return ErrorFromSocketWriteErrno(errno);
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

// The bytes sent and not yet read stay charged to this end (SIOCOUTQ) while
// they wait in the peer's queue. A peer that shuts down keeps its queue
// until it closes its socket, which throws the queue away; the kernel marks
// this end's socket with ECONNRESET (POLLERR) when there was any, before it
// throws the queue away. So an empty queue is told read from thrown away by
// that mark alone, looked at after the queue, whatever the first look said:
// the peer may die between the two.
DWORD Connection::WaitUntilDrained()
{
    if (PeerHasShut(fd_, Shut::Both)) {
        return ERROR_SUCCESS;  // closed before the flush: nothing to wait for
    }
    // The cancels are read before the wait counts as under way: a cancel
    // that sees it under way is counted after this read, and so is seen.
    unsigned cancels = drainCancels_.load();
    drainWaits_.fetch_add(1);
    struct Counted {
        std::atomic<unsigned> &waits;
        ~Counted() { waits.fetch_sub(1); }
    } counted{drainWaits_};
    useconds_t pause = 20;
    while (!IsShut()) {
        // Looked at before the queue, so that a peer that reads all and then
        // closes is not taken for one that left bytes behind.
        bool gone = PeerHasShut(fd_, Shut::Both);
        int unread = 0;
        if (ioctl(fd_, SIOCOUTQ, &unread) != 0) {
            return ERROR_SUCCESS;
        }
        if (unread == 0) {
            return PeerDroppedUnread() ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
        }
        if (gone) {
            return ERROR_BROKEN_PIPE;
        }
        if (drainCancels_.load() != cancels) {
            return ERROR_OPERATION_ABORTED;
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 2000);
    }
    return ERROR_SUCCESS;
}

bool Connection::CancelDrainWaits()
{
    if (drainWaits_.load() == 0) {
        return false;
    }
    drainCancels_.fetch_add(1);
    return true;
}

bool Connection::PeerDroppedUnread() const
{
    pollfd poller = {fd_, 0, 0};
    return poll(&poller, 1, 0) > 0 && (poller.revents & POLLERR) != 0;
}

DWORD ReadFrom(Connection &connection, bool readMessages, void *buffer, DWORD count,
               DWORD *transferred)
{
    char *bytes = static_cast<char *>(buffer);
    if (!connection.MessageType()) {
        return connection.ReadStream(bytes, count, transferred);
    }
    return readMessages ? connection.ReadMessage(bytes, count, transferred)
                        : connection.ReadMessagesAsBytes(bytes, count, transferred,
                                                         Connection::Waiting::Block);
}

void MakeBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
}

}  // namespace ostrel

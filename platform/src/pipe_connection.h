// The transport of a connected named pipe: one end's socket, its byte and
// message reads and writes, and the wait for the peer to drain. Message-type
// pipes frame each write with its length, as docs/wire-protocol.md gives
// under "Data"; byte-type pipes are the bare stream. Both ends, the client's
// and a server instance, move their data through this alone.
#ifndef OSTREL_PLATFORM_PIPE_CONNECTION_H
#define OSTREL_PLATFORM_PIPE_CONNECTION_H

#include <poll.h>
#include <sys/types.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "pipe_protocol.h"

namespace ostrel {

// One end's socket of a connected pair. The descriptor is closed only when the
// last user lets go, so that a thread still blocked in it never meets a reused
// number; Shutdown() wakes such threads and tells the peer that this end is gone.
class Connection {
public:
    // Takes the socket, made blocking, the mapped share (or null), and the
    // end of the instance's life line that this end holds (or -1).
    Connection(int fd, ConnectionShare *share, bool messageType, int lifeLine = -1);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int Fd() const { return fd_; }
    bool MessageType() const { return messageType_; }
    bool ServerDisconnected() const
    {
        return share_->serverDisconnected.load(std::memory_order_acquire) != 0;
    }
    void MarkServerDisconnected()
    {
        share_->serverDisconnected.store(1, std::memory_order_release);
    }

    // In a child forked without exec, the socket is still the parent's too:
    // the child lets go of its descriptor and leaves the connection alone.
    void Shutdown();
    bool IsShut() const { return shut_.load(std::memory_order_acquire); }

    // The end of the instance's life line (pipe_protocol.h), once: -1 after
    // the first call. A client's end closes it as its handle closes; a
    // server's close hands it to its pipe, which ends the instance as the
    // client lets go of the other end.
    int TakeLifeLine() { return lifeLine_.exchange(-1); }

    // Whether a read may wait for the peer (a handle's call) or takes only
    // what is queued now (the completion engine's).
    enum class Waiting { Block, DontWait };

    // Reads and writes: ERROR_SUCCESS, ERROR_MORE_DATA (a message goes on),
    // ERROR_BROKEN_PIPE (the peer has closed its end), ERROR_NO_DATA (a write
    // found the peer gone), or the translated errno.
    DWORD ReadStream(char *buffer, DWORD count, DWORD *transferred);
    DWORD ReadMessage(char *buffer, DWORD count, DWORD *transferred);
    // Byte read mode on a message-type pipe, either way; with
    // Waiting::DontWait, ERROR_IO_PENDING as for the reads below.
    DWORD ReadMessagesAsBytes(char *buffer, DWORD count, DWORD *transferred, Waiting waiting);
    DWORD Write(const char *buffer, DWORD count, DWORD *transferred);
    // Waits until the peer has read all that this end sent: ERROR_SUCCESS
    // once it has, at once when the peer had closed before, or when this end
    // is shut; ERROR_BROKEN_PIPE when the peer closes meanwhile with some of
    // it unread, thrown away; ERROR_OPERATION_ABORTED when CancelDrainWaits
    // comes first.
    DWORD WaitUntilDrained();
    // Ends the WaitUntilDrained calls under way, FlushFileBuffers' waits, as
    // CancelIoEx ends them on an overlapped end; whether there was one.
    bool CancelDrainWaits();
    // Has the peer closed its end, or shut down its writing?
    bool PeerHasClosed() const;

    // For the completion engine (pipe_connection_async.cpp): the same reads
    // and writes, never blocking. ERROR_IO_PENDING when the socket has
    // nothing to give, or no room to take, now; a message read goes on at
    // *done, a write at *sent (its length included), from where the last
    // call left it.
    DWORD ReadStreamNow(char *buffer, DWORD count, DWORD *transferred);
    DWORD ReadMessageNow(char *buffer, DWORD count, DWORD *done);
    DWORD WriteNow(const char *buffer, DWORD count, DWORD *sent);
    // PeekNamedPipe: up to `count` bytes of what is queued, taking none: of
    // the message under way on a message-type pipe, whose bytes after them
    // are *leftInMessage; every byte queued, messages' lengths left out, in
    // *available. Needs the end's reads held off. ERROR_BROKEN_PIPE once the
    // peer has closed and nothing is left.
    DWORD Peek(char *buffer, DWORD count, DWORD *copied, DWORD *available,
               DWORD *leftInMessage) const;
    // The process at the other end, as the kernel saw it connect (0 if unknown).
    pid_t PeerProcess() const;

private:
    DWORD WaitForData();
    bool PeerDroppedUnread() const;
    DWORD ReadHeader();
    bool BytesQueuedPastEmptyMessages() const;
    DWORD HeaderQueued() const;
    static DWORD NothingReceived(ssize_t n);

    const int fd_;
    ConnectionShare *const share_;
    const bool messageType_;
    const pid_t creator_;
    std::atomic<bool> shut_{false};
    std::atomic<int> lifeLine_;
    // The WaitUntilDrained calls under way, and how many times they were
    // cancelled: a wait ends once the count differs from the one it began with.
    std::atomic<unsigned> drainWaits_{0};
    std::atomic<unsigned> drainCancels_{0};
    // Read by one call at a time: the end's handle takes its calls in turn,
    // or, on an overlapped end, the engine its reads.
    uint32_t messageLeft_ = 0;
    bool inMessage_ = false;
};

// Reads in the way the end's read mode and the pipe's type call for.
// ReadFromNow: the same, never blocking (see Connection::ReadStreamNow).
DWORD ReadFromNow(Connection &connection, bool readMessages, char *buffer, DWORD count,
                  DWORD *done);
DWORD ReadFrom(Connection &connection, bool readMessages, void *buffer, DWORD count,
               DWORD *transferred);

// The blocking socket that a Connection reads and writes.
void MakeBlocking(int fd);

// The poll events that tell that a socket's peer has closed, or shut down its
// writing; the socket asks for POLLRDHUP.
constexpr short kPeerClosedEvents = POLLRDHUP | POLLHUP | POLLERR;

}  // namespace ostrel

#endif

// The completion engine: overlapped reads, writes and connects on the ends of
// named pipes opened with FILE_FLAG_OVERLAPPED. It stands for the kernel's
// part of overlapped I/O. An operation that cannot finish at once waits in
// its end's queue; one thread per process (started with the first overlapped
// end) watches every waiting end's socket with one epoll set and finishes
// operations as their sockets become ready, writing the bytes straight into
// or from the caller's buffer. A finished operation's record (Internal: the
// NTSTATUS, InternalHigh: the count), its event, its end's own signal and its
// end's completion port are written in that order, once, and never touched
// again. Failures travel as errors.h says.
#ifndef OSTREL_PLATFORM_IO_ENGINE_H
#define OSTREL_PLATFORM_IO_ENGINE_H

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "completion_ports.h"
#include "errors.h"
#include "events.h"
#include "pipe_connection.h"

namespace ostrel {

enum class IoKind { Read, Write, Connect };

// One overlapped operation: the caller's record and buffer, and how far it has come.
struct Operation {
    IoKind kind;
    OVERLAPPED *record;
    char *buffer;
    DWORD count;
    DWORD done = 0;  // bytes of the caller's buffer read or written so far
    DWORD sent = 0;  // a write's bytes on the socket, its message's length included
    bool internal;   // a call without a record on an overlapped end: no event, no port
    std::shared_ptr<Event> event;  // the record's hEvent, held until the completion
};

// The overlapped state of one end's handle: its operations, its own signal
// (what GetOverlappedResult waits on when a record has no event), its port
// and key, its notification modes. Guarded by one mutex, which is taken after
// a server instance's and never before it.
class AsyncEnd {
public:
    explicit AsyncEnd(bool serverEnd) : serverEnd_(serverEnd) {}
    ~AsyncEnd();
    AsyncEnd(const AsyncEnd &) = delete;
    AsyncEnd &operator=(const AsyncEnd &) = delete;

    // A read or a write on `connection`: ERROR_SUCCESS or ERROR_MORE_DATA when
    // it finished at once (the record written), ERROR_IO_PENDING when it waits,
    // or the code it failed with at once (the record untouched).
    DWORD Start(const std::shared_ptr<AsyncEnd> &self, IoKind kind,
                const std::shared_ptr<Connection> &connection, bool readMessages,
                OVERLAPPED *record, void *buffer, DWORD count, bool internal);
    // A ConnectNamedPipe that waits for a client; the instance is listening.
    DWORD StartConnect(OVERLAPPED *record);
    // An operation is issued: its record says STATUS_PENDING from now, as
    // Windows' documentation gives, until it completes; one that fails at
    // once leaves it so.
    static void Issue(OVERLAPPED *record);
    void CompleteConnects();

    // Waits until an internal operation's record is complete.
    void WaitForRecord(OVERLAPPED *record);
    // Waits for the end's own signal (for GetOverlappedResult).
    void WaitForSignal(OVERLAPPED *record);

    // Runs `look` with the end's reads held off, for PeekNamedPipe.
    template <class Look>
    DWORD WithReadsHeld(Look look)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return look();
    }

    // CancelIoEx: ERROR_SUCCESS when an operation matched, else ERROR_NOT_FOUND.
    DWORD Cancel(const OVERLAPPED *record);
    // The connection ended (a disconnect): its operations fail with `error`.
    void EndConnection(DWORD error);
    // The handle closed: every operation completes, none is left unposted.
    void Close();

    // CreateIoCompletionPort: ERROR_INVALID_PARAMETER when already associated.
    DWORD Associate(std::shared_ptr<CompletionPort> port, ULONG_PTR key);
    void SetModes(UCHAR modes);

    // From the engine's thread, or a writer's: the socket is ready; goes on
    // with what waits. `id` tells a stale registration from the current one.
    void Ready(uint64_t id);

private:
    struct Finished {
        Operation op;
        DWORD error;
        bool atOnce;
    };

    DWORD Begin(Operation *op);
    // Under the mutex: how far the socket lets the operation go now:
    // ERROR_IO_PENDING while it waits, else the code it finished with.
    DWORD Progress(Operation &op);
    DWORD ProgressRead(Operation &op);
    DWORD ProgressWrite(Operation &op);
    void Drain(std::vector<Finished> *finished);
    void ArmForQueues();
    void EndChannel(DWORD error, std::vector<Finished> *finished);
    void Publish(std::vector<Finished> &finished);
    void Finish(const Finished &finished);

    const bool serverEnd_;
    std::mutex dispatching_;  // held by Ready throughout; taken before mutex_
    std::mutex mutex_;
    std::condition_variable completed_;       // a record completed, or the signal set
    std::shared_ptr<Connection> connection_;  // the one the queues below are on
    bool readMessages_ = false;
    bool peerLocal_ = false;  // the other end is in this process
    uint64_t id_ = 0;         // its registration with the engine, or 0
    std::deque<Operation> reads_;
    std::deque<Operation> writes_;
    std::deque<Operation> connects_;
    bool signaled_ = false;
    bool closed_ = false;
    std::shared_ptr<CompletionPort> port_;
    ULONG_PTR key_ = 0;
    UCHAR modes_ = 0;
};

// What a read or a write of an end goes through now: the connection, and
// whether the end reads messages.
struct IoTarget {
    std::shared_ptr<Connection> connection;
    bool readMessages;
};

// The ends of a pipe, whose objects take overlapped operations and answer the
// pipe state calls: server instances and client ends. Async() is null for a
// handle opened without FILE_FLAG_OVERLAPPED.
class OverlappedEnd {
public:
    virtual std::shared_ptr<AsyncEnd> Async() = 0;
    // The target of a read or a write of this end now, or the code the
    // operation fails with at once.
    virtual Result<IoTarget> IoConnection(IoKind kind) = 0;
    // SetNamedPipeHandleState's read mode: ERROR_INVALID_PARAMETER for
    // message reads of a byte-type pipe.
    virtual DWORD SetReadMessages(bool readMessages) = 0;
    // The process ids of the pipe's client and server, as the kernel saw them
    // connect; ERROR_PIPE_NOT_CONNECTED without a connection, the server's
    // own id still given on a server instance.
    virtual DWORD ProcessIds(ULONG *client, ULONG *server) = 0;
    // CancelIoEx of all the end's I/O: ends the FlushFileBuffers calls that
    // wait for the peer, which no record names; whether there was one.
    virtual bool CancelFlushes() = 0;

protected:
    ~OverlappedEnd() = default;
};

// A thread waiting in a completion port may wait on the engine's sockets
// itself and finish what becomes ready, so that a completion reaches it
// without first waking the engine's thread: one such thread in the process
// at a time; the engine's thread finishes whatever it does not.
class PortPoller {
public:
    // True when the calling thread polls from now on: the engine runs, and
    // no other thread polls.
    static bool Take();
    static void Release();
    // Waits up to `milliseconds` (INFINITE: without bound) for a socket to be
    // ready or for Wake, then finishes what is ready.
    static void PollOnce(DWORD milliseconds);
    // Ends the poller's wait: its port has a packet, or has closed.
    static void Wake();
};

// The NTSTATUS an OVERLAPPED's Internal holds for a Windows code, and back.
ULONG_PTR StatusOfError(DWORD error);
DWORD ErrorOfStatus(ULONG_PTR status);

}  // namespace ostrel

#endif

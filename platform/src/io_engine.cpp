// The completion engine (see io_engine.h): each end's queues of operations,
// and the one thread per process that finishes them as sockets become ready.
//
// Every socket of an overlapped end is in one epoll set, the inner set,
// armed only while operations wait on it (EPOLLONESHOT, for the directions
// they wait for): an operation that completes at once costs no event and
// wakes no thread. The thread sleeps on an outer set that holds only the
// inner one, so that it learns that sockets are ready without taking their
// events; while a port's waiter polls the sockets itself (PortPoller), the
// outer set does not watch the inner one, and the thread sleeps on.
// Events are taken from the inner set by the thread, by a port's polling
// waiter, or by a writer whose peer is in this process, several at once: the
// one-shot arming gives each event to one of them, and each end's dispatches
// run one at a time (AsyncEnd::Ready), so that its completions keep their
// order. A write to a peer in this process finishes the peer's waiting read
// before the write's own completion is posted, as on Windows, where a pipe's
// write fills the waiting read: the writer takes what is ready, then waits
// for the dispatches that may have taken the peer's event before it, those
// that began before its own look ended, and for no others.
#include "io_engine.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>

#include "errors.h"
#include "events.h"
#include "handles.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// The NTSTATUS values that the codes of overlapped pipe I/O stand for.
struct StatusCode {
    ULONG_PTR status;
    DWORD error;
};
constexpr StatusCode kStatusCodes[] = {
    {0x00000000u, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {0x80000005u, ERROR_MORE_DATA},           // STATUS_BUFFER_OVERFLOW
    {0xC0000120u, ERROR_OPERATION_ABORTED},   // STATUS_CANCELLED
    {0xC000014Bu, ERROR_BROKEN_PIPE},         // STATUS_PIPE_BROKEN
    {0xC00000B0u, ERROR_PIPE_NOT_CONNECTED},  // STATUS_PIPE_DISCONNECTED
    {0xC00000B1u, ERROR_NO_DATA},             // STATUS_PIPE_CLOSING
    {0xC00000B2u, ERROR_PIPE_CONNECTED},      // STATUS_PIPE_CONNECTED
    {0xC00000B3u, ERROR_PIPE_LISTENING},      // STATUS_PIPE_LISTENING
    {0xC0000008u, ERROR_INVALID_HANDLE},      // STATUS_INVALID_HANDLE
    {0xC0000022u, ERROR_ACCESS_DENIED},       // STATUS_ACCESS_DENIED
    {0xC0000017u, ERROR_NOT_ENOUGH_MEMORY},   // STATUS_NO_MEMORY
    {0x8000000Au, ERROR_HANDLES_CLOSED},      // STATUS_HANDLES_CLOSED
};
// Any other code travels as a status of the Win32 facility.
constexpr ULONG_PTR kWin32Facility = 0xC0070000u;

// What the operations of a closed handle complete with, as Wine completes
// them where Windows' documentation is silent: a read or a write as on a
// broken pipe, a connect with STATUS_HANDLES_CLOSED.
constexpr DWORD kClosedError = ERROR_BROKEN_PIPE;
constexpr DWORD kClosedConnectError = ERROR_HANDLES_CLOSED;

void StoreStatus(OVERLAPPED *record, ULONG_PTR status)
{
    __atomic_store_n(&record->Internal, status, __ATOMIC_RELEASE);
}

ULONG_PTR LoadStatus(const OVERLAPPED *record)
{
    return __atomic_load_n(&record->Internal, __ATOMIC_ACQUIRE);
}

// A completion mode beside the two that the documentation names: an
// operation that succeeds at once leaves its record's event alone.
constexpr UCHAR kSkipSetUserEventOnFastIo = 0x4;

// The low bit of an hEvent asks for no completion packet, as on Windows.
HANDLE EventHandleOf(const OVERLAPPED *record)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(record->hEvent) &
                                    ~static_cast<ULONG_PTR>(1));
}

bool WantsPacket(const OVERLAPPED *record)
{
    return (reinterpret_cast<ULONG_PTR>(record->hEvent) & 1) == 0;
}

// This process's epoll sets and thread. A child forked without exec starts
// its own at its first overlapped operation and leaves the parent's alone.
class Engine {
public:
    // The process's engine, started at the first call.
    static Result<Engine *> Get();

    // The socket joins the set, disarmed; gives the registration's id, never 0.
    Result<uint64_t> Register(int fd, std::weak_ptr<AsyncEnd> end);
    // Arms the socket for one event of `events` (EPOLLIN, EPOLLOUT): one that
    // is ready already is reported at once.
    void Arm(uint64_t id, int fd, uint32_t events);
    void Unregister(uint64_t id, int fd);
    // Finishes what the sockets that are ready now allow. With `settle`, also
    // waits until every dispatch that had begun when its look for events
    // ended has finished: whatever was ready by then has been finished.
    void DispatchReady(bool settle = false);

    // PortPoller's: the set a polling thread waits on (the sockets' set and
    // the bell), and whether a thread polls.
    int pollSet = -1;
    int bell = -1;
    std::atomic<bool> polled{false};
    // Under pollMutex: a thread starts or stops polling, and the engine's
    // thread stops or starts watching the sockets.
    bool TakePolling();
    void ReleasePolling();

private:
    Engine() = default;
    DWORD Start();
    static void *Run(void *argument);
    static void ChildAfterFork();

    void WatchSockets(bool watch);

    int inner_ = -1;
    int outer_ = -1;
    // A dispatch under way, in the list of those that wait for it; no
    // allocation, so that taking events cannot fail.
    struct Dispatch {
        uint64_t ticket;
        Dispatch *next = nullptr;
        Dispatch *previous = nullptr;
    };
    void BeginDispatch(Dispatch *dispatch);
    // Ends it; gives the ticket that the next dispatch to begin would get.
    uint64_t EndDispatch(Dispatch *dispatch);
    void AwaitDispatchesBefore(uint64_t ticket);

    std::mutex pollMutex_;
    std::mutex dispatchMutex_;  // guards what follows, never held while finishing
    std::condition_variable dispatchEnded_;
    uint64_t nextTicket_ = 0;
    Dispatch *oldest_ = nullptr;  // the list, oldest first: tickets only grow
    Dispatch *newest_ = nullptr;
    int settlers_ = 0;      // threads waiting in AwaitDispatchesBefore
    std::mutex endsMutex_;  // guards what follows
    std::unordered_map<uint64_t, std::weak_ptr<AsyncEnd>> ends_;
    uint64_t nextId_ = 1;
};

std::mutex engineMutex;
std::atomic<Engine *> engine{nullptr};

void Engine::ChildAfterFork()
{
    // The parent's sets are the parent's: the child closes its copies and,
    // if it asks, makes its own. The object itself may hold locks, and stays.
    Engine *inherited = engine.load(std::memory_order_relaxed);
    if (inherited != nullptr) {
        close(inherited->inner_);
        close(inherited->outer_);
        close(inherited->pollSet);
        close(inherited->bell);
        engine.store(nullptr, std::memory_order_relaxed);
    }
    new (&engineMutex) std::mutex;
}

Result<Engine *> Engine::Get()
{
    Engine *current = engine.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    std::lock_guard<std::mutex> lock(engineMutex);
    current = engine.load(std::memory_order_acquire);
    if (current == nullptr) {
        static bool forkHandled = pthread_atfork(nullptr, nullptr, ChildAfterFork) == 0;
        (void)forkHandled;
        current = new (std::nothrow) Engine;  // lives as long as the process: ends outlive statics
        if (current == nullptr) {
            return Failure{ERROR_NOT_ENOUGH_MEMORY};
        }
        if (DWORD error = current->Start()) {
            delete current;
            return Failure{error};
        }
        engine.store(current, std::memory_order_release);
    }
    return current;
}

DWORD Engine::Start()
{
    inner_ = epoll_create1(EPOLL_CLOEXEC);
    outer_ = epoll_create1(EPOLL_CLOEXEC);
    pollSet = epoll_create1(EPOLL_CLOEXEC);
    bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event watch = {};
    watch.events = EPOLLIN;
    epoll_event ring = {};
    ring.events = EPOLLIN;
    ring.data.fd = bell;
    if (inner_ < 0 || outer_ < 0 || pollSet < 0 || bell < 0 ||
        epoll_ctl(outer_, EPOLL_CTL_ADD, inner_, &watch) != 0 ||
        epoll_ctl(pollSet, EPOLL_CTL_ADD, inner_, &watch) != 0 ||
        epoll_ctl(pollSet, EPOLL_CTL_ADD, bell, &ring) != 0) {
        DWORD error = ErrorFromErrno(errno);
        for (int fd : {inner_, outer_, pollSet, bell}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return error;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, Run, this);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        for (int fd : {inner_, outer_, pollSet, bell}) {
            close(fd);
        }
        return ErrorFromErrno(error);
    }
    return ERROR_SUCCESS;
}

void *Engine::Run(void *argument)
{
    auto *self = static_cast<Engine *>(argument);
    pthread_setname_np(pthread_self(), "ostrel-io");
    for (;;) {
        epoll_event event;
        int n = epoll_wait(self->outer_, &event, 1, -1);
        if (n < 0 && errno != EINTR) {
            usleep(10000);  // out of memory: try again shortly
            continue;
        }
        self->DispatchReady();
    }
    return nullptr;
}

Result<uint64_t> Engine::Register(int fd, std::weak_ptr<AsyncEnd> end)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(endsMutex_);
        id = nextId_++;
        try {
            ends_.emplace(id, std::move(end));
        } catch (const std::bad_alloc &) {
            return Failure{ERROR_NOT_ENOUGH_MEMORY};
        }
    }
    epoll_event event = {};
    event.events = EPOLLONESHOT;  // disarmed: a hang-up or an error may still come once
    event.data.u64 = id;
    if (epoll_ctl(inner_, EPOLL_CTL_ADD, fd, &event) != 0) {
        DWORD error = ErrorFromErrno(errno);
        std::lock_guard<std::mutex> lock(endsMutex_);
        ends_.erase(id);
        return Failure{error};
    }
    return id;
}

void Engine::Arm(uint64_t id, int fd, uint32_t events)
{
    epoll_event event = {};
    event.events = events | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    epoll_ctl(inner_, EPOLL_CTL_MOD, fd, &event);  // fails only for a socket no longer in the set
}

bool Engine::TakePolling()
{
    std::lock_guard<std::mutex> lock(pollMutex_);
    if (polled.load(std::memory_order_relaxed)) {
        return false;
    }
    polled.store(true);
    WatchSockets(false);
    return true;
}

void Engine::ReleasePolling()
{
    std::lock_guard<std::mutex> lock(pollMutex_);
    polled.store(false);
    WatchSockets(true);
}

// Whether the outer set, the engine's thread's, reports the inner set's events.
void Engine::WatchSockets(bool watch)
{
    epoll_event event = {};
    event.events = watch ? EPOLLIN : 0;
    epoll_ctl(outer_, EPOLL_CTL_MOD, inner_, &event);  // cannot fail: the inner set is in it
}

void Engine::Unregister(uint64_t id, int fd)
{
    epoll_ctl(inner_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> lock(endsMutex_);
    ends_.erase(id);
}

void Engine::BeginDispatch(Dispatch *dispatch)
{
    std::lock_guard<std::mutex> lock(dispatchMutex_);
    dispatch->ticket = nextTicket_++;
    dispatch->previous = newest_;
    (newest_ != nullptr ? newest_->next : oldest_) = dispatch;
    newest_ = dispatch;
}

uint64_t Engine::EndDispatch(Dispatch *dispatch)
{
    bool wake;
    uint64_t next;
    {
        std::lock_guard<std::mutex> lock(dispatchMutex_);
        (dispatch->previous != nullptr ? dispatch->previous->next : oldest_) = dispatch->next;
        (dispatch->next != nullptr ? dispatch->next->previous : newest_) = dispatch->previous;
        next = nextTicket_;
        wake = settlers_ > 0;
    }
    if (wake) {
        dispatchEnded_.notify_all();
    }
    return next;
}

void Engine::AwaitDispatchesBefore(uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(dispatchMutex_);
    ++settlers_;
    dispatchEnded_.wait(lock,
                        [this, ticket] { return oldest_ == nullptr || oldest_->ticket >= ticket; });
    --settlers_;
}

void Engine::DispatchReady(bool settle)
{
    Dispatch dispatch;
    BeginDispatch(&dispatch);
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    int n;
    do {
        n = epoll_wait(inner_, events, kBatch, 0);
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<AsyncEnd> end;
            {
                std::lock_guard<std::mutex> lock(endsMutex_);
                auto found = ends_.find(events[i].data.u64);
                if (found != ends_.end()) {
                    end = found->second.lock();
                }
            }
            if (end) {
                end->Ready(events[i].data.u64);
            }
        }
    } while (n == kBatch);
    // Tickets below `next` include every dispatch begun before the look ended.
    uint64_t next = EndDispatch(&dispatch);
    if (settle) {
        AwaitDispatchesBefore(next);
    }
}

}  // namespace

bool PortPoller::Take()
{
    Engine *current = engine.load(std::memory_order_acquire);
    return current != nullptr && current->TakePolling();
}

void PortPoller::Release()
{
    if (Engine *current = engine.load(std::memory_order_acquire)) {
        current->ReleasePolling();
    }
}

void PortPoller::PollOnce(DWORD milliseconds)
{
    Engine *current = engine.load(std::memory_order_acquire);
    if (current == nullptr) {
        return;
    }
    epoll_event events[2];
    int timeout = milliseconds == INFINITE
                      ? -1
                      : static_cast<int>(std::min<DWORD>(milliseconds, 1u << 30));
    int n = epoll_wait(current->pollSet, events, 2, timeout);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == current->bell) {
            uint64_t rung;
            ssize_t drained = read(current->bell, &rung, sizeof rung);
            (void)drained;
        }
    }
    current->DispatchReady();
}

void PortPoller::Wake()
{
    if (Engine *current = engine.load(std::memory_order_acquire)) {
        uint64_t one = 1;
        ssize_t written = write(current->bell, &one, sizeof one);
        (void)written;  // a full counter rings already
    }
}

ULONG_PTR StatusOfError(DWORD error)
{
    for (const StatusCode &code : kStatusCodes) {
        if (code.error == error) {
            return code.status;
        }
    }
    return kWin32Facility | (error & 0xFFFFu);
}

DWORD ErrorOfStatus(ULONG_PTR status)
{
    for (const StatusCode &code : kStatusCodes) {
        if (code.status == status) {
            return code.error;
        }
    }
    if ((status & 0xFFFF0000u) == kWin32Facility) {
        return static_cast<DWORD>(status & 0xFFFFu);
    }
    return ERROR_GEN_FAILURE;
}

AsyncEnd::~AsyncEnd()
{
    if (id_ != 0) {
        if (Engine *current = engine.load(std::memory_order_acquire)) {
            current->Unregister(id_, connection_->Fd());
        }
    }
}

DWORD AsyncEnd::Start(const std::shared_ptr<AsyncEnd> &self, IoKind kind,
                      const std::shared_ptr<Connection> &connection, bool readMessages,
                      OVERLAPPED *record, void *buffer, DWORD count, bool internal)
{
    std::vector<Finished> finished;
    DWORD result;
    bool dispatch = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return ERROR_INVALID_HANDLE;
        }
        if (connection != connection_) {
            // The first operation on this connection: the last one's have ended.
            EndChannel(ERROR_PIPE_NOT_CONNECTED, &finished);
            Result<Engine *> current = Engine::Get();
            Result<uint64_t> id = current ? (*current)->Register(connection->Fd(), self)
                                          : Result<uint64_t>(Failure{current.Error()});
            if (!id) {
                Publish(finished);
                return id.Error();
            }
            connection_ = connection;
            id_ = *id;
            peerLocal_ = connection->PeerProcess() == getpid();
        }
        readMessages_ = readMessages;
        Operation op{kind, record, static_cast<char *>(buffer), count, 0, 0, internal, nullptr};
        DWORD eventError = Begin(&op);
        if (eventError != ERROR_SUCCESS) {
            Publish(finished);
            return eventError;
        }
        std::deque<Operation> &queue = kind == IoKind::Read ? reads_ : writes_;
        DWORD error = queue.empty() ? Progress(op) : ERROR_IO_PENDING;
        if (error != ERROR_IO_PENDING) {
            result = error;
            // A failure at once writes no record and posts nothing, as on
            // Windows; a success, or a message read in part, completes.
            if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
                finished.push_back({op, error, true});
                dispatch = kind == IoKind::Write && peerLocal_;
            }
        } else {
            result = ERROR_IO_PENDING;
            try {
                queue.push_back(op);
                ArmForQueues();
            } catch (const std::bad_alloc &) {
                result = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
    }
    if (dispatch) {
        if (Engine *current = engine.load(std::memory_order_acquire)) {
            current->DispatchReady(true);
        }
    }
    Publish(finished);
    return result;
}

DWORD AsyncEnd::StartConnect(OVERLAPPED *record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return ERROR_INVALID_HANDLE;
    }
    Operation op{IoKind::Connect, record, nullptr, 0, 0, 0, false, nullptr};
    DWORD error = Begin(&op);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    try {
        connects_.push_back(op);
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_IO_PENDING;
}

// Under the mutex: the record says pending, its event and the end's signal
// are reset. ERROR_INVALID_HANDLE, and nothing changed, for an hEvent that is
// no event's.
DWORD AsyncEnd::Begin(Operation *op)
{
    if (!op->internal && EventHandleOf(op->record) != NULL) {
        Result<std::shared_ptr<Event>> event = LookupHandleOf<Event>(EventHandleOf(op->record),
                                                                     ERROR_INVALID_HANDLE);
        if (!event) {
            return event.Error();
        }
        op->event = *event;
        op->event->Reset();
    }
    op->record->InternalHigh = 0;
    StoreStatus(op->record, STATUS_PENDING);
    signaled_ = false;
    return ERROR_SUCCESS;
}

void AsyncEnd::Issue(OVERLAPPED *record)
{
    record->InternalHigh = 0;
    StoreStatus(record, STATUS_PENDING);
}

void AsyncEnd::CompleteConnects()
{
    std::vector<Finished> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Operation &op : connects_) {
            finished.push_back({op, ERROR_SUCCESS, false});
        }
        connects_.clear();
    }
    Publish(finished);
}

void AsyncEnd::WaitForRecord(OVERLAPPED *record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    completed_.wait(lock, [record] { return LoadStatus(record) != STATUS_PENDING; });
}

void AsyncEnd::WaitForSignal(OVERLAPPED *record)
{
    // Windows waits for the handle's signal, which any of its operations
    // sets; waiting for the record's own completion gives the same result
    // without the race of two operations on one handle.
    WaitForRecord(record);
}

DWORD AsyncEnd::Cancel(const OVERLAPPED *record)
{
    std::vector<Finished> finished;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto matches = [record](const Operation &op) {
            return record == nullptr || op.record == record;
        };
        for (std::deque<Operation> *queue : {&connects_, &reads_, &writes_}) {
            for (auto op = queue->begin(); op != queue->end();) {
                if (!matches(*op)) {
                    ++op;
                    continue;
                }
                found = true;
                if (op->kind == IoKind::Write && op->sent > 0 && connection_->MessageType()) {
                    // Part of its message is on its way: the rest must follow,
                    // or the peer would read the next message as this one's.
                    ++op;
                    continue;
                }
                // A read that holds bytes keeps them: it completes with them,
                // the rest of the message left for the next read.
                DWORD error = ERROR_OPERATION_ABORTED;
                if (op->kind == IoKind::Read && op->done > 0) {
                    error = ERROR_MORE_DATA;
                }
                finished.push_back({*op, error, false});
                op = queue->erase(op);
            }
        }
    }
    Publish(finished);
    return found ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

void AsyncEnd::EndConnection(DWORD error)
{
    std::vector<Finished> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EndChannel(error, &finished);
    }
    Publish(finished);
}

void AsyncEnd::Close()
{
    std::vector<Finished> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        EndChannel(kClosedError, &finished);
        for (const Operation &op : connects_) {
            finished.push_back({op, kClosedConnectError, false});
        }
        connects_.clear();
    }
    Publish(finished);
}

DWORD AsyncEnd::Associate(std::shared_ptr<CompletionPort> port, ULONG_PTR key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_) {
        return ERROR_INVALID_PARAMETER;
    }
    port_ = std::move(port);
    key_ = key;
    return ERROR_SUCCESS;
}

void AsyncEnd::SetModes(UCHAR modes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    modes_ |= modes;  // once set, a mode stays
}

void AsyncEnd::Ready(uint64_t id)
{
    // One dispatch of the end at a time, up to its completions' posting: a
    // second one, from an event of the re-armed socket, would post later
    // operations before earlier ones.
    std::lock_guard<std::mutex> dispatching(dispatching_);
    std::vector<Finished> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || id != id_) {
            return;
        }
        Drain(&finished);
        ArmForQueues();  // its event disarmed the socket
    }
    Publish(finished);
}

// Under the mutex: arms the socket for what the queues wait for, if anything.
void AsyncEnd::ArmForQueues()
{
    uint32_t events = (reads_.empty() ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                      (writes_.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    if (events != 0 && id_ != 0) {
        if (Engine *current = engine.load(std::memory_order_acquire)) {
            current->Arm(id_, connection_->Fd(), events);
        }
    }
}

// Under the mutex: the queue heads, as far as the socket lets them go.
void AsyncEnd::Drain(std::vector<Finished> *finished)
{
    for (std::deque<Operation> *queue : {&reads_, &writes_}) {
        while (!queue->empty()) {
            DWORD error = Progress(queue->front());
            if (error == ERROR_IO_PENDING) {
                break;
            }
            finished->push_back({queue->front(), error, false});
            queue->pop_front();
        }
    }
}

DWORD AsyncEnd::Progress(Operation &op)
{
    return op.kind == IoKind::Read ? ProgressRead(op) : ProgressWrite(op);
}

DWORD AsyncEnd::ProgressRead(Operation &op)
{
    DWORD error = ReadFromNow(*connection_, readMessages_, op.buffer, op.count, &op.done);
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA && error != ERROR_IO_PENDING &&
        !serverEnd_ && connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    return error;
}

DWORD AsyncEnd::ProgressWrite(Operation &op)
{
    if (!serverEnd_ && connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    DWORD error = connection_->WriteNow(op.buffer, op.count, &op.sent);
    if (error == ERROR_SUCCESS) {
        op.done = op.count;
    } else if (error != ERROR_IO_PENDING && !serverEnd_ && connection_->ServerDisconnected()) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    return error;
}

// Under the mutex: the connection's operations fail with `error`, and its
// socket leaves the engine's set.
void AsyncEnd::EndChannel(DWORD error, std::vector<Finished> *finished)
{
    for (std::deque<Operation> *queue : {&reads_, &writes_}) {
        for (const Operation &op : *queue) {
            finished->push_back({op, error, false});
        }
        queue->clear();
    }
    if (id_ != 0) {
        if (Engine *current = engine.load(std::memory_order_acquire)) {
            current->Unregister(id_, connection_->Fd());
        }
        id_ = 0;
    }
    connection_.reset();
}

void AsyncEnd::Publish(std::vector<Finished> &finished)
{
    for (const Finished &done : finished) {
        Finish(done);
    }
    finished.clear();
}

// Writes the record, then sets its event and the end's signal, then posts
// the packet: a thread that sees any of them finds the record complete.
// Nothing of the record is touched after its status is stored.
void AsyncEnd::Finish(const Finished &finished)
{
    const Operation &op = finished.op;
    bool wantsPacket = !op.internal && WantsPacket(op.record);
    bool setsEvent = true;
    ULONG_PTR status = StatusOfError(finished.error);
    OVERLAPPED *record = op.record;
    record->InternalHigh = op.done;
    std::shared_ptr<CompletionPort> port;
    ULONG_PTR key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        StoreStatus(record, status);
        if ((modes_ & FILE_SKIP_SET_EVENT_ON_HANDLE) == 0) {
            signaled_ = true;
        }
        port = port_;
        key = key_;
        if (finished.atOnce && finished.error == ERROR_SUCCESS) {
            wantsPacket = wantsPacket && (modes_ & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) == 0;
            setsEvent = (modes_ & kSkipSetUserEventOnFastIo) == 0;
        }
    }
    completed_.notify_all();
    if (op.event && setsEvent) {
        op.event->Set();
    }
    if (port && wantsPacket) {
        (void)port->Post({key, record, status, op.done});  // no memory: the record still tells
    }
}

}  // namespace ostrel

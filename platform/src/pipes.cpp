// Named pipes over Unix domain stream sockets.
//
// A pipe name that this process serves is one listening socket in the user's
// private directory, with one thread that answers clients at once, as the
// Windows pipe file system does, whether or not the server is inside
// ConnectNamedPipe; it watches every client with one poll, so that no client,
// however slow, holds up another. A connected instance is the accepted socket; the client
// end is the socket that connected; both move their data through a
// Connection (pipe_connection.h). The server's disconnect is
// told to the client through a page the two share, since the stream alone
// cannot tell it from a close. pipe_protocol.h has the protocol, as
// docs/wire-protocol.md gives it.
#include "pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "pipe_connection.h"
#include "pipe_directory.h"
#include "pipe_protocol.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// ---- Names -----------------------------------------------------------------

// The ANSI calls convert names into a MAX_PATH buffer: 259 characters and the NUL.
constexpr size_t kMaxAnsiNameLength = 259;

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
// where Windows' documentation names none: ERROR_PATH_NOT_FOUND for a remote
// name, an empty one and one under another device (\\.\pipx\name); otherwise,
// for a path on a drive or a relative one, CreateNamedPipeA gives
// ERROR_INVALID_NAME and WaitNamedPipeA ERROR_PATH_NOT_FOUND.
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
// known: names differ only in ASCII case mean the same pipe. Returns
// ERROR_SUCCESS or the code that the call fails with.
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
    std::string path;     // the socket file, removed when the last instance closes
    int listenFd = -1;    // the pipe's thread's once it runs, which closes it
    int wakeFd = -1;      // an eventfd: an instance began to listen, or the pipe is removed
    pid_t creator = getpid();
    dev_t device = 0;
    ino_t inode = 0;
    DWORD direction = 0;  // PIPE_ACCESS_INBOUND, _OUTBOUND or _DUPLEX
    bool messageType = false;
    DWORD maxInstances = 0;
    DWORD defaultTimeOut = 0;
    bool starting = true;  // guarded by the registry's mutex: its socket is being bound

    std::mutex mutex;                         // guards what follows
    std::vector<ServerInstance *> instances;  // in creation order: the first listening one gets a client
    bool removed = false;

    ~PipeServer()
    {
        if (listenFd >= 0) {
            close(listenFd);
        }
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
};

// The pipes this process serves, by key. A new name is entered before its
// socket is bound, without the mutex held, so that a slow bind delays only
// other creators of that name.
struct Registry {
    std::mutex mutex;
    std::condition_variable started;  // a pipe is no longer starting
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
            // The client sees a close, ERROR_BROKEN_PIPE and ERROR_NO_DATA, not
            // ERROR_PIPE_NOT_CONNECTED.
            connection->Shutdown();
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
    // The connection to transfer through, or null with ERROR_PIPE_LISTENING or
    // ERROR_PIPE_NOT_CONNECTED.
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

void Wake(PipeServer &pipe)
{
    uint64_t one = 1;
    ssize_t written = write(pipe.wakeFd, &one, sizeof one);
    (void)written;  // a full counter has woken the thread already
}

// An instance has begun to listen: the pipe's thread lets every waiting
// WaitNamedPipeA return.
void NotifyWaiters(PipeServer &pipe)
{
    Wake(pipe);
}

// Removes the socket file if it is still the one this pipe bound. The
// listening socket is still open, so no other process takes the file for a
// dead server's meanwhile.
void RemoveSocketFile(const PipeServer &pipe)
{
    struct stat status;
    if (pipe.inode != 0 && lstat(pipe.path.c_str(), &status) == 0 && status.st_dev == pipe.device &&
        status.st_ino == pipe.inode) {
        unlink(pipe.path.c_str());
    }
}

// The last instance has closed: the name goes, and the pipe's thread closes
// its sockets, clients in WaitNamedPipeA failing, and ends. In a child forked
// without exec the name and the thread are the parent's: the child only
// closes its own descriptors.
void StopServing(PipeServer &pipe)
{
    if (getpid() != pipe.creator) {
        close(pipe.listenFd);
        pipe.listenFd = -1;
        return;
    }
    RemoveSocketFile(pipe);
    Wake(pipe);
}

void ReleaseInstance(const std::shared_ptr<PipeServer> &pipe, ServerInstance *instance)
{
    Registry &registry = Pipes();
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    {
        std::lock_guard<std::mutex> lock(pipe->mutex);
        auto &instances = pipe->instances;
        instances.erase(std::remove(instances.begin(), instances.end(), instance), instances.end());
        if (!instances.empty() || pipe->removed) {
            return;
        }
        pipe->removed = true;
    }
    auto found = registry.pipes.find(pipe->key);
    if (found != registry.pipes.end() && found->second == pipe) {
        registry.pipes.erase(found);
    }
    StopServing(*pipe);
}

bool IsRemoved(PipeServer &pipe)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    return pipe.removed;
}

// A client whose request is still coming in.
struct PendingRequest {
    int fd;
    int64_t deadline;   // for the whole request, however slowly it comes
    std::string bytes;  // the header, then the name
};

// The pipe's own thread: it answers every client at once, as the Windows pipe
// file system does, whether or not the server is inside ConnectNamedPipe.
// All its sockets are non-blocking and watched by one poll, so that no client
// holds up another; it owns the listening socket, the requests coming in and
// the sockets of clients in WaitNamedPipeA.
class Acceptor {
public:
    explicit Acceptor(std::shared_ptr<PipeServer> pipe) : holder_(std::move(pipe)), pipe_(*holder_) {}
    ~Acceptor()
    {
        for (const PendingRequest &request : pending_) {
            close(request.fd);
        }
        for (int waiter : waiters_) {
            close(waiter);  // without a second reply: the pipe is gone
        }
        close(pipe_.listenFd);
        pipe_.listenFd = -1;
    }
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    void Run();

private:
    void AcceptNew();
    bool GoOn(PendingRequest &request);  // false once the request is answered or dropped
    void Answer(int fd, const Request &request, const std::string &name);
    void AnswerOpen(int fd, uint32_t access);
    void AnswerWait(int fd);
    void AnswerWaitersIfListening();

    const std::shared_ptr<PipeServer> holder_;
    PipeServer &pipe_;
    std::vector<PendingRequest> pending_;
    std::vector<int> waiters_;
    int64_t acceptPausedUntil_ = 0;  // out of descriptors: accept again shortly
};

void Acceptor::Run()
{
    std::vector<pollfd> polled;
    for (;;) {
        int64_t now = NowMs();
        bool accepting = pending_.size() < kMaxPendingRequests && now >= acceptPausedUntil_;
        polled.clear();
        polled.push_back({pipe_.wakeFd, POLLIN, 0});
        polled.push_back({accepting ? pipe_.listenFd : -1, POLLIN, 0});
        int64_t deadline = accepting || acceptPausedUntil_ <= now ? -1 : acceptPausedUntil_;
        for (const PendingRequest &request : pending_) {
            polled.push_back({request.fd, POLLIN, 0});
            deadline = deadline < 0 ? request.deadline : std::min(deadline, request.deadline);
        }
        for (int waiter : waiters_) {
            polled.push_back({waiter, POLLRDHUP, 0});
        }
        if (poll(polled.data(), polled.size(), PollTimeoutUntil(deadline)) < 0 && errno != EINTR) {
            usleep(10000);  // out of memory: try again shortly
            continue;
        }
        if (polled[0].revents != 0) {
            uint64_t count;
            ssize_t drained = read(pipe_.wakeFd, &count, sizeof count);
            (void)drained;
        }
        if (IsRemoved(pipe_)) {
            return;
        }
        size_t pendingPolled = pending_.size();
        size_t waitersPolled = waiters_.size();
        // Waiters that have given up.
        std::vector<int> waiting;
        for (size_t i = 0; i < waitersPolled; ++i) {
            if ((polled[2 + pendingPolled + i].revents & kPeerClosedEvents) != 0) {
                close(waiters_[i]);
            } else {
                waiting.push_back(waiters_[i]);
            }
        }
        waiters_.swap(waiting);
        // Requests that came on, or ran out of time.
        now = NowMs();
        std::vector<PendingRequest> coming;
        std::vector<PendingRequest> polledRequests;
        polledRequests.swap(pending_);
        for (size_t i = 0; i < pendingPolled; ++i) {
            PendingRequest &request = polledRequests[i];
            bool goesOn = polled[2 + i].revents == 0 || GoOn(request);
            if (goesOn && now >= request.deadline) {
                close(request.fd);
                goesOn = false;
            }
            if (goesOn) {
                coming.push_back(std::move(request));
            }
        }
        pending_.swap(coming);
        if (polled[1].revents != 0) {
            AcceptNew();
        }
        AnswerWaitersIfListening();
    }
}

void Acceptor::AcceptNew()
{
    while (pending_.size() < kMaxPendingRequests) {
        int fd = accept4(pipe_.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                acceptPausedUntil_ = NowMs() + 10;  // out of descriptors or memory
            }
            if (errno != EINTR && errno != ECONNABORTED) {
                return;
            }
            continue;
        }
        if (!IsOwnUser(fd)) {
            close(fd);
            continue;
        }
        pending_.push_back({fd, NowMs() + kRequestTimeoutMs, std::string()});
    }
}

// Reads what has come of the request, and answers it once it is whole. Reads
// no further than the request: what follows is the connection's.
bool Acceptor::GoOn(PendingRequest &request)
{
    Request header;
    for (;;) {
        size_t wanted = sizeof header;
        if (request.bytes.size() >= sizeof header) {
            std::memcpy(&header, request.bytes.data(), sizeof header);
            wanted += header.nameLength;
        }
        if (request.bytes.size() == wanted) {
            break;
        }
        char buffer[sizeof header + kMaxWireNameLength];
        ssize_t n = recv(request.fd, buffer, wanted - request.bytes.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        if (n <= 0) {
            close(request.fd);
            return false;
        }
        request.bytes.append(buffer, static_cast<size_t>(n));
        if (request.bytes.size() == sizeof header) {
            std::memcpy(&header, request.bytes.data(), sizeof header);
            if (header.magic != kMagic || header.nameLength > kMaxWireNameLength) {
                close(request.fd);
                return false;
            }
            if (header.version != kVersion) {
                SendReply(request.fd, header.kind, ERROR_NOT_SUPPORTED, 0);
                close(request.fd);
                return false;
            }
        }
    }
    Answer(request.fd, header, request.bytes.substr(sizeof header));
    return false;
}

// Answers a whole request. Takes the socket.
void Acceptor::Answer(int fd, const Request &request, const std::string &name)
{
    if (name != pipe_.key) {
        SendReply(fd, request.kind, ERROR_FILE_NOT_FOUND, 0);  // another name with the same hash
        close(fd);
        return;
    }
    switch (request.kind) {
    case kOpenRequest:
        AnswerOpen(fd, request.access);
        break;
    case kWaitRequest:
        AnswerWait(fd);
        break;
    default:
        SendReply(fd, request.kind, ERROR_NOT_SUPPORTED, 0);
        close(fd);
        break;
    }
}

void Acceptor::AnswerOpen(int fd, uint32_t access)
{
    PipeServer &pipe = pipe_;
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
    MakeBlocking(fd);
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

// A wait is answered at once when an instance listens; otherwise its socket
// waits here for one, up to kMaxWaiters of them, and further waits are
// refused with ERROR_TOO_MANY_OPEN_FILES rather than let them use up the
// process's descriptors.
void Acceptor::AnswerWait(int fd)
{
    bool listening;
    {
        std::lock_guard<std::mutex> lock(pipe_.mutex);
        listening = AnyListening(pipe_);
    }
    if (listening) {
        SendReply(fd, kWaitRequest, ERROR_SUCCESS, 0);
        close(fd);
        return;
    }
    if (waiters_.size() >= kMaxWaiters) {
        SendReply(fd, kWaitRequest, ERROR_TOO_MANY_OPEN_FILES, 0);
        close(fd);
        return;
    }
    if (!SendReply(fd, kWaitRequest, ERROR_IO_PENDING, pipe_.defaultTimeOut)) {
        close(fd);
        return;
    }
    waiters_.push_back(fd);
}

void Acceptor::AnswerWaitersIfListening()
{
    if (waiters_.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pipe_.mutex);
        if (!AnyListening(pipe_)) {
            return;
        }
    }
    for (int waiter : waiters_) {
        SendReply(waiter, kWaitRequest, ERROR_SUCCESS, 0);
        close(waiter);
    }
    waiters_.clear();
}

void *AcceptClients(void *argument)
{
    std::unique_ptr<Acceptor> acceptor(static_cast<Acceptor *>(argument));
    pthread_setname_np(pthread_self(), "ostrel-pipe");
    acceptor->Run();
    return nullptr;
}

bool StartAcceptor(const std::shared_ptr<PipeServer> &pipe)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    auto *acceptor = new Acceptor(pipe);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, AcceptClients, acceptor);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete acceptor;
        errno = error;
        return false;
    }
    return true;
}

constexpr int64_t kDirectoryLockTimeoutMs = 2000;

// Connects `fd` to the address without blocking: a server whose queue is full
// is busy, not waited for. Returns 0, or the errno.
int ConnectAtOnce(int fd, const sockaddr_un &address)
{
    int connected;
    do {
        connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    return connected == 0 ? 0 : errno;
}

// Is a live server, in another process, listening at the address? A full
// queue (EAGAIN) means a live one.
bool IsServedElsewhere(const sockaddr_un &address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return false;
    }
    int error = ConnectAtOnce(probe, address);
    close(probe);  // its server's thread sees the close at once
    return error == 0 || error == EAGAIN;
}

// A listening socket bound to the address, or -1 with the errno in *bindError.
int BindAndListen(const sockaddr_un &address, int *bindError)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        if (listen(fd, SOMAXCONN) == 0) {
            return fd;
        }
        *bindError = errno;
        unlink(address.sun_path);
        close(fd);
        return -1;
    }
    *bindError = errno;
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

// Takes the directory's lock, which only the replacing of a dead server's
// socket needs, waiting for it a bounded time.
bool LockDirectory(int directoryFd)
{
    int64_t deadline = NowMs() + kDirectoryLockTimeoutMs;
    useconds_t pause = 500;
    while (flock(directoryFd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || NowMs() >= deadline) {
            return false;
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 20000);
    }
    return true;
}

// Binds and listens at the pipe's socket file, replacing a socket whose
// server has died. Binding makes the file or fails, in one step, so only a
// replacement takes the directory's lock: against two processes that both
// find the dead socket, and the second removing the first one's new one.
// Returns ERROR_SUCCESS or the code.
DWORD BindPipeSocket(PipeServer &pipe, DWORD openMode)
{
    std::string directory;
    DWORD error;
    int directoryFd = OpenPipeDirectory(&directory, DirectoryUse::Serve, &error);
    if (directoryFd < 0) {
        return error;
    }
    std::string file = SocketFileOf(pipe.key);
    pipe.path = directory + "/" + file;
    sockaddr_un address;
    if (!SocketAddressIn(directoryFd, directory, file, &address)) {
        close(directoryFd);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    // Another process may serve the name from a directory chosen before.
    for (const std::string &former : FormerPipeDirectories(directory)) {
        sockaddr_un formerAddress;
        int formerFd = OpenPrivateDirectory(former, DirectoryUse::Reach, &error);
        bool served = formerFd >= 0 && SocketAddressIn(formerFd, former, file, &formerAddress) &&
                      IsServedElsewhere(formerAddress);
        if (formerFd >= 0) {
            close(formerFd);
        }
        if (served) {
            close(directoryFd);
            return (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED
                                                                   : ERROR_NOT_SUPPORTED;
        }
    }
    int bindError = 0;
    int fd = BindAndListen(address, &bindError);
    bool locked = false;
    error = ERROR_SUCCESS;
    while (fd < 0 && error == ERROR_SUCCESS) {
        if (bindError != EADDRINUSE) {
            error = ErrorFromErrno(bindError);
        } else if (IsServedElsewhere(address)) {
            // Another process serves the name: a first instance cannot be
            // made, and instances in two processes are not carried out here.
            error = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED
                                                                    : ERROR_NOT_SUPPORTED;
        } else if (locked) {
            unlinkat(directoryFd, file.c_str(), 0);  // left behind by a server that died
            fd = BindAndListen(address, &bindError);
            if (fd < 0 && bindError == EADDRINUSE) {
                error = ERROR_PIPE_BUSY;  // taken again at once, by a process without the lock
            }
        } else if (LockDirectory(directoryFd)) {
            locked = true;
        } else {
            error = ERROR_PIPE_BUSY;  // another process holds the directory
        }
    }
    struct stat status;
    if (fd >= 0 && fstatat(directoryFd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        pipe.device = status.st_dev;
        pipe.inode = status.st_ino;
    }
    close(directoryFd);  // and with it the lock
    pipe.listenFd = fd;
    return error;
}

// Sets up a new pipe and binds its socket; its thread starts once it has an
// instance. Returns ERROR_SUCCESS or the code.
DWORD BindNewPipe(PipeServer &pipe, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                  DWORD defaultTimeOut)
{
    pipe.direction = openMode & PIPE_ACCESS_DUPLEX;
    pipe.messageType = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
    pipe.maxInstances = maxInstances;
    pipe.defaultTimeOut = defaultTimeOut != 0 ? defaultTimeOut : 50;
    pipe.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pipe.wakeFd < 0) {
        return ErrorFromErrno(errno);
    }
    return BindPipeSocket(pipe, openMode);
}

// The arguments that CreateNamedPipeA refuses before it looks at the name,
// with ERROR_INVALID_PARAMETER: no access bits, nMaxInstances out of range,
// or PIPE_READMODE_MESSAGE without PIPE_TYPE_MESSAGE. Undefined bits in either
// mode pass, as under Wine.
bool ArePipeArgumentsValid(DWORD openMode, DWORD pipeMode, DWORD maxInstances)
{
    return (openMode & PIPE_ACCESS_DUPLEX) != 0 && maxInstances != 0 &&
           maxInstances <= PIPE_UNLIMITED_INSTANCES &&
           ((pipeMode & PIPE_READMODE_MESSAGE) == 0 || (pipeMode & PIPE_TYPE_MESSAGE) != 0);
}

// What CreateNamedPipeA does not carry out, once the name is known good
// (ERROR_NOT_SUPPORTED).
bool IsPipeRequestSupported(DWORD openMode, DWORD pipeMode,
                            LPSECURITY_ATTRIBUTES securityAttributes)
{
    return securityAttributes == NULL && (openMode & FILE_FLAG_OVERLAPPED) == 0 &&
           (pipeMode & PIPE_NOWAIT) == 0;
}

// Enters a new instance of an existing pipe, as Windows allows one: within
// maxInstances (ERROR_PIPE_BUSY), not as a first instance and with the pipe's
// direction (ERROR_ACCESS_DENIED), and with the pipe's type, which every
// instance must give (ERROR_INVALID_PARAMETER).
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
// 254, or PIPE_UNLIMITED_INSTANCES); later ones take them, failing with
// ERROR_PIPE_BUSY past nMaxInstances, with ERROR_ACCESS_DENIED for another
// direction or FILE_FLAG_FIRST_PIPE_INSTANCE, and with ERROR_INVALID_PARAMETER
// for another type. The checks run in this order: an empty name,
// ERROR_PATH_NOT_FOUND; no access bits, nMaxInstances out of range, or
// PIPE_READMODE_MESSAGE without PIPE_TYPE_MESSAGE, ERROR_INVALID_PARAMETER;
// the name (a path on a drive or a relative one ERROR_INVALID_NAME, a remote
// one or one under another device ERROR_PATH_NOT_FOUND, \\.\pipe\ alone
// ERROR_INVALID_NAME, 260 characters or more ERROR_FILENAME_EXCED_RANGE); then
// what is not carried out (ERROR_NOT_SUPPORTED): security attributes,
// FILE_FLAG_OVERLAPPED, PIPE_NOWAIT, and a name that another process serves
// (ERROR_ACCESS_DENIED with FILE_FLAG_FIRST_PIPE_INSTANCE). Undefined bits in
// either mode are ignored. The buffer sizes are the socket's own.
// nDefaultTimeOut 0 means 50 ms. The socket's directory must be the user's,
// mode 0700 (ERROR_ACCESS_DENIED otherwise). Replacing a dead server's socket
// waits up to 2 s for another process of the user that is doing the same
// (ERROR_PIPE_BUSY).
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

    // Another instance of a pipe that this process serves is only entered;
    // a new name is entered as starting and bound without the registry held.
    Registry &registry = Pipes();
    std::unique_lock<std::mutex> registryLock(registry.mutex);
    std::shared_ptr<PipeServer> pipe;
    for (;;) {
        auto found = registry.pipes.find(key);
        if (found == registry.pipes.end() || !found->second->starting) {
            pipe = found == registry.pipes.end() ? nullptr : found->second;
            break;
        }
        registry.started.wait(registryLock);
    }
    bool isNew = !pipe;
    if (isNew) {
        pipe = std::make_shared<PipeServer>();
        pipe->key = key;
        registry.pipes.emplace(key, pipe);
        registryLock.unlock();
        error = BindNewPipe(*pipe, dwOpenMode, dwPipeMode, nMaxInstances, nDefaultTimeOut);
    }
    auto instance = std::make_shared<ServerInstance>(pipe, dwOpenMode, dwPipeMode);
    if (error == ERROR_SUCCESS) {
        error = AddInstance(*pipe, instance.get(), dwOpenMode, dwPipeMode, isNew);
    }
    if (error == ERROR_SUCCESS && isNew && !StartAcceptor(pipe)) {
        error = ErrorFromErrno(errno);
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (error == ERROR_SUCCESS) {
        handle = InsertHandle(instance);
        error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> lock(pipe->mutex);
        auto &instances = pipe->instances;
        instances.erase(std::remove(instances.begin(), instances.end(), instance.get()),
                        instances.end());
        if (isNew) {
            pipe->removed = true;
        }
    }
    if (isNew) {
        if (error != ERROR_SUCCESS) {
            StopServing(*pipe);
        }
        registryLock.lock();
        if (error != ERROR_SUCCESS) {
            registry.pipes.erase(key);
        }
        pipe->starting = false;
        registry.started.notify_all();
    } else if (error == ERROR_SUCCESS) {
        NotifyWaiters(*pipe);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// ConnectNamedPipe: waits until a client opens the server instance hNamedPipe.
// Nonzero once one has; at once when it was listening and a client came while
// this thread waited. FALSE with ERROR_PIPE_CONNECTED when the client came
// before the call, with ERROR_NO_DATA when that client has already closed
// (DisconnectNamedPipe first), with ERROR_BROKEN_PIPE when the handle is
// closed meanwhile. A disconnected instance listens again. A handle that is no
// server instance: ERROR_INVALID_FUNCTION. lpOverlapped: ERROR_NOT_SUPPORTED.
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
// both directions is dropped, and the client's reads and writes fail with
// ERROR_PIPE_NOT_CONNECTED, as do the server's until ConnectNamedPipe. FALSE
// with ERROR_PIPE_LISTENING on a listening instance, ERROR_PIPE_NOT_CONNECTED
// on a disconnected one, ERROR_NOT_SUPPORTED on a client end,
// ERROR_INVALID_FUNCTION on anything else.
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
// default, NMPWAIT_WAIT_FOREVER waits without limit. FALSE with
// ERROR_SEM_TIMEOUT when the time runs out, with ERROR_FILE_NOT_FOUND at once
// when no pipe has that name and as soon as the pipe's last instance closes.
// \\.\pipe\ alone: ERROR_INVALID_PARAMETER; a name outside \\.\pipe\, a remote
// one included: ERROR_PATH_NOT_FOUND, as Wine answers. A server that does not
// answer in time: ERROR_SEM_TIMEOUT; one with 256 clients waiting already:
// ERROR_TOO_MANY_OPEN_FILES.
BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::string key;
    DWORD error = PipeKeyOf(lpNamedPipeName, NameUse::Wait, &key);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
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
            return Fail(ERROR_SEM_TIMEOUT);  // a server whose queue stays full
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 10000);
    }
    if (fd < 0) {
        return Fail(error);
    }
    Reply reply;
    ReplyOutcome outcome = ReceiveReply(fd, kWaitRequest, firstDeadline, &reply, nullptr);
    if (outcome == ReplyOutcome::Received && reply.status == ERROR_IO_PENDING) {
        if (nTimeOut == NMPWAIT_USE_DEFAULT_WAIT) {
            end = start + reply.detail;
        }
        outcome = ReceiveReply(fd, kWaitRequest, end, &reply, nullptr);
        if (outcome == ReplyOutcome::Received && reply.status == ERROR_IO_PENDING) {
            outcome = ReplyOutcome::Closed;  // pending twice: not this protocol
        }
    }
    close(fd);
    switch (outcome) {
    case ReplyOutcome::Late:
        return Fail(ERROR_SEM_TIMEOUT);
    case ReplyOutcome::Closed:
        return Fail(ERROR_FILE_NOT_FOUND);  // the pipe went
    case ReplyOutcome::Received:
        break;
    }
    return reply.status == ERROR_SUCCESS ? TRUE : Fail(reply.status);
}

// OpenPipeClient: see pipes.h. Gets a listening instance at once, or fails
// with ERROR_PIPE_BUSY when none listens, ERROR_FILE_NOT_FOUND when the pipe
// does not exist, ERROR_ACCESS_DENIED when a listening instance's direction
// refuses the access asked (GENERIC_READ on an inbound pipe, GENERIC_WRITE on
// an outbound one); with ERROR_PIPE_BUSY too when the server does not answer
// within 5 s, and with ERROR_BAD_PIPE when it passes a shared page that could
// shrink under the mapping. The end reads with
// FILE_READ_DATA, GENERIC_READ or GENERIC_ALL, writes with FILE_WRITE_DATA,
// GENERIC_WRITE or GENERIC_ALL (FILE_APPEND_DATA alone is no right to write),
// and reads in byte mode. On success the last-error code is ERROR_SUCCESS, or
// ERROR_ALREADY_EXISTS for OPEN_ALWAYS.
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
    // A server that does not answer in time is treated as one with no
    // instance free, ERROR_PIPE_BUSY, after which a caller waits and tries again.
    Reply reply;
    int shareFd = -1;
    switch (ReceiveReply(fd, kOpenRequest, NowMs() + kReplyTimeoutMs, &reply, &shareFd)) {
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
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    MakeBlocking(fd);
    auto connection = std::make_shared<Connection>(fd, share, (reply.detail & kMessageTypePipe) != 0);
    HANDLE handle = InsertHandle(std::make_shared<ClientEnd>(connection, access));
    if (handle != INVALID_HANDLE_VALUE) {
        // The pipe was there: OPEN_ALWAYS says so, as for a file. CREATE_ALWAYS
        // does not, since a pipe is opened, never overwritten.
        SetLastError(creationDisposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return handle;
}

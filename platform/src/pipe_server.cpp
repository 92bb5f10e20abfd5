// The server side of the named pipes (see pipe_server.h). A pipe name that
// this process serves is one listening socket in the user's private
// directory, with one thread that answers clients at once, as the Windows
// pipe file system does, whether or not the server is inside
// ConnectNamedPipe; it watches every client with one poll, so that no client,
// however slow, holds up another. A connected instance is the accepted socket.
#include "pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "errors.h"
#include "pipe_directory.h"
#include "pipe_protocol.h"
#include "win32_constants.h"

namespace ostrel {

// A pipe name that this process serves, with its listening socket.
struct ServedPipe {
    std::string key;
    std::string path;     // the socket file, removed when the last instance closes
    int listenFd = -1;    // the pipe's thread's once it runs, which closes it
    int wakeFd = -1;      // an eventfd: an instance began to listen, or the pipe is removed
    pid_t creator = getpid();
    dev_t device = 0;
    ino_t inode = 0;
    DWORD direction = 0;  // PIPE_ACCESS_INBOUND, _OUTBOUND or _DUPLEX
    DWORD maxInstances = 0;
    DWORD defaultTimeOut = 0;
    bool starting = true;  // guarded by the registry's mutex: its socket is being bound

    // Counts the instances that begin to listen, at their creation and at a
    // ConnectNamedPipe after a disconnect: the one that has listened longest
    // gets the next client, as on Windows.
    std::atomic<uint64_t> listenings{0};

    std::mutex mutex;                         // guards what follows
    std::vector<ServerInstance *> instances;  // in creation order
    bool removed = false;

    ~ServedPipe()
    {
        if (listenFd >= 0) {
            close(listenFd);
        }
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
};

namespace {

// The pipes this process serves, by key. A new name is entered before its
// socket is bound, without the mutex held, so that a slow bind delays only
// other creators of that name.
struct Registry {
    std::mutex mutex;
    std::condition_variable started;  // a pipe is no longer starting
    std::map<std::string, std::shared_ptr<ServedPipe>> pipes;
};

Registry &Pipes()
{
    static Registry *registry = new Registry;  // never destroyed: handles outlive static destructors
    return *registry;
}

void NotifyWaiters(ServedPipe &pipe);
void ReleaseInstance(const std::shared_ptr<ServedPipe> &pipe, ServerInstance *instance);

}  // namespace

ServerInstance::ServerInstance(std::shared_ptr<ServedPipe> pipe, DWORD openMode, DWORD pipeMode)
    : pipe_(std::move(pipe)),
      canRead_((openMode & PIPE_ACCESS_INBOUND) != 0),
      canWrite_((openMode & PIPE_ACCESS_OUTBOUND) != 0),
      readMessages_((pipeMode & PIPE_READMODE_MESSAGE) != 0),
      messageType_((pipeMode & PIPE_TYPE_MESSAGE) != 0),
      listeningSince_(pipe_->listenings.fetch_add(1))
{
}

BOOL ServerInstance::Read(void *buffer, DWORD count, DWORD *transferred)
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

BOOL ServerInstance::Write(const void *buffer, DWORD count, DWORD *transferred)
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

BOOL ServerInstance::Flush()
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection = connection_;
    }
    DWORD error = connection ? connection->WaitUntilDrained() : ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        error = ERROR_BROKEN_PIPE;
    }
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

void ServerInstance::Close()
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

BOOL ServerInstance::Connect()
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
        listeningSince_ = pipe_->listenings.fetch_add(1);  // at the back of the line
        lock.unlock();
        NotifyWaiters(*pipe_);
        lock.lock();
    }
    changed_.wait(lock, [this] { return state_ != InstanceState::Listening || closed_; });
    return closed_ ? Fail(ERROR_BROKEN_PIPE) : TRUE;
}

BOOL ServerInstance::Disconnect()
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

template <class MakeConnection>
Offer ServerInstance::OfferClient(MakeConnection connect)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || state_ != InstanceState::Listening) {
        return Offer::NotListening;
    }
    std::shared_ptr<Connection> connection = connect(messageType_);
    if (!connection) {
        return Offer::ClientGone;
    }
    connection_ = std::move(connection);
    state_ = InstanceState::Connected;
    changed_.notify_all();
    return Offer::Taken;
}

bool ServerInstance::IsListening()
{
    uint64_t since;
    return IsListening(&since);
}

bool ServerInstance::IsListening(uint64_t *since)
{
    std::lock_guard<std::mutex> lock(mutex_);
    *since = listeningSince_;
    return !closed_ && state_ == InstanceState::Listening;
}

std::shared_ptr<Connection> ServerInstance::ConnectionOrFail()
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

DWORD ServerInstance::AfterFailure(DWORD error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return ERROR_BROKEN_PIPE;
    }
    return state_ == InstanceState::Disconnected ? ERROR_PIPE_NOT_CONNECTED : error;
}

namespace {

// The instance that has listened longest, or null; under the pipe's mutex.
ServerInstance *LongestListening(ServedPipe &pipe)
{
    ServerInstance *longest = nullptr;
    uint64_t longestSince = 0;
    for (ServerInstance *instance : pipe.instances) {
        uint64_t since;
        if (instance->IsListening(&since) && (longest == nullptr || since < longestSince)) {
            longest = instance;
            longestSince = since;
        }
    }
    return longest;
}

bool AnyListening(ServedPipe &pipe)
{
    for (ServerInstance *instance : pipe.instances) {
        if (instance->IsListening()) {
            return true;
        }
    }
    return false;
}

void Wake(ServedPipe &pipe)
{
    uint64_t one = 1;
    ssize_t written = write(pipe.wakeFd, &one, sizeof one);
    (void)written;  // a full counter has woken the thread already
}

// An instance has begun to listen: the pipe's thread lets every waiting
// WaitNamedPipeA return.
void NotifyWaiters(ServedPipe &pipe)
{
    Wake(pipe);
}

// Removes the socket file if it is still the one this pipe bound. The
// listening socket is still open, so no other process takes the file for a
// dead server's meanwhile.
void RemoveSocketFile(const ServedPipe &pipe)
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
void StopServing(ServedPipe &pipe)
{
    if (getpid() != pipe.creator) {
        close(pipe.listenFd);
        pipe.listenFd = -1;
        return;
    }
    RemoveSocketFile(pipe);
    Wake(pipe);
}

// Takes the instance out of its pipe, the one way an instance leaves, whether
// it closes or its creation fails; once the last has gone, the pipe leaves
// the registry and stops serving. Takes the registry's mutex.
void ReleaseInstance(const std::shared_ptr<ServedPipe> &pipe, ServerInstance *instance)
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

bool IsRemoved(ServedPipe &pipe)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    return pipe.removed;
}

// A client whose request is still coming in.
struct PendingRequest {
    int fd;
    int64_t deadline;   // for the whole request, however slowly it comes
    int64_t lastHeard;  // when its last byte came, or its connect
    std::string bytes;  // the header, then the name
};

// Which request gives way when every slot is taken and another client
// connects: the one silent longest, and of those the one that has sent least.
// An honest client sends its request with its connect and is answered at
// once, so the clients that give way are those that say nothing.
bool GivesWayBefore(const PendingRequest &a, const PendingRequest &b)
{
    if (a.lastHeard != b.lastHeard) {
        return a.lastHeard < b.lastHeard;
    }
    return a.bytes.size() < b.bytes.size();
}

// The pipe's own thread: it answers every client at once, as the Windows pipe
// file system does, whether or not the server is inside ConnectNamedPipe.
// All its sockets are non-blocking and watched by one poll, so that no client
// holds up another, and a client that connects and says nothing gives way to
// one that speaks; it owns the listening socket, the requests coming in and
// the bells on which clients in WaitNamedPipeA wait, so that it holds nothing
// for each of them.
class Acceptor {
public:
    explicit Acceptor(std::shared_ptr<ServedPipe> pipe) : holder_(std::move(pipe)), pipe_(*holder_) {}
    ~Acceptor()
    {
        for (const PendingRequest &request : pending_) {
            close(request.fd);
        }
        RingBell(pipeBell_);  // the pipe is gone
        RingBell(listenBell_);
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

    const std::shared_ptr<ServedPipe> holder_;
    ServedPipe &pipe_;
    std::vector<PendingRequest> pending_;
    int listenBell_[2] = {-1, -1};  // made for the first wait since an instance last listened
    int pipeBell_[2] = {-1, -1};    // made for the first wait, rung as the pipe goes
    int64_t acceptPausedUntil_ = 0;  // out of descriptors: accept again shortly
};

void Acceptor::Run()
{
    std::vector<pollfd> polled;
    for (;;) {
        int64_t now = NowMs();
        bool accepting = now >= acceptPausedUntil_;
        polled.clear();
        polled.push_back({pipe_.wakeFd, POLLIN, 0});
        polled.push_back({accepting ? pipe_.listenFd : -1, POLLIN, 0});
        int64_t deadline = accepting || acceptPausedUntil_ <= now ? -1 : acceptPausedUntil_;
        for (const PendingRequest &request : pending_) {
            polled.push_back({request.fd, POLLIN, 0});
            deadline = deadline < 0 ? request.deadline : std::min(deadline, request.deadline);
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

// Takes the clients that have connected, a bounded number at a time so that
// the requests already in go on meanwhile. Each is read at once: its request
// came with its connect, and a whole one is answered without taking a slot.
// When the slots are full, the request that gives way is dropped, so that
// clients that connect and say nothing cannot keep out one that speaks.
void Acceptor::AcceptNew()
{
    for (size_t taken = 0; taken < kMaxPendingRequests; ++taken) {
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
        int64_t now = NowMs();
        PendingRequest request = {fd, now + kRequestTimeoutMs, now, std::string()};
        if (!GoOn(request)) {
            continue;  // answered, or dropped
        }
        if (pending_.size() >= kMaxPendingRequests) {
            auto yielding = std::min_element(pending_.begin(), pending_.end(), GivesWayBefore);
            close(yielding->fd);
            pending_.erase(yielding);
        }
        pending_.push_back(std::move(request));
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
        request.lastHeard = NowMs();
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
    ServedPipe &pipe = pipe_;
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
    // The connection takes the socket and the page once an instance takes
    // the client, with that instance's type.
    auto connect = [&](bool messageType) -> std::shared_ptr<Connection> {
        uint32_t detail = messageType ? kMessageTypePipe : 0;
        if (!SendReply(fd, kOpenRequest, ERROR_SUCCESS, detail, &shareFd, 1)) {
            return nullptr;
        }
        return std::make_shared<Connection>(fd, share, messageType);
    };
    Offer offer = Offer::NotListening;
    {
        std::lock_guard<std::mutex> lock(pipe.mutex);
        // An instance that closes meanwhile no longer listens: the next one.
        ServerInstance *instance;
        while (offer == Offer::NotListening && (instance = LongestListening(pipe)) != nullptr) {
            offer = instance->OfferClient(connect);
        }
    }
    if (offer == Offer::NotListening) {
        SendReply(fd, kOpenRequest, ERROR_PIPE_BUSY, 0);
    }
    if (offer != Offer::Taken) {
        munmap(share, kShareSize);
        close(fd);
    }
    close(shareFd);  // the client has its own now, and the mapping stays
}

// A wait is answered at once when an instance listens; otherwise the client
// gets the bells to wait on, and its socket is closed: however many wait,
// the server holds the two bells alone.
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
    if ((pipeBell_[0] < 0 && !MakeBell(pipeBell_)) || (listenBell_[0] < 0 && !MakeBell(listenBell_))) {
        SendReply(fd, kWaitRequest, ErrorFromErrno(errno), 0);  // out of descriptors
        close(fd);
        return;
    }
    int bells[2];
    bells[kListenBell] = listenBell_[0];
    bells[kPipeBell] = pipeBell_[0];
    SendReply(fd, kWaitRequest, ERROR_IO_PENDING, pipe_.defaultTimeOut, bells, 2);
    close(fd);
}

void Acceptor::AnswerWaitersIfListening()
{
    if (listenBell_[0] < 0) {
        return;  // nobody has waited since the last ring
    }
    {
        std::lock_guard<std::mutex> lock(pipe_.mutex);
        if (!AnyListening(pipe_)) {
            return;
        }
    }
    RingBell(listenBell_);
}

void *AcceptClients(void *argument)
{
    std::unique_ptr<Acceptor> acceptor(static_cast<Acceptor *>(argument));
    pthread_setname_np(pthread_self(), "ostrel-pipe");
    acceptor->Run();
    return nullptr;
}

bool StartAcceptor(const std::shared_ptr<ServedPipe> &pipe)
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
DWORD BindPipeSocket(ServedPipe &pipe, DWORD openMode)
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
DWORD BindNewPipe(ServedPipe &pipe, DWORD openMode, DWORD maxInstances, DWORD defaultTimeOut)
{
    pipe.direction = openMode & PIPE_ACCESS_DUPLEX;
    pipe.maxInstances = maxInstances;
    pipe.defaultTimeOut = defaultTimeOut != 0 ? defaultTimeOut : 50;
    pipe.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pipe.wakeFd < 0) {
        return ErrorFromErrno(errno);
    }
    return BindPipeSocket(pipe, openMode);
}

// Enters a new instance of an existing pipe, as Windows allows one: within
// the first instance's maxInstances (ERROR_PIPE_BUSY), not as a first
// instance and with the pipe's direction (ERROR_ACCESS_DENIED). Its type,
// buffer sizes and time-out may differ from the first's: Windows creates
// such an instance, of a type of its own, though its documentation asks for
// the same type mode for every instance.
DWORD AddInstance(ServedPipe &pipe, ServerInstance *instance, DWORD openMode, bool isNew)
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
    }
    pipe.instances.push_back(instance);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD CreatePipeInstance(const std::string &key, DWORD openMode, DWORD pipeMode,
                         DWORD maxInstances, DWORD defaultTimeOut, HANDLE *created)
{
    DWORD error = ERROR_SUCCESS;
    // Another instance of a pipe that this process serves is only entered;
    // a new name is entered as starting and bound without the registry held.
    Registry &registry = Pipes();
    std::unique_lock<std::mutex> registryLock(registry.mutex);
    std::shared_ptr<ServedPipe> pipe;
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
        pipe = std::make_shared<ServedPipe>();
        pipe->key = key;
        registry.pipes.emplace(key, pipe);
        registryLock.unlock();
        error = BindNewPipe(*pipe, openMode, maxInstances, defaultTimeOut);
    }
    auto instance = std::make_shared<ServerInstance>(pipe, openMode, pipeMode);
    if (error == ERROR_SUCCESS) {
        error = AddInstance(*pipe, instance.get(), openMode, isNew);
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
        if (!isNew) {
            registryLock.unlock();  // held since the pipe was found, for ReleaseInstance to take
        }
        ReleaseInstance(pipe, instance.get());
    }
    if (isNew) {
        registryLock.lock();
        pipe->starting = false;
        registry.started.notify_all();
    } else if (error == ERROR_SUCCESS) {
        NotifyWaiters(*pipe);
    }
    *created = handle;
    return error;
}

}  // namespace ostrel

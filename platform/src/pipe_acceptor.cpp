// The acceptor of each served pipe (see pipe_acceptor.h).
#include "pipe_acceptor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "pipe_connection.h"
#include "pipe_instance.h"
#include "pipe_protocol.h"
#include "pipe_registry.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// The page that an accepted open passes to its client, made ahead while the
// thread has nothing to do, so that a client is answered without waiting for
// it. Not the life line: a child forked meanwhile without exec would hold a
// copy of its write end, and the instance would outlive its client.
struct Prepared {
    ConnectionShare *page = nullptr;
    int shareFd = -1;
};

DWORD Prepare(Prepared *made)
{
    Result<NewShare> created = CreateShare();
    if (!created) {
        return created.Error();
    }
    made->page = created->page;
    made->shareFd = created->fd;
    return ERROR_SUCCESS;
}

void Discard(Prepared *made)
{
    if (made->page != nullptr) {
        munmap(made->page, kShareSize);
        close(made->shareFd);
        *made = Prepared();
    }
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

// The pipe's own thread. All its sockets are non-blocking and watched by one
// poll, so that no client, however slow, holds up another, and a client that
// connects and says nothing gives way to one that speaks; it owns the
// listening socket, the requests coming in and the bells on which clients in
// WaitNamedPipeA wait, so that it holds nothing for each of them.
class Acceptor {
public:
    explicit Acceptor(std::shared_ptr<ServedPipe> pipe) : holder_(std::move(pipe)), pipe_(*holder_)
    {
    }
    ~Acceptor()
    {
        for (const PendingRequest &request : pending_) {
            close(request.fd);
        }
        Discard(&prepared_);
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
    DWORD TakePrepared(Prepared *made);

    const std::shared_ptr<ServedPipe> holder_;
    ServedPipe &pipe_;
    std::vector<PendingRequest> pending_;
    int listenBell_[2] = {-1, -1};   // made for the first wait since an instance last listened
    int pipeBell_[2] = {-1, -1};     // made for the first wait, rung as the pipe goes
    int64_t acceptPausedUntil_ = 0;  // out of descriptors: accept again shortly
    Prepared prepared_;              // for the next open; none while out of descriptors
};

// The poll's slots: the wake counter, the listening socket, one per request
// coming in, in the order of pending_, then one per closing instance's life
// line, which asks for no event: only its end (POLLHUP) answers.
constexpr size_t kWakeSlot = 0;
constexpr size_t kListenSlot = 1;
constexpr size_t kFirstRequestSlot = 2;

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
        size_t firstLifeLineSlot = polled.size();
        {
            // Only this thread closes them: each stays open while polled.
            std::lock_guard<std::mutex> lock(pipe_.mutex);
            for (int lifeLine : pipe_.closing) {
                polled.push_back({lifeLine, 0, 0});
            }
        }
        if (prepared_.page == nullptr) {
            Prepare(&prepared_);  // else made when an open asks, which then tells the failure
        }
        if (poll(polled.data(), polled.size(), PollTimeoutUntil(deadline)) < 0 && errno != EINTR) {
            usleep(10000);  // out of memory: try again shortly
            continue;
        }
        if (polled[kWakeSlot].revents != 0) {
            uint64_t count;
            ssize_t drained = read(pipe_.wakeFd, &count, sizeof count);
            (void)drained;
        }
        bool letGo = std::any_of(polled.begin() + static_cast<std::ptrdiff_t>(firstLifeLineSlot),
                                 polled.end(),
                                 [](const pollfd &slot) { return slot.revents != 0; });
        if (letGo) {
            EndLetGoInstances(holder_);
        }
        if (IsRemoved(pipe_)) {
            return;
        }
        // Requests that came on, or ran out of time; pending_ is as polled.
        const pollfd *requestSlots = polled.data() + kFirstRequestSlot;
        now = NowMs();
        std::vector<PendingRequest> coming;
        std::vector<PendingRequest> polledRequests;
        polledRequests.swap(pending_);
        for (size_t i = 0; i < polledRequests.size(); ++i) {
            PendingRequest &request = polledRequests[i];
            bool goesOn = requestSlots[i].revents == 0 || GoOn(request);
            if (goesOn && now >= request.deadline) {
                close(request.fd);
                goesOn = false;
            }
            if (goesOn) {
                coming.push_back(std::move(request));
            }
        }
        pending_.swap(coming);
        if (polled[kListenSlot].revents != 0) {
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
    for (;;) {
        ParsedRequest parsed = ParseRequest(request.bytes);
        switch (parsed.progress) {
        case RequestProgress::Whole:
            Answer(request.fd, parsed.header, parsed.name);
            return false;
        case RequestProgress::OtherVersion:
            SendReply(request.fd, parsed.header.kind, ERROR_NOT_SUPPORTED, 0);
            close(request.fd);
            return false;
        case RequestProgress::Malformed:
            close(request.fd);
            return false;
        case RequestProgress::Incomplete:
            break;
        }
        char buffer[sizeof(Request) + kMaxWireNameLength];
        ssize_t n = recv(request.fd, buffer, parsed.missing, MSG_DONTWAIT);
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
    }
}

// Answers a whole request. Takes the socket.
void Acceptor::Answer(int fd, const Request &request, const std::string &name)
{
    // A client of a closing instance may have let go just before: the pipe
    // may be gone, which a new connect then tells (no reply: it asks again).
    bool anyClosing;
    {
        std::lock_guard<std::mutex> lock(pipe_.mutex);
        anyClosing = !pipe_.closing.empty();
    }
    if (anyClosing) {
        EndLetGoInstances(holder_);
        if (IsRemoved(pipe_)) {
            close(fd);
            return;
        }
    }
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
    Prepared made;
    DWORD error = TakePrepared(&made);
    if (error != ERROR_SUCCESS) {
        SendReply(fd, kOpenRequest, error, 0);
        close(fd);
        return;
    }
    ConnectionShare *share = made.page;
    int shareFd = made.shareFd;
    int lifeLine[2];
    DWORD lined = MakeLifeLine(lifeLine);
    if (lined != ERROR_SUCCESS) {
        SendReply(fd, kOpenRequest, lined, 0);
        munmap(share, kShareSize);
        close(shareFd);
        close(fd);
        return;
    }
    MakeBlocking(fd);
    // The connection takes the socket, the page and the life line's read end
    // once an instance takes the client, with that instance's type.
    auto connect = [&](bool messageType) -> std::shared_ptr<Connection> {
        uint32_t detail = messageType ? kMessageTypePipe : 0;
        int passed[2] = {shareFd, lifeLine[1]};
        bool sent = SendReply(fd, kOpenRequest, ERROR_SUCCESS, detail, passed, 2);
        // At once, under the instance's lock: a close of the instance, which
        // waits for it, must find the client's copy of the write end the last.
        close(lifeLine[1]);
        lifeLine[1] = -1;
        if (!sent) {
            return nullptr;
        }
        return std::make_shared<Connection>(fd, share, messageType, lifeLine[0]);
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
        close(lifeLine[0]);
    }
    if (lifeLine[1] >= 0) {
        close(lifeLine[1]);  // no instance took the client
    }
    close(shareFd);  // the client has its own copy, and the mapping stays
}

// The page made ahead, or a new one when there is none.
DWORD Acceptor::TakePrepared(Prepared *made)
{
    if (prepared_.page == nullptr) {
        return Prepare(made);
    }
    *made = prepared_;
    prepared_ = Prepared();
    return ERROR_SUCCESS;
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
    DWORD error = pipeBell_[0] < 0 ? MakeBell(pipeBell_) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS && listenBell_[0] < 0) {
        error = MakeBell(listenBell_);
    }
    if (error != ERROR_SUCCESS) {
        SendReply(fd, kWaitRequest, error, 0);  // out of descriptors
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

}  // namespace

DWORD StartAcceptor(const std::shared_ptr<ServedPipe> &pipe)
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
        return ErrorFromErrno(error);
    }
    return ERROR_SUCCESS;
}

}  // namespace ostrel

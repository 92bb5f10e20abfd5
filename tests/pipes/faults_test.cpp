// Threads and faults: a handle closed under a thread blocked in it, SIGPIPE,
// many pipes at once, and a peer process killed in the middle of a transfer.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "pipe_fixture.h"

namespace {

class FaultsTest : public PipeTest {
protected:
    // The client end of a pipe that a peer process serves: polled for, since
    // the peer may not have created its pipe yet. Invalid, with the last
    // open's code, if it never does.
    static Handle ClientOfPeer(const std::string &name)
    {
        Handle client;
        Eventually([&] {
            client = Client(name);
            return client.Valid();
        });
        return client;
    }
};

// A call that blocks, and the handle closed under it.
struct BlockedCall {
    const char *what;
    bool withClient;     // a client opens the pipe first
    bool closesClient;   // else the server's handle is closed
    const char *unread;  // what the server writes first and the client never reads
    std::function<DWORD(HANDLE blocked, const std::string &name)> call;
    DWORD error;
};

TEST_F(FaultsTest, ClosingAHandleWakesTheThreadBlockedOnItWithAFailure)
{
    const std::string name = Name("blocked");
    const BlockedCall calls[] = {
        {"ConnectNamedPipe", false, false, nullptr,
         [](HANDLE h, const std::string &) { return ErrorOf(ConnectNamedPipe(h, NULL)); },
         ERROR_BROKEN_PIPE},
        {"ReadFile on the server", true, false, nullptr,
         [](HANDLE h, const std::string &) { return Read(h, 16).error; }, ERROR_BROKEN_PIPE},
        {"ReadFile on the client", true, true, nullptr,
         [](HANDLE h, const std::string &) { return Read(h, 16).error; }, ERROR_BROKEN_PIPE},
        {"FlushFileBuffers", true, false, "unread",
         [](HANDLE h, const std::string &) { return ErrorOf(FlushFileBuffers(h)); },
         ERROR_BROKEN_PIPE},
        // A WaitNamedPipeA goes on while the client holds the instance whose
        // server closed: instance_life_test.cpp.
    };
    for (const BlockedCall &call : calls) {
        SCOPED_TRACE(call.what);
        Handle server = Server(name);
        ASSERT_TRUE(server.Valid());
        Handle client = call.withClient ? Client(name) : Handle();
        if (call.unread != nullptr) {
            Write(server.Get(), call.unread);
        }
        Handle &closed = call.closesClient ? client : server;
        HANDLE closeMe = closed.Get();
        auto blocked = OnThreadUntilBlocked(
            [&call, closeMe, &name] { return call.call(closeMe, name); });
        // A waiter waits once the pipe's thread has answered its request.
        ASSERT_TRUE(Eventually(PipeThreadsAsleep));
        EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "did not block";
        ASSERT_TRUE(CloseHandle(closeMe));
        closed.Release();
        ASSERT_TRUE(Finishes(blocked)) << "still blocked after the close";
        EXPECT_EQ(blocked.get(), call.error);
    }
}

// Calls on one handle run in turn, as Windows runs them on a handle opened
// without overlapped I/O; the other end's handle is not held up.
TEST_F(FaultsTest, AWriteWaitsBehindAReadOfTheSameHandleUntilTheReadCompletes)
{
    for (bool closeInstead : {false, true}) {
        SCOPED_TRACE(closeInstead ? "the handle is closed" : "the read completes");
        std::string name = Name(closeInstead ? "turns-closed" : "turns");
        Handle server = Server(name);
        Handle client = Client(name);
        ASSERT_TRUE(server.Valid() && client.Valid());
        HANDLE instance = server.Get();
        ostrel::CallQueue &calls = (*ostrel::LookupHandle(instance))->Calls();
        auto read = OnThread([instance] { return Read(instance, 16); });
        while (calls.Queued() < 1) {
            std::this_thread::yield();
        }
        auto write = OnThread([instance] { return Write(instance, "queued"); });
        while (calls.Queued() < 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(write.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (closeInstead) {
            ASSERT_TRUE(CloseHandle(server.Release()));
            ASSERT_TRUE(Finishes(read) && Finishes(write));
            EXPECT_EQ(read.get().error, ERROR_BROKEN_PIPE);
            EXPECT_EQ(write.get().error, ERROR_INVALID_HANDLE);
            continue;
        }
        ASSERT_TRUE(Write(client.Get(), "go").ok);  // the client's handle is free
        ASSERT_TRUE(Finishes(read) && Finishes(write));
        EXPECT_EQ(read.get().bytes, "go");
        EXPECT_TRUE(write.get().ok);
        EXPECT_EQ(Read(client.Get(), 16).bytes, "queued");
    }
}

TEST_F(FaultsTest, AWriteToAClosedPeerFailsWithoutSigpipe)
{
    struct sigaction deflt = {}, old;
    deflt.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &deflt, &old), 0);  // SIGPIPE would kill the test
    Handle server = Server(Name("sigpipe"));
    Handle client = Client(Name("sigpipe"));
    client.Reset();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Write(server.Get(), std::string(100000, 's')).error, ERROR_NO_DATA);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(FaultsTest, SixtyFourPipesServedByAsManyThreadsAtOnce)
{
    constexpr int kPipes = 64;
    std::vector<std::thread> servers;
    std::vector<int> echoed(kPipes, 0);
    for (int i = 0; i < kPipes; ++i) {
        std::string name = Name("many-" + std::to_string(i));
        Handle server = Server(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        ASSERT_TRUE(server.Valid());
        servers.emplace_back([handle = server.Release(), &echoed, i] {
            Handle own(handle);
            ConnectNamedPipe(own.Get(), NULL);
            for (;;) {
                Outcome got = Read(own.Get(), 256);
                if (!got.ok || !Write(own.Get(), got.bytes).ok) {
                    break;
                }
                ++echoed[i];
            }
        });
    }
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < kPipes; ++i) {
        clients.emplace_back([this, i, &good] {
            Handle client = Client(Name("many-" + std::to_string(i)));
            bool ok = client.Valid();
            for (int round = 0; ok && round < 50; ++round) {
                std::string message = std::to_string(i) + ":" + std::to_string(round);
                ok = Write(client.Get(), message).ok && Read(client.Get(), 256).bytes == message;
            }
            good += ok;
        });
    }
    for (auto &client : clients) {
        client.join();
    }
    for (auto &server : servers) {
        server.join();  // each client's close ended its server's loop with 109
    }
    EXPECT_EQ(good.load(), kPipes);
    for (int count : echoed) {
        EXPECT_EQ(count, 50);
    }
}

TEST_F(FaultsTest, ClosedPipesLeaveNoThreadOrDescriptorBehind)
{
    auto threads = [] { return Entries("/proc/self/task"); };
    auto descriptors = [] { return Entries("/proc/self/fd"); };
    // Counted once no pipe's thread is left, from tests before this one in a
    // run of the whole suite, and from a warm-up pipe, for what runtimes open
    // once, on first need.
    ASSERT_TRUE(Eventually(PipeThreadsGone));
    Server(Name("leak-warm-up")).Reset();
    ASSERT_TRUE(Eventually(PipeThreadsGone));
    int threadsBefore = threads(), descriptorsBefore = descriptors();
    for (int i = 0; i < 40; ++i) {
        std::string name = Name("leak-" + std::to_string(i));
        Handle server = Server(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle client = Client(name);
        ASSERT_TRUE(client.Valid());
        ASSERT_TRUE(Write(client.Get(), "m").ok);
        EXPECT_FALSE(
            WaitNamedPipeA(name.c_str(), 1));  // a waiter the server keeps until it gives up
        if (i % 2 == 0) {
            ASSERT_TRUE(DisconnectNamedPipe(server.Get()));
        }
    }
    // Each pipe's thread ends on its own once the pipe is gone.
    EXPECT_TRUE(Eventually(PipeThreadsGone));
    EXPECT_LE(threads(), threadsBefore);
    EXPECT_LE(descriptors(), descriptorsBefore);
}

// A child process running ostrel_pipe_peer, killed by the test.
class Peer {
public:
    Peer(const std::string &directory, const char *role, const std::string &name)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            execl(OSTREL_PIPE_PEER, OSTREL_PIPE_PEER, directory.c_str(), role, name.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
    }
    ~Peer()
    {
        Kill();
        close(output_);
    }

    // True once the peer has said "ready", within a generous bound.
    bool Ready()
    {
        pollfd poller = {output_, POLLIN, 0};
        char line[8] = {};
        return pid_ > 0 && poll(&poller, 1, 20000) == 1 && read(output_, line, 6) == 6 &&
               std::string(line) == "ready\n";
    }

    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Reads what a dead peer sent until a read fails, and returns that failure.
Outcome ReadUntilFailure(HANDLE handle)
{
    Outcome outcome;
    do {
        outcome = Read(handle, 65536);
    } while (outcome.ok);
    return outcome;
}

TEST_F(FaultsTest, AClientProcessKilledMidTransferGives109And232AndTheNextClientIsServed)
{
    std::string name = Name("killed-client");
    Handle server = Server(name);
    Peer peer(Directory(), "client", name);
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(Read(server.Get(), 1000).ok);  // the transfer is under way
    peer.Kill();
    EXPECT_EQ(ReadUntilFailure(server.Get()).error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(Write(server.Get(), "anyone?").error, ERROR_NO_DATA);

    ASSERT_TRUE(DisconnectNamedPipe(server.Get()));
    HANDLE instance = server.Get();
    auto connected = OnThread([instance] { return ErrorOf(ConnectNamedPipe(instance, NULL)); });
    Peer next(Directory(), "client", name);
    ASSERT_TRUE(next.Ready());
    ASSERT_TRUE(Finishes(connected));
    EXPECT_EQ(connected.get(), ERROR_SUCCESS);
    EXPECT_TRUE(Read(server.Get(), 1000).ok);
}

TEST_F(FaultsTest, AServerProcessKilledMidTransferGives109And232AndTheNextServerTakesTheName)
{
    std::string name = Name("killed-server");
    Peer peer(Directory(), "server", name);
    ASSERT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER) ||
                GetLastError() == ERROR_FILE_NOT_FOUND);
    Handle client = ClientOfPeer(name);
    ASSERT_TRUE(client.Valid()) << GetLastError();
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(Read(client.Get(), 1000).ok);
    peer.Kill();
    EXPECT_EQ(ReadUntilFailure(client.Get()).error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(Write(client.Get(), "hello?").error, ERROR_NO_DATA);

    // The dead server left its socket behind; the next server replaces it.
    Handle next = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_TRUE(next.Valid()) << GetLastError();
    Handle again = Client(name);
    ASSERT_TRUE(again.Valid()) << GetLastError();
}

// A flush that waits for a peer process that dies instead of reading: what
// it was sent is thrown away, and the flush fails.
TEST_F(FaultsTest, AFlushWaitingForAPeerProcessThatIsKilledFailsWith109)
{
    for (const char *role : {"client", "server"}) {
        SCOPED_TRACE(std::string("the peer is the ") + role);
        std::string name = Name(std::string("killed-flush-") + role);
        bool peerIsClient = std::string(role) == "client";
        Handle own = peerIsClient ? Server(name)
                                  : Handle();  // before the peer, which opens it at once
        Peer peer(Directory(), role, name);
        if (!peerIsClient) {
            own = ClientOfPeer(name);
        }
        ASSERT_TRUE(own.Valid()) << GetLastError();
        ASSERT_TRUE(peer.Ready());
        ASSERT_TRUE(Write(own.Get(), "never read").ok);  // the peer only writes
        HANDLE flushed = own.Get();
        auto flush = OnThreadUntilBlocked([flushed] { return ErrorOf(FlushFileBuffers(flushed)); });
        // Waiting; were it to return within this bound, it failed to wait.
        EXPECT_EQ(flush.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        peer.Kill();
        ASSERT_TRUE(Finishes(flush));
        EXPECT_EQ(flush.get(), ERROR_BROKEN_PIPE);
        EXPECT_TRUE(FlushFileBuffers(own.Get()));  // the peer had gone before this one
    }
}

TEST_F(FaultsTest, APipeServedByAnotherProcessIsNotServedHereToo)
{
    std::string name = Name("other-process");
    Peer peer(Directory(), "server", name);
    Handle client = ClientOfPeer(name);
    ASSERT_TRUE(client.Valid());
    Handle here = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES);
    EXPECT_FALSE(here.Valid());
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    Handle first = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace

// How long an instance and its pipe last: an instance until the last handle
// to it closes, its client's as well as its server's, and the pipe while any
// of its instances does. So a server that closes its ends while their clients
// still hold them leaves the name served: a client that comes meanwhile finds
// every instance busy (231) and waits, and finds no pipe (2) only once no
// handle to any instance is left.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe_fixture.h"

namespace {

using InstanceLifeTest = PipeTest;

TEST_F(InstanceLifeTest, AnInstanceWhoseServerClosedLastsUntilItsClientCloses)
{
    std::string name = Name("held");
    Handle server = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(Write(server.Get(), "last words").ok);
    server.Reset();

    // The pipe stays, its one instance taken: an open finds it busy, a wait
    // runs out, and a first instance is refused.
    EXPECT_FALSE(Client(name).Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 20));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_FALSE(Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 2)
                     .Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The held instance counts toward the limit.
    Handle second = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    ASSERT_TRUE(second.Valid()) << GetLastError();
    EXPECT_FALSE(Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2).Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    second.Reset();

    // The client reads what was written before the close, then the end.
    EXPECT_EQ(Read(client.Get(), 64).bytes, "last words");
    EXPECT_EQ(Read(client.Get(), 64).error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(Write(client.Get(), "x").error, ERROR_NO_DATA);
    EXPECT_FALSE(Client(name).Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    // The last handle to the last instance has closed: no pipe is left.
    client.Reset();
    EXPECT_FALSE(Client(name).Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 20));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(
        Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE).Valid());
}

TEST_F(InstanceLifeTest, AWaitOutlivesTheServersHandlesUntilTheLastClientCloses)
{
    std::string name = Name("held-wait");
    Handle server = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid());
    auto waiting = OnThreadUntilBlocked(
        [name] { return ErrorOf(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER)); });
    server.Reset();
    // The pipe is still there: a new instance ends the wait.
    Handle next = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    ASSERT_TRUE(next.Valid()) << GetLastError();
    ASSERT_TRUE(Finishes(waiting));
    EXPECT_EQ(waiting.get(), ERROR_SUCCESS);
    Handle taken = Client(name);
    ASSERT_TRUE(taken.Valid());
    next.Reset();

    // With no server handle left, the wait goes on while a client holds an
    // instance, and fails as the last one closes, as under Wine.
    auto gone = OnThreadUntilBlocked(
        [name] { return ErrorOf(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER)); });
    client.Reset();
    EXPECT_FALSE(Client(name).Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    taken.Reset();
    ASSERT_TRUE(Finishes(gone));
    EXPECT_EQ(gone.get(), ERROR_HANDLES_CLOSED);
    EXPECT_FALSE(Client(name).Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A crowd of clients opens a pipe in a loop, waiting (WaitNamedPipeA)
// whenever every instance is taken. The server waits until all its instances
// are taken, writes each its round and closes them one by one, and only then
// creates the next ones, as a server at its limit must, which has no room for
// a spare before it closes. Each client reads the round, then the end of the
// stream, and holds its end until the next round's instances are there, so
// that some instance of the pipe always exists: no client may find the name
// gone.
TEST_F(InstanceLifeTest, ACrowdNeverFindsGoneAPipeWhoseInstancesItsClientsStillHold)
{
    constexpr int kInstances = 4;
    constexpr int kClients = 16;
    constexpr uint32_t kRounds = 60;
    std::string name = Name("crowd");

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> created{0};  // the rounds whose instances exist
    std::atomic<int> holding{0}, ended{0}, served{0};
    std::mutex outcomesMutex;
    std::map<std::string, int> unexpected;  // "call error" -> count
    auto note = [&](const char *call, DWORD error) {
        std::lock_guard<std::mutex> lock(outcomesMutex);
        ++unexpected[std::string(call) + " " + std::to_string(error)];
    };

    auto createInstance = [&] {
        return Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES);
    };
    std::vector<Handle> instances;
    for (int i = 0; i < kInstances; ++i) {
        instances.push_back(createInstance());
        ASSERT_TRUE(instances.back().Valid()) << GetLastError();
    }

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                Handle end = Client(name);
                if (end.Valid()) {
                    ++holding;
                    uint32_t round = 0;
                    DWORD got = 0;
                    if (!ReadFile(end.Get(), &round, sizeof round, &got, NULL) ||
                        got != sizeof round) {
                        note("ReadFile", GetLastError());
                    }
                    Outcome last = Read(end.Get(), 16);
                    if (last.error != ERROR_BROKEN_PIPE) {
                        note("ReadFile at the end", last.error);
                    }
                    while (created.load() <= round && !stop.load()) {
                        std::this_thread::yield();
                    }
                    end.Reset();
                    --holding;
                    ++served;
                    continue;
                }
                DWORD error = GetLastError();
                if (error != ERROR_PIPE_BUSY) {
                    note("CreateFile", error);
                    continue;
                }
                if (!WaitNamedPipeA(name.c_str(), 200) && GetLastError() != ERROR_SEM_TIMEOUT) {
                    note("WaitNamedPipe", GetLastError());
                }
            }
            ++ended;
        });
    }

    // No ASSERT while the clients run: they are stopped and joined first.
    bool failed = false;
    for (uint32_t round = 0; round <= kRounds && !failed; ++round) {
        for (Handle &instance : instances) {
            BOOL connected = ConnectNamedPipe(instance.Get(), NULL);
            failed = failed || !(connected || GetLastError() == ERROR_PIPE_CONNECTED);
        }
        for (Handle &instance : instances) {
            DWORD put = 0;
            failed = failed || !WriteFile(instance.Get(), &round, sizeof round, &put, NULL);
        }
        if (round == kRounds || failed) {
            break;
        }
        for (Handle &instance : instances) {
            instance.Reset();
        }
        for (Handle &instance : instances) {
            instance = createInstance();
            failed = failed || !instance.Valid();
        }
        created.store(round + 1);
    }
    EXPECT_FALSE(failed) << GetLastError();
    // The last round's instances stay until every client has seen the stop
    // and either ended or holds one of them.
    stop.store(true);
    EXPECT_TRUE(Eventually([&] { return ended.load() + holding.load() == kClients; }));
    instances.clear();
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_GE(served.load(), static_cast<int>(kRounds) * kInstances);
    EXPECT_EQ(unexpected, (std::map<std::string, int>{}));

    // Every handle to every instance has closed: now the pipe is gone.
    EXPECT_FALSE(Client(name).Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(InstanceLifeTest, AChildForkedWhileThePipeIsServedHoldsNoLaterInstance)
{
    std::string name = Name("forked");
    Handle first = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    Handle earlier = Client(name);
    ASSERT_TRUE(earlier.Valid()) << GetLastError();
    Handle second = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    ASSERT_TRUE(second.Valid()) << GetLastError();
    // Answered after the pipe's thread made what it makes ahead for the next open.
    ASSERT_TRUE(WaitNamedPipeA(name.c_str(), 5000)) << GetLastError();

    // A child forked without exec, holding copies of every descriptor until released.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        close(release[1]);
        char byte;
        ssize_t got = read(release[0], &byte, 1);
        _exit(got == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    close(release[0]);

    // An instance taken after the fork ends with its two handles, the child alive:
    // the limit lets a new instance in.
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid()) << GetLastError();
    second.Reset();
    client.Reset();
    Handle third = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    EXPECT_TRUE(third.Valid()) << GetLastError();

    close(release[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

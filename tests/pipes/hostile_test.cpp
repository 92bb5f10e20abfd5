// Peers that do not play fair: a client or a server that tampers with the
// shared page, another user who takes the socket directory's name, clients
// that connect and say nothing, servers that answer half a reply, a process
// that holds the directory's lock, and a child forked with the pipe's handles.
// None may crash, stall or deny the other end; each gets a Windows code.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pipe_fixture.h"
#include "wire_peer.h"

namespace {

using HostileTest = PipeTest;
using std::chrono::seconds;

constexpr DWORD kChildDied = 0xdead;

// Runs `call` in a child process and gives its result, or kChildDied when the
// child was killed by a signal (a crash) or did not answer within the bound.
DWORD InChild(const std::function<DWORD()> &call, int boundSeconds = 30)
{
    int result[2];
    if (pipe(result) != 0) {
        return kChildDied;
    }
    pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        DWORD code = call();
        ssize_t written = write(result[1], &code, sizeof code);
        _exit(written == sizeof code ? 0 : 1);
    }
    close(result[1]);
    DWORD code = kChildDied;
    pollfd poller = {result[0], POLLIN, 0};
    bool answered = poll(&poller, 1, boundSeconds * 1000) == 1 &&
                    read(result[0], &code, sizeof code) == sizeof code;
    close(result[0]);
    if (!answered) {
        kill(child, SIGKILL);  // it hangs, or has died already
    }
    int status = 0;
    waitpid(child, &status, 0);
    return answered && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? code : kChildDied;
}

std::string KeyOf(const std::string &name)
{
    std::string key = name.substr(std::strlen("\\\\.\\pipe\\"));
    for (char &c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

// ---- The shared page -------------------------------------------------------

TEST_F(HostileTest, AClientCannotShrinkThePageUnderTheServer)
{
    std::string name = Name("shrink-" + std::to_string(getpid()));
    std::string path = ostrel::PipeSocketPath(name.c_str());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    auto server = std::async(std::launch::async, [&] {
        return InChild([&] {
            HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0,
                                           0, 0, NULL);
            char signal = 'r';
            if (pipe == INVALID_HANDLE_VALUE || write(ready[1], &signal, 1) != 1 ||
                (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED)) {
                return GetLastError();
            }
            char byte;
            DWORD got;
            if (!ReadFile(pipe, &byte, 1, &got, NULL)) {  // the client has done its worst
                return GetLastError();
            }
            return ErrorOf(DisconnectNamedPipe(pipe));
        });
    });
    char signal;
    pollfd poller = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&poller, 1, 20000), 1);
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    int fd = WireConnect(name);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WireSendRequest(fd, KeyOf(name), kWireOpen, 3));
    WireHeader reply;
    int page = -1;
    ASSERT_TRUE(WireReceiveReply(fd, &reply, &page));
    ASSERT_EQ(reply.field, 0u);
    ASSERT_GE(page, 0);
    EXPECT_NE(ftruncate(page, 0), 0);  // sealed
    EXPECT_NE(fcntl(page, F_ADD_SEALS, F_SEAL_WRITE), 0);
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(Finishes(server, seconds(40)));
    EXPECT_EQ(server.get(), ERROR_SUCCESS);  // the disconnect wrote the page and the server lives
    close(page);
    close(fd);
    close(ready[0]);
    close(ready[1]);
}

struct PageCase {
    const char *what;
    unsigned int flags;  // memfd_create's; ~0u: no descriptor at all
    off_t size;
    int seals;
};

TEST_F(HostileTest, AClientRefusesAPageThatCouldShrinkUnderIt)
{
    const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const PageCase cases[] = {
        {"no page", ~0u, 0, 0},
        {"an unsealed page, shrunk later", 0, 4096, 0},
        {"a sealed empty page", MFD_ALLOW_SEALING, 0, all},
        {"a page that may still shrink", MFD_ALLOW_SEALING, 4096, F_SEAL_GROW | F_SEAL_SEAL},
        {"a sealed page of another size", MFD_ALLOW_SEALING, 8192, all},
    };
    int n = 0;
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = Name("bad-page-" + std::to_string(n++));
        int listener = WireListen(name, 4);
        ASSERT_GE(listener, 0);
        auto client = std::async(std::launch::async, [&] {
            return InChild([&] {
                HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                          OPEN_EXISTING, 0, NULL);
                if (pipe == INVALID_HANDLE_VALUE) {
                    return GetLastError();
                }
                char byte;
                DWORD got;
                ReadFile(pipe, &byte, 1, &got, NULL);  // on a page cut to nothing
                return static_cast<DWORD>(ERROR_SUCCESS);
            });
        });
        pollfd poller = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&poller, 1, 20000), 1);
        int fd = accept(listener, nullptr, nullptr);
        WireHeader request;
        ASSERT_EQ(recv(fd, &request, sizeof request, MSG_WAITALL),
                  static_cast<ssize_t>(sizeof request));
        int page = c.flags == ~0u ? -1 : memfd_create("hostile", c.flags);
        if (page >= 0) {
            ASSERT_EQ(ftruncate(page, c.size), 0);
            ASSERT_TRUE(c.seals == 0 || fcntl(page, F_ADD_SEALS, c.seals) == 0);
        }
        ASSERT_TRUE(WireSendReply(fd, {kWireMagic, kWireVersion, kWireOpen, 0, 0}, page));
        if (page >= 0 && c.seals == 0) {
            ftruncate(page, 0);
        }
        send(fd, "x", 1, MSG_NOSIGNAL);
        ASSERT_TRUE(Finishes(client, seconds(40)));
        EXPECT_EQ(client.get(), ERROR_BAD_PIPE);
        if (page >= 0) {
            close(page);
        }
        close(fd);
        close(listener);
    }
}

// ---- Another user's squat on the socket directory ---------------------------

// What another user leaves at /tmp/ostrel-UID before the user's first pipe.
enum class Squat { Directory, PrivateDirectory, Link, File, Fifo };

struct SquatCase {
    const char *what;
    Squat squat;
    bool victimHasHome;     // an entry in the password database, with a home of its own
    bool victimHasRuntime;  // /run/user/UID, the user's own, mode 0700
    const char *directory;  // what the path of the victim's pipes begins with then
    bool squatGoes;         // removed once the victim's server listens
};

constexpr uid_t kSquatter = 3999901;
constexpr uid_t kVictim = 3999902;
constexpr DWORD kNoNamespace = 0xfffe;
constexpr DWORD kElsewhere = 0xfffd;  // the pipe works, but not in the directory expected

// Takes on `uid` for good, or (`keepRoot`) with root kept as the saved id.
bool BecomeUser(uid_t uid, bool keepRoot = false)
{
    uid_t saved = keepRoot ? 0 : uid;
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, saved) == 0 &&
           setresuid(uid, uid, saved) == 0;
}

// Enters a private mount namespace over fresh /tmp and /run/user, where the
// victim has a home (/tmp/home) and a runtime directory only as asked.
bool EnterNamespace(bool victimHasHome, bool victimHasRuntime)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
        (mkdir("/run/user", 0755) != 0 && errno != EEXIST) ||
        mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") != 0) {
        return false;
    }
    std::string victim = std::to_string(kVictim);
    if (victimHasHome) {
        std::ifstream original("/etc/passwd");
        std::ofstream passwd("/tmp/passwd");
        passwd << original.rdbuf() << "ostrel-victim:x:" << victim << ":" << victim
               << "::/tmp/home:/bin/false\n";
        passwd.close();
        if (mkdir("/tmp/home", 0755) != 0 || chown("/tmp/home", kVictim, kVictim) != 0 ||
            mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
    }
    std::string runtime = "/run/user/" + victim;
    return !victimHasRuntime ||
           (mkdir(runtime.c_str(), 0700) == 0 && chown(runtime.c_str(), kVictim, kVictim) == 0);
}

const std::string kSquatted = "/tmp/ostrel-" + std::to_string(kVictim);

// The squatter takes the name, in a child of its own.
bool TakeName(Squat squat)
{
    DWORD squatted = InChild([&] {
        if (!BecomeUser(kSquatter)) {
            return static_cast<DWORD>(errno);
        }
        // Names of the pattern of the victim's fresh directories, taken too: passed over.
        const std::string fresh = kSquatted + "-";
        if (mkdir((fresh + "aaaaaa").c_str(), 0777) != 0 ||
            chmod((fresh + "aaaaaa").c_str(), 0777) != 0 || mkdir("/tmp/squatter", 0777) != 0 ||
            symlink("/tmp/squatter", (fresh + "bbbbbb").c_str()) != 0) {
            return static_cast<DWORD>(errno);
        }
        const char *name = kSquatted.c_str();
        switch (squat) {
        case Squat::Directory:
            return static_cast<DWORD>(mkdir(name, 0777) == 0 && chmod(name, 0777) == 0 ? 0 : errno);
        case Squat::PrivateDirectory:
            return static_cast<DWORD>(mkdir(name, 0700) == 0 ? 0 : errno);
        case Squat::Link:
            return static_cast<DWORD>(symlink("/tmp", name) == 0 ? 0 : errno);
        case Squat::File:
            return static_cast<DWORD>(creat(name, 0666) >= 0 ? 0 : errno);
        case Squat::Fifo:
            return static_cast<DWORD>(mkfifo(name, 0666) == 0 ? 0 : errno);
        }
        return static_cast<DWORD>(EINVAL);
    });
    return squatted == 0;
}

// Whether a client in a process of its own, which knows nothing but the
// pipe's name, reaches the server `server` of `name` and sends it bytes.
// Opened before any test mounts a fresh /tmp, under which the build tree may
// lie: the peer is then started from this descriptor, wherever it was built.
const int kPeerProgram = open(OSTREL_PIPE_PEER, O_RDONLY | O_CLOEXEC);

bool ReachedFromAnotherProcess(HANDLE server, const std::string &name)
{
    int out[2];
    if (pipe(out) != 0) {
        return false;
    }
    pid_t peer = fork();
    if (peer == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        char *arguments[] = {const_cast<char *>(OSTREL_PIPE_PEER), const_cast<char *>(""),
                             const_cast<char *>("client"), const_cast<char *>(name.c_str()),
                             nullptr};
        fexecve(kPeerProgram, arguments, environ);
        _exit(127);
    }
    close(out[1]);
    pollfd poller = {out[0], POLLIN, 0};
    char line[8] = {};
    bool ready = peer > 0 && poll(&poller, 1, 20000) == 1 && read(out[0], line, 6) == 6 &&
                 std::string(line) == "ready\n";
    bool received = ready && Read(server, 4).bytes == "kkkk";
    if (peer > 0) {
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    }
    close(out[0]);
    return received;
}

// In a private mount namespace: the squatter takes the name first, then the
// victim serves a pipe, which a client of the victim's, in another process,
// reaches.
DWORD SquatThenServe(const SquatCase &c)
{
    if (!EnterNamespace(c.victimHasHome, c.victimHasRuntime) || !TakeName(c.squat)) {
        return kNoNamespace;
    }
    return InChild([&] {
        ostrel::SetPipeDirectory("");  // the rule, not the test's directory
        if (!BecomeUser(kVictim, c.squatGoes)) {
            return kNoNamespace;
        }
        std::string pipeName = "\\\\.\\pipe\\squatted";
        Handle server(CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0,
                                       0, 0, NULL));
        if (!server.Valid()) {
            return GetLastError();
        }
        std::string path = ostrel::PipeSocketPath(pipeName.c_str());
        if (c.squatGoes) {
            // An administrator, or the squatter, removes it: the name is free again.
            const char *name = kSquatted.c_str();
            bool removed = seteuid(0) == 0 &&
                           (c.squat == Squat::Directory ? rmdir(name) : unlink(name)) == 0;
            if (seteuid(kVictim) != 0 || !removed) {
                return kNoNamespace;
            }
        }
        if (!ReachedFromAnotherProcess(server.Get(), pipeName)) {
            return static_cast<DWORD>(ERROR_GEN_FAILURE);
        }
        struct stat directory;
        bool own = lstat(path.substr(0, path.rfind('/')).c_str(), &directory) == 0 &&
                   S_ISDIR(directory.st_mode) && directory.st_uid == kVictim;
        return own && path.rfind(c.directory, 0) == 0 ? ERROR_SUCCESS : kElsewhere;
    });
}

TEST_F(HostileTest, AnotherUsersSquatOnTheDirectoryDeniesNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as two other users in a mount namespace of its own";
    }
    const SquatCase cases[] = {
        {"another user's directory", Squat::Directory, true, true, "/tmp/home/.ostrel/", false},
        {"a symbolic link", Squat::Link, true, false, "/tmp/home/.ostrel/", false},
        {"a file", Squat::File, false, true, "/run/user/3999902/ostrel/", false},
        {"a FIFO", Squat::Fifo, false, true, "/run/user/3999902/ostrel/", false},
        {"a file, gone again once the server listens", Squat::File, true, false,
         "/tmp/home/.ostrel/", true},
        // No place of a fixed name is left: a fresh directory of a random name, which
        // no one can take first.
        {"a directory, with no home and no runtime directory", Squat::Directory, false, false,
         "/tmp/ostrel-3999902-", false},
        {"a private directory, with no home and no runtime directory", Squat::PrivateDirectory,
         false, false, "/tmp/ostrel-3999902-", false},
    };
    for (const SquatCase &c : cases) {
        SCOPED_TRACE(c.what);
        DWORD outcome = InChild([&] { return SquatThenServe(c); });
        if (outcome == kNoNamespace) {
            GTEST_SKIP()
                << "cannot make a private mount namespace with two users here (unshare, mount, setresuid)";
        }
        EXPECT_EQ(outcome, ERROR_SUCCESS);
    }
}

// The calls of the victim that failed while the squatter removed and made its
// directory again and again.
struct Failures {
    int opens = 0;     // of kOpens CreateFile calls on a pipe that is served throughout
    int newPipes = 0;  // of kNewPipes CreateNamedPipe calls, each of a name of its own
    DWORD lastError = ERROR_SUCCESS;
};
constexpr int kOpens = 2000;
constexpr int kNewPipes = 30;

// Takes clients on `instance` for as long as the process lives.
void ServeForEver(HANDLE instance)
{
    for (;;) {
        if (ConnectNamedPipe(instance, NULL) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char byte;
            DWORD got;
            ReadFile(instance, &byte, 1, &got, NULL);  // until the client closes
        }
        DisconnectNamedPipe(instance);
    }
}

Failures OpenAndServeWhileTheSquatComesAndGoes()
{
    Failures failures;
    std::string name = "\\\\.\\pipe\\flapping";
    for (int i = 0; i < 4; ++i) {
        HANDLE instance = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 0, 0, 0, NULL);
        if (instance == INVALID_HANDLE_VALUE) {
            failures.opens = kOpens;
            failures.lastError = GetLastError();
            return failures;
        }
        std::thread(ServeForEver, instance).detach();  // ends with the process
    }
    for (int i = 0; i < kOpens; ++i) {
        HANDLE client = INVALID_HANDLE_VALUE;
        for (int attempt = 0; attempt < 100 && client == INVALID_HANDLE_VALUE; ++attempt) {
            client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                 0, NULL);
            // Every instance between two clients: as on Windows, wait and try again.
            if (client == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) {
                break;
            }
            if (client == INVALID_HANDLE_VALUE) {
                WaitNamedPipeA(name.c_str(), 1000);
            }
        }
        if (client == INVALID_HANDLE_VALUE) {
            ++failures.opens;
            failures.lastError = GetLastError();
        } else {
            CloseHandle(client);
        }
    }
    for (int i = 0; i < kNewPipes; ++i) {
        HANDLE pipe = CreateNamedPipeA(("\\\\.\\pipe\\new-" + std::to_string(i)).c_str(),
                                       PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, NULL);
        if (pipe == INVALID_HANDLE_VALUE) {
            ++failures.newPipes;
            failures.lastError = GetLastError();
        } else {
            CloseHandle(pipe);
        }
    }
    return failures;
}

TEST_F(HostileTest, AnotherUsersSquatThatComesAndGoesFailsNoCall)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to act as two other users in a mount namespace of its own";
    }
    auto *shared = static_cast<Failures *>(
        mmap(nullptr, sizeof(Failures) + sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    auto *stop = new (shared + 1) std::atomic<bool>(false);
    DWORD outcome = InChild(
        [&] {
            if (!EnterNamespace(true, false) || !TakeName(Squat::Directory)) {
                return kNoNamespace;
            }
            // The squatter, for as long as the victim calls (and 30 s at most).
            pid_t squatter = fork();
            if (squatter == 0) {
                if (!BecomeUser(kSquatter)) {
                    _exit(1);
                }
                auto until = std::chrono::steady_clock::now() + seconds(30);
                while (!stop->load() && std::chrono::steady_clock::now() < until) {
                    rmdir(kSquatted.c_str());
                    mkdir(kSquatted.c_str(), 0777);
                    chmod(kSquatted.c_str(), 0777);
                }
                _exit(0);
            }
            DWORD victim = InChild(
                [&] {
                    ostrel::SetPipeDirectory("");
                    if (!BecomeUser(kVictim)) {
                        return kNoNamespace;
                    }
                    *shared = OpenAndServeWhileTheSquatComesAndGoes();
                    return static_cast<DWORD>(ERROR_SUCCESS);
                },
                120);
            stop->store(true);
            waitpid(squatter, nullptr, 0);
            return victim;
        },
        150);
    if (outcome == kNoNamespace) {
        GTEST_SKIP()
            << "cannot make a private mount namespace with two users here (unshare, mount, setresuid)";
    }
    ASSERT_EQ(outcome, ERROR_SUCCESS);
    std::printf("failed: %d of %d CreateFile calls, %d of %d new pipes (last error %lu)\n",
                shared->opens, kOpens, shared->newPipes, kNewPipes,
                static_cast<unsigned long>(shared->lastError));
    EXPECT_EQ(shared->opens, 0) << "last error " << shared->lastError;
    EXPECT_EQ(shared->newPipes, 0) << "last error " << shared->lastError;
    munmap(shared, sizeof(Failures) + sizeof(std::atomic<bool>));
}

// ---- Slow and idle clients ------------------------------------------------

// A client that sends an open request for a long name a byte every 100 ms,
// for as long as it lives: one recv at a time, it would hold a server for
// minutes.
class Trickler {
public:
    explicit Trickler(const std::string &name) : fd_(WireConnect(name))
    {
        thread_ = std::thread([this] {
            WireHeader request = {kWireMagic, kWireVersion, kWireOpen, 3, 1024};
            std::string bytes(reinterpret_cast<const char *>(&request), sizeof request);
            bytes.append(1024, 'x');
            for (size_t i = 0; i < bytes.size() && !stop_; ++i) {
                send(fd_, &bytes[i], 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Trickler()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(HostileTest, IdleAndTricklingClientsHoldUpNoOtherClient)
{
    std::string name = Name("idle");
    Handle server = Server(name);
    ASSERT_TRUE(server.Valid());
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(WireConnect(name));
        ASSERT_GE(idle.back(), 0);
    }
    Trickler trickler(name);
    auto open = OnThread([&] { return Client(name); });
    ASSERT_TRUE(Finishes(open, seconds(4)));  // one by one, the idle clients took 2 s each
    Handle client = open.get();
    EXPECT_TRUE(client.Valid()) << GetLastError();
    auto wait = OnThread([&] { return ErrorOf(WaitNamedPipeA(name.c_str(), 100)); });
    ASSERT_TRUE(Finishes(wait, seconds(3)));
    EXPECT_EQ(wait.get(), ERROR_SEM_TIMEOUT);

    // The whole request is due 2 s after the connect, however it trickles.
    pollfd poller = {trickler.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&poller, 1, 10000), 1);
    char byte;
    ssize_t received = recv(trickler.Fd(), &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(received == 0 || (received < 0 && errno == ECONNRESET)) << received;  // closed
    for (int fd : idle) {
        close(fd);
    }
}

// Clients of one pipe that connect and say nothing, as many as `count`, each
// connected again as soon as the server drops it: a same-user peer that would
// keep every one of the server's request slots taken.
class IdleFlood {
public:
    IdleFlood(const std::string &name, size_t count) : address_(WireAddress(name)), fds_(count, -1)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~IdleFlood()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Waits until every one of them is connected once.
    bool Connected()
    {
        return Eventually([this] { return connected_.load() >= fds_.size(); });
    }
    size_t Dropped() const { return dropped_.load(); }

private:
    // A connect that never blocks: a full queue leaves the slot for the next round.
    int Connect()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<const sockaddr *>(&address_), sizeof address_) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    void Run()
    {
        std::vector<pollfd> polled(fds_.size());
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0 && (fds_[i] = Connect()) >= 0 && !counted_[i]) {
                    counted_[i] = true;
                    ++connected_;
                }
                polled[i] = {fds_[i], POLLIN, 0};
            }
            if (poll(polled.data(), polled.size(), 10) <= 0) {
                continue;
            }
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] >= 0 && polled[i].revents != 0) {  // the server dropped it
                    close(fds_[i]);
                    fds_[i] = -1;
                    ++dropped_;
                }
            }
        }
    }

    sockaddr_un address_;
    std::vector<int> fds_;
    std::vector<bool> counted_ = std::vector<bool>(fds_.size(), false);
    std::atomic<size_t> connected_{0};
    std::atomic<size_t> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(HostileTest, IdleConnectionsReopenedWhenDroppedKeepOutNoClient)
{
    std::string name = Name("flood");
    constexpr DWORD kInstances = 8;
    std::vector<Handle> servers;
    for (DWORD i = 0; i < kInstances; ++i) {
        servers.push_back(Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, kInstances));
        ASSERT_TRUE(servers.back().Valid()) << GetLastError();
    }
    IdleFlood flood(name, 400);
    ASSERT_TRUE(flood.Connected());
    // Each open is served while the flood goes on, and a wait as well.
    std::vector<Handle> clients;
    int64_t longest = 0;
    for (DWORD i = 0; i < kInstances; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto open = OnThread([&] {
            Handle client = Client(name);
            DWORD error = client.Valid() ? ERROR_SUCCESS : GetLastError();
            return std::make_pair(std::move(client), error);
        });
        ASSERT_TRUE(Finishes(open, seconds(10)));
        auto [client, error] = open.get();
        int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        longest = std::max(longest, took);
        ASSERT_EQ(error, ERROR_SUCCESS) << "open " << i << " after " << took << " ms";
        clients.push_back(std::move(client));
        if (i == 0) {
            EXPECT_EQ(ErrorOf(WaitNamedPipeA(name.c_str(), 1000)), ERROR_SUCCESS);
        }
    }
    RecordProperty("longest_open_ms", std::to_string(longest));
    std::printf(
        "served %u opens under 400 idle connections, the longest in %lld ms (%zu dropped)\n",
        static_cast<unsigned>(kInstances), static_cast<long long>(longest), flood.Dropped());
    EXPECT_GT(flood.Dropped(), 0u);  // the flood did fill the slots
}

TEST_F(HostileTest, AClosedPipeLeavesNoThreadNorDescriptorWhateverItsClientsDo)
{
    int descriptors = Entries("/proc/self/fd");
    int threads = Entries("/proc/self/task");
    std::string name = Name("leak");
    std::vector<int> clients;
    std::unique_ptr<Trickler> trickler;
    {
        Handle server = Server(name);
        Handle taken = Client(name);  // the only instance: waits now pend
        ASSERT_TRUE(taken.Valid());
        for (int i = 0; i < 5; ++i) {
            int waiter = WireConnect(name);
            ASSERT_TRUE(WireSendRequest(waiter, KeyOf(name), kWireWait, 0));
            WireHeader pending;
            ASSERT_TRUE(WireReceiveReply(waiter, &pending));
            EXPECT_EQ(pending.field, ERROR_IO_PENDING);
            clients.push_back(waiter);
        }
        trickler = std::make_unique<Trickler>(name);  // the server is in its request as it closes
    }
    // At most as many as before (earlier tests' pipes may still be ending),
    // with this test's own clients and trickling thread.
    int ours = static_cast<int>(clients.size()) + 1;
    EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/fd") <= descriptors + ours; }))
        << Entries("/proc/self/fd") - descriptors - ours << " left open";
    EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task") <= threads + 1; }));
    for (int fd : clients) {
        close(fd);
    }
}

TEST_F(HostileTest, ThousandsOfWaitersAreAllPendingAndHoldNoDescriptorOfTheServer)
{
    std::string name = Name("waiters");
    Handle server = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    Handle taken = Client(name);
    ASSERT_TRUE(taken.Valid());
    constexpr int kWaiters = 2000;
    int before = Entries("/proc/self/fd");
    std::vector<int> bells;
    for (int i = 0; i < kWaiters; ++i) {
        int waiter = WireConnect(name);
        ASSERT_GE(waiter, 0);
        ASSERT_TRUE(WireSendRequest(waiter, KeyOf(name), kWireWait, 0));
        WireHeader reply;
        int passed[2];
        ASSERT_TRUE(WireReceiveReply(waiter, &reply, passed, 2));
        close(waiter);
        ASSERT_EQ(reply.field, ERROR_IO_PENDING) << "waiter " << i;
        bells.insert(bells.end(), {passed[0], passed[1]});
    }
    // The waiters' own two bells each, the server's four at most, and the page
    // that its thread makes ahead for the next open.
    EXPECT_LE(Entries("/proc/self/fd"), before + 2 * kWaiters + 4 + 1);
    // A native wait goes on meanwhile, and is answered with the others.
    auto wait = OnThread([&] { return ErrorOf(WaitNamedPipeA(name.c_str(), 20000)); });
    Handle second = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    ASSERT_TRUE(second.Valid());
    int rung = 0;
    for (size_t i = 0; i < bells.size(); i += 2) {
        pollfd poller = {bells[i], POLLIN, 0};
        rung += poll(&poller, 1, 10000) == 1 ? 1 : 0;
    }
    EXPECT_EQ(rung, kWaiters);
    ASSERT_TRUE(Finishes(wait, seconds(10)));
    EXPECT_EQ(wait.get(), ERROR_SUCCESS);
    for (int bell : bells) {
        close(bell);
    }
}

// ---- Servers that answer badly ------------------------------------------------

enum class Answer { Nothing, HalfThenNothing, HalfThenClose, Close };

struct AnswerCase {
    const char *what;
    Answer answer;
    DWORD openError;
    DWORD waitError;
};

TEST_F(HostileTest, AServerThatAnswersHalfOrNothingFailsTheCallInTime)
{
    const AnswerCase cases[] = {
        {"nothing", Answer::Nothing, ERROR_PIPE_BUSY, ERROR_SEM_TIMEOUT},
        {"half a reply", Answer::HalfThenNothing, ERROR_PIPE_BUSY, ERROR_SEM_TIMEOUT},
        {"half a reply, then a close", Answer::HalfThenClose, ERROR_FILE_NOT_FOUND,
         ERROR_FILE_NOT_FOUND},
        {"a close before any reply, every time", Answer::Close, ERROR_PIPE_BUSY, ERROR_SEM_TIMEOUT},
    };
    int n = 0;
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = Name("answer-" + std::to_string(n++));
        int listener = WireListen(name, 8);
        ASSERT_GE(listener, 0);
        std::atomic<bool> stop{false};
        std::thread server([&] {
            std::vector<int> held;
            while (!stop) {
                pollfd poller = {listener, POLLIN, 0};
                if (poll(&poller, 1, 50) != 1) {
                    continue;
                }
                int fd = accept(listener, nullptr, nullptr);
                WireHeader request;
                recv(fd, &request, sizeof request, MSG_WAITALL);
                if (c.answer == Answer::HalfThenNothing || c.answer == Answer::HalfThenClose) {
                    WireSendReply(fd, {kWireMagic, kWireVersion, request.kind, 0, 0}, -1,
                                  sizeof request / 2);
                }
                if (c.answer == Answer::HalfThenClose || c.answer == Answer::Close) {
                    close(fd);
                } else {
                    held.push_back(fd);
                }
            }
            for (int fd : held) {
                close(fd);
            }
        });
        auto open = OnThread([&] {
            Handle client = Client(name);
            return client.Valid() ? ERROR_SUCCESS : GetLastError();
        });
        auto wait = OnThread([&] { return ErrorOf(WaitNamedPipeA(name.c_str(), 300)); });
        bool opened = Finishes(open, seconds(20));
        bool waited = Finishes(wait, seconds(20));
        stop = true;
        server.join();
        close(listener);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(waited);
        EXPECT_EQ(open.get(), c.openError);
        EXPECT_EQ(wait.get(), c.waitError);
    }
}

// A server drops a client that has not spoken yet when many connect and say
// nothing, and a client preempted between its connect and its request is one
// of them: the client asks again, and is not told that the pipe has gone.
TEST_F(HostileTest, AClientDroppedBeforeItsReplyAsksAgain)
{
    struct DropCase {
        const char *what;
        uint16_t kind;
        DWORD status;  // the third connection's reply
    };
    const DropCase cases[] = {
        {"an open", kWireOpen, ERROR_ACCESS_DENIED},
        {"a wait", kWireWait, ERROR_SUCCESS},
    };
    int n = 0;
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = Name("dropped-" + std::to_string(n++));
        int listener = WireListen(name, 8);
        ASSERT_GE(listener, 0);
        auto call = OnThread([&] {
            if (c.kind == kWireOpen) {
                Handle client = Client(name);
                return client.Valid() ? ERROR_SUCCESS : GetLastError();
            }
            return ErrorOf(WaitNamedPipeA(name.c_str(), 10000));
        });
        // The first connection is dropped before its request is read, the
        // second after it, unanswered both; the third is answered.
        std::vector<uint16_t> kinds;
        for (int i = 0; i < 3; ++i) {
            pollfd poller = {listener, POLLIN, 0};
            ASSERT_EQ(poll(&poller, 1, 20000), 1);
            int fd = accept(listener, nullptr, nullptr);
            ASSERT_GE(fd, 0);
            if (i > 0) {
                WireHeader request;
                ASSERT_EQ(recv(fd, &request, sizeof request, MSG_WAITALL),
                          static_cast<ssize_t>(sizeof request));
                kinds.push_back(request.kind);
            }
            if (i == 2) {
                ASSERT_TRUE(WireSendReply(fd, {kWireMagic, kWireVersion, c.kind, c.status, 0}));
            }
            close(fd);
        }
        ASSERT_TRUE(Finishes(call, seconds(20)));
        EXPECT_EQ(call.get(), c.status);
        EXPECT_EQ(kinds, (std::vector<uint16_t>{c.kind, c.kind}));
        close(listener);
    }
}

// ---- The directory's lock -------------------------------------------------------

TEST_F(HostileTest, AProcessHoldingTheDirectoryLockDelaysNoCreateOrClose)
{
    int locker = open(Directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(locker, 0);
    // Another process's lock: flock locks belong to the open file, so this
    // one conflicts with the layer's own in this process too.
    ASSERT_EQ(flock(locker, LOCK_EX), 0);
    std::string name = Name("locked");
    auto serve = OnThread([&] {
        Handle server = Server(name);
        Handle again = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 1);  // no lock for this
        DWORD error = server.Valid() ? ERROR_SUCCESS : GetLastError();
        server.Reset();  // the last instance: the socket file goes
        return error;
    });
    ASSERT_TRUE(Finishes(serve, seconds(5)));
    EXPECT_EQ(serve.get(), ERROR_SUCCESS);

    // Only replacing a dead server's socket needs the lock, and waits for it
    // a bounded time.
    std::string staleName = Name("locked-stale");
    int stale = WireListen(staleName, -1);
    ASSERT_GE(stale, 0);
    close(stale);
    auto replace = OnThread([&] {
        Handle server = Server(staleName);
        return server.Valid() ? ERROR_SUCCESS : GetLastError();
    });
    ASSERT_TRUE(Finishes(replace, seconds(10)));
    EXPECT_EQ(replace.get(), ERROR_PIPE_BUSY);
    close(locker);
    EXPECT_TRUE(Server(staleName).Valid());
}

TEST_F(HostileTest, AServerWhoseQueueIsFullStallsNoCall)
{
    std::string name = Name("full");
    int listener = WireListen(name, 0);  // never accepts; one connection fills its queue
    ASSERT_GE(listener, 0);
    int filler = WireConnect(name);
    ASSERT_GE(filler, 0);
    auto calls = OnThread([&] {
        std::vector<DWORD> errors;
        errors.push_back(Server(name).Valid() ? ERROR_SUCCESS : GetLastError());
        errors.push_back(Client(name).Valid() ? ERROR_SUCCESS : GetLastError());
        errors.push_back(ErrorOf(WaitNamedPipeA(name.c_str(), 200)));
        return errors;
    });
    ASSERT_TRUE(Finishes(calls, seconds(30)));
    EXPECT_EQ(calls.get(),
              (std::vector<DWORD>{ERROR_NOT_SUPPORTED, ERROR_PIPE_BUSY, ERROR_SEM_TIMEOUT}));
    close(filler);
    close(listener);
}

// ---- fork ----------------------------------------------------------------------

// Waits until every pipe thread of this process sits in poll, holding no
// lock that a child forked now would find taken for ever.
bool PipeThreadsIdle()
{
    return Eventually([] {
        DIR *tasks = opendir("/proc/self/task");
        bool idle = tasks != nullptr;
        while (dirent *task = idle ? readdir(tasks) : nullptr) {
            std::string base = std::string("/proc/self/task/") + task->d_name;
            std::string name;
            std::ifstream(base + "/comm") >> name;
            long call = -1;
            if (name == "ostrel-pipe" && !(std::ifstream(base + "/syscall") >> call &&
                                           (call == SYS_poll || call == SYS_ppoll))) {
                idle = false;
            }
        }
        if (tasks != nullptr) {
            closedir(tasks);
        }
        return idle;
    });
}

TEST_F(HostileTest, AForkedChildsCloseLeavesTheParentsPipeAlone)
{
    std::string name = Name("fork");
    Handle server = Server(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(Write(client.Get(), "before").ok);
    EXPECT_EQ(Read(server.Get(), 8).bytes, "before");
    ASSERT_TRUE(PipeThreadsIdle());
    HANDLE serverEnd = server.Get();
    HANDLE clientEnd = client.Get();
    EXPECT_EQ(InChild([&] {
                  DWORD closed = ErrorOf(CloseHandle(serverEnd));
                  return closed != ERROR_SUCCESS ? closed : ErrorOf(CloseHandle(clientEnd));
              }),
              ERROR_SUCCESS);
    ASSERT_TRUE(Write(client.Get(), "up").ok);
    EXPECT_EQ(Read(server.Get(), 8).bytes, "up");
    ASSERT_TRUE(Write(server.Get(), "down").ok);
    EXPECT_EQ(Read(client.Get(), 8).bytes, "down");
    struct stat status;
    EXPECT_EQ(lstat(ostrel::PipeSocketPath(name.c_str()).c_str(), &status),
              0);  // still the parent's
    ASSERT_TRUE(DisconnectNamedPipe(server.Get()));
    HANDLE instance = server.Get();
    auto connected = OnThread([instance] { return ErrorOf(ConnectNamedPipe(instance, NULL)); });
    ASSERT_TRUE(WaitNamedPipeA(name.c_str(), 10000)) << GetLastError();
    Handle another = Client(name);
    EXPECT_TRUE(another.Valid()) << GetLastError();
    ASSERT_TRUE(Finishes(connected));
}

}  // namespace

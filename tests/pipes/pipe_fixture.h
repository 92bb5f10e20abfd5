// Fixtures of the named-pipe tests: a private socket directory for each test,
// pipe names of its own, handles that close themselves, and small helpers for
// the calls the tests make over and over.
#ifndef OSTREL_TESTS_PIPES_PIPE_FIXTURE_H
#define OSTREL_TESTS_PIPES_PIPE_FIXTURE_H

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <windows.h>

#include "handle.h"
#include "pipes.h"
#include "temp_dir.h"
#include "win32_constants.h"

// A call's outcome as the tests compare it: its BOOL, the last-error code
// when it failed, and the bytes it moved.
struct Outcome {
    BOOL ok;
    DWORD error;
    std::string bytes;
};

inline Outcome Read(HANDLE handle, DWORD count)
{
    std::string buffer(count, '\0');
    DWORD got = 12345;
    BOOL ok = ReadFile(handle, &buffer[0], count, &got, NULL);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    buffer.resize(got <= count ? got : 0);
    return {ok, error, buffer};
}

inline Outcome Write(HANDLE handle, const std::string &bytes)
{
    DWORD put = 12345;
    BOOL ok = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put, NULL);
    return {ok, ok ? ERROR_SUCCESS : GetLastError(), std::to_string(put)};
}

inline DWORD ErrorOf(BOOL ok)
{
    return ok ? ERROR_SUCCESS : GetLastError();
}

// Polls `done` until it holds, for a few seconds at most: how a test waits
// for another thread or process to reach a state it can see.
inline bool Eventually(const std::function<bool()> &done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The entries of a directory, such as /proc/self/task or /proc/self/fd.
inline int Entries(const char *directory)
{
    int count = 0;
    if (DIR *listing = opendir(directory)) {
        while (readdir(listing) != nullptr) {
            ++count;
        }
        closedir(listing);
    }
    return count;
}

// Runs `call` on a thread of its own; the test waits for its result with a
// generous bound, so that a call that never returns fails the test, not CI.
template <class Call>
auto OnThread(Call call)
{
    return std::async(std::launch::async, call);
}

// Whether the thread `tid` of this process sleeps in the kernel, as a call
// that waits leaves it (its state in /proc, after the command in parentheses).
inline bool Asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t command = line.rfind(')');
    if (command == std::string::npos || command + 2 >= line.size()) {
        return false;  // the thread has ended
    }
    char state = line[command + 2];
    return state == 'S' || state == 'D';
}

// Calls `visit` with the id and the name of each thread of this process but
// the main one.
inline void ForEachOtherThread(const std::function<void(pid_t, const std::string &)> &visit)
{
    if (DIR *listing = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(listing)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (entry->d_name[0] == '.' || !std::getline(comm, name)) {
                continue;
            }
            pid_t tid = static_cast<pid_t>(std::stoi(entry->d_name));
            if (tid != getpid()) {
                visit(tid, name);
            }
        }
        closedir(listing);
    }
}

// Every served pipe has a thread of its own, named ostrel-pipe once it runs.
constexpr const char *kPipeThread = "ostrel-pipe";

// Whether every pipe's own thread sleeps in its poll: it has then dealt with
// all that clients had sent it, since what a client sends wakes it at once.
inline bool PipeThreadsAsleep()
{
    bool any = false, awake = false;
    ForEachOtherThread([&](pid_t tid, const std::string &name) {
        if (name == kPipeThread) {
            any = true;
            awake = awake || !Asleep(tid);
        }
    });
    return any && !awake;
}

// Whether no pipe's thread is left: none named ostrel-pipe, and none that
// still bears the main thread's name, as a new thread does until it names
// itself.
inline bool PipeThreadsGone()
{
    std::ifstream mainComm("/proc/self/comm");
    std::string mainName;
    std::getline(mainComm, mainName);
    bool any = false;
    ForEachOtherThread([&](pid_t, const std::string &name) {
        any = any || name == kPipeThread || name == mainName;
    });
    return !any;
}

// As OnThread, and returns once the call waits, asleep in the kernel, or has
// returned: a test that needs a call to be blocked first waits for that state.
template <class Call>
auto OnThreadUntilBlocked(Call call)
{
    std::promise<pid_t> started;
    std::future<pid_t> tid = started.get_future();
    auto result = std::async(std::launch::async, [call, started = std::move(started)]() mutable {
        started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        return call();
    });
    pid_t thread = tid.get();
    Eventually([&] {
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               Asleep(thread);
    });
    return result;
}

template <class Result>
bool Finishes(std::future<Result> &future, std::chrono::seconds bound = std::chrono::seconds(20))
{
    return future.wait_for(bound) == std::future_status::ready;
}

// Every test gets its own socket directory, so that tests running at once
// never meet, and removes it afterwards. It is under /tmp rather than $TMPDIR,
// which may be too long a path for a socket's name.
class PipeTest : public TempDirTest {
protected:
    PipeTest() : TempDirTest("ostrel-pipes", "/tmp") {}

    void SetUp() override
    {
        TempDirTest::SetUp();  // mode 0700, as the layer demands
        if (!HasFatalFailure()) {
            ostrel::SetPipeDirectory(dir_);
        }
    }

    static std::string Name(const std::string &suffix) { return "\\\\.\\pipe\\test-" + suffix; }

    Handle Server(const std::string &name, DWORD pipeMode = PIPE_TYPE_BYTE,
                  DWORD openMode = PIPE_ACCESS_DUPLEX, DWORD maxInstances = 1,
                  DWORD defaultTimeOut = 0)
    {
        return Handle(CreateNamedPipeA(name.c_str(), openMode, pipeMode, maxInstances, 4096, 4096,
                                       defaultTimeOut, NULL));
    }

    static Handle Client(const std::string &name, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        return Handle(CreateFileA(name.c_str(), access, 0, NULL, OPEN_EXISTING, 0, NULL));
    }

    const std::string &Directory() const { return dir_; }
};

// A server instance with its client, connected on one thread.
struct Pair {
    Handle server;
    Handle client;
};

#endif

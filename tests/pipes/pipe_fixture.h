// Fixtures of the named-pipe tests: a private socket directory for each test,
// pipe names of its own, handles that close themselves, and small helpers for
// the calls the tests make over and over.
#ifndef OSTREL_TESTS_PIPES_PIPE_FIXTURE_H
#define OSTREL_TESTS_PIPES_PIPE_FIXTURE_H

#include <dirent.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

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

    const std::string &directory() const { return dir_; }
};

// A server instance with its client, connected on one thread.
struct Pair {
    Handle server;
    Handle client;
};

#endif

// Events and WaitForSingleObject: both kinds of reset, time-outs, waits
// released from another thread, and the handles a wait refuses.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handle.h"
#include "temp_dir.h"
#include "win32_constants.h"

namespace {

// Events are made mostly by NewEvent, driven with SetEvent and ResetEvent, and observed through
// WaitForSingleObject: a zero time-out reads the state without blocking, and on an auto-reset
// event it also uses up the signal. The threaded tests wait with INFINITE, so a lost signal shows
// as a hang and not as a failed check. The other tests hand calls the wrong kind of handle and
// compare the last error with an exact code. The sentinel is planted before many of those calls,
// so that an older error cannot pass for a new one.
constexpr DWORD kSentinel = 0xDEADu;

// The two fixtures add nothing to their base. They give the tests separate suite names and a
// temporary directory for those that open a file.
class Event : public TempDirTest {};
class Wait : public TempDirTest {};

Handle NewEvent(BOOL manualReset, BOOL signaled)
{
    HANDLE event = CreateEventA(NULL, manualReset, signaled, NULL);
    // An ASSERT is not possible in a function that returns a value, so the test goes on after a
    // failure here.
    EXPECT_NE(event, nullptr);
    // CreateEventA reports failure as NULL, which is turned into INVALID_HANDLE_VALUE before it is
    // wrapped.
    return Handle(event == NULL ? INVALID_HANDLE_VALUE : event);
}

TEST_F(Event, ManualResetStaysSignaledUntilReset)
{
    Handle event = NewEvent(TRUE, FALSE);
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT);
    // The zero time-out before this only polls; this one has to block and then give up.
    EXPECT_EQ(WaitForSingleObject(event.Get(), 20), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(event.Get()));
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
    // Succeeds only if the wait before it left the signal in place; otherwise it would never
    // return.
    EXPECT_EQ(WaitForSingleObject(event.Get(), INFINITE), WAIT_OBJECT_0);

    ASSERT_TRUE(ResetEvent(event.Get()));
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT);
}

TEST_F(Event, AutoResetReleasesOneWaitPerSignal)
{
    Handle event = NewEvent(FALSE, TRUE);
    // The event was created signaled, so this wait passes without any SetEvent and uses the signal
    // up; the next one finds nothing.
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT);

    // Signals do not add up.
    ASSERT_TRUE(SetEvent(event.Get()));
    ASSERT_TRUE(SetEvent(event.Get()));
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT);

    ASSERT_TRUE(ResetEvent(event.Get())) << "resetting an unsignaled event succeeds";
}

TEST_F(Event, SetFromAnotherThreadReleasesEveryWaiterOfAManualEvent)
{
    Handle event = NewEvent(TRUE, FALSE);
    std::atomic<int> released{0};
    // The comparison adds 1 for WAIT_OBJECT_0, which is 0, and adds nothing for any other result.
    std::thread first([&] { released += WaitForSingleObject(event.Get(), INFINITE) == 0; });
    std::thread second([&] { released += WaitForSingleObject(event.Get(), INFINITE) == 0; });
    // This may run before either thread waits. The manual event stays signaled, so a late thread
    // passes too; an auto-reset event would release just one, and a join would hang.
    ASSERT_TRUE(SetEvent(event.Get()));
    first.join();
    second.join();
    EXPECT_EQ(released.load(), 2);
}

TEST_F(Event, EachSignalOfAnAutoEventReleasesOneWaiter)
{
    Handle event = NewEvent(FALSE, FALSE);
    constexpr int kWaiters = 4;
    std::atomic<int> released{0};
    std::thread waiters[kWaiters];
    for (std::thread &waiter : waiters) {
        waiter = std::thread([&] {
            if (WaitForSingleObject(event.Get(), INFINITE) == WAIT_OBJECT_0) {
                ++released;
            }
        });
    }
    // One signal at a time, each once the one before has been taken.
    for (int signal = 1; signal <= kWaiters; ++signal) {
        ASSERT_TRUE(SetEvent(event.Get()));
        // The next signal must not be sent before this one is taken. Two sets on an event still
        // signaled merge into one, which would leave a waiter blocked and hang the joins.
        while (released.load() < signal) {
            std::this_thread::yield();
        }
        // A signal that let two waiters through could show here as a count above `signal`.
        EXPECT_EQ(released.load(), signal);
    }
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT) << "every signal was taken";
}

TEST_F(Event, CreateLeavesSuccessAndRefusesNamesAndAttributes)
{
    SetLastError(kSentinel);
    Handle event = NewEvent(TRUE, TRUE);
    // Unlike calls that leave the code alone on success, creation clears it. On Windows that lets
    // a caller tell a new event from one that already existed under its name.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    EXPECT_EQ(CreateEventA(NULL, TRUE, FALSE, "Global\\shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(Event, CallsOnHandlesThatAreNoEventsFail)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    ASSERT_NE(port, nullptr);
    Handle file(CreateFileA(Path("f").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    ASSERT_TRUE(file.Valid());
    // Closed at once to get a value that used to name an event. No handle is opened between here
    // and the loop, so the value cannot have passed to a new object.
    HANDLE closed = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_TRUE(CloseHandle(closed));

    // Another waitable object, a file, a closed handle and NULL must all give the same code. The
    // cast gives NULL the type the list needs.
    for (HANDLE handle : {port, file.Get(), closed, static_cast<HANDLE>(NULL)}) {
        SetLastError(kSentinel);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(kSentinel);
        EXPECT_FALSE(ResetEvent(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_TRUE(CloseHandle(port));
}

// Events and ports are no files: every call that takes one fails as on a
// handle of the wrong type, not as a file that does not support the call.
TEST_F(Event, CallsThatTakeFilesFailOnEventsAndPortsWithInvalidHandle)
{
    Handle event = NewEvent(TRUE, FALSE);
    Handle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0));
    ASSERT_NE(port.Get(), nullptr);
    char buffer[4] = {};
    DWORD count = 0;
    struct Call {
        const char *name;
        BOOL (*call)(HANDLE, char *, DWORD *);
    };
    // Captureless lambdas bring calls with different parameters to one pointer type; each uses
    // what it needs of the buffer and count. The other arguments are filled in sensibly, so that
    // the handle is what gets refused.
    const Call calls[] = {
        {"ReadFile", [](HANDLE h, char *b, DWORD *n) { return ReadFile(h, b, 4, n, NULL); }},
        {"WriteFile", [](HANDLE h, char *b, DWORD *n) { return WriteFile(h, b, 4, n, NULL); }},
        {"FlushFileBuffers", [](HANDLE h, char *, DWORD *) { return FlushFileBuffers(h); }},
        {"ConnectNamedPipe", [](HANDLE h, char *, DWORD *) { return ConnectNamedPipe(h, NULL); }},
        {"DisconnectNamedPipe", [](HANDLE h, char *, DWORD *) { return DisconnectNamedPipe(h); }},
        {"SetNamedPipeHandleState",
         [](HANDLE h, char *, DWORD *n) {
             *n = PIPE_READMODE_BYTE;
             // `n` already holds a valid mode, so the mode gives no ground for failure.
             return SetNamedPipeHandleState(h, n, NULL, NULL);
         }},
        {"PeekNamedPipe",
         [](HANDLE h, char *b, DWORD *n) { return PeekNamedPipe(h, b, 4, n, NULL, NULL); }},
        {"GetNamedPipeClientProcessId",
         [](HANDLE h, char *, DWORD *n) {
             // A local ULONG, because the call wants a pointer to that type and the table passes a
             // DWORD pointer.
             ULONG id = 0;
             BOOL result = GetNamedPipeClientProcessId(h, &id);
             *n = id;
             return result;
         }},
        {"CancelIoEx", [](HANDLE h, char *, DWORD *) { return CancelIoEx(h, NULL); }},
        {"SetFileCompletionNotificationModes",
         [](HANDLE h, char *, DWORD *) {
             return SetFileCompletionNotificationModes(h, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
         }},
    };
    for (HANDLE handle : {event.Get(), port.Get()}) {
        for (const Call &c : calls) {
            SCOPED_TRACE(std::string(c.name) +
                         (handle == event.Get() ? " on an event" : " on a port"));
            // Needed before every call: the one before left ERROR_INVALID_HANDLE behind, and a
            // call that failed without setting a code would otherwise pass.
            SetLastError(kSentinel);
            EXPECT_FALSE(c.call(handle, buffer, &count));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
        SetLastError(kSentinel);
        // Kept out of the table because it needs the port as a second handle. On the second round
        // the port is offered to itself.
        EXPECT_EQ(CreateIoCompletionPort(handle, port.Get(), 1, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Still what they were.
    ASSERT_TRUE(SetEvent(event.Get()));
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 0, 1, NULL));
    EXPECT_EQ(WaitForSingleObject(port.Get(), 0), WAIT_OBJECT_0);
}

TEST_F(Wait, RefusesClosedHandlesAndDoesNotYetWaitOnFiles)
{
    // Created signaled, so a wait that still reached the event would succeed instead of failing.
    HANDLE closed = CreateEventA(NULL, TRUE, TRUE, NULL);
    ASSERT_TRUE(CloseHandle(closed));
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(NULL, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    Handle file(CreateFileA(Path("f").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    ASSERT_TRUE(file.Valid());
    // The file's handle is valid, so the code says that the wait is not implemented, not that the
    // handle is bad.
    EXPECT_EQ(WaitForSingleObject(file.Get(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(Wait, TheCurrentProcessAndThreadAreNeverSignaledWhileRunning)
{
    // These are the values of GetCurrentProcess and GetCurrentThread on Windows. The first equals
    // INVALID_HANDLE_VALUE, so a wait cannot simply refuse that value. A time-out, not
    // WAIT_FAILED, shows that both are accepted as objects that are not signaled.
    for (LONG_PTR pseudo : {-1, -2}) {
        SCOPED_TRACE(pseudo);
        EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(pseudo), 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(pseudo), 10), WAIT_TIMEOUT);
    }
}

}  // namespace

/*
 * Runs fixed sequences of event, completion port and overlapped pipe calls against the loaded
 * library and records what each one answers. A scenario is a lambda that gets one or two
 * OverlappedThread objects; Runner opens a named section of the Record and makes those threads
 * anew, so a scenario starts with none of the last one's state. Most scenarios call from one
 * thread, which keeps the order of their lines fixed. Where a call has to block, a second thread
 * object is driven by an Alarm that ends the wait from outside. Nothing here judges a result: a
 * scenario's outcome is the lines it leaves in the record.
 */
#include "overlapped_scenarios.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "constants.h"
#include "fake_jni.h"
#include "host.h"
#include "java.h"
#include "overlapped_thread.h"

namespace conformance {

namespace {

using Steps = std::function<void(OverlappedThread &)>;
using ReleasedSteps = std::function<void(OverlappedThread &, OverlappedThread &)>;

// Holds references only, so the exports and the record must outlive it. One Runner serves all four
// groups of scenarios and keeps nothing between them but the record they add to.
class Runner {
public:
    Runner(const Exports &pipe, const OverlappedExports &overlapped, Record &record)
        : pipe_(pipe), overlapped_(overlapped), record_(record)
    {
    }

    void Run(const std::string &name, const Steps &steps)
    {
        // Begin comes before Thread, so that the thread's lines are asked for once the new
        // scenario is the current one.
        record_.Begin(name);
        OverlappedThread main(pipe_, overlapped_, record_.Thread("main"));
        // The steps run on the caller's thread and are over when this returns; `main` is destroyed
        // only after them.
        steps(main);
    }

    // A second thread that only an alarm of the first drives, as in scenarios.cpp.
    void RunReleased(const std::string &name, const ReleasedSteps &steps)
    {
        record_.Begin(name);
        OverlappedThread main(pipe_, overlapped_, record_.Thread("main"));
        // Made here, on the caller's thread, but meant to be used only inside a release that
        // WhileWaiting passes to the alarm. Its lines are its own, so that what the alarm's thread
        // records does not mix with the lines of the call still waiting on `main`.
        OverlappedThread released(pipe_, overlapped_, record_.Thread("released"));
        steps(main, released);
    }

private:
    const Exports &pipe_;
    const OverlappedExports &overlapped_;
    Record &record_;
};

// Runs `release` on the alarm's thread once `steps`' call has waited
// kTimeToBlock, and notes whether it had to.
void WhileWaiting(OverlappedThread &t, const std::string &call,
                  const std::function<void()> &release, const std::function<void()> &steps)
{
    Alarm alarm(kTimeToBlock);
    // Armed before the steps, since several of them wait with no limit of their own and would
    // never return if nothing were set to release them. The releases capture the scenario's
    // handles by reference, so none may still be running once this function returns.
    alarm.Arm(call, release);
    steps();
    // Disarm tells whether the release ran. The note therefore separates a call that really
    // blocked from one that came back too early, even where both record the same result.
    t.Note(alarm.Disarm() ? "released while it waited" : "returned before its release");
}

// Events by themselves: both reset kinds, a set from another thread, wrong handles, and what
// success does to the last error. On Windows a wait answers 0 when the object is signaled and 258
// when the time runs out, and the sequences are built to switch between the two.
void EventScenarios(Runner &runner)
{
    runner.Run("overlapped.event_manual_reset", [](OverlappedThread &t) {
        Handle event = t.CreateEvent("event", true, false);
        t.WaitForSingleObject(event, 0);
        t.WaitForSingleObject(event, 30);
        t.SetEvent(event);
        t.WaitForSingleObject(event, 0);
        // Can return only because a manual-reset event stays signaled after the wait before it;
        // with an auto-reset event the scenario would hang here.
        t.WaitForSingleObject(event, kInfinite);
        t.SetEvent(event);
        t.ResetEvent(event);
        t.WaitForSingleObject(event, 0);
        // Resets an event that is already reset, which is a success and not an error.
        t.ResetEvent(event);
        t.CloseHandle(event);
        t.CreateEvent("signaled", true, true);
    });

    runner.Run("overlapped.event_auto_reset", [](OverlappedThread &t) {
        Handle event = t.CreateEvent("event", false, true);
        // The event starts signaled, and a satisfied wait resets it: of these two waits the first
        // gets 0 and the second 258.
        t.WaitForSingleObject(event, 0);
        t.WaitForSingleObject(event, 0);
        t.SetEvent(event);
        t.SetEvent(event);  // signals do not add up
        // Two sets leave one signal, so again 0 and then 258. A library that counted sets as a
        // semaphore does would answer 0 twice.
        t.WaitForSingleObject(event, 0);
        t.WaitForSingleObject(event, 0);
        t.SetEvent(event);
        t.ResetEvent(event);
        t.WaitForSingleObject(event, 0);
        t.CloseHandle(event);
    });

    runner.RunReleased("overlapped.event_set_by_another_thread",
                       [](OverlappedThread &t, OverlappedThread &released) {
                           Handle event = t.CreateEvent("event", false, false);
                           WhileWaiting(
                               t, "WaitForSingleObject", [&] { released.SetEvent(event); },
                               [&] { t.WaitForSingleObject(event, kInfinite); });
                           // The signal was used up by the waiter it released, so this wait should
                           // time out. A 0 here would mean that the set both woke the waiter and
                           // left the event signaled.
                           t.WaitForSingleObject(event, 0);
                           t.CloseHandle(event);
                       });

    runner.Run("overlapped.event_calls_on_other_handles", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        // A port is a valid handle of the wrong kind, unlike the closed and null handles further
        // down.
        t.SetEvent(port);
        t.ResetEvent(port);
        Handle closed = t.CreateEvent("closed", true, true);
        // No handle is created between this close and the calls that use the old value. Windows
        // may give a freed value to the next handle made, and the calls would then reach a live
        // object instead of failing.
        t.CloseHandle(closed);
        t.SetEvent(closed);
        t.ResetEvent(closed);
        t.WaitForSingleObject(closed, 0);
        t.WaitForSingleObject({0, "null"}, 0);
        t.SetEvent({0, "null"});
        // To Windows -1 is the pseudo-handle of the current process, which can be waited on. The
        // process is still running, so a wait of 0 times out instead of failing.
        t.WaitForSingleObject({-1, "current-process"}, 0);
        t.CloseHandle(port);
    });

    // Calls that succeed leave the thread's code alone, but for CreateEvent.
    runner.Run("overlapped.event_and_port_successes_and_the_last_error", [](OverlappedThread &t) {
        // A recognizable code planted beforehand: a GetLastError that still answers 1234 shows
        // that the call before it left the code alone.
        t.SetLastError(1234);
        Handle port = t.CreatePort("port");
        t.GetLastError();
        t.PostQueuedCompletionStatus(port, 1, 2, 3);
        t.GetLastError();
        t.GetQueuedCompletionStatusEx(port, 1, 0);
        t.GetLastError();
        Handle event = t.CreateEvent("event", true, false);
        t.GetLastError();
        // Planted again because the successful CreateEvent has replaced the code. Without this the
        // last GetLastError could not show what SetEvent, ResetEvent and the wait do to it.
        t.SetLastError(1234);
        t.SetEvent(event);
        t.ResetEvent(event);
        t.WaitForSingleObject(event, 0);
        t.GetLastError();
        t.CloseHandle(event);
        t.CloseHandle(port);
    });
}

// The port as a plain queue, filled by posts instead of I/O, then its behavior when closed under a
// waiter, and which handles may join it. Entries come out in the order they were posted.
void PortScenarios(Runner &runner)
{
    runner.Run("overlapped.port_batches_oldest_first", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        for (jint i = 1; i <= 5; ++i) {
            // The three values differ within an entry and between entries: for i = 3 they are 30,
            // 3 and 0x300. A swapped field or an entry out of turn therefore shows in the record.
            t.PostQueuedCompletionStatus(port, 10 * i, i, 0x100 * i);
        }
        t.GetQueuedCompletionStatusEx(port, 2, 0);
        // Asks for 8 while 3 of the 5 are left. The call returns with what is there and does not
        // wait for the batch to fill, or this endless wait would hang.
        t.GetQueuedCompletionStatusEx(port, 8, kInfinite);
        // The queue is empty now, so this poll and the 30 ms wait after it both end in a timeout.
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.GetQueuedCompletionStatusEx(port, 8, 30);
        // Keys and values keep all their bits.
        t.PostQueuedCompletionStatus(port, -1, -1, -2);
        t.GetQueuedCompletionStatusEx(port, 1, 0);
        t.CloseHandle(port);
    });

    runner.Run("overlapped.port_wait_sees_entries", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        t.WaitForSingleObject(port, 0);
        t.PostQueuedCompletionStatus(port, 0, 7, 0);
        // A wait on the port only sees that it holds an entry and does not take it: the dequeue
        // that follows still finds the entry, and the wait after that times out.
        t.WaitForSingleObject(port, 0);
        t.GetQueuedCompletionStatusEx(port, 4, 0);
        t.WaitForSingleObject(port, 0);
        t.CloseHandle(port);
    });

    runner.RunReleased("overlapped.port_post_wakes_a_waiter",
                       [](OverlappedThread &t, OverlappedThread &released) {
                           Handle port = t.CreatePort("port");
                           WhileWaiting(
                               t, "GetQueuedCompletionStatusEx",
                               [&] { released.PostQueuedCompletionStatus(port, 5, 9, 0); },
                               [&] { t.GetQueuedCompletionStatusEx(port, 4, kInfinite); });
                           t.CloseHandle(port);
                       });

    runner.RunReleased("overlapped.port_closed_while_waiting", [](OverlappedThread &t,
                                                                  OverlappedThread &released) {
        Handle port = t.CreatePort("port");
        t.PostQueuedCompletionStatus(port, 0, 1, 0);
        // Takes the posted entry out again, so that the wait below starts on an empty queue and
        // really blocks.
        t.GetQueuedCompletionStatusEx(port, 1, 0);
        WhileWaiting(
            t, "GetQueuedCompletionStatusEx", [&] { released.CloseHandle(port); },
            [&] { t.GetQueuedCompletionStatusEx(port, 1, 2000); });
        // The released thread has already closed the port, so both calls use a dead handle, and
        // the scenario has no CloseHandle of its own.
        t.GetQueuedCompletionStatusEx(port, 1, 0);
        t.PostQueuedCompletionStatus(port, 0, 1, 0);
    });

    runner.Run("overlapped.port_creation_and_association", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        // With -1 as the file, Windows makes a new port and requires that no existing one be
        // passed; here one is passed, so the call fails.
        t.CreateIoCompletionPort({-1, "invalid"}, port, 1);
        t.CreateIoCompletionPort({0, "null"}, {0, "null"}, 1);
        Handle event = t.CreateEvent("event", true, false);
        // An event is not a file and cannot join a port. The two calls after this one turn the
        // mistake around and pass the event where a port is needed.
        t.CreateIoCompletionPort(event, port, 1);
        t.GetQueuedCompletionStatusEx(event, 1, 0);
        t.PostQueuedCompletionStatus(event, 0, 0, 0);
        // A pipe opened without FILE_FLAG_OVERLAPPED cannot join a port.
        PipeName pipe = UniquePipeName("overlapped-association");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
        t.CreateIoCompletionPort(server, port, 1);
        t.CreateIoCompletionPort(server, {0, "null"}, 1);
        t.CloseHandle(server);
        t.CloseHandle(event);
        t.CloseHandle(port);
    });
}

// Overlapped pipe I/O, the pipe state calls, which the layer does not
// provide yet, so that their records differ (expected-differences.txt) until
// it does, and the names of the W calls.
void PipeScenarios(Runner &runner)
{
    runner.Run("overlapped.pipe_connect_read_write_cancel", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-io");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle port = t.CreatePort("port");
        // Key 11 marks the server's entries and 22 the client's, so that each dequeued entry tells
        // which end it belongs to.
        t.CreateIoCompletionPort(server, port, 11);
        t.ConnectNamedPipe(server, 0);
        t.GetLastError();
        // Asked without waiting while no client has opened, so the connect is still pending and
        // Windows answers 996, incomplete.
        t.GetOverlappedResult(server, 0, false, false);
        // Opening the client is what completes the pending connect; the waiting
        // GetOverlappedResult below would never return if it came before this line.
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.CreateIoCompletionPort(client, port, 22);
        t.GetOverlappedResult(server, 0, true, false);
        t.GetQueuedCompletionStatusEx(port, 4, 1000);
        // A read that waits; a write on the same handle goes on meanwhile.
        t.ReadFile(server, 1, 64);
        t.GetLastError();
        t.GetOverlappedResult(server, 1, false, true);
        t.WriteFile(server, 2, "to client");
        t.WriteFile(client, 3, "to server");
        t.GetOverlappedResult(server, 1, true, true);
        t.GetOverlappedResult(server, 2, true, false);
        t.GetOverlappedResult(client, 3, true, false);
        // Three operations have finished since the last dequeue: read 1 and write 2 under key 11,
        // write 3 under key 22. The request for 8 leaves room to show an entry too many.
        t.GetQueuedCompletionStatusEx(port, 8, 1000);
        // A client starts in byte read mode even on a message pipe, so taking 4 of the 9 bytes of
        // "to client" is a plain success without 234. It gets "to c", and the next read gets
        // "lient".
        t.ReadFile(client, 4, 4);
        t.GetLastError();
        t.GetOverlappedResult(client, 4, true, true);
        t.ReadFile(client, 5, 64);
        t.GetOverlappedResult(client, 5, true, true);
        // A cancel completes a waiting read with 995; with nothing left, 1168.
        t.ReadFile(server, 6, 64);
        t.CancelIoEx(server, 6);
        t.GetOverlappedResult(server, 6, true, false);
        t.GetQueuedCompletionStatusEx(port, 8, 1000);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    runner.Run("overlapped.pipe_state_calls", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-state");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        // Peeked before any client has opened, when there is no connection yet.
        t.PeekNamedPipe(server);
        // No ConnectNamedPipe is needed first: a new instance already accepts a client's open.
        Handle client = t.CreateFile("client", pipe, 0);
        t.SetNamedPipeHandleState(client, PIPE_READMODE_MESSAGE);
        // Both ends are held by this process, so the client and server ids are the same number
        // whichever end is asked.
        t.ProcessIds(server);
        t.ProcessIds(client);
        t.CloseHandle(client);
        t.CloseHandle(server);
        Handle bytes = t.CreateNamedPipe("bytes", UniquePipeName("overlapped-state-bytes"),
                                         PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
        // Message read mode needs a pipe of message type, so Windows refuses it on this byte pipe.
        t.SetNamedPipeHandleState(bytes, PIPE_READMODE_MESSAGE);
        t.CloseHandle(bytes);
    });

    // A name outside ASCII reaches Windows as its text through the W calls.
    runner.Run("overlapped.wide_names", [](OverlappedThread &t) {
        // The shown name is fixed while the real one ends in the process id, which keeps
        // simultaneous runs apart without changing the record.
        std::string shown = "pipe:caf\\u00e9";
        std::u16string full = u"\\\\.\\pipe\\ostrel-caf\u00e9-";
        for (char digit : std::to_string(CurrentProcessId())) {
            // Decimal digits are ASCII, so widening each char gives the right UTF-16 unit.
            full.push_back(static_cast<char16_t>(digit));
        }
        Handle server = t.CreateNamedPipeW("server", full, shown, PIPE_ACCESS_DUPLEX);
        t.WaitNamedPipeW(full, shown, 1000);
        Handle client = t.CreateFileW("client", full, shown);
        t.CloseHandle(client);
        t.CloseHandle(server);
    });

    // An ASCII name is the same text in both forms; pipe.Pipe's A calls hand
    // Windows the UTF-8 bytes of other names, which it reads in the ANSI code
    // page as another text.
    runner.Run("overlapped.wide_and_ansi_names", [](OverlappedThread &t) {
        PipeName ascii = UniquePipeName("wide-ascii");
        Handle wide = t.CreateNamedPipeW("wide",
                                         std::u16string(ascii.full.begin(), ascii.full.end()),
                                         ascii.shown, PIPE_ACCESS_DUPLEX);
        Handle ansi = t.CreateFile("ansi", ascii, 0);
        t.CloseHandle(ansi);
        t.CloseHandle(wide);

        PipeName cafe = UniquePipeName("cafe");
        // The last character gives way to an e with acute accent, written as two UTF-8 bytes for
        // the A call and as the single unit 00E9 for the W call. The two names are the same text
        // in different encodings, with the same prefix.
        std::string prefix = cafe.full.substr(0, cafe.full.size() - 1);
        cafe = {prefix + "\xc3\xa9", "pipe:caf\\xc3\\xa9"};
        Handle server = t.CreateNamedPipe("server", cafe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
        std::u16string full(prefix.begin(), prefix.end());
        full.push_back(u'\u00e9');
        Handle client = t.CreateFileW("client", full, "pipe:caf\\u00e9");
        // Whether this open finds the pipe depends on how the A name's bytes were read, so failure
        // is an expected outcome here. Closing only a real handle keeps a meaningless
        // CloseHandle(-1) out of the record.
        if (client.value != -1) {
            t.CloseHandle(client);
        }
        t.CloseHandle(server);
    });
}

// Each result of overlapped pipe I/O, one scenario per theme.
void EngineScenarios(Runner &runner)
{
    runner.Run("overlapped.connect_when_the_client_came_first", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-first");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        // The client is already there, so on Windows the connect fails with 535, meaning
        // connected, and does not become pending. The record is then shown to see what such a call
        // leaves in it.
        t.ConnectNamedPipe(server, 0);
        t.ShowRecord(0);
        t.ReadFile(server, 1, 16);
        t.ConnectNamedPipe(server, 2);  // a read pending changes nothing
        t.CancelIoEx(server, 1);
        t.GetOverlappedResult(server, 1, true, false);
        t.ShowRecord(1);
        t.CloseHandle(client);
        t.ConnectNamedPipe(server, 3);  // its client has gone
        t.CloseHandle(server);
    });

    // A cancel finds what is pending, by record or all; a listening instance
    // whose connect was cancelled still takes a client.
    runner.Run("overlapped.cancel_finds_what_is_pending", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-cancel");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        // Nothing has been started on the handle yet, so there is nothing to find.
        t.CancelIoEx(server, 0);
        t.ConnectNamedPipe(server, 0);
        // Names record 1 while only the connect on record 0 is pending. It must find nothing and
        // leave that connect pending for the next cancel.
        t.CancelIoEx(server, 1);
        t.CancelIoEx(server, 0);
        t.GetOverlappedResult(server, 0, false, false);
        t.ShowRecord(0);
        // The same record once more, now that its operation has completed: a finished operation
        // can no longer be cancelled.
        t.CancelIoEx(server, 0);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.ConnectNamedPipe(server, 2);
        t.ReadFile(client, 3, 16);
        t.ReadFile(client, 4, 16);
        // The record number -1 asks for all of the handle's operations, so this one call must end
        // both reads.
        t.CancelIoEx(client, -1);
        t.GetOverlappedResult(client, 3, true, false);
        t.GetOverlappedResult(client, 4, true, false);
        t.WriteFile(server, 5, "kept");  // no byte goes to a cancelled read
        t.ReadFile(client, 6, 16);
        t.GetOverlappedResult(client, 6, true, true);
        t.CloseHandle(client);
        t.CloseHandle(server);
    });

    // A flush waiting for a peer that does not read is I/O of the handle too:
    // a cancel of all from another thread ends it, and the bytes stay.
    runner.RunReleased("overlapped.cancel_ends_a_flush", [](OverlappedThread &t,
                                                            OverlappedThread &released) {
        PipeName pipe = UniquePipeName("overlapped-flush");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.WriteFile(server, 1, "unread");
        // FlushFileBuffers takes no timeout, and the client has not read the 6 bytes of "unread",
        // so only the cancel from the other thread can end it.
        WhileWaiting(
            t, "FlushFileBuffers", [&] { released.CancelIoEx(server, -1); },
            [&] { t.FlushFileBuffers(server); });
        t.ReadFile(client, 2, 16);
        t.GetOverlappedResult(client, 2, true, true);
        t.WriteFile(client, 3, "read at once");
        WhileWaiting(
            t, "FlushFileBuffers", [&] { released.ReadFile(server, 4, 16); },
            [&] { t.FlushFileBuffers(client); });  // a flush the peer's read ends
        t.CloseHandle(client);
        t.CloseHandle(server);
    });

    runner.Run("overlapped.cancel_all_with_nothing_pending", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-cancel-none");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        t.CancelIoEx(server, -1);
        t.CloseHandle(server);
    });

    // A message read shorter than the message: 234, the rest left for the next.
    runner.Run("overlapped.message_read_in_parts", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-parts");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 1);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.WriteFile(client, 1, "hello world");
        // Takes "hell" of the 11 bytes. The remaining "o world" stays at the head of the pipe and
        // goes to read 3.
        t.ReadFile(server, 2, 4);
        t.ShowRecord(2);
        t.GetOverlappedResult(server, 2, false, true);
        t.ReadFile(server, 3, 64);
        t.GetOverlappedResult(server, 3, false, true);
        t.ReadFile(server, 4, 4);
        t.WriteFile(client, 5, "0123456789");
        // This read was waiting when the message came, unlike read 2, which found one there. It
        // too gets only its 4 bytes, "0123", and leaves "456789" for read 6.
        t.GetOverlappedResult(server, 4, true, true);
        t.ShowRecord(4);
        t.ReadFile(server, 6, 64);
        t.GetOverlappedResult(server, 6, false, true);
        // An empty write is still a message on this pipe, so read 8 completes with 0 bytes and
        // does not wait.
        t.WriteFile(client, 7, "");
        t.ReadFile(server, 8, 64);
        // Only the server joined the port, so the client's writes queue nothing. Reads 2, 3, 4, 6
        // and 8 can have entries here, and 8 leaves room for all five.
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    // hEvent is reset when an operation starts and set when it completes;
    // without one, GetOverlappedResult waits on the handle.
    runner.RunReleased("overlapped.events_and_the_handle", [](OverlappedThread &t,
                                                              OverlappedThread &released) {
        PipeName pipe = UniquePipeName("overlapped-events");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        // Created already signaled, so that the wait of 0 after the read starts can show whether
        // starting it reset the event.
        Handle event = t.CreateEvent("event", true, true);
        t.UseEvent(1, event, false);
        t.ReadFile(server, 1, 16);
        t.WaitForSingleObject(event, 0);
        t.WriteFile(client, 2, "ping");
        t.WaitForSingleObject(event, 1000);
        t.GetOverlappedResult(server, 1, true, true);
        t.ShowRecord(1);
        // Record 3 has no event, so the wait for its result is a wait on the server handle itself.
        t.ReadFile(server, 3, 16);
        WhileWaiting(
            t, "GetOverlappedResult", [&] { released.WriteFile(client, 0, "pong"); },
            [&] { t.GetOverlappedResult(server, 3, true, true); });
        // The event is still signaled from read 1, being manual-reset. Unless read 4 resets it as
        // it starts, the wait below would end at once on that old signal.
        t.UseEvent(4, event, false);
        t.ReadFile(server, 4, 16);
        WhileWaiting(
            t, "GetOverlappedResult", [&] { released.WriteFile(client, 1, "with event"); },
            [&] { t.GetOverlappedResult(server, 4, true, true); });
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(event);
    });

    // A completion at once is queued unless the handle skips it; one that
    // waited always is; an hEvent with its low bit set queues none.
    runner.Run("overlapped.completion_modes_and_packets", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-modes");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 5);
        t.CreateIoCompletionPort(client, port, 6);
        // A handle can join a port only once, so this fails and the client's entries keep key 6.
        t.CreateIoCompletionPort(client, port, 7);
        t.SetFileCompletionNotificationModes(server, 1);
        t.SetFileCompletionNotificationModes(server, 4);  // modes add up
        t.WriteFile(client, 0, "abc");
        t.ReadFile(server, 1, 16);
        t.GetOverlappedResult(server, 1, false, true);
        t.ReadFile(server, 2, 16);
        t.WriteFile(client, 3, "de");
        t.GetOverlappedResult(server, 2, true, true);
        Handle event = t.CreateEvent("event", true, false);
        t.UseEvent(4, event, true);
        t.ReadFile(server, 4, 16);
        t.WriteFile(client, 5, "f");
        t.GetOverlappedResult(server, 4, true, true);
        // Writes 0, 3 and 5 each leave an entry under key 6, as the client skips none, and read 2
        // leaves one under key 5 because it waited. Read 1 succeeded at once and read 4 used the
        // marked event, so neither appears: four entries in all.
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.CloseHandle(event);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS leaves out the entry of a call
    // that succeeds at once, and of no other: a connect that waited, a
    // message read in part at once (FALSE, ERROR_MORE_DATA) and a read that
    // waited each still queue theirs.
    runner.Run("overlapped.skip_on_success_and_more_data", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-skip");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 5);
        t.SetFileCompletionNotificationModes(server, 1);
        t.ConnectNamedPipe(server, 0);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.GetOverlappedResult(server, 0, true, false);
        t.CreateIoCompletionPort(client, port, 6);
        t.SetFileCompletionNotificationModes(client, 1);
        t.WriteFile(client, 1, "hello world");
        t.ReadFile(server, 2, 4);
        t.GetOverlappedResult(server, 2, false, true);
        t.ReadFile(server, 3, 64);
        t.GetOverlappedResult(server, 3, false, true);
        t.ReadFile(server, 4, 5);
        t.WriteFile(client, 5, "a longer message");
        t.GetOverlappedResult(server, 4, true, true);
        t.ReadFile(server, 6, 64);
        t.GetOverlappedResult(server, 6, false, true);
        t.ReadFile(server, 7, 64);
        t.WriteFile(client, 8, "waited for");
        t.GetOverlappedResult(server, 7, true, true);
        // Four entries are due, all under key 5: connect 0, read 2 ("hell" of "hello world"), read
        // 4 ("a lon" of the 16-byte message) and read 7. Reads 3 and 6 and the client's writes
        // succeed at once and are skipped.
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    // What PeekNamedPipe sees of messages, and a client's read mode.
    runner.Run("overlapped.peek_and_read_modes", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-peek");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.PeekNamedPipe(server);
        t.WriteFile(client, 0, "hello world");
        t.WriteFile(client, 1, "bye");
        // Two messages of 11 and 3 bytes are waiting: 14 bytes in all, 11 of them in the first
        // message. After the read of 4 the next peek has 10 and 7 to show.
        t.PeekNamedPipe(server);
        t.ReadFile(server, 2, 4);
        t.PeekNamedPipe(server);
        t.ReadFile(server, 3, 64);
        t.GetOverlappedResult(server, 3, false, true);
        t.PeekNamedPipe(server);
        t.WriteFile(server, 4, "abcdefghijklmnopqrstuvwxyz");
        t.WriteFile(server, 5, "second");
        t.PeekNamedPipe(client);
        // 30 bytes take the 26 letters and "seco", leaving "nd" in the pipe.
        t.ReadFile(client, 6, 30);  // byte read mode: across the messages
        t.GetOverlappedResult(client, 6, false, true);
        t.SetNamedPipeHandleState(client, PIPE_READMODE_MESSAGE);
        t.WriteFile(server, 7, "whole message");
        // In message read mode a read stops where a message ends, so this one gets just the "nd"
        // left over, and read 9 gets "whole message" in full.
        t.ReadFile(client, 8, 5);
        t.ReadFile(client, 9, 64);
        t.GetOverlappedResult(client, 9, false, true);
        t.SetNamedPipeHandleState(client, 0);  // byte read mode again
        t.ProcessIds(server);
        t.CloseHandle(client);
        t.PeekNamedPipe(server);
        t.CloseHandle(server);
    });

    // A disconnect ends the operations of both ends with 233.
    runner.Run("overlapped.disconnect_with_reads_pending", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-disconnect");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 1);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.ReadFile(server, 1, 16);
        t.DisconnectNamedPipe(server);
        t.GetOverlappedResult(server, 1, true, false);
        t.ReadFile(client, 0, 16);
        // After a disconnect the instance takes no client until it is connected again, so this
        // must come before the second client opens. The first client's handle stays open but is
        // cut off for good.
        t.ConnectNamedPipe(server, 2);
        Handle second = t.CreateFile("second", pipe, kFileFlagOverlapped);
        t.GetOverlappedResult(server, 2, true, false);
        t.ReadFile(second, 3, 16);
        t.DisconnectNamedPipe(server);
        t.GetOverlappedResult(second, 3, true, false);
        // Only the server is on the port, so the entries to expect are those of read 1 and connect
        // 2, not those of either client.
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.CloseHandle(second);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    // A close completes the handle's operations, and ends the peer's.
    runner.Run("overlapped.close_with_operations_pending", [](OverlappedThread &t) {
        PipeName pipe = UniquePipeName("overlapped-close");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 1);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.CreateIoCompletionPort(client, port, 2);
        t.ReadFile(server, 0, 16);
        t.ReadFile(client, 1, 16);
        t.CloseHandle(server);
        t.GetOverlappedResult(client, 1, true, false);
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        // The server handle is closed, so GetOverlappedResult can no longer be asked about read 0;
        // its record is shown directly instead.
        t.ShowRecord(0);
        Handle listening = t.CreateNamedPipe("listening",
                                             UniquePipeName("overlapped-close-listening"),
                                             PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                             PIPE_TYPE_BYTE);
        t.CreateIoCompletionPort(listening, port, 3);
        // No client ever opens this pipe, so the connect is still pending when the handle closes,
        // and the close alone has to complete it and queue its entry under key 3.
        t.ConnectNamedPipe(listening, 2);
        t.CloseHandle(listening);
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.ShowRecord(2);
        t.CloseHandle(client);
        t.CloseHandle(port);
    });
}

}  // namespace

// Adds the four groups to the record that main has already filled with the plain scenarios. The
// order of the calls here is the order in which the groups run, so moving one changes where its
// scenarios are added.
void RunOverlappedScenarios(const Exports &pipe, const OverlappedExports &overlapped,
                            Record &record)
{
    Runner runner(pipe, overlapped, record);
    EventScenarios(runner);
    PortScenarios(runner);
    PipeScenarios(runner);
    EngineScenarios(runner);
}

}  // namespace conformance

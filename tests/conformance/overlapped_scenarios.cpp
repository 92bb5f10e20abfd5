#include "overlapped_scenarios.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "constants.h"
#include "fake_jni.h"
#include "host.h"
#include "java.h"

namespace conformance {

namespace {

constexpr jint kFileFlagOverlapped = 0x40000000;
constexpr jint kInfinite = -1;
constexpr jint kErrorIoPending = 997;
constexpr unsigned kTimeToBlock = 500;
constexpr std::size_t kMemory = 4096;
constexpr std::size_t kEntrySize = 32;

std::string text_of(long long value) { return std::to_string(value); }

// One Java thread calling pipe.Overlapped (and pipe.Pipe for handles and
// their close), with native memory of its own as one direct buffer: records
// are at the offsets the scenario names, data where it says. Every line holds
// one call and what it answered, a failure's code included.
class OverlappedThread {
public:
    OverlappedThread(const Exports &pipe, const OverlappedExports &overlapped, ThreadLines &lines)
        : pipe_(pipe), overlapped_(overlapped), lines_(lines)
    {
        std::memset(memory_, 0, sizeof memory_);
        buffer_ = jni_.newDirectBuffer(memory_, static_cast<jlong>(sizeof memory_));
    }

    void note(const std::string &line) { lines_.add(line); }

    Handle CreateEvent(const std::string &name, bool manualReset, bool initialState)
    {
        jint event = overlapped_.CreateEvent(env(), cls(), manualReset ? JNI_TRUE : JNI_FALSE,
                                             initialState ? JNI_TRUE : JNI_FALSE);
        std::string call = std::string("CreateEvent(") + (manualReset ? "manual" : "auto") +
                           ", " + (initialState ? "signaled" : "unsignaled") + ")";
        handle_line(name, call, event, 0);
        return {event, name};
    }

    Handle CreatePort(const std::string &name)
    {
        jint port = overlapped_.CreateIoCompletionPort(env(), cls(), -1, 0, 0, 0);
        handle_line(name, "CreateIoCompletionPort(-1, 0, 0, 0)", port, 0);
        return {port, name};
    }

    // An association, or a creation with arguments a port refuses: the
    // result is the port's own handle, another, or 0.
    void CreateIoCompletionPort(const Handle &file, const Handle &port, jlong key)
    {
        jint result = overlapped_.CreateIoCompletionPort(env(), cls(), file.value, port.value,
                                                         key, 0);
        std::string call = "CreateIoCompletionPort(" + file.name + ", " + port.name + ", " +
                           text_of(key) + ", 0)";
        if (result == 0) {
            failed(call, "0");
        } else {
            add(call + " -> " + (result == port.value ? port.name : "another handle"));
        }
    }

    jint SetEvent(const Handle &event)
    {
        return bool_line("SetEvent(" + event.name + ")",
                         overlapped_.SetEvent(env(), cls(), event.value));
    }

    jint ResetEvent(const Handle &event)
    {
        return bool_line("ResetEvent(" + event.name + ")",
                         overlapped_.ResetEvent(env(), cls(), event.value));
    }

    jint WaitForSingleObject(const Handle &handle, jint milliseconds)
    {
        jint result = overlapped_.WaitForSingleObject(env(), cls(), handle.value, milliseconds);
        std::string call = "WaitForSingleObject(" + handle.name + ", " + text_of(milliseconds) + ")";
        if (result == -1) {
            failed(call, "-1");
        } else {
            add(call + " -> " + text_of(result));
        }
        return result;
    }

    jint PostQueuedCompletionStatus(const Handle &port, jint bytes, jlong key, jlong overlapped)
    {
        return bool_line("PostQueuedCompletionStatus(" + port.name + ", " + text_of(bytes) +
                             ", " + text_of(key) + ", " + text_of(overlapped) + ")",
                         overlapped_.PostQueuedCompletionStatus(env(), cls(), port.value, bytes,
                                                                key, overlapped));
    }

    // Takes up to `count` entries into the memory's last entries and shows
    // each: its key, its lpOverlapped (a record's name where it is one of
    // this thread's), its count and the low 32 bits of its status.
    jint GetQueuedCompletionStatusEx(const Handle &port, jint count, jint milliseconds)
    {
        jint offset = static_cast<jint>(kMemory - kEntrySize * 8);
        jint taken = overlapped_.GetQueuedCompletionStatusEx(env(), cls(), port.value, buffer_,
                                                             offset, count, milliseconds);
        std::string call = "GetQueuedCompletionStatusEx(" + port.name + ", " + text_of(count) +
                           ", " + text_of(milliseconds) + ")";
        if (taken == -1) {
            failed(call, "-1");
            return taken;
        }
        std::string shown;
        for (jint i = 0; i < taken && i < 8; ++i) {
            const unsigned char *entry = memory_ + offset + i * kEntrySize;
            std::uint64_t key, overlapped;
            std::uint32_t status, bytes;
            std::memcpy(&key, entry, 8);
            std::memcpy(&overlapped, entry + 8, 8);
            std::memcpy(&status, entry + 16, 4);
            std::memcpy(&bytes, entry + 24, 4);
            shown += std::string(shown.empty() ? "" : ", ") + "{key " + text_of(static_cast<long long>(key)) +
                     ", " + overlapped_name(overlapped) + ", " + text_of(bytes) + " bytes, status " +
                     text_of(status) + "}";
        }
        add(call + " -> " + text_of(taken) + " " + shown);
        return taken;
    }

    void SetLastError(jint code)
    {
        overlapped_.SetLastError(env(), cls(), code);
        add("SetLastError(" + text_of(code) + ")");
    }

    jint GetLastError()
    {
        jint code = overlapped_.GetLastError(env(), cls());
        add("GetLastError() -> " + text_of(code));
        return code;
    }

    jint CloseHandle(const Handle &handle)
    {
        return bool_line("CloseHandle(" + handle.name + ")",
                         pipe_.CloseHandle(env(), cls(), handle.value));
    }

    // The pipe calls of pipe.Pipe that open handles for overlapped I/O.
    Handle CreateNamedPipe(const std::string &name, const PipeName &pipe, jint openMode,
                           jint pipeMode)
    {
        jint handle = pipe_.CreateNamedPipe(env(), cls(), jni_.newString(pipe.full), openMode,
                                            pipeMode, 1, 512, 512, 0, 0);
        handle_line(name,
                    "CreateNamedPipe(" + pipe.shown + ", " + text_of(openMode) + ", " +
                        text_of(pipeMode) + ")",
                    handle, -1);
        return {handle, name};
    }

    Handle CreateFile(const std::string &name, const PipeName &pipe, jint flags)
    {
        jint handle = pipe_.CreateFile(env(), cls(), jni_.newString(pipe.full), GENERIC_READ_WRITE,
                                       0, 0, OPEN_EXISTING, flags, 0);
        handle_line(name, "CreateFile(" + pipe.shown + ", " + text_of(flags) + ")", handle, -1);
        return {handle, name};
    }

    Handle CreateNamedPipeW(const std::string &name, const std::u16string &full,
                            const std::string &shown, jint openMode)
    {
        jint handle = overlapped_.CreateNamedPipeW(env(), cls(), jni_.newWideString(full),
                                                   openMode, PIPE_TYPE_BYTE, 1, 512, 512, 0, 0);
        handle_line(name, "CreateNamedPipeW(" + shown + ", " + text_of(openMode) + ")", handle, -1);
        return {handle, name};
    }

    Handle CreateFileW(const std::string &name, const std::u16string &full,
                       const std::string &shown)
    {
        jint handle = overlapped_.CreateFileW(env(), cls(), jni_.newWideString(full),
                                              GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
        handle_line(name, "CreateFileW(" + shown + ")", handle, -1);
        return {handle, name};
    }

    jint WaitNamedPipeW(const std::u16string &full, const std::string &shown, jint timeOut)
    {
        return bool_line("WaitNamedPipeW(" + shown + ", " + text_of(timeOut) + ")",
                         overlapped_.WaitNamedPipeW(env(), cls(), jni_.newWideString(full),
                                                    timeOut));
    }

    // Records live at offsets 0, 32, ... of the memory; record n is "rN".
    jint ConnectNamedPipe(const Handle &pipe, int record)
    {
        clear_record(record);
        return bool_line("ConnectNamedPipe(" + pipe.name + ", r" + text_of(record) + ")",
                         overlapped_.ConnectNamedPipe(env(), cls(), pipe.value, buffer_,
                                                      record_offset(record)));
    }

    // Data of record n lives at 1024 + 256 n, up to 256 bytes.
    jint ReadFile(const Handle &handle, int record, jint length)
    {
        clear_record(record);
        return bool_line("ReadFile(" + handle.name + ", " + text_of(length) + ", r" +
                             text_of(record) + ")",
                         overlapped_.ReadFile(env(), cls(), handle.value, buffer_,
                                              data_offset(record), length, buffer_,
                                              record_offset(record)));
    }

    jint WriteFile(const Handle &handle, int record, const std::string &data)
    {
        clear_record(record);
        std::memcpy(memory_ + data_offset(record), data.data(), data.size());
        return bool_line("WriteFile(" + handle.name + ", " + quoted(data) + ", r" +
                             text_of(record) + ")",
                         overlapped_.WriteFile(env(), cls(), handle.value, buffer_,
                                               data_offset(record),
                                               static_cast<jint>(data.size()), buffer_,
                                               record_offset(record)));
    }

    // The count, and for a read the bytes, of a record's operation.
    jint GetOverlappedResult(const Handle &handle, int record, bool wait, bool showData)
    {
        jint count = overlapped_.GetOverlappedResult(env(), cls(), handle.value, buffer_,
                                                     record_offset(record),
                                                     wait ? JNI_TRUE : JNI_FALSE);
        std::string call = "GetOverlappedResult(" + handle.name + ", r" + text_of(record) + ", " +
                           (wait ? "wait" : "no wait") + ")";
        if (count == -1) {
            failed(call, "-1");
        } else if (showData) {
            add(call + " -> " + text_of(count) + " " +
                quoted(std::string(reinterpret_cast<char *>(memory_) + data_offset(record),
                                   static_cast<std::size_t>(count))));
        } else {
            add(call + " -> " + text_of(count));
        }
        return count;
    }

    jint CancelIoEx(const Handle &handle, int record)
    {
        std::string call = "CancelIoEx(" + handle.name + ", " +
                           (record < 0 ? std::string("all") : "r" + text_of(record)) + ")";
        return bool_line(call, overlapped_.CancelIoEx(env(), cls(), handle.value,
                                                      record < 0 ? nullptr : buffer_,
                                                      record < 0 ? 0 : record_offset(record)));
    }

    jint PeekNamedPipe(const Handle &handle)
    {
        jintArray counts = jni_.newIntArray(3);
        jint peeked = overlapped_.PeekNamedPipe(env(), cls(), handle.value, buffer_, 3072, 16,
                                                counts);
        std::string call = "PeekNamedPipe(" + handle.name + ", 16)";
        if (peeked == 0) {
            failed(call, "0");
        } else {
            std::vector<jint> values = jni_.arrayInts(counts);
            add(call + " -> " + quoted(std::string(reinterpret_cast<char *>(memory_) + 3072,
                                                   static_cast<std::size_t>(values[0]))) +
                ", " + text_of(values[1]) + " available, " + text_of(values[2]) + " left");
        }
        return peeked;
    }

    void ProcessIds(const Handle &handle)
    {
        jint ids[2] = {overlapped_.GetNamedPipeClientProcessId(env(), cls(), handle.value), 0};
        show_id("GetNamedPipeClientProcessId(" + handle.name + ")", ids[0]);
        ids[1] = overlapped_.GetNamedPipeServerProcessId(env(), cls(), handle.value);
        show_id("GetNamedPipeServerProcessId(" + handle.name + ")", ids[1]);
    }

    // Later operations of record n take `event` as their hEvent; with
    // noPacket, its low bit set, which asks for no completion packet.
    void UseEvent(int record, const Handle &event, bool noPacket)
    {
        events_[record] = event.value | (noPacket ? 1 : 0);
    }

    // The record as the system left it: the status in Internal, the count
    // in InternalHigh.
    void ShowRecord(int record)
    {
        std::uint64_t internal, internalHigh;
        std::memcpy(&internal, memory_ + record_offset(record), 8);
        std::memcpy(&internalHigh, memory_ + record_offset(record) + 8, 8);
        lines_.add("r" + text_of(record) + ": Internal " +
                   text_of(static_cast<long long>(internal)) + ", InternalHigh " +
                   text_of(static_cast<long long>(internalHigh)));
    }

    jint SetFileCompletionNotificationModes(const Handle &handle, jint modes)
    {
        return bool_line("SetFileCompletionNotificationModes(" + handle.name + ", " +
                             text_of(modes) + ")",
                         overlapped_.SetFileCompletionNotificationModes(env(), cls(), handle.value,
                                                                        modes));
    }

    jint DisconnectNamedPipe(const Handle &handle)
    {
        return bool_line("DisconnectNamedPipe(" + handle.name + ")",
                         pipe_.DisconnectNamedPipe(env(), cls(), handle.value));
    }

    jint SetNamedPipeHandleState(const Handle &handle, jint mode)
    {
        return bool_line("SetNamedPipeHandleState(" + handle.name + ", " + text_of(mode) + ")",
                         overlapped_.SetNamedPipeHandleState(env(), cls(), handle.value, mode));
    }

private:
    JNIEnv *env() { return jni_.env(); }
    jclass cls() { return jni_.someClass(); }

    static jint record_offset(int record) { return record * 32; }
    static jint data_offset(int record) { return 1024 + record * 256; }
    void clear_record(int record)
    {
        std::memset(memory_ + record_offset(record), 0, 32);
        std::uint64_t event = static_cast<std::uint32_t>(events_[record]);
        std::memcpy(memory_ + record_offset(record) + 24, &event, 8);
    }

    std::string overlapped_name(std::uint64_t value) const
    {
        auto base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(memory_));
        if (value >= base && value < base + 1024 && (value - base) % 32 == 0) {
            return "r" + text_of(static_cast<long long>((value - base) / 32));
        }
        return "overlapped " + text_of(static_cast<long long>(value));
    }

    void show_id(const std::string &call, jint id)
    {
        if (id == 0) {
            failed(call, "0");
        } else {
            add(call + " -> " +
                (static_cast<unsigned long>(static_cast<std::uint32_t>(id)) == current_process_id()
                     ? "this process"
                     : "another process"));
        }
    }

    void add(const std::string &line)
    {
        lines_.add(line);
        for (const std::string &violation : log_.violations()) {
            lines_.add("JVM misused: " + violation);
        }
        if (!jni_.pendingException().empty()) {
            lines_.add("JVM exception pending: " + jni_.pendingException());
            jni_.clearException();
        }
        log_.clear();
    }

    void failed(const std::string &call, const std::string &result)
    {
        jint code = overlapped_.GetLastError(env(), cls());
        add(call + " -> " + result + " error " + text_of(code));
    }

    jint bool_line(const std::string &call, jint result)
    {
        if (result == 0) {
            failed(call, "0");
        } else {
            add(call + " -> " + text_of(result));
        }
        return result;
    }

    void handle_line(const std::string &name, const std::string &call, jint handle, jint failure)
    {
        if (handle == failure) {
            failed(call, text_of(failure));
        } else {
            add(name + " = " + call + " -> handle");
        }
    }

    const Exports &pipe_;
    const OverlappedExports &overlapped_;
    ThreadLines &lines_;
    ostrel::fake::CallLog log_;
    ostrel::fake::FakeJni jni_{log_};
    alignas(16) unsigned char memory_[kMemory];
    jint events_[32] = {};
    jobject buffer_ = nullptr;
};

using Steps = std::function<void(OverlappedThread &)>;
using ReleasedSteps = std::function<void(OverlappedThread &, OverlappedThread &)>;

class Runner {
public:
    Runner(const Exports &pipe, const OverlappedExports &overlapped, Record &record)
        : pipe_(pipe), overlapped_(overlapped), record_(record)
    {
    }

    void run(const std::string &name, const Steps &steps)
    {
        record_.begin(name);
        OverlappedThread main(pipe_, overlapped_, record_.thread("main"));
        steps(main);
    }

    // A second thread that only an alarm of the first drives, as in scenarios.cpp.
    void run_released(const std::string &name, const ReleasedSteps &steps)
    {
        record_.begin(name);
        OverlappedThread main(pipe_, overlapped_, record_.thread("main"));
        OverlappedThread released(pipe_, overlapped_, record_.thread("released"));
        steps(main, released);
    }

private:
    const Exports &pipe_;
    const OverlappedExports &overlapped_;
    Record &record_;
};

// Runs `release` on the alarm's thread once `steps`' call has waited
// kTimeToBlock, and notes whether it had to.
void while_waiting(OverlappedThread &t, const std::string &call,
                   const std::function<void()> &release, const std::function<void()> &steps)
{
    Alarm alarm(kTimeToBlock);
    alarm.arm(call, release);
    steps();
    t.note(alarm.disarm() ? "released while it waited" : "returned before its release");
}

void event_scenarios(Runner &runner)
{
    runner.run("overlapped.event_manual_reset", [](OverlappedThread &t) {
        Handle event = t.CreateEvent("event", true, false);
        t.WaitForSingleObject(event, 0);
        t.WaitForSingleObject(event, 30);
        t.SetEvent(event);
        t.WaitForSingleObject(event, 0);
        t.WaitForSingleObject(event, kInfinite);
        t.SetEvent(event);
        t.ResetEvent(event);
        t.WaitForSingleObject(event, 0);
        t.ResetEvent(event);
        t.CloseHandle(event);
        t.CreateEvent("signaled", true, true);
    });

    runner.run("overlapped.event_auto_reset", [](OverlappedThread &t) {
        Handle event = t.CreateEvent("event", false, true);
        t.WaitForSingleObject(event, 0);
        t.WaitForSingleObject(event, 0);
        t.SetEvent(event);
        t.SetEvent(event);  // signals do not add up
        t.WaitForSingleObject(event, 0);
        t.WaitForSingleObject(event, 0);
        t.SetEvent(event);
        t.ResetEvent(event);
        t.WaitForSingleObject(event, 0);
        t.CloseHandle(event);
    });

    runner.run_released("overlapped.event_set_by_another_thread",
                        [](OverlappedThread &t, OverlappedThread &released) {
                            Handle event = t.CreateEvent("event", false, false);
                            while_waiting(
                                t, "WaitForSingleObject", [&] { released.SetEvent(event); },
                                [&] { t.WaitForSingleObject(event, kInfinite); });
                            t.WaitForSingleObject(event, 0);
                            t.CloseHandle(event);
                        });

    runner.run("overlapped.event_calls_on_other_handles", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        t.SetEvent(port);
        t.ResetEvent(port);
        Handle closed = t.CreateEvent("closed", true, true);
        t.CloseHandle(closed);
        t.SetEvent(closed);
        t.ResetEvent(closed);
        t.WaitForSingleObject(closed, 0);
        t.WaitForSingleObject({0, "null"}, 0);
        t.SetEvent({0, "null"});
        t.WaitForSingleObject({-1, "current-process"}, 0);
        t.CloseHandle(port);
    });

    // Calls that succeed leave the thread's code alone, but for CreateEvent.
    runner.run("overlapped.event_and_port_successes_and_the_last_error", [](OverlappedThread &t) {
        t.SetLastError(1234);
        Handle port = t.CreatePort("port");
        t.GetLastError();
        t.PostQueuedCompletionStatus(port, 1, 2, 3);
        t.GetLastError();
        t.GetQueuedCompletionStatusEx(port, 1, 0);
        t.GetLastError();
        Handle event = t.CreateEvent("event", true, false);
        t.GetLastError();
        t.SetLastError(1234);
        t.SetEvent(event);
        t.ResetEvent(event);
        t.WaitForSingleObject(event, 0);
        t.GetLastError();
        t.CloseHandle(event);
        t.CloseHandle(port);
    });
}

void port_scenarios(Runner &runner)
{
    runner.run("overlapped.port_batches_oldest_first", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        for (jint i = 1; i <= 5; ++i) {
            t.PostQueuedCompletionStatus(port, 10 * i, i, 0x100 * i);
        }
        t.GetQueuedCompletionStatusEx(port, 2, 0);
        t.GetQueuedCompletionStatusEx(port, 8, kInfinite);
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.GetQueuedCompletionStatusEx(port, 8, 30);
        // Keys and values keep all their bits.
        t.PostQueuedCompletionStatus(port, -1, -1, -2);
        t.GetQueuedCompletionStatusEx(port, 1, 0);
        t.CloseHandle(port);
    });

    runner.run("overlapped.port_wait_sees_entries", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        t.WaitForSingleObject(port, 0);
        t.PostQueuedCompletionStatus(port, 0, 7, 0);
        t.WaitForSingleObject(port, 0);
        t.GetQueuedCompletionStatusEx(port, 4, 0);
        t.WaitForSingleObject(port, 0);
        t.CloseHandle(port);
    });

    runner.run_released("overlapped.port_post_wakes_a_waiter",
                        [](OverlappedThread &t, OverlappedThread &released) {
                            Handle port = t.CreatePort("port");
                            while_waiting(
                                t, "GetQueuedCompletionStatusEx",
                                [&] { released.PostQueuedCompletionStatus(port, 5, 9, 0); },
                                [&] { t.GetQueuedCompletionStatusEx(port, 4, kInfinite); });
                            t.CloseHandle(port);
                        });

    runner.run_released("overlapped.port_closed_while_waiting",
                        [](OverlappedThread &t, OverlappedThread &released) {
                            Handle port = t.CreatePort("port");
                            t.PostQueuedCompletionStatus(port, 0, 1, 0);
                            t.GetQueuedCompletionStatusEx(port, 1, 0);
                            while_waiting(
                                t, "GetQueuedCompletionStatusEx",
                                [&] { released.CloseHandle(port); },
                                [&] { t.GetQueuedCompletionStatusEx(port, 1, 2000); });
                            t.GetQueuedCompletionStatusEx(port, 1, 0);
                            t.PostQueuedCompletionStatus(port, 0, 1, 0);
                        });

    runner.run("overlapped.port_creation_and_association", [](OverlappedThread &t) {
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort({-1, "invalid"}, port, 1);
        t.CreateIoCompletionPort({0, "null"}, {0, "null"}, 1);
        Handle event = t.CreateEvent("event", true, false);
        t.CreateIoCompletionPort(event, port, 1);
        t.GetQueuedCompletionStatusEx(event, 1, 0);
        t.PostQueuedCompletionStatus(event, 0, 0, 0);
        // A pipe opened without FILE_FLAG_OVERLAPPED cannot join a port.
        PipeName pipe = pipe_name("overlapped-association");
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
void pipe_scenarios(Runner &runner)
{
    runner.run("overlapped.pipe_connect_read_write_cancel", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-io");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 11);
        t.ConnectNamedPipe(server, 0);
        t.GetLastError();
        t.GetOverlappedResult(server, 0, false, false);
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
        t.GetQueuedCompletionStatusEx(port, 8, 1000);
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

    runner.run("overlapped.pipe_state_calls", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-state");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        t.PeekNamedPipe(server);
        Handle client = t.CreateFile("client", pipe, 0);
        t.SetNamedPipeHandleState(client, PIPE_READMODE_MESSAGE);
        t.ProcessIds(server);
        t.ProcessIds(client);
        t.CloseHandle(client);
        t.CloseHandle(server);
        Handle bytes = t.CreateNamedPipe("bytes", pipe_name("overlapped-state-bytes"),
                                         PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
        t.SetNamedPipeHandleState(bytes, PIPE_READMODE_MESSAGE);
        t.CloseHandle(bytes);
    });

    // A name outside ASCII reaches Windows as its text through the W calls.
    runner.run("overlapped.wide_names", [](OverlappedThread &t) {
        std::string shown = "pipe:caf\\u00e9";
        std::u16string full = u"\\\\.\\pipe\\ostrel-caf\u00e9-";
        for (char digit : std::to_string(current_process_id())) {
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
    runner.run("overlapped.wide_and_ansi_names", [](OverlappedThread &t) {
        PipeName ascii = pipe_name("wide-ascii");
        Handle wide = t.CreateNamedPipeW("wide", std::u16string(ascii.full.begin(), ascii.full.end()),
                                         ascii.shown, PIPE_ACCESS_DUPLEX);
        Handle ansi = t.CreateFile("ansi", ascii, 0);
        t.CloseHandle(ansi);
        t.CloseHandle(wide);

        PipeName cafe = pipe_name("cafe");
        std::string prefix = cafe.full.substr(0, cafe.full.size() - 1);
        cafe = {prefix + "\xc3\xa9", "pipe:caf\\xc3\\xa9"};
        Handle server = t.CreateNamedPipe("server", cafe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE);
        std::u16string full(prefix.begin(), prefix.end());
        full.push_back(u'\u00e9');
        Handle client = t.CreateFileW("client", full, "pipe:caf\\u00e9");
        if (client.value != -1) {
            t.CloseHandle(client);
        }
        t.CloseHandle(server);
    });
}


// Each result of overlapped pipe I/O, one scenario per theme.
void engine_scenarios(Runner &runner)
{
    runner.run("overlapped.connect_when_the_client_came_first", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-first");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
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
    runner.run("overlapped.cancel_finds_what_is_pending", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-cancel");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        t.CancelIoEx(server, 0);
        t.ConnectNamedPipe(server, 0);
        t.CancelIoEx(server, 1);
        t.CancelIoEx(server, 0);
        t.GetOverlappedResult(server, 0, false, false);
        t.ShowRecord(0);
        t.CancelIoEx(server, 0);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.ConnectNamedPipe(server, 2);
        t.ReadFile(client, 3, 16);
        t.ReadFile(client, 4, 16);
        t.CancelIoEx(client, -1);
        t.GetOverlappedResult(client, 3, true, false);
        t.GetOverlappedResult(client, 4, true, false);
        t.WriteFile(server, 5, "kept");  // no byte goes to a cancelled read
        t.ReadFile(client, 6, 16);
        t.GetOverlappedResult(client, 6, true, true);
        t.CloseHandle(client);
        t.CloseHandle(server);
    });

    runner.run("overlapped.cancel_all_with_nothing_pending", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-cancel-none");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        t.CancelIoEx(server, -1);
        t.CloseHandle(server);
    });

    // A message read shorter than the message: 234, the rest left for the next.
    runner.run("overlapped.message_read_in_parts", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-parts");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 1);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.WriteFile(client, 1, "hello world");
        t.ReadFile(server, 2, 4);
        t.ShowRecord(2);
        t.GetOverlappedResult(server, 2, false, true);
        t.ReadFile(server, 3, 64);
        t.GetOverlappedResult(server, 3, false, true);
        t.ReadFile(server, 4, 4);
        t.WriteFile(client, 5, "0123456789");
        t.GetOverlappedResult(server, 4, true, true);
        t.ShowRecord(4);
        t.ReadFile(server, 6, 64);
        t.GetOverlappedResult(server, 6, false, true);
        t.WriteFile(client, 7, "");
        t.ReadFile(server, 8, 64);
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    // hEvent is reset when an operation starts and set when it completes;
    // without one, GetOverlappedResult waits on the handle.
    runner.run_released("overlapped.events_and_the_handle",
                        [](OverlappedThread &t, OverlappedThread &released) {
        PipeName pipe = pipe_name("overlapped-events");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        Handle event = t.CreateEvent("event", true, true);
        t.UseEvent(1, event, false);
        t.ReadFile(server, 1, 16);
        t.WaitForSingleObject(event, 0);
        t.WriteFile(client, 2, "ping");
        t.WaitForSingleObject(event, 1000);
        t.GetOverlappedResult(server, 1, true, true);
        t.ShowRecord(1);
        t.ReadFile(server, 3, 16);
        while_waiting(
            t, "GetOverlappedResult", [&] { released.WriteFile(client, 0, "pong"); },
            [&] { t.GetOverlappedResult(server, 3, true, true); });
        t.UseEvent(4, event, false);
        t.ReadFile(server, 4, 16);
        while_waiting(
            t, "GetOverlappedResult", [&] { released.WriteFile(client, 1, "with event"); },
            [&] { t.GetOverlappedResult(server, 4, true, true); });
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(event);
    });

    // A completion at once is queued unless the handle skips it; one that
    // waited always is; an hEvent with its low bit set queues none.
    runner.run("overlapped.completion_modes_and_packets", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-modes");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 5);
        t.CreateIoCompletionPort(client, port, 6);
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
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.CloseHandle(event);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    // What PeekNamedPipe sees of messages, and a client's read mode.
    runner.run("overlapped.peek_and_read_modes", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-peek");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.PeekNamedPipe(server);
        t.WriteFile(client, 0, "hello world");
        t.WriteFile(client, 1, "bye");
        t.PeekNamedPipe(server);
        t.ReadFile(server, 2, 4);
        t.PeekNamedPipe(server);
        t.ReadFile(server, 3, 64);
        t.GetOverlappedResult(server, 3, false, true);
        t.PeekNamedPipe(server);
        t.WriteFile(server, 4, "abcdefghijklmnopqrstuvwxyz");
        t.WriteFile(server, 5, "second");
        t.PeekNamedPipe(client);
        t.ReadFile(client, 6, 30);  // byte read mode: across the messages
        t.GetOverlappedResult(client, 6, false, true);
        t.SetNamedPipeHandleState(client, PIPE_READMODE_MESSAGE);
        t.WriteFile(server, 7, "whole message");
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
    runner.run("overlapped.disconnect_with_reads_pending", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-disconnect");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                          PIPE_TYPE_BYTE);
        Handle port = t.CreatePort("port");
        t.CreateIoCompletionPort(server, port, 1);
        Handle client = t.CreateFile("client", pipe, kFileFlagOverlapped);
        t.ReadFile(server, 1, 16);
        t.DisconnectNamedPipe(server);
        t.GetOverlappedResult(server, 1, true, false);
        t.ReadFile(client, 0, 16);
        t.ConnectNamedPipe(server, 2);
        Handle second = t.CreateFile("second", pipe, kFileFlagOverlapped);
        t.GetOverlappedResult(server, 2, true, false);
        t.ReadFile(second, 3, 16);
        t.DisconnectNamedPipe(server);
        t.GetOverlappedResult(second, 3, true, false);
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.CloseHandle(second);
        t.CloseHandle(client);
        t.CloseHandle(server);
        t.CloseHandle(port);
    });

    // A close completes the handle's operations, and ends the peer's.
    runner.run("overlapped.close_with_operations_pending", [](OverlappedThread &t) {
        PipeName pipe = pipe_name("overlapped-close");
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
        t.ShowRecord(0);
        Handle listening = t.CreateNamedPipe("listening", pipe_name("overlapped-close-listening"),
                                             PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                             PIPE_TYPE_BYTE);
        t.CreateIoCompletionPort(listening, port, 3);
        t.ConnectNamedPipe(listening, 2);
        t.CloseHandle(listening);
        t.GetQueuedCompletionStatusEx(port, 8, 0);
        t.ShowRecord(2);
        t.CloseHandle(client);
        t.CloseHandle(port);
    });
}

}  // namespace

void run_overlapped_scenarios(const Exports &pipe, const OverlappedExports &overlapped,
                              Record &record)
{
    Runner runner(pipe, overlapped, record);
    event_scenarios(runner);
    port_scenarios(runner);
    pipe_scenarios(runner);
    engine_scenarios(runner);
}

}  // namespace conformance

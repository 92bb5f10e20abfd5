// One Java thread calling pipe.Overlapped through the fake JNIEnv, shared by
// the overlapped scenarios and the random sequences.
#ifndef OSTREL_CONFORMANCE_OVERLAPPED_THREAD_H
#define OSTREL_CONFORMANCE_OVERLAPPED_THREAD_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "constants.h"
#include "fake_jni.h"
#include "host.h"
#include "java.h"
#include "library.h"
#include "record.h"

namespace conformance {

// Makes native calls as a single Java thread and turns their answers into lines of text. A wrapper
// typically makes its call, builds the call's text, and passes both through BoolLine, HandleLine
// or Failed to Add, which appends the line and whatever the fake JVM has to report. Overlapped
// operations share one block of native memory, where a record number picks both the OVERLAPPED and
// its data area. That number therefore links starting an operation, cancelling it and fetching its
// result, and it must not be reused while the operation is pending. UseEvent has to come before
// the start it is meant for.
constexpr jint kFileFlagOverlapped = 0x40000000;
// As an unsigned 32-bit count this is 0xFFFFFFFF, the Win32 INFINITE.
constexpr jint kInfinite = -1;
// The last error after an overlapped call that has started but not finished. Such a call is
// recorded as "-> 0 error 997", so a result of 0 does not by itself mean that the operation was
// refused.
constexpr jint kErrorIoPending = 997;
constexpr unsigned kTimeToBlock = 500;
// Shared out by offset: records from 0, their data from 1024, peeked bytes at 3072, and completion
// entries in the last 256 bytes, from 3840.
constexpr std::size_t kMemory = 4096;
// The size of a 64-bit OVERLAPPED_ENTRY: key, record pointer and status of 8 bytes each, then a
// 4-byte count and 4 bytes of padding.
constexpr std::size_t kEntrySize = 32;

inline std::string TextOf(long long value)
{
    return std::to_string(value);
}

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
        // One direct buffer spans the whole block, so native calls reach records and data alike by
        // an offset into it.
        buffer_ = jni_.NewDirectBuffer(memory_, static_cast<jlong>(sizeof memory_));
    }

    void Note(const std::string &line) { lines_.Add(line); }

    // The Handle is returned even when creation failed, with value 0, so a caller that goes on
    // using it has to check the value first.
    Handle CreateEvent(const std::string &name, bool manualReset, bool initialState)
    {
        jint event = overlapped_.CreateEvent(Env(), Cls(), manualReset ? JNI_TRUE : JNI_FALSE,
                                             initialState ? JNI_TRUE : JNI_FALSE);
        std::string call = std::string("CreateEvent(") + (manualReset ? "manual" : "auto") + ", " +
                           (initialState ? "signaled" : "unsignaled") + ")";
        HandleLine(name, call, event, 0);
        return {event, name};
    }

    Handle CreatePort(const std::string &name)
    {
        // A file handle of -1 with no existing port asks for a new port tied to no file; the last
        // 0 leaves the number of concurrent threads to the system.
        jint port = overlapped_.CreateIoCompletionPort(Env(), Cls(), -1, 0, 0, 0);
        HandleLine(name, "CreateIoCompletionPort(-1, 0, 0, 0)", port, 0);
        return {port, name};
    }

    // An association, or a creation with arguments a port refuses: the
    // result is the port's own handle, another, or 0.
    void CreateIoCompletionPort(const Handle &file, const Handle &port, jlong key)
    {
        jint result = overlapped_.CreateIoCompletionPort(Env(), Cls(), file.value, port.value, key,
                                                         0);
        std::string call = "CreateIoCompletionPort(" + file.name + ", " + port.name + ", " +
                           TextOf(key) + ", 0)";
        if (result == 0) {
            Failed(call, "0");
        } else {
            // A successful association returns the existing port's handle. It is shown by name,
            // which keeps the number out of the record.
            Add(call + " -> " + (result == port.value ? port.name : "another handle"));
        }
    }

    jint SetEvent(const Handle &event)
    {
        return BoolLine("SetEvent(" + event.name + ")",
                        overlapped_.SetEvent(Env(), Cls(), event.value));
    }

    jint ResetEvent(const Handle &event)
    {
        return BoolLine("ResetEvent(" + event.name + ")",
                        overlapped_.ResetEvent(Env(), Cls(), event.value));
    }

    jint WaitForSingleObject(const Handle &handle, jint milliseconds)
    {
        jint result = overlapped_.WaitForSingleObject(Env(), Cls(), handle.value, milliseconds);
        std::string call = "WaitForSingleObject(" + handle.name + ", " + TextOf(milliseconds) + ")";
        // WAIT_FAILED is 0xFFFFFFFF, which is -1 as a jint. A timeout is an ordinary result and is
        // recorded as its number, 258, without an error code.
        if (result == -1) {
            Failed(call, "-1");
        } else {
            Add(call + " -> " + TextOf(result));
        }
        return result;
    }

    jint PostQueuedCompletionStatus(const Handle &port, jint bytes, jlong key, jlong overlapped)
    {
        return BoolLine("PostQueuedCompletionStatus(" + port.name + ", " + TextOf(bytes) + ", " +
                            TextOf(key) + ", " + TextOf(overlapped) + ")",
                        overlapped_.PostQueuedCompletionStatus(Env(), Cls(), port.value, bytes, key,
                                                               overlapped));
    }

    // Takes up to `count` entries into the memory's last entries and shows
    // each: its key, its lpOverlapped (a record's name where it is one of
    // this thread's), its count and the low 32 bits of its status.
    jint GetQueuedCompletionStatusEx(const Handle &port, jint count, jint milliseconds)
    {
        // 4096 - 32 * 8 = 3840, which leaves room for eight entries after the records, their data
        // and the peeked bytes.
        jint offset = static_cast<jint>(kMemory - kEntrySize * 8);
        jint taken = overlapped_.GetQueuedCompletionStatusEx(Env(), Cls(), port.value, buffer_,
                                                             offset, count, milliseconds);
        std::string call = "GetQueuedCompletionStatusEx(" + port.name + ", " + TextOf(count) +
                           ", " + TextOf(milliseconds) + ")";
        // Nothing is decoded after a failure: the area is not cleared between takes and may still
        // hold the entries of an earlier one.
        if (taken == -1) {
            Failed(call, "-1");
            return taken;
        }
        std::string shown;
        for (jint i = 0; i < taken && i < 8; ++i) {
            const unsigned char *entry = memory_ + offset + i * kEntrySize;
            std::uint64_t key, overlapped;
            std::uint32_t status, bytes;
            std::memcpy(&key, entry, 8);
            std::memcpy(&overlapped, entry + 8, 8);
            // Only the low half of the 8-byte status is read, and as unsigned, so an NTSTATUS
            // error prints as a positive number: 0xC0000120, a cancelled operation, shows as
            // 3221225760.
            std::memcpy(&status, entry + 16, 4);
            std::memcpy(&bytes, entry + 24, 4);
            shown += std::string(shown.empty() ? "" : ", ") + "{key " +
                     TextOf(static_cast<long long>(key)) + ", " + OverlappedName(overlapped) +
                     ", " + TextOf(bytes) + " bytes, status " + TextOf(status) + "}";
        }
        Add(call + " -> " + TextOf(taken) + " " + shown);
        return taken;
    }

    void SetLastError(jint code)
    {
        overlapped_.SetLastError(Env(), Cls(), code);
        Add("SetLastError(" + TextOf(code) + ")");
    }

    jint GetLastError()
    {
        jint code = overlapped_.GetLastError(Env(), Cls());
        Add("GetLastError() -> " + TextOf(code));
        return code;
    }

    jint CloseHandle(const Handle &handle)
    {
        return BoolLine("CloseHandle(" + handle.name + ")",
                        pipe_.CloseHandle(Env(), Cls(), handle.value));
    }

    // The pipe calls of pipe.Pipe that open handles for overlapped I/O.
    Handle CreateNamedPipe(const std::string &name, const PipeName &pipe, jint openMode,
                           jint pipeMode)
    {
        // One instance at most, so a second server of the same name is refused while this one
        // exists, and 512-byte buffers each way. The call gets `pipe.full` while the line gets
        // `pipe.shown`, which can leave out parts that change from run to run, such as a process
        // id.
        jint handle = pipe_.CreateNamedPipe(Env(), Cls(), jni_.NewString(pipe.full), openMode,
                                            pipeMode, 1, 512, 512, 0, 0);
        HandleLine(name,
                   "CreateNamedPipe(" + pipe.shown + ", " + TextOf(openMode) + ", " +
                       TextOf(pipeMode) + ")",
                   handle, -1);
        return {handle, name};
    }

    // Passing kFileFlagOverlapped in `flags` is what lets operations on this end return before
    // they are done; with 0 the handle is synchronous.
    Handle CreateFile(const std::string &name, const PipeName &pipe, jint flags)
    {
        jint handle = pipe_.CreateFile(Env(), Cls(), jni_.NewString(pipe.full), GENERIC_READ_WRITE,
                                       0, 0, OPEN_EXISTING, flags, 0);
        HandleLine(name, "CreateFile(" + pipe.shown + ", " + TextOf(flags) + ")", handle, -1);
        return {handle, name};
    }

    Handle CreateNamedPipeW(const std::string &name, const std::u16string &full,
                            const std::string &shown, jint openMode)
    {
        jint handle = overlapped_.CreateNamedPipeW(Env(), Cls(), jni_.NewWideString(full), openMode,
                                                   PIPE_TYPE_BYTE, 1, 512, 512, 0, 0);
        HandleLine(name, "CreateNamedPipeW(" + shown + ", " + TextOf(openMode) + ")", handle, -1);
        return {handle, name};
    }

    Handle CreateFileW(const std::string &name, const std::u16string &full,
                       const std::string &shown)
    {
        // The flags are 0 here, so this client is always a synchronous one, and OPEN_EXISTING
        // makes the open fail when no such pipe is there.
        jint handle = overlapped_.CreateFileW(Env(), Cls(), jni_.NewWideString(full),
                                              GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
        HandleLine(name, "CreateFileW(" + shown + ")", handle, -1);
        return {handle, name};
    }

    jint WaitNamedPipeW(const std::u16string &full, const std::string &shown, jint timeOut)
    {
        return BoolLine("WaitNamedPipeW(" + shown + ", " + TextOf(timeOut) + ")",
                        overlapped_.WaitNamedPipeW(Env(), Cls(), jni_.NewWideString(full),
                                                   timeOut));
    }

    // Records live at offsets 0, 32, ... of the memory; record n is "rN".
    jint ConnectNamedPipe(const Handle &pipe, int record)
    {
        ClearRecord(record);
        return BoolLine("ConnectNamedPipe(" + pipe.name + ", r" + TextOf(record) + ")",
                        overlapped_.ConnectNamedPipe(Env(), Cls(), pipe.value, buffer_,
                                                     RecordOffset(record)));
    }

    // Data of record n lives at 1024 + 256 n, up to 256 bytes.
    jint ReadFile(const Handle &handle, int record, jint length)
    {
        ClearRecord(record);
        // The same buffer is passed twice, once for the data and once for the record. For record 2
        // the bytes go to offset 1536 and the OVERLAPPED is at 64.
        return BoolLine("ReadFile(" + handle.name + ", " + TextOf(length) + ", r" + TextOf(record) +
                            ")",
                        overlapped_.ReadFile(Env(), Cls(), handle.value, buffer_,
                                             DataOffset(record), length, buffer_,
                                             RecordOffset(record)));
    }

    jint WriteFile(const Handle &handle, int record, const std::string &data)
    {
        ClearRecord(record);
        // The bytes are copied into native memory because a write that waits still needs them
        // after this method has returned, when `data` may be gone.
        std::memcpy(memory_ + DataOffset(record), data.data(), data.size());
        return BoolLine("WriteFile(" + handle.name + ", " + Quoted(data) + ", r" + TextOf(record) +
                            ")",
                        overlapped_.WriteFile(Env(), Cls(), handle.value, buffer_,
                                              DataOffset(record), static_cast<jint>(data.size()),
                                              buffer_, RecordOffset(record)));
    }

    // The count, and for a read the bytes, of a record's operation.
    jint GetOverlappedResult(const Handle &handle, int record, bool wait, bool showData)
    {
        jint count = overlapped_.GetOverlappedResult(Env(), Cls(), handle.value, buffer_,
                                                     RecordOffset(record),
                                                     wait ? JNI_TRUE : JNI_FALSE);
        std::string call = "GetOverlappedResult(" + handle.name + ", r" + TextOf(record) + ", " +
                           (wait ? "wait" : "no wait") + ")";
        // A read that ends with ERROR_MORE_DATA also lands here although it did deliver bytes; its
        // count is then found in the record, through ShowRecord.
        if (count == -1) {
            Failed(call, "-1");
        } else if (showData) {
            // These bytes come from the record's data area, so they mean something only if the
            // operation was a read started with this same record.
            Add(call + " -> " + TextOf(count) + " " +
                Quoted(std::string(reinterpret_cast<char *>(memory_) + DataOffset(record),
                                   static_cast<std::size_t>(count))));
        } else {
            Add(call + " -> " + TextOf(count));
        }
        return count;
    }

    // pipe.Pipe's FlushFileBuffers, which has no record: it returns once the
    // peer has read everything.
    jint FlushFileBuffers(const Handle &handle)
    {
        return BoolLine("FlushFileBuffers(" + handle.name + ")",
                        pipe_.FlushFileBuffers(Env(), Cls(), handle.value));
    }

    // A negative record passes a null OVERLAPPED, which cancels every pending operation the
    // process has on the handle. The call only asks for the cancellation: the record stays in use
    // until its result has been fetched.
    jint CancelIoEx(const Handle &handle, int record)
    {
        std::string call = "CancelIoEx(" + handle.name + ", " +
                           (record < 0 ? std::string("all") : "r" + TextOf(record)) + ")";
        return BoolLine(call, overlapped_.CancelIoEx(Env(), Cls(), handle.value,
                                                     record < 0 ? nullptr : buffer_,
                                                     record < 0 ? 0 : RecordOffset(record)));
    }

    jint PeekNamedPipe(const Handle &handle)
    {
        // Filled by a successful peek with the bytes copied, the bytes available in the pipe and
        // the bytes left of the current message. At most 16 bytes are copied, to offset 3072, just
        // past the data of record 7.
        jintArray counts = jni_.NewIntArray(3);
        jint peeked = overlapped_.PeekNamedPipe(Env(), Cls(), handle.value, buffer_, 3072, 16,
                                                counts);
        std::string call = "PeekNamedPipe(" + handle.name + ", 16)";
        if (peeked == 0) {
            Failed(call, "0");
        } else {
            std::vector<jint> values = jni_.ArrayInts(counts);
            Add(call + " -> " +
                Quoted(std::string(reinterpret_cast<char *>(memory_) + 3072,
                                   static_cast<std::size_t>(values[0]))) +
                ", " + TextOf(values[1]) + " available, " + TextOf(values[2]) + " left");
        }
        return peeked;
    }

    void ProcessIds(const Handle &handle)
    {
        jint ids[2] = {overlapped_.GetNamedPipeClientProcessId(Env(), Cls(), handle.value), 0};
        // Shown before the second call is made, because on failure ShowId asks for the last error,
        // which another call could replace.
        ShowId("GetNamedPipeClientProcessId(" + handle.name + ")", ids[0]);
        ids[1] = overlapped_.GetNamedPipeServerProcessId(Env(), Cls(), handle.value);
        ShowId("GetNamedPipeServerProcessId(" + handle.name + ")", ids[1]);
    }

    // Later operations of record n take `event` as their hEvent; with
    // noPacket, its low bit set, which asks for no completion packet.
    void UseEvent(int record, const Handle &event, bool noPacket)
    {
        // Windows leaves the low bits of a handle value free, so the bit does not change which
        // event is meant: 0x64 becomes 0x65. The choice is only stored here; ClearRecord writes it
        // into the record at each start, and it holds until replaced. A Handle of value 0 removes
        // the event.
        events_[record] = event.value | (noPacket ? 1 : 0);
    }

    // The record as the system left it: the status in Internal, the count
    // in InternalHigh.
    void ShowRecord(int record)
    {
        std::uint64_t internal, internalHigh;
        std::memcpy(&internal, memory_ + RecordOffset(record), 8);
        std::memcpy(&internalHigh, memory_ + RecordOffset(record) + 8, 8);
        // Goes to the lines directly, since no native call was made that Add would have to check.
        // A record whose operation is still pending shows Internal 259, STATUS_PENDING.
        lines_.Add("r" + TextOf(record) + ": Internal " + TextOf(static_cast<long long>(internal)) +
                   ", InternalHigh " + TextOf(static_cast<long long>(internalHigh)));
    }

    jint SetFileCompletionNotificationModes(const Handle &handle, jint modes)
    {
        return BoolLine("SetFileCompletionNotificationModes(" + handle.name + ", " + TextOf(modes) +
                            ")",
                        overlapped_.SetFileCompletionNotificationModes(Env(), Cls(), handle.value,
                                                                       modes));
    }

    jint DisconnectNamedPipe(const Handle &handle)
    {
        return BoolLine("DisconnectNamedPipe(" + handle.name + ")",
                        pipe_.DisconnectNamedPipe(Env(), Cls(), handle.value));
    }

    // A client end opens in byte read mode even on a message pipe, so it needs this call before
    // its reads follow message boundaries.
    jint SetNamedPipeHandleState(const Handle &handle, jint mode)
    {
        return BoolLine("SetNamedPipeHandleState(" + handle.name + ", " + TextOf(mode) + ")",
                        overlapped_.SetNamedPipeHandleState(Env(), Cls(), handle.value, mode));
    }

private:
    JNIEnv *Env() { return jni_.Env(); }
    jclass Cls() { return jni_.SomeClass(); }

    static jint RecordOffset(int record) { return record * 32; }
    // Record 7 has 2816 to 3071. Record 8 would start at 3072, where PeekNamedPipe puts its bytes,
    // so eight records can be used without overlap.
    static jint DataOffset(int record) { return 1024 + record * 256; }
    // Runs before each start, so that no status or count of an earlier operation remains. The
    // record must be idle: the system writes to it until its operation ends, and clearing it
    // earlier would destroy that state.
    void ClearRecord(int record)
    {
        std::memset(memory_ + RecordOffset(record), 0, 32);
        // Converted through an unsigned 32-bit value so that the upper half of the 8-byte hEvent,
        // at offset 24, is zero rather than a copy of the sign bit.
        std::uint64_t event = static_cast<std::uint32_t>(events_[record]);
        std::memcpy(memory_ + RecordOffset(record) + 24, &event, 8);
    }

    std::string OverlappedName(std::uint64_t value) const
    {
        auto base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(memory_));
        // Turns an address back into a record name, since addresses differ between runs: base + 96
        // is "r3". A value outside the 1024 bytes of records, or not at the start of one, such as
        // a posted 4096, is printed as a number.
        if (value >= base && value < base + 1024 && (value - base) % 32 == 0) {
            return "r" + TextOf(static_cast<long long>((value - base) / 32));
        }
        return "overlapped " + TextOf(static_cast<long long>(value));
    }

    void ShowId(const std::string &call, jint id)
    {
        if (id == 0) {
            Failed(call, "0");
        } else {
            // Compared as unsigned, so that a large id does not turn negative on the way. The id
            // itself stays out of the line because it changes with each run.
            Add(call + " -> " +
                (static_cast<unsigned long>(static_cast<std::uint32_t>(id)) == CurrentProcessId()
                     ? "this process"
                     : "another process"));
        }
    }

    // Misuse and a pending exception are written right below the call's own line, then cleared so
    // that they are not reported again under the next call.
    void Add(const std::string &line)
    {
        lines_.Add(line);
        for (const std::string &violation : log_.Violations()) {
            lines_.Add("JVM misused: " + violation);
        }
        if (!jni_.PendingException().empty()) {
            lines_.Add("JVM exception pending: " + jni_.PendingException());
            jni_.ClearException();
        }
        log_.Clear();
    }

    void Failed(const std::string &call, const std::string &result)
    {
        // Asked before any further native call can replace the code. Add comes last, so misuse
        // noted during this query is reported under the same line.
        jint code = overlapped_.GetLastError(Env(), Cls());
        Add(call + " -> " + result + " error " + TextOf(code));
    }

    jint BoolLine(const std::string &call, jint result)
    {
        if (result == 0) {
            Failed(call, "0");
        } else {
            Add(call + " -> " + TextOf(result));
        }
        return result;
    }

    // `failure` differs by function: 0 for events and ports, -1 for pipes and files. A success is
    // recorded as the word "handle", since the number may differ from run to run.
    void HandleLine(const std::string &name, const std::string &call, jint handle, jint failure)
    {
        if (handle == failure) {
            Failed(call, TextOf(failure));
        } else {
            Add(name + " = " + call + " -> handle");
        }
    }

    const Exports &pipe_;
    const OverlappedExports &overlapped_;
    ThreadLines &lines_;
    // Declared before jni_, which is constructed with it and is destroyed first.
    ostrel::fake::CallLog log_;
    ostrel::fake::FakeJni jni_{log_};
    // The alignment puts each 32-byte record on a boundary that suits its 8-byte fields. Pending
    // operations write here, so they must be finished or cancelled, and their results fetched,
    // before this object goes.
    alignas(16) unsigned char memory_[kMemory];
    // Indexed by record number, so 0 to 31; 0 means that the record names no event.
    jint events_[32] = {};
    jobject buffer_ = nullptr;
};

}  // namespace conformance

#endif

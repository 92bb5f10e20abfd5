// Kernel objects and the handle table of the platform layer.
#ifndef OSTREL_PLATFORM_HANDLES_H
#define OSTREL_PLATFORM_HANDLES_H

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "errors.h"

namespace ostrel {

// The calls on one handle, taken one at a time in the order they arrive, as
// Windows takes them on a handle opened without FILE_FLAG_OVERLAPPED (its
// documentation: "I/O operations are serialized"). A ticket lock: a call
// that meets no other costs two atomic increments; one that must wait sleeps
// until its turn. Once the handle is closed, every call still waiting, and
// every one that comes later, fails as on a closed handle.
class CallQueue {
public:
    // Waits for the caller's turn: ERROR_SUCCESS, or ERROR_INVALID_HANDLE once
    // the handle has been closed.
    DWORD Enter();
    void Leave();
    void Close();

    // The calls that have entered or wait to, for tests that order their threads.
    uint32_t Queued() const { return next_.load() - serving_.load(); }

private:
    std::atomic<uint32_t> next_{0};     // the next ticket to hand out
    std::atomic<uint32_t> serving_{0};  // the ticket whose call may run
    std::atomic<bool> closed_{false};
    std::mutex mutex_;  // only for sleeping: the counters need no lock
    std::condition_variable turn_;
};

// What a handle designates: a file, a device, or an end of a named pipe.
// Every operation may run on any thread, concurrently with every other one,
// Close() included, unless the caller holds the handle's turn in Calls():
// ReadFile, WriteFile, FlushFileBuffers, ConnectNamedPipe and
// DisconnectNamedPipe do, so that those run one at a time. The operations
// return ERROR_SUCCESS or the code, as errors.h has it; Read and Write store
// the bytes moved in *transferred even when they fail (ERROR_MORE_DATA, a
// write cut short). The defaults fail as Windows fails a call that does not
// apply to the object, with ERROR_INVALID_FUNCTION.
class KernelObject {
public:
    virtual ~KernelObject() = default;

    CallQueue &Calls() { return calls_; }

    // A file in Windows' sense, which the I/O calls take: a file, a device, a
    // pipe end. Events and ports are not; Windows fails an I/O call on their
    // handles as on a handle of the wrong type, ERROR_INVALID_HANDLE.
    virtual bool IsFile() const { return true; }

    virtual DWORD Read(void *buffer, DWORD count, DWORD *transferred);
    virtual DWORD Write(const void *buffer, DWORD count, DWORD *transferred);
    virtual DWORD Flush();

    // The handle is being closed: wake every thread blocked in this object with
    // a failure. The object itself lives on until the last of them lets go.
    virtual void Close() {}

private:
    CallQueue calls_;
};

// Holds a handle's turn for the length of one call (see CallQueue).
class CallTurn {
public:
    explicit CallTurn(KernelObject &object) : calls_(object.Calls()), error_(calls_.Enter()) {}
    ~CallTurn()
    {
        if (error_ == ERROR_SUCCESS) {
            calls_.Leave();
        }
    }
    CallTurn(const CallTurn &) = delete;
    CallTurn &operator=(const CallTurn &) = delete;

    // ERROR_INVALID_HANDLE when the handle was closed first: the call fails with it.
    DWORD Error() const { return error_; }

private:
    CallQueue &calls_;
    const DWORD error_;
};

// Enters the object in the table. The handle is a multiple of 4, never 0 or -1,
// and fits in a Java int. Fails with ERROR_TOO_MANY_OPEN_FILES
// (ERROR_NOT_ENOUGH_MEMORY when the table cannot grow).
Result<HANDLE> InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind an open handle; ERROR_INVALID_HANDLE for one not open.
Result<std::shared_ptr<KernelObject>> LookupHandle(HANDLE handle);

// As LookupHandle, for the calls that take files only (see IsFile): an open
// handle to anything else fails with ERROR_INVALID_HANDLE too.
Result<std::shared_ptr<KernelObject>> LookupFileHandle(HANDLE handle);

// As LookupHandle, for handles that must designate a T. A handle that is open
// but designates something else fails with `wrongKind`.
template <class T>
Result<std::shared_ptr<T>> LookupHandleOf(HANDLE handle, DWORD wrongKind)
{
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(handle);
    if (!object) {
        return Failure{object.Error()};
    }
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(*object);
    if (!typed) {
        return Failure{wrongKind};
    }
    return typed;
}

}  // namespace ostrel

#endif

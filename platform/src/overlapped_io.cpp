// The calls on overlapped operations: GetOverlappedResult, CancelIoEx,
// SetFileCompletionNotificationModes. The operations themselves are the
// completion engine's (io_engine.h); only pipes' ends opened with
// FILE_FLAG_OVERLAPPED start them.
#include <windows.h>

#include <memory>

#include "errors.h"
#include "events.h"
#include "handles.h"
#include "io_engine.h"
#include "win32_constants.h"

using namespace ostrel;

namespace {

// The handle's object as an end that may be overlapped, or null.
OverlappedEnd *EndOf(KernelObject &object)
{
    return dynamic_cast<OverlappedEnd *>(&object);
}

// The overlapped state of the handle's object, or null when it has none.
std::shared_ptr<AsyncEnd> AsyncOf(KernelObject &object)
{
    OverlappedEnd *end = EndOf(object);
    return end != nullptr ? end->Async() : nullptr;
}

ULONG_PTR StatusOf(const OVERLAPPED *record)
{
    return __atomic_load_n(&record->Internal, __ATOMIC_ACQUIRE);
}

}  // namespace

// GetOverlappedResult: the outcome of the operation whose record is
// lpOverlapped. While its Internal is STATUS_PENDING: FALSE with
// ERROR_IO_INCOMPLETE unless bWait; with bWait, a wait on the record's hEvent
// (once: still pending after it, ERROR_IO_INCOMPLETE) or, without one, until
// the operation completes. Then the count from InternalHigh in
// *lpNumberOfBytesTransferred, and nonzero for a success, or FALSE with the
// operation's code (ERROR_MORE_DATA for a message read in part, with its
// count). ERROR_INVALID_HANDLE for a handle that is not open; a null record
// or count, ERROR_INVALID_PARAMETER. Leaves the last-error code alone on success.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(hFile);
    if (!object) {
        return Finish(object.Error());
    }
    if (lpOverlapped == NULL || lpNumberOfBytesTransferred == NULL) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    if (StatusOf(lpOverlapped) == STATUS_PENDING) {
        if (!bWait) {
            return Finish(ERROR_IO_INCOMPLETE);
        }
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) &
                                                ~static_cast<ULONG_PTR>(1));
        if (event != NULL) {
            Result<std::shared_ptr<Event>> waited = LookupHandleOf<Event>(event,
                                                                          ERROR_INVALID_HANDLE);
            if (!waited) {
                return Finish(waited.Error());
            }
            (*waited)->Wait(INFINITE);
        } else if (std::shared_ptr<AsyncEnd> async = AsyncOf(**object)) {
            async->WaitForSignal(lpOverlapped);
        } else {
            // A handle that starts no operation never completes one.
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (StatusOf(lpOverlapped) == STATUS_PENDING) {
            return Finish(ERROR_IO_INCOMPLETE);
        }
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    return Finish(ErrorOfStatus(StatusOf(lpOverlapped)));
}

// CancelIoEx: cancels the handle's operations whose record is lpOverlapped,
// or all of them for NULL, whichever thread started them. Each completes with
// ERROR_OPERATION_ABORTED, through its record, event and port, unless it had
// completed already, which keeps its result: a read that holds bytes of a
// message completes with them and ERROR_MORE_DATA, the rest left for the next
// read, and a write whose message is partly sent goes on to its end. All of
// them (NULL) includes the FlushFileBuffers calls that wait for the peer on
// other threads, which fail with ERROR_OPERATION_ABORTED. Nonzero when any
// matched; FALSE with ERROR_NOT_FOUND when none did, as the documentation
// gives; ERROR_INVALID_HANDLE for a handle that is not open or is no file's
// (an event, a port).
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    Result<std::shared_ptr<KernelObject>> object = LookupFileHandle(hFile);
    if (!object) {
        return Finish(object.Error());
    }
    std::shared_ptr<AsyncEnd> async = AsyncOf(**object);
    if (!async) {
        return Finish(ERROR_NOT_FOUND);
    }
    DWORD error = async->Cancel(lpOverlapped);
    if (lpOverlapped == NULL && EndOf(**object)->CancelFlushes()) {
        error = ERROR_SUCCESS;
    }
    return Finish(error);
}

// SetFileCompletionNotificationModes: FILE_SKIP_COMPLETION_PORT_ON_SUCCESS
// (an operation that succeeds at once queues no packet),
// FILE_SKIP_SET_EVENT_ON_HANDLE (a completion leaves the handle's own signal
// alone) and 0x4, FILE_SKIP_SET_USER_EVENT_ON_FAST_IO (an operation that
// succeeds at once leaves its record's event alone), added to the modes set
// before: a mode once set stays, as the documentation says. Other bits:
// ERROR_INVALID_PARAMETER. Accepted, and meaningless, on a handle opened
// without FILE_FLAG_OVERLAPPED; an event or a port: ERROR_INVALID_HANDLE.
BOOL WINAPI SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR Flags)
{
    Result<std::shared_ptr<KernelObject>> object = LookupFileHandle(FileHandle);
    if (!object) {
        return Finish(object.Error());
    }
    constexpr UCHAR kSkipSetUserEventOnFastIo = 0x4;
    if ((Flags & ~(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE |
                   kSkipSetUserEventOnFastIo)) != 0) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    if (std::shared_ptr<AsyncEnd> async = AsyncOf(**object)) {
        async->SetModes(Flags);
    }
    return Finish(ERROR_SUCCESS);
}

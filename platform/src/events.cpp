// Events, and WaitForSingleObject on every object that can be waited on.
#include "events.h"

#include <memory>
#include <new>
#include <thread>

#include "errors.h"
#include "win32_constants.h"

namespace ostrel {

void Event::Set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_ = true;
    }
    if (manualReset_) {
        changed_.notify_all();
    } else {
        changed_.notify_one();
    }
}

void Event::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

DWORD Event::Wait(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitUntilReady(lock, changed_, milliseconds, [this] { return signaled_; })) {
        return WAIT_TIMEOUT;
    }
    if (!manualReset_) {
        signaled_ = false;
    }
    return WAIT_OBJECT_0;
}

}  // namespace ostrel

using namespace ostrel;

// CreateEventA: a new unnamed event, manual- or auto-reset, signaled or not,
// and ERROR_SUCCESS in the last-error code, as Windows leaves it. Named events,
// shared between processes, and security attributes are not provided
// (ERROR_NOT_SUPPORTED). Fails with NULL, as Windows does, not
// INVALID_HANDLE_VALUE.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName)
{
    Result<HANDLE> created = Failure{ERROR_NOT_SUPPORTED};
    if (lpEventAttributes == NULL && lpName == NULL) {
        std::shared_ptr<Event> event(new (std::nothrow)
                                         Event(bManualReset != FALSE, bInitialState != FALSE));
        created = event ? InsertHandle(std::move(event)) : Failure{ERROR_NOT_ENOUGH_MEMORY};
    }
    Finish(created.Error(), ERROR_SUCCESS);
    return created.ValueOr(NULL);
}

// SetEvent: signals the event; an auto-reset one releases one waiting thread,
// or the next to wait. ERROR_INVALID_HANDLE for a handle that is no event's.
BOOL WINAPI SetEvent(HANDLE hEvent)
{
    Result<std::shared_ptr<Event>> event = LookupHandleOf<Event>(hEvent, ERROR_INVALID_HANDLE);
    if (!event) {
        return Finish(event.Error());
    }
    (*event)->Set();
    return TRUE;
}

// ResetEvent: makes the event unsignaled. ERROR_INVALID_HANDLE for a handle
// that is no event's.
BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    Result<std::shared_ptr<Event>> event = LookupHandleOf<Event>(hEvent, ERROR_INVALID_HANDLE);
    if (!event) {
        return Finish(event.Error());
    }
    (*event)->Reset();
    return TRUE;
}

// WaitForSingleObject: WAIT_OBJECT_0 once the object is signaled, WAIT_TIMEOUT
// when dwMilliseconds pass first (INFINITE: never), WAIT_FAILED with the code
// otherwise. Events and completion ports (signaled while they hold entries) can
// be waited on; the pseudo-handles of the current process (-1) and thread (-2)
// are never signaled while the caller runs, so a wait on them times out. A
// file's or a pipe's handle, which Windows signals when its I/O completes, is
// not yet provided: WAIT_FAILED with ERROR_CALL_NOT_IMPLEMENTED. A handle
// closed during the wait leaves the wait as it is, as on Windows, where the
// outcome is undefined.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    constexpr LONG_PTR kCurrentProcess = -1;
    constexpr LONG_PTR kCurrentThread = -2;
    LONG_PTR value = reinterpret_cast<LONG_PTR>(hHandle);
    if (value == kCurrentProcess || value == kCurrentThread) {
        if (dwMilliseconds == INFINITE) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(24));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
        return WAIT_TIMEOUT;
    }
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(hHandle);
    auto *waitable = object ? dynamic_cast<Waitable *>(object->get()) : nullptr;
    if (waitable == nullptr) {
        Finish(object ? ERROR_CALL_NOT_IMPLEMENTED : object.Error());
        return WAIT_FAILED;
    }
    return waitable->Wait(dwMilliseconds);
}

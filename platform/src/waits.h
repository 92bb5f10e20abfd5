// Waiting on kernel objects: what WaitForSingleObject can wait on, and the
// time-outs of every wait in the layer.
#ifndef OSTREL_PLATFORM_WAITS_H
#define OSTREL_PLATFORM_WAITS_H

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "win32_constants.h"

namespace ostrel {

// An object that can be signaled. Wait blocks until it is, or until
// `milliseconds` have passed (INFINITE: never), and gives WAIT_OBJECT_0 or
// WAIT_TIMEOUT; a wait that releases the object may change its state, as an
// auto-reset event's does.
class Waitable {
public:
    virtual DWORD Wait(DWORD milliseconds) = 0;

protected:
    ~Waitable() = default;
};

// Waits on `condition` under `lock` until `ready()` holds or the time-out
// ends; true when ready. A time-out of 0 only looks; INFINITE waits for ever.
template <class Ready>
bool WaitUntilReady(std::unique_lock<std::mutex> &lock, std::condition_variable &condition,
                    DWORD milliseconds, Ready ready)
{
    if (milliseconds == INFINITE) {
        condition.wait(lock, ready);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return condition.wait_until(lock, deadline, ready);
}

}  // namespace ostrel

#endif

// Event objects: the signal an OVERLAPPED's hEvent names, and a wait's object.
#ifndef OSTREL_PLATFORM_EVENTS_H
#define OSTREL_PLATFORM_EVENTS_H

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "handles.h"
#include "waits.h"

namespace ostrel {

// A manual-reset event stays signaled until reset and releases every wait; an
// auto-reset one releases one wait and is reset by it.
class Event final : public KernelObject, public Waitable {
public:
    Event(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}

    bool IsFile() const override { return false; }

    void Set();
    void Reset();
    DWORD Wait(DWORD milliseconds) override;

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signaled_;  // guarded by mutex_
};

}  // namespace ostrel

#endif

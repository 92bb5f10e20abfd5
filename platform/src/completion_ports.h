// I/O completion ports: queues of completions that threads take in batches.
#ifndef OSTREL_PLATFORM_COMPLETION_PORTS_H
#define OSTREL_PLATFORM_COMPLETION_PORTS_H

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "handles.h"
#include "waits.h"

namespace ostrel {

// One completion as a port hands it out.
struct CompletionPacket {
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
    ULONG_PTR status;  // the operation's NTSTATUS, 0 for success
    DWORD bytesTransferred;
};

// The port's packets, first in first out. A wait on the port itself (not a
// removal) is released while it holds any. Closing the port drops its
// packets and releases every thread in Remove with ERROR_ABANDONED_WAIT_0.
class CompletionPort final : public KernelObject, public Waitable {
public:
    // ERROR_SUCCESS, or ERROR_NOT_ENOUGH_MEMORY when no memory is left for the packet.
    DWORD Post(const CompletionPacket &packet);

    // Takes up to `count` packets into `entries`, waiting up to `milliseconds`
    // for the first: ERROR_SUCCESS, WAIT_TIMEOUT when none came in time, or
    // ERROR_ABANDONED_WAIT_0 once the port is closed.
    DWORD Remove(OVERLAPPED_ENTRY *entries, ULONG count, ULONG *removed, DWORD milliseconds);

    DWORD Wait(DWORD milliseconds) override;
    void Close() override;
    bool IsFile() const override { return false; }

    // The threads in Remove now, for tests that order their threads.
    int Removers();

private:
    int removers_ = 0;         // guarded by mutex_
    bool polledHere_ = false;  // guarded by mutex_: a remover polls (PortPoller)
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<CompletionPacket> packets_;  // guarded by mutex_
    bool closed_ = false;                   // guarded by mutex_
};

}  // namespace ostrel

#endif

// Completion ports: CreateIoCompletionPort, GetQueuedCompletionStatusEx,
// PostQueuedCompletionStatus.
#include "completion_ports.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "errors.h"
#include "io_engine.h"
#include "win32_constants.h"

namespace ostrel {

DWORD CompletionPort::Post(const CompletionPacket &packet)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            packets_.push_back(packet);
        } catch (const std::bad_alloc &) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (polledHere_) {
            PortPoller::Wake();
        }
    }
    // Every waiter: a thread waiting on the port itself takes nothing, and
    // must not be the only one woken while a remover sleeps on.
    changed_.notify_all();
    return ERROR_SUCCESS;
}

DWORD CompletionPort::Remove(OVERLAPPED_ENTRY *entries, ULONG count, ULONG *removed,
                             DWORD milliseconds)
{
    *removed = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    ++removers_;
    auto hasPacket = [this] { return closed_ || !packets_.empty(); };
    bool ready = hasPacket();
    if (!ready && milliseconds != 0) {
        // One remover polls the engine's sockets itself (PortPoller), so that
        // a completion reaches it without waking the engine's thread first;
        // the others sleep until a packet comes.
        auto start = std::chrono::steady_clock::now();
        bool polling = false;
        for (;;) {
            DWORD left = milliseconds;
            if (milliseconds != INFINITE) {
                auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
                left = spent >= milliseconds ? 0 : milliseconds - static_cast<DWORD>(spent);
            }
            if ((ready = hasPacket()) || left == 0) {
                break;
            }
            if (!polling && !polledHere_ && PortPoller::Take()) {
                polling = polledHere_ = true;
            }
            if (polling) {
                lock.unlock();
                PortPoller::PollOnce(left);
                lock.lock();
            } else {
                // Sleeps until a packet comes; a while at most, then tries
                // again to poll: the engine may have started since, or the
                // thread that polled may have gone.
                constexpr DWORD kRetakeMilliseconds = 100;
                ready = WaitUntilReady(lock, changed_, std::min(left, kRetakeMilliseconds),
                                       hasPacket);
            }
        }
        if (polling) {
            polledHere_ = false;
            PortPoller::Release();
        }
    }
    --removers_;
    if (closed_) {
        return ERROR_ABANDONED_WAIT_0;
    }
    if (!ready) {
        return WAIT_TIMEOUT;
    }
    ULONG taken = 0;
    while (taken < count && !packets_.empty()) {
        const CompletionPacket &packet = packets_.front();
        OVERLAPPED_ENTRY &entry = entries[taken++];
        entry.lpCompletionKey = packet.key;
        entry.lpOverlapped = packet.overlapped;
        entry.Internal = packet.status;
        entry.dwNumberOfBytesTransferred = packet.bytesTransferred;
        packets_.pop_front();
    }
    *removed = taken;
    return ERROR_SUCCESS;
}

DWORD CompletionPort::Wait(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    bool ready = WaitUntilReady(lock, changed_, milliseconds,
                                [this] { return closed_ || !packets_.empty(); });
    return ready && !packets_.empty() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

int CompletionPort::Removers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return removers_;
}

void CompletionPort::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        packets_.clear();
        if (polledHere_) {
            PortPoller::Wake();
        }
    }
    changed_.notify_all();
}

}  // namespace ostrel

using namespace ostrel;

namespace {

// Associates an overlapped end with the port `existing`, or with a new one
// when that is NULL, and gives the port's handle.
Result<HANDLE> Associate(AsyncEnd &end, HANDLE existing, ULONG_PTR key)
{
    std::shared_ptr<ostrel::CompletionPort> port;
    if (existing != NULL) {
        Result<std::shared_ptr<ostrel::CompletionPort>> found =
            LookupHandleOf<ostrel::CompletionPort>(existing, ERROR_INVALID_HANDLE);
        if (!found) {
            return Failure{found.Error()};
        }
        port = *found;
    } else {
        port.reset(new (std::nothrow) ostrel::CompletionPort);
        if (!port) {
            return Failure{ERROR_NOT_ENOUGH_MEMORY};
        }
    }
    Result<HANDLE> handle = existing;
    if (existing == NULL) {
        handle = InsertHandle(port);
        if (!handle) {
            return handle;
        }
    }
    DWORD error = end.Associate(port, key);
    if (error != ERROR_SUCCESS) {
        if (existing == NULL) {
            CloseHandle(*handle);
        }
        return Failure{error};
    }
    return handle;
}

}  // namespace

// CreateIoCompletionPort: with FileHandle INVALID_HANDLE_VALUE and no
// ExistingCompletionPort, a new port (CompletionKey ignored); otherwise it
// associates FileHandle, a pipe's end opened with FILE_FLAG_OVERLAPPED, with
// ExistingCompletionPort, or with a new port when that is NULL, and returns
// the port: each completion of the handle's operations is queued there with
// CompletionKey. A handle opened without the flag, and one associated
// already, fail with ERROR_INVALID_PARAMETER, as Windows fails them; a handle
// that is no file's (an event's, a port's): ERROR_INVALID_HANDLE, as is an
// ExistingCompletionPort that is no port. INVALID_HANDLE_VALUE with an
// existing port: ERROR_INVALID_PARAMETER. NumberOfConcurrentThreads is
// accepted but not enforced: the port releases every waiting thread that
// finds a packet. Fails with NULL; leaves the last-error code alone on success.
HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                     ULONG_PTR CompletionKey, DWORD)
{
    Result<HANDLE> created = Failure{ERROR_INVALID_PARAMETER};
    if (FileHandle == INVALID_HANDLE_VALUE) {
        if (ExistingCompletionPort == NULL) {
            std::shared_ptr<CompletionPort> port(new (std::nothrow) CompletionPort);
            created = port ? InsertHandle(std::move(port)) : Failure{ERROR_NOT_ENOUGH_MEMORY};
        }
    } else {
        Result<std::shared_ptr<KernelObject>> file = LookupFileHandle(FileHandle);
        if (!file) {
            created = Failure{file.Error()};
        } else if (auto *end = dynamic_cast<OverlappedEnd *>(file->get())) {
            if (std::shared_ptr<AsyncEnd> async = end->Async()) {
                created = Associate(*async, ExistingCompletionPort, CompletionKey);
            }
        }
    }
    Finish(created.Error());
    return created.ValueOr(NULL);
}

// GetQueuedCompletionStatusEx: takes up to ulCount entries, oldest first,
// waiting up to dwMilliseconds (INFINITE: for ever) for the first. FALSE with
// WAIT_TIMEOUT when none came in time; with ERROR_ABANDONED_WAIT_0 when the
// port is closed during the wait, as Windows documents; ERROR_INVALID_HANDLE
// for a handle that is no port's; ERROR_INVALID_PARAMETER for no entries or
// none to take (ulCount 0). fAlertable changes nothing: the layer queues no
// APCs, so an alertable wait has none to run. Leaves the last-error code alone
// on success.
BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE CompletionPort,
                                        LPOVERLAPPED_ENTRY lpCompletionPortEntries, ULONG ulCount,
                                        PULONG ulNumEntriesRemoved, DWORD dwMilliseconds, BOOL)
{
    Result<std::shared_ptr<ostrel::CompletionPort>> port =
        LookupHandleOf<ostrel::CompletionPort>(CompletionPort, ERROR_INVALID_HANDLE);
    if (!port) {
        return Finish(port.Error());
    }
    if (lpCompletionPortEntries == NULL || ulNumEntriesRemoved == NULL || ulCount == 0) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    return Finish(
        (*port)->Remove(lpCompletionPortEntries, ulCount, ulNumEntriesRemoved, dwMilliseconds));
}

// PostQueuedCompletionStatus: queues an entry with the key, the count and
// lpOverlapped as given (never used as an address) and a status of 0.
// ERROR_INVALID_HANDLE for a handle that is no port's. Leaves the last-error
// code alone on success.
BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped)
{
    Result<std::shared_ptr<ostrel::CompletionPort>> port =
        LookupHandleOf<ostrel::CompletionPort>(CompletionPort, ERROR_INVALID_HANDLE);
    if (!port) {
        return Finish(port.Error());
    }
    return Finish((*port)->Post({dwCompletionKey, lpOverlapped, 0, dwNumberOfBytesTransferred}));
}

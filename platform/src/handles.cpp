// Handles and the thread's last-error code.
#include "handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "spin_lock.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// Handle n designates slot n / 4 - 1. A closed handle's number may be handed
// out again, as on Windows, but never while it is open.
constexpr uintptr_t kHandleStep = 4;
constexpr size_t kMaxHandles = size_t{1} << 24;

// Each slot has a lock of its own and a cache line of its own: a reader
// thread and a writer thread look up their handles on every call, and one
// lock for the table made them bounce its line between their cores. Slots
// live in chunks that never move, so a lookup needs no lock on the table.
struct alignas(64) Slot {
    SpinLock guard;
    std::shared_ptr<KernelObject> object;

    void Lock() { guard.lock(); }
    void Unlock() { guard.unlock(); }
};

constexpr size_t kChunkBits = 10;
constexpr size_t kChunkSlots = size_t{1} << kChunkBits;
constexpr size_t kChunks = kMaxHandles / kChunkSlots;

struct HandleTable {
    std::mutex mutex;  // guards used, freeSlots and the making of chunks
    size_t used = 0;   // slots handed out at least once
    std::vector<size_t> freeSlots;
};

// Zero-initialised static storage: its pages are not touched until chunks are made.
std::atomic<Slot *> chunks[kChunks];

HandleTable &Table()
{
    static HandleTable *table =
        new HandleTable;  // never destroyed: handles outlive static destructors
    return *table;
}

bool SlotOf(HANDLE handle, size_t *slot)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value % kHandleStep != 0 || value > kMaxHandles * kHandleStep) {
        return false;
    }
    *slot = value / kHandleStep - 1;
    return true;
}

// The slot, or null when no handle has used it yet.
Slot *SlotAt(size_t slot)
{
    Slot *chunk = chunks[slot >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[slot & (kChunkSlots - 1)];
}

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

// The counters are sequentially consistent: an arriving call increments
// next_ and then reads serving_, a leaving one increments serving_ and then
// reads next_, and at least one of the two must see the other's increment, or
// the arriving call would sleep with nobody to wake it.
DWORD CallQueue::Enter()
{
    uint32_t ticket = next_.fetch_add(1);
    if (serving_.load() != ticket) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return serving_.load() == ticket || closed_.load(); });
    }
    if (closed_.load(std::memory_order_relaxed)) {
        // The turn, if this call had it, stays taken: nothing runs after a close.
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

void CallQueue::Leave()
{
    uint32_t next = serving_.fetch_add(1) + 1;
    if (next_.load() != next) {
        // Someone holds a later ticket and may be asleep: taking the mutex
        // orders this wake-up after its last look at serving_.
        {
            std::lock_guard<std::mutex> lock(mutex_);
        }
        turn_.notify_all();
    }
}

void CallQueue::Close()
{
    closed_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    turn_.notify_all();
}

DWORD KernelObject::Read(void *, DWORD, DWORD *)
{
    return ERROR_INVALID_FUNCTION;
}

DWORD KernelObject::Write(const void *, DWORD, DWORD *)
{
    return ERROR_INVALID_FUNCTION;
}

DWORD KernelObject::Flush()
{
    return ERROR_INVALID_FUNCTION;
}

Result<HANDLE> InsertHandle(std::shared_ptr<KernelObject> object)
{
    HandleTable &table = Table();
    size_t slot;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        if (!table.freeSlots.empty()) {
            slot = table.freeSlots.back();
            table.freeSlots.pop_back();
        } else if (table.used < kMaxHandles) {
            slot = table.used;
            std::atomic<Slot *> &chunk = chunks[slot >> kChunkBits];
            if (chunk.load(std::memory_order_relaxed) == nullptr) {
                Slot *made = new (std::nothrow) Slot[kChunkSlots];
                if (made == nullptr) {
                    return Failure{ERROR_NOT_ENOUGH_MEMORY};
                }
                chunk.store(made, std::memory_order_release);
            }
            ++table.used;
        } else {
            return Failure{ERROR_TOO_MANY_OPEN_FILES};
        }
    }
    // A lookup of a stale handle with this number may meet the store: the slot's lock orders them.
    Slot *entry = SlotAt(slot);
    entry->Lock();
    entry->object = std::move(object);
    entry->Unlock();
    return reinterpret_cast<HANDLE>((slot + 1) * kHandleStep);
}

Result<std::shared_ptr<KernelObject>> LookupHandle(HANDLE handle)
{
    size_t slot;
    if (SlotOf(handle, &slot)) {
        if (Slot *entry = SlotAt(slot)) {
            entry->Lock();
            std::shared_ptr<KernelObject> object = entry->object;
            entry->Unlock();
            if (object) {
                return object;
            }
        }
    }
    return Failure{ERROR_INVALID_HANDLE};
}

Result<std::shared_ptr<KernelObject>> LookupFileHandle(HANDLE handle)
{
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(handle);
    if (object && !(*object)->IsFile()) {
        return Failure{ERROR_INVALID_HANDLE};
    }
    return object;
}

}  // namespace ostrel

using namespace ostrel;

// CloseHandle: closes an open handle; a thread blocked in a call on it wakes
// with a failure, and calls waiting for their turn behind it (see CallQueue)
// fail with ERROR_INVALID_HANDLE. Returns nonzero, or FALSE with ERROR_INVALID_HANDLE for a handle
// that is not open. The pseudo-handles of the current process (-1, which is
// also INVALID_HANDLE_VALUE) and thread (-2) close as nothing and succeed.
// The last-error code is left alone on success.
BOOL WINAPI CloseHandle(HANDLE hObject)
{
    constexpr LONG_PTR kCurrentProcess = -1;
    constexpr LONG_PTR kCurrentThread = -2;
    LONG_PTR value = reinterpret_cast<LONG_PTR>(hObject);
    if (value == kCurrentProcess || value == kCurrentThread) {
        return TRUE;
    }
    HandleTable &table = Table();
    std::shared_ptr<KernelObject> object;
    size_t slot;
    if (SlotOf(hObject, &slot)) {
        if (Slot *entry = SlotAt(slot)) {
            entry->Lock();
            object = std::move(entry->object);
            entry->object.reset();
            entry->Unlock();
        }
        if (object) {
            // Free only once emptied, so the number is not handed out while still open.
            std::lock_guard<std::mutex> lock(table.mutex);
            table.freeSlots.push_back(slot);
        }
    }
    if (!object) {
        return Finish(ERROR_INVALID_HANDLE);
    }
    // Calls waiting for their turn fail as on a closed handle; then the one
    // that has it is woken, with the failure its object gives.
    object->Calls().Close();
    object->Close();
    return TRUE;
}

// GetLastError: the calling thread's last-error code. Changes nothing.
DWORD WINAPI GetLastError(void)
{
    return lastError;
}

// SetLastError: sets the calling thread's last-error code.
void WINAPI SetLastError(DWORD dwErrCode)
{
    lastError = dwErrCode;
}

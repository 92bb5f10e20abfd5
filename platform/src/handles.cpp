// Handles and the thread's last-error code.
#include "handles.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "win32_constants.h"

namespace ostrel {

namespace {

// Handle n designates slots[n / 4 - 1]; freed slots are reused lowest first
// is not promised, only that a number is never handed out twice while open.
constexpr uintptr_t kHandleStep = 4;
constexpr size_t kMaxHandles = size_t{1} << 24;

struct HandleTable {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<KernelObject>> slots;
    std::vector<size_t> freeSlots;
};

HandleTable &Table()
{
    static HandleTable *table = new HandleTable;  // never destroyed: handles outlive static destructors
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

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

BOOL KernelObject::Read(void *, DWORD, DWORD *)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL KernelObject::Write(const void *, DWORD, DWORD *)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL KernelObject::Flush()
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object)
{
    HandleTable &table = Table();
    std::unique_lock<std::shared_mutex> lock(table.mutex);
    size_t slot;
    if (!table.freeSlots.empty()) {
        slot = table.freeSlots.back();
        table.freeSlots.pop_back();
        table.slots[slot] = std::move(object);
    } else if (table.slots.size() < kMaxHandles) {
        slot = table.slots.size();
        table.slots.push_back(std::move(object));
    } else {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>((slot + 1) * kHandleStep);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle)
{
    HandleTable &table = Table();
    size_t slot;
    if (SlotOf(handle, &slot)) {
        std::shared_lock<std::shared_mutex> lock(table.mutex);
        if (slot < table.slots.size() && table.slots[slot]) {
            return table.slots[slot];
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace ostrel

using namespace ostrel;

// CloseHandle: closes an open handle; a thread blocked on it wakes with a
// failure. Returns nonzero, or FALSE with ERROR_INVALID_HANDLE for a handle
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
        std::unique_lock<std::shared_mutex> lock(table.mutex);
        if (slot < table.slots.size() && table.slots[slot]) {
            object = std::move(table.slots[slot]);
            table.freeSlots.push_back(slot);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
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

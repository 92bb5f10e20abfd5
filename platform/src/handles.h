// Kernel objects and the handle table of the platform layer.
#ifndef OSTREL_PLATFORM_HANDLES_H
#define OSTREL_PLATFORM_HANDLES_H

#include <windows.h>

#include <memory>

namespace ostrel {

// What a handle designates: a file, a device, or an end of a named pipe.
// Every operation may run on any thread, concurrently with every other one,
// Close() included. The default operations fail as Windows fails a call that
// does not apply to the object, with ERROR_INVALID_FUNCTION or ERROR_INVALID_HANDLE.
class KernelObject {
public:
    virtual ~KernelObject() = default;

    virtual BOOL Read(void *buffer, DWORD count, DWORD *transferred);
    virtual BOOL Write(const void *buffer, DWORD count, DWORD *transferred);
    virtual BOOL Flush();

    // The handle is being closed: wake every thread blocked in this object with
    // a failure. The object itself lives on until the last of them lets go.
    virtual void Close() {}
};

// Enters the object in the table. The handle is a multiple of 4, never 0 or -1,
// and fits in a Java int. On failure: INVALID_HANDLE_VALUE and
// ERROR_TOO_MANY_OPEN_FILES (ERROR_NOT_ENOUGH_MEMORY when the table cannot grow).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind an open handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// As LookupHandle, for handles that must designate a T. A handle that is open
// but designates something else gives null with `wrongKind`.
template <class T>
std::shared_ptr<T> LookupHandleOf(HANDLE handle, DWORD wrongKind)
{
    std::shared_ptr<KernelObject> object = LookupHandle(handle);
    if (!object) {
        return nullptr;
    }
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) {
        SetLastError(wrongKind);
    }
    return typed;
}

}  // namespace ostrel

#endif

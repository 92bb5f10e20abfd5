// The calls that read or set the state of a pipe's end: SetNamedPipeHandleState,
// PeekNamedPipe, GetNamedPipeClientProcessId, GetNamedPipeServerProcessId. Not
// yet provided: each answers for a handle that is not open,
// ERROR_INVALID_HANDLE, and otherwise fails with ERROR_CALL_NOT_IMPLEMENTED.
#include <windows.h>

#include <memory>

#include "errors.h"
#include "handles.h"
#include "win32_constants.h"

using namespace ostrel;

namespace {

BOOL NotYetProvided(HANDLE handle)
{
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(handle);
    return Finish(object ? ERROR_CALL_NOT_IMPLEMENTED : object.error());
}

}  // namespace

// SetNamedPipeHandleState: not yet provided (see above).
BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD, LPDWORD, LPDWORD)
{
    return NotYetProvided(hNamedPipe);
}

// PeekNamedPipe: not yet provided (see above).
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD)
{
    return NotYetProvided(hNamedPipe);
}

// GetNamedPipeClientProcessId: not yet provided (see above).
BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG)
{
    return NotYetProvided(Pipe);
}

// GetNamedPipeServerProcessId: not yet provided (see above).
BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG)
{
    return NotYetProvided(Pipe);
}

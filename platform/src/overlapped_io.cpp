// The calls on overlapped operations: GetOverlappedResult, CancelIoEx,
// SetFileCompletionNotificationModes. The layer does not yet start
// overlapped operations (it refuses FILE_FLAG_OVERLAPPED, and ReadFile,
// WriteFile and ConnectNamedPipe refuse a record), so each call answers for
// a handle that is not open, ERROR_INVALID_HANDLE, and otherwise fails with
// ERROR_CALL_NOT_IMPLEMENTED rather than pretend to know an operation's fate.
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

// GetOverlappedResult: not yet provided (see above).
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED, LPDWORD, BOOL)
{
    return NotYetProvided(hFile);
}

// CancelIoEx: not yet provided (see above).
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED)
{
    return NotYetProvided(hFile);
}

// SetFileCompletionNotificationModes: not yet provided (see above).
BOOL WINAPI SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR)
{
    return NotYetProvided(FileHandle);
}

// The I/O calls that every kind of handle answers: ReadFile, WriteFile and
// FlushFileBuffers find the handle's object, wait for the handle's turn, one
// call at a time on a handle in the order they come (see CallQueue), and
// leave the rest to the object's Read, Write or Flush.
#include <windows.h>

#include <memory>

#include "errors.h"
#include "handles.h"
#include "win32_constants.h"

using namespace ostrel;

// ReadFile: reads up to nNumberOfBytesToRead bytes from the handle's position
// into lpBuffer and stores the count in *lpNumberOfBytesRead (set to 0 first).
// At the end of a file: success with 0 bytes. A handle without read access
// fails with ERROR_ACCESS_DENIED. Only synchronous reads are carried out: a
// non-null lpOverlapped fails with ERROR_INVALID_PARAMETER, and so does a null
// lpNumberOfBytesRead, which Windows allows only with an overlapped record.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead != NULL) {
        *lpNumberOfBytesRead = 0;
    }
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(hFile);
    if (!object) {
        return Finish(object.error());
    }
    if (lpOverlapped != NULL || lpNumberOfBytesRead == NULL) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    CallTurn turn(**object);
    if (turn.error() != ERROR_SUCCESS) {
        return Finish(turn.error());
    }
    DWORD transferred = 0;
    DWORD error = (*object)->Read(lpBuffer, nNumberOfBytesToRead, &transferred);
    *lpNumberOfBytesRead = transferred;
    return Finish(error);
}

// WriteFile: writes nNumberOfBytesToWrite bytes from lpBuffer at the handle's
// position (at the end for a handle with only FILE_APPEND_DATA) and stores the
// count in *lpNumberOfBytesWritten (set to 0 first). On a file, all of them
// are written or the call fails. A handle without write access fails with
// ERROR_ACCESS_DENIED. lpOverlapped and a null count: as for ReadFile.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != NULL) {
        *lpNumberOfBytesWritten = 0;
    }
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(hFile);
    if (!object) {
        return Finish(object.error());
    }
    if (lpOverlapped != NULL || lpNumberOfBytesWritten == NULL) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    CallTurn turn(**object);
    if (turn.error() != ERROR_SUCCESS) {
        return Finish(turn.error());
    }
    DWORD transferred = 0;
    DWORD error = (*object)->Write(lpBuffer, nNumberOfBytesToWrite, &transferred);
    *lpNumberOfBytesWritten = transferred;
    return Finish(error);
}

// FlushFileBuffers: writes the handle's buffered data to its device. Needs
// write access (ERROR_ACCESS_DENIED without it); a device with nothing to
// flush succeeds.
BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    Result<std::shared_ptr<KernelObject>> object = LookupHandle(hFile);
    if (!object) {
        return Finish(object.error());
    }
    CallTurn turn(**object);
    return Finish(turn.error() != ERROR_SUCCESS ? turn.error() : (*object)->Flush());
}

// Files and devices: CreateFileA, ReadFile, WriteFile, FlushFileBuffers.
// Not carried out yet: each call fails honestly with ERROR_CALL_NOT_IMPLEMENTED.
#include <windows.h>

#include "errors.h"
#include "win32_constants.h"

using namespace ostrel;

HANDLE WINAPI CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL WINAPI WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL WINAPI FlushFileBuffers(HANDLE)
{
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

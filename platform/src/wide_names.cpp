// The calls that take a name in UTF-16: CreateNamedPipeW, CreateFileW,
// WaitNamedPipeW. Not yet provided: each fails with ERROR_CALL_NOT_IMPLEMENTED.
#include <windows.h>

#include "errors.h"
#include "win32_constants.h"

using namespace ostrel;

// CreateNamedPipeW: not yet provided (see above).
HANDLE WINAPI CreateNamedPipeW(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                               LPSECURITY_ATTRIBUTES)
{
    Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

// CreateFileW: not yet provided (see above).
HANDLE WINAPI CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

// WaitNamedPipeW: not yet provided (see above).
BOOL WINAPI WaitNamedPipeW(LPCWSTR, DWORD)
{
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

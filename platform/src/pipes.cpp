// Named pipes: not carried out yet on Linux. Each call fails honestly with
// ERROR_CALL_NOT_IMPLEMENTED, and pipe names in CreateFileA do the same.
#include <windows.h>

#include "errors.h"
#include "pipes.h"
#include "win32_constants.h"

using namespace ostrel;

// CreateNamedPipeA: creates an instance of a named pipe and returns its handle,
// or INVALID_HANDLE_VALUE with the thread's last-error code.
HANDLE WINAPI CreateNamedPipeA(LPCSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                               LPSECURITY_ATTRIBUTES)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

// ConnectNamedPipe: waits for a client on a server instance. Nonzero once one
// is connected; FALSE with ERROR_PIPE_CONNECTED when one came first.
BOOL WINAPI ConnectNamedPipe(HANDLE, LPOVERLAPPED)
{
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

// DisconnectNamedPipe: ends a server instance's connection with its client.
BOOL WINAPI DisconnectNamedPipe(HANDLE)
{
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

// WaitNamedPipeA: waits until an instance of the named pipe is listening.
BOOL WINAPI WaitNamedPipeA(LPCSTR, DWORD)
{
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

// OpenPipeClient: CreateFileA on a pipe name (see pipes.h).
HANDLE OpenPipeClient(const char *, DWORD, DWORD, DWORD, DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

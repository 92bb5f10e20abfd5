// Named pipes over Unix domain stream sockets: the Win32 entry points, and
// the pipe names that they take.
//
// The calls here check their arguments and hand over to the unit of each
// concern: pipe_registry.h and pipe_instance.h for the pipes this process
// serves and their instances, pipe_client.h for a client's
// requests and its end, pipe_connection.h for the connected socket that both
// ends move their data through, pipe_protocol.h for what crosses the socket,
// as docs/wire-protocol.md gives it, and pipe_directory.h for where the
// sockets are.
#include "pipes.h"

#include <cstring>
#include <memory>
#include <string>

#include "errors.h"
#include "handles.h"
#include "names.h"
#include "pipe_client.h"
#include "pipe_directory.h"
#include "pipe_protocol.h"
#include "pipe_instance.h"
#include "pipe_registry.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// ---- Names -----------------------------------------------------------------

enum class NameUse { Create, Wait };

// The key of the pipe that `name` denotes, or the code that the call fails
// with, as Wine answers where Windows' documentation names none: for a name
// outside \\.\pipe\, CreateNamedPipeA gives ERROR_INVALID_NAME for a path on a
// drive or a relative one, and ERROR_PATH_NOT_FOUND for an empty name, a
// remote one and one under another device, as WaitNamedPipeA does for them
// all; the pipe file system itself (\\.\pipe\) is ERROR_INVALID_NAME, and
// ERROR_INVALID_PARAMETER to WaitNamedPipeA, which takes \\.\pipe, without
// the separator, as a name under no pipe device.
DWORD PipeKeyOf(const char *name, NameUse use, std::string *key)
{
    if (name == nullptr || name[0] == '\0') {
        return ERROR_PATH_NOT_FOUND;
    }
    if (std::strlen(name) > kMaxAnsiNameLength) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    ParsedName parsed = ParseName(name);
    switch (parsed.kind) {
    case NameKind::Pipe:
        *key = parsed.text;
        return ERROR_SUCCESS;
    case NameKind::PipeSystem:
        return use == NameUse::Create ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER;
    case NameKind::PipeDevice:
    case NameKind::Path:
        return use == NameUse::Create ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND;
    case NameKind::LiteralPath:
    case NameKind::Remote:
    case NameKind::RemotePipe:
    case NameKind::Device:
    case NameKind::UnderDevice:
        break;
    }
    return ERROR_PATH_NOT_FOUND;
}

// The arguments that CreateNamedPipeA refuses before it looks at the name,
// with ERROR_INVALID_PARAMETER: no access bits, nMaxInstances out of range,
// or PIPE_READMODE_MESSAGE without PIPE_TYPE_MESSAGE. Undefined bits in either
// mode pass, as under Wine.
bool ArePipeArgumentsValid(DWORD openMode, DWORD pipeMode, DWORD maxInstances)
{
    return (openMode & PIPE_ACCESS_DUPLEX) != 0 && maxInstances != 0 &&
           maxInstances <= PIPE_UNLIMITED_INSTANCES &&
           ((pipeMode & PIPE_READMODE_MESSAGE) == 0 || (pipeMode & PIPE_TYPE_MESSAGE) != 0);
}

// What CreateNamedPipeA does not carry out, once the name is known good
// (ERROR_NOT_SUPPORTED).
bool IsPipeRequestSupported(DWORD openMode, DWORD pipeMode,
                            LPSECURITY_ATTRIBUTES securityAttributes)
{
    (void)openMode;
    return securityAttributes == NULL && (pipeMode & PIPE_NOWAIT) == 0;
}

}  // namespace

Result<HANDLE> OpenPipeClient(const std::string &key, DWORD desiredAccess, DWORD flagsAndAttributes)
{
    return OpenClientEnd(key, desiredAccess, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
}

std::string PipeSocketPath(const char *name)
{
    std::string key;
    if (PipeKeyOf(name, NameUse::Create, &key) != ERROR_SUCCESS) {
        return std::string();
    }
    return PipeDirectory() + "/" + SocketFileOf(key);
}

}  // namespace ostrel

using namespace ostrel;

// CreateNamedPipeA: creates an instance of the pipe lpName (\\.\pipe\NAME,
// NAME in any ASCII case) and returns its handle, listening for a client from
// now on; INVALID_HANDLE_VALUE with the last-error code on failure. The first
// instance of a name fixes the pipe's direction, type and nMaxInstances (1 to
// 254, or PIPE_UNLIMITED_INSTANCES); later ones take them, failing with
// ERROR_PIPE_BUSY past nMaxInstances, with ERROR_ACCESS_DENIED for another
// direction or FILE_FLAG_FIRST_PIPE_INSTANCE, and with ERROR_INVALID_PARAMETER
// for another type. The checks run in this order: an empty name,
// ERROR_PATH_NOT_FOUND; no access bits, nMaxInstances out of range, or
// PIPE_READMODE_MESSAGE without PIPE_TYPE_MESSAGE, ERROR_INVALID_PARAMETER;
// the name (a path on a drive or a relative one ERROR_INVALID_NAME, a remote
// one or one under another device ERROR_PATH_NOT_FOUND, \\.\pipe\ alone
// ERROR_INVALID_NAME, 260 characters or more ERROR_FILENAME_EXCED_RANGE); then
// what is not carried out (ERROR_NOT_SUPPORTED): security attributes,
// PIPE_NOWAIT, and a name that another process serves
// (ERROR_ACCESS_DENIED with FILE_FLAG_FIRST_PIPE_INSTANCE). Undefined bits in
// either mode are ignored. FILE_FLAG_OVERLAPPED gives an instance whose
// reads, writes and connects may be overlapped (io_engine.h). The buffer sizes are the socket's own.
// nDefaultTimeOut 0 means 50 ms. The socket's directory must be the user's,
// mode 0700 (ERROR_ACCESS_DENIED otherwise). Replacing a dead server's socket
// waits up to 2 s for another process of the user that is doing the same
// (ERROR_PIPE_BUSY).
HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)nOutBufferSize;
    (void)nInBufferSize;
    std::string key;
    DWORD error = ERROR_SUCCESS;
    if (lpName == NULL || lpName[0] == '\0') {
        error = ERROR_PATH_NOT_FOUND;
    } else if (!ArePipeArgumentsValid(dwOpenMode, dwPipeMode, nMaxInstances)) {
        error = ERROR_INVALID_PARAMETER;
    } else if ((error = PipeKeyOf(lpName, NameUse::Create, &key)) == ERROR_SUCCESS &&
               !IsPipeRequestSupported(dwOpenMode, dwPipeMode, lpSecurityAttributes)) {
        error = ERROR_NOT_SUPPORTED;
    }
    if (error != ERROR_SUCCESS) {
        Finish(error);
        return INVALID_HANDLE_VALUE;
    }
    Result<HANDLE> created = CreatePipeInstance(key, dwOpenMode, dwPipeMode, nMaxInstances,
                                                nDefaultTimeOut);
    Finish(created.Error(), ERROR_SUCCESS);
    return created.ValueOr(INVALID_HANDLE_VALUE);
}

// ConnectNamedPipe: waits until a client opens the server instance hNamedPipe.
// Nonzero once one has; at once when it was listening and a client came while
// this thread waited. FALSE with ERROR_PIPE_CONNECTED when the client came
// before the call, with ERROR_NO_DATA when that client has already closed
// (DisconnectNamedPipe first), with ERROR_BROKEN_PIPE when the handle is
// closed meanwhile. A disconnected instance listens again. A file that is no
// server instance: ERROR_INVALID_FUNCTION; an event or a port,
// ERROR_INVALID_HANDLE. Waits for the handle's turn, as
// ReadFile does. On an instance opened with FILE_FLAG_OVERLAPPED, with a
// record: FALSE with ERROR_IO_PENDING, the record, its hEvent and the port
// completing when a client connects; ERROR_PIPE_CONNECTED and ERROR_NO_DATA as
// above, the record's Internal left at STATUS_PENDING. Without one it waits,
// taking no turn. A record on an instance opened without the flag:
// ERROR_NOT_SUPPORTED.
BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    Result<std::shared_ptr<KernelObject>> object = LookupFileHandle(hNamedPipe);
    if (!object) {
        return Finish(object.Error());
    }
    std::shared_ptr<ServerInstance> instance = std::dynamic_pointer_cast<ServerInstance>(*object);
    if (!instance) {
        return Finish(ERROR_INVALID_FUNCTION);
    }
    if (instance->Async()) {
        if (lpOverlapped == NULL) {
            return Finish(instance->Connect());
        }
        AsyncEnd::Issue(lpOverlapped);
        return Finish(instance->ConnectOverlapped(lpOverlapped));
    }
    if (lpOverlapped != NULL) {
        return Finish(ERROR_NOT_SUPPORTED);
    }
    CallTurn turn(*instance);
    return Finish(turn.Error() != ERROR_SUCCESS ? turn.Error() : instance->Connect());
}

// DisconnectNamedPipe: ends the server instance's connection. Unread data in
// both directions is dropped, and the client's reads and writes fail with
// ERROR_PIPE_NOT_CONNECTED, as do the server's until ConnectNamedPipe. FALSE
// with ERROR_PIPE_LISTENING on a listening instance, ERROR_PIPE_NOT_CONNECTED
// on a disconnected one, ERROR_NOT_SUPPORTED on a client end,
// ERROR_INVALID_HANDLE on an event or a port, ERROR_INVALID_FUNCTION on
// any other file.
// Waits for the handle's turn, as ReadFile does.
BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    Result<std::shared_ptr<KernelObject>> object = LookupFileHandle(hNamedPipe);
    if (!object) {
        return Finish(object.Error());
    }
    if (auto *instance = dynamic_cast<ServerInstance *>(object->get())) {
        CallTurn turn(*instance);
        return Finish(turn.Error() != ERROR_SUCCESS ? turn.Error() : instance->Disconnect());
    }
    return Finish(dynamic_cast<ClientEnd *>(object->get()) != nullptr ? ERROR_NOT_SUPPORTED
                                                                      : ERROR_INVALID_FUNCTION);
}

// WaitNamedPipeA: waits until an instance of the pipe lpNamedPipeName is
// listening, and returns nonzero then (without keeping it for the caller).
// nTimeOut in milliseconds; NMPWAIT_USE_DEFAULT_WAIT (0) takes the pipe's
// default, NMPWAIT_WAIT_FOREVER waits without limit. FALSE with
// ERROR_SEM_TIMEOUT when the time runs out, with ERROR_FILE_NOT_FOUND at once
// when no pipe has that name and as soon as the pipe's last instance closes.
// \\.\pipe\ alone: ERROR_INVALID_PARAMETER; a name outside \\.\pipe\, a remote
// one included: ERROR_PATH_NOT_FOUND, as Wine answers. A server that does not
// answer in time: ERROR_SEM_TIMEOUT; one with 256 clients waiting already:
// ERROR_TOO_MANY_OPEN_FILES.
BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::string key;
    DWORD error = PipeKeyOf(lpNamedPipeName, NameUse::Wait, &key);
    if (error == ERROR_SUCCESS) {
        error = WaitForListening(key, nTimeOut);
    }
    return Finish(error);
}

// The calls that read or set the state of a pipe's end: SetNamedPipeHandleState,
// PeekNamedPipe, GetNamedPipeClientProcessId, GetNamedPipeServerProcessId.
#include <windows.h>

#include <memory>

#include "errors.h"
#include "handles.h"
#include "io_engine.h"
#include "win32_constants.h"

using namespace ostrel;

namespace {

// The pipe end behind a handle, or the code: ERROR_INVALID_HANDLE for a
// handle that is not open or is no file's, ERROR_INVALID_FUNCTION for a file
// that is no pipe's.
Result<std::shared_ptr<KernelObject>> PipeEndOf(HANDLE handle, OverlappedEnd **end)
{
    Result<std::shared_ptr<KernelObject>> object = LookupFileHandle(handle);
    if (!object) {
        return object;
    }
    *end = dynamic_cast<OverlappedEnd *>(object->get());
    if (*end == nullptr) {
        return Failure{ERROR_INVALID_FUNCTION};
    }
    return object;
}

DWORD Peek(KernelObject &object, OverlappedEnd &end, char *buffer, DWORD count, DWORD *copied,
           DWORD *available, DWORD *left)
{
    Result<IoTarget> target = end.IoConnection(IoKind::Read);
    if (!target) {
        // A listening instance: as Wine answers.
        return target.Error() == ERROR_PIPE_LISTENING ? ERROR_BAD_PIPE : target.Error();
    }
    Connection &connection = *target->connection;
    auto look = [&] { return connection.Peek(buffer, count, copied, available, left); };
    if (std::shared_ptr<AsyncEnd> async = end.Async()) {
        return async->WithReadsHeld(look);
    }
    CallTurn turn(object);  // a read under way holds the peek, as on Windows
    return turn.Error() != ERROR_SUCCESS ? turn.Error() : look();
}

DWORD ProcessIdOf(HANDLE handle, bool client, PULONG id)
{
    if (id == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    OverlappedEnd *end = nullptr;
    Result<std::shared_ptr<KernelObject>> object = PipeEndOf(handle, &end);
    if (!object) {
        return object.Error();
    }
    ULONG ids[2] = {0, 0};
    DWORD error = end->ProcessIds(&ids[0], &ids[1]);
    if (!client && ids[1] != 0) {
        error = ERROR_SUCCESS;  // a server instance's server is this process, connected or not
    }
    if (error == ERROR_SUCCESS) {
        *id = client ? ids[0] : ids[1];
    }
    return error;
}

}  // namespace

// SetNamedPipeHandleState: sets the end's read mode, PIPE_READMODE_BYTE or
// PIPE_READMODE_MESSAGE (a message-type pipe only: ERROR_INVALID_PARAMETER on
// a byte-type one), for the reads that start from now on; lpMode NULL changes
// nothing. PIPE_NOWAIT is not provided (ERROR_NOT_SUPPORTED), any other bit
// ERROR_INVALID_PARAMETER, and so is a collection count or time-out, which
// Windows takes only for a pipe to another machine. ERROR_INVALID_FUNCTION for
// a handle that is no pipe's.
BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout)
{
    OverlappedEnd *end = nullptr;
    Result<std::shared_ptr<KernelObject>> object = PipeEndOf(hNamedPipe, &end);
    if (!object) {
        return Finish(object.Error());
    }
    if (lpMaxCollectionCount != NULL || lpCollectDataTimeout != NULL) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    if (lpMode == NULL) {
        return Finish(ERROR_SUCCESS);
    }
    if ((*lpMode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    if ((*lpMode & PIPE_NOWAIT) != 0) {
        return Finish(ERROR_NOT_SUPPORTED);
    }
    return Finish(end->SetReadMessages((*lpMode & PIPE_READMODE_MESSAGE) != 0));
}

// PeekNamedPipe: copies up to nBufferSize bytes of what waits to be read
// into lpBuffer without taking them (on a message-type pipe, of the message
// under way, read in message mode whatever the end's read mode), with the
// count copied, every byte waiting, and the bytes of the message after those
// copied (0 on a byte-type pipe). Each pointer may be NULL. Does not wait for
// data; a read under way on a handle opened without FILE_FLAG_OVERLAPPED
// holds it, as Windows serializes that handle's calls. FALSE with
// ERROR_BAD_PIPE on a listening instance, ERROR_PIPE_NOT_CONNECTED on a
// disconnected one, ERROR_BROKEN_PIPE when the peer has closed and nothing
// waits, ERROR_ACCESS_DENIED on an end that cannot read.
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize,
                          LPDWORD lpBytesRead, LPDWORD lpTotalBytesAvail,
                          LPDWORD lpBytesLeftThisMessage)
{
    OverlappedEnd *end = nullptr;
    Result<std::shared_ptr<KernelObject>> object = PipeEndOf(hNamedPipe, &end);
    if (!object) {
        return Finish(object.Error());
    }
    DWORD copied = 0;
    DWORD available = 0;
    DWORD left = 0;
    DWORD error = Peek(**object, *end, static_cast<char *>(lpBuffer),
                       lpBuffer != NULL ? nBufferSize : 0, &copied, &available, &left);
    if (error == ERROR_SUCCESS) {
        if (lpBytesRead != NULL) {
            *lpBytesRead = copied;
        }
        if (lpTotalBytesAvail != NULL) {
            *lpTotalBytesAvail = available;
        }
        if (lpBytesLeftThisMessage != NULL) {
            *lpBytesLeftThisMessage = left;
        }
    }
    return Finish(error);
}

// GetNamedPipeClientProcessId: the process id of the pipe's client, as the
// kernel gave it when the client connected (SO_PEERCRED, no byte of the
// peer's trusted); on the client's own end, this process's.
// ERROR_PIPE_NOT_CONNECTED on an instance without a client;
// ERROR_INVALID_FUNCTION for a handle that is no pipe's.
BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId)
{
    return Finish(ProcessIdOf(Pipe, true, ClientProcessId));
}

// GetNamedPipeServerProcessId: the process id of the pipe's server: this
// process's on a server instance, with a client or not; on a client end, the process that listens
// on the pipe's socket, as the kernel gives it. Otherwise as above.
BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId)
{
    return Finish(ProcessIdOf(Pipe, false, ServerProcessId));
}

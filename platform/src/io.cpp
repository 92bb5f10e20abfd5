// The I/O calls that every kind of handle answers: ReadFile, WriteFile and
// FlushFileBuffers find the handle's object, wait for the handle's turn, one
// call at a time on a handle in the order they come (see CallQueue), and
// leave the rest to the object's Read, Write or Flush. On a pipe's end opened
// with FILE_FLAG_OVERLAPPED, reads and writes are the completion engine's
// instead (io_engine.h), and take no turn. An event or a port is no file:
// ERROR_INVALID_HANDLE, as for a handle that is not open.
#include <windows.h>

#include <memory>

#include "errors.h"
#include "handles.h"
#include "io_engine.h"
#include "win32_constants.h"

using namespace ostrel;

namespace {

// A read or a write on an overlapped end: with a record, started and left
// to complete; without one, started and waited for, as Windows waits on the
// handle. Returns the call's code; the count in *transferred when it has one.
DWORD Overlapped(OverlappedEnd &end, IoKind kind, void *buffer, DWORD count, DWORD *transferred,
                 OVERLAPPED *record)
{
    std::shared_ptr<AsyncEnd> async = end.Async();
    if (record != NULL) {
        AsyncEnd::Issue(record);
    }
    Result<IoTarget> target = end.IoConnection(kind);
    if (!target) {
        return target.Error();
    }
    OVERLAPPED own = {};
    OVERLAPPED *used = record != NULL ? record : &own;
    DWORD error = async->Start(async, kind, target->connection, target->readMessages, used, buffer,
                               count, record == NULL);
    if (record == NULL && error == ERROR_IO_PENDING) {
        async->WaitForRecord(&own);
        error = ErrorOfStatus(own.Internal);
    }
    if ((error == ERROR_SUCCESS || error == ERROR_MORE_DATA) && transferred != NULL) {
        *transferred = static_cast<DWORD>(used->InternalHigh);
    }
    return error;
}

// The object's overlapped end, when it was opened with FILE_FLAG_OVERLAPPED.
OverlappedEnd *OverlappedEndOf(KernelObject &object)
{
    auto *end = dynamic_cast<OverlappedEnd *>(&object);
    return end != nullptr && end->Async() ? end : nullptr;
}

// What ReadFile and WriteFile both do: the count set to 0 first, the
// handle's object, then the overlapped end's read or write, or on any other
// handle the object's Read or Write in the handle's turn, with the checks of
// each way's arguments. Returns the call's code.
DWORD Transfer(HANDLE handle, IoKind kind, void *buffer, DWORD count, LPDWORD counted,
               LPOVERLAPPED record)
{
    if (counted != NULL) {
        *counted = 0;
    }
    Result<std::shared_ptr<KernelObject>> object = LookupFileHandle(handle);
    if (!object) {
        return object.Error();
    }
    if (OverlappedEnd *end = OverlappedEndOf(**object)) {
        if (record == NULL && counted == NULL) {
            return ERROR_INVALID_PARAMETER;
        }
        return Overlapped(*end, kind, buffer, count, counted, record);
    }
    if (record != NULL || counted == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    CallTurn turn(**object);
    if (turn.Error() != ERROR_SUCCESS) {
        return turn.Error();
    }
    DWORD transferred = 0;
    DWORD error = kind == IoKind::Read ? (*object)->Read(buffer, count, &transferred)
                                       : (*object)->Write(buffer, count, &transferred);
    *counted = transferred;
    return error;
}

}  // namespace

// ReadFile: reads up to nNumberOfBytesToRead bytes from the handle's position
// into lpBuffer and stores the count in *lpNumberOfBytesRead (set to 0 first).
// At the end of a file: success with 0 bytes. A handle without read access
// fails with ERROR_ACCESS_DENIED. On a pipe's end opened with
// FILE_FLAG_OVERLAPPED and a record: nonzero when the read completed at once
// (its completion still queued to the end's port unless
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS is set), FALSE with ERROR_IO_PENDING
// when it completes later, through the record, its hEvent and the port;
// ERROR_MORE_DATA when a message was read in part at once; any other code
// when it failed at once, the record's Internal left at STATUS_PENDING.
// Without a record, such an end's read waits for its completion. A record on
// any other handle, and a null lpNumberOfBytesRead without one, fail with
// ERROR_INVALID_PARAMETER.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    return Finish(Transfer(hFile, IoKind::Read, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                           lpOverlapped));
}

// WriteFile: writes nNumberOfBytesToWrite bytes from lpBuffer at the handle's
// position (at the end for a handle with only FILE_APPEND_DATA) and stores the
// count in *lpNumberOfBytesWritten (set to 0 first). On a file, all of them
// are written or the call fails. A handle without write access fails with
// ERROR_ACCESS_DENIED. lpOverlapped and a null count: as for ReadFile; an
// overlapped write completes once all its bytes are on their way.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    return Finish(Transfer(hFile, IoKind::Write, const_cast<void *>(lpBuffer),
                           nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped));
}

// FlushFileBuffers: writes the handle's buffered data to its device. Needs
// write access (ERROR_ACCESS_DENIED without it); a device with nothing to
// flush succeeds.
BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    Result<std::shared_ptr<KernelObject>> object = LookupFileHandle(hFile);
    if (!object) {
        return Finish(object.Error());
    }
    CallTurn turn(**object);
    return Finish(turn.Error() != ERROR_SUCCESS ? turn.Error() : (*object)->Flush());
}

// The error codes the platform layer reports: their texts, and their
// translation from errno, which happens here and nowhere else.
#ifndef OSTREL_PLATFORM_ERRORS_H
#define OSTREL_PLATFORM_ERRORS_H

#include <windows.h>

namespace ostrel {

// The Windows code for an errno value left by a call on a file, a device or a socket.
DWORD ErrorFromErrno(int error);

// As ErrorFromErrno, for a call that was given `path`: ENOENT becomes
// ERROR_PATH_NOT_FOUND when a directory on the way is missing.
DWORD ErrorFromPathErrno(int error, const char *path);

// Where a call's errno means more than ErrorFromErrno can know, a translation
// named for the call's context gives the code, here as well.

// A write on a pipe connection's socket: ECONNRESET, the peer having closed
// with bytes of ours unread, is ERROR_NO_DATA, a pipe being closed.
DWORD ErrorFromSocketWriteErrno(int error);

// A client's connect to a pipe's socket: EAGAIN, a full listen queue, is
// ERROR_PIPE_BUSY, every instance in use.
DWORD ErrorFromPipeConnectErrno(int error);

// Opening the user's socket directory, which must be a directory and no link:
// a link (ELOOP) or something else (ENOTDIR) under its name is
// ERROR_ACCESS_DENIED, as a directory that is not private is. Otherwise a
// server, which would make the directory, learns why it could not open it
// (as ErrorFromPathErrno); for a client, no directory means no pipe:
// ERROR_FILE_NOT_FOUND.
DWORD ErrorFromServerDirectoryErrno(int error, const char *path);
DWORD ErrorFromClientDirectoryErrno(int error);

// SetLastError(ErrorFromErrno(error)); returns FALSE, to end a failing call.
BOOL FailWithErrno(int error);

// SetLastError(code); returns FALSE, to end a failing call.
BOOL Fail(DWORD code);

// The message text of a code, ending in "\r\n", or null for a code without one.
const char *MessageText(DWORD code);

}  // namespace ostrel

#endif

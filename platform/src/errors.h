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

// SetLastError(ErrorFromErrno(error)); returns FALSE, to end a failing call.
BOOL FailWithErrno(int error);

// SetLastError(code); returns FALSE, to end a failing call.
BOOL Fail(DWORD code);

// The message text of a code, ending in "\r\n", or null for a code without one.
const char *MessageText(DWORD code);

}  // namespace ostrel

#endif

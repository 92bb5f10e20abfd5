// The error codes the platform layer reports: how they travel inside it,
// their translation from errno, which happens here and nowhere else, and
// their texts.
//
// Inside the layer a function that can fail returns a Windows code
// (ERROR_SUCCESS for success), or a Result<T> when it also gives a value.
// Only the WINAPI entry points set the thread's last error, through Finish.
// docs/architecture.md ("Errors") gives the reasons.
#ifndef OSTREL_PLATFORM_ERRORS_H
#define OSTREL_PLATFORM_ERRORS_H

#include <windows.h>

#include <cassert>
#include <utility>

namespace ostrel {

// The code of a failed Result: `return Failure{ERROR_PIPE_BUSY};`. Never ERROR_SUCCESS.
struct Failure {
    DWORD code;
};

// A value, or the code of why there is none.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : error_(failure.code) { assert(failure.code != ERROR_SUCCESS); }

    bool Ok() const { return error_ == ERROR_SUCCESS; }
    explicit operator bool() const { return Ok(); }
    DWORD Error() const { return error_; }

    T &Value()
    {
        assert(Ok());
        return value_;
    }
    const T &Value() const
    {
        assert(Ok());
        return value_;
    }
    T &operator*() { return Value(); }
    T *operator->() { return &Value(); }
    T ValueOr(T fallback) const { return Ok() ? value_ : fallback; }

private:
    T value_{};
    DWORD error_ = ERROR_SUCCESS;
};

// How a WINAPI entry point ends, the one way it sets the thread's last error:
// TRUE for ERROR_SUCCESS, leaving the last error alone (or setting
// `successCode`, for a call whose contract gives one on success too), else
// FALSE with `code` as the last error.
BOOL Finish(DWORD code);
BOOL Finish(DWORD code, DWORD successCode);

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

// A receive or send on a socket that never waits: EAGAIN (EWOULDBLOCK), the
// socket not ready, is ERROR_IO_PENDING, the operation left to complete later.
// A send's other errnos are as ErrorFromSocketWriteErrno's.
DWORD ErrorFromReceiveNowErrno(int error);
DWORD ErrorFromSendNowErrno(int error);

// fsync on a file or device: EINVAL, a device or pipe that keeps nothing to
// flush, is success.
DWORD ErrorFromFlushErrno(int error);

// A client's connect to a pipe's socket: EAGAIN, a full listen queue, is
// ERROR_PIPE_BUSY, every instance in use.
DWORD ErrorFromPipeConnectErrno(int error);

// A server's bind of a pipe's socket: EADDRINUSE, a file already at the
// name, is ERROR_ALREADY_EXISTS, which no other errno gives.
DWORD ErrorFromSocketBindErrno(int error);

// Opening the user's socket directory, which must be a directory and no link:
// a link (ELOOP) or something else (ENOTDIR) under its name is
// ERROR_ACCESS_DENIED, as a directory that is not private is. Otherwise a
// server, which would make the directory, learns why it could not open it
// (as ErrorFromPathErrno); for a client, no directory means no pipe:
// ERROR_FILE_NOT_FOUND.
DWORD ErrorFromServerDirectoryErrno(int error, const char *path);
DWORD ErrorFromClientDirectoryErrno(int error);

// The message text of a code, ending in "\r\n", or null for a code without one.
const char *MessageText(DWORD code);

}  // namespace ostrel

#endif

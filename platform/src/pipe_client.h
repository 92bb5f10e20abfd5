// The client's side of the named pipes: its requests to a pipe's server
// (wait for an instance, open one) and the client end that an open gives.
// WaitNamedPipeA and CreateFileA (through OpenPipeClient, pipes.cpp) are its
// entry points.
#ifndef OSTREL_PLATFORM_PIPE_CLIENT_H
#define OSTREL_PLATFORM_PIPE_CLIENT_H

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "access.h"
#include "errors.h"
#include "handles.h"
#include "io_engine.h"
#include "pipe_connection.h"

namespace ostrel {

// The client end of a connected pipe. It reads in byte mode until
// SetNamedPipeHandleState asks for messages. One opened with
// FILE_FLAG_OVERLAPPED has an AsyncEnd.
class ClientEnd final : public KernelObject, public OverlappedEnd {
public:
    ClientEnd(std::string key, std::shared_ptr<Connection> connection, Access access,
              bool overlapped);

    std::shared_ptr<AsyncEnd> Async() override { return async_; }
    Result<IoTarget> IoConnection(IoKind kind) override;
    DWORD SetReadMessages(bool readMessages) override;
    DWORD ProcessIds(ULONG *client, ULONG *server) override;
    bool CancelFlushes() override;

    DWORD Read(void *buffer, DWORD count, DWORD *transferred) override;
    DWORD Write(const void *buffer, DWORD count, DWORD *transferred) override;
    DWORD Flush() override;
    void Close() override;

private:
    // A failure that the server's disconnect caused reads as the disconnect.
    DWORD AfterFailure(DWORD error) const;

    const std::string key_;  // the pipe's
    const std::shared_ptr<Connection> connection_;
    const Access access_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> readMessages_{
        false};  // PIPE_READMODE_MESSAGE, set by SetNamedPipeHandleState
    const std::shared_ptr<AsyncEnd> async_;
};

// Waits, for WaitNamedPipeA, until an instance of the pipe whose key is
// `key` listens, as nTimeOut says. Returns ERROR_SUCCESS, or the code.
DWORD WaitForListening(const std::string &key, DWORD nTimeOut);

// Opens the client end of the pipe whose key is `key`, for OpenPipeClient
// (whose contract is in pipes.h), and gives its handle.
Result<HANDLE> OpenClientEnd(const std::string &key, DWORD desiredAccess, bool overlapped);

}  // namespace ostrel

#endif

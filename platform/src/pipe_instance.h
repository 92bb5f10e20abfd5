// One instance of a pipe that this process serves, and the states it goes
// through: listening, connected to a client, disconnected. CreateNamedPipeA
// makes it (pipe_registry.h); ConnectNamedPipe and DisconnectNamedPipe
// (pipes.cpp) move it; the pipe's acceptor (pipe_acceptor.h) hands it a client.
#ifndef OSTREL_PLATFORM_PIPE_INSTANCE_H
#define OSTREL_PLATFORM_PIPE_INSTANCE_H

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "errors.h"
#include "handles.h"
#include "io_engine.h"
#include "pipe_connection.h"

namespace ostrel {

struct ServedPipe;

enum class InstanceState { Listening, Connected, Disconnected };

enum class Offer { NotListening, Taken, ClientGone };

// One instance of a pipe that this process serves: listening, connected to
// a client, or disconnected, as ConnectNamedPipe and DisconnectNamedPipe
// move it. One opened with FILE_FLAG_OVERLAPPED has an AsyncEnd.
class ServerInstance final : public KernelObject, public OverlappedEnd {
public:
    ServerInstance(std::shared_ptr<ServedPipe> pipe, DWORD openMode, DWORD pipeMode);

    std::shared_ptr<AsyncEnd> Async() override { return async_; }
    Result<IoTarget> IoConnection(IoKind kind) override;
    // An overlapped ConnectNamedPipe: ERROR_IO_PENDING until a client comes,
    // or the code (ERROR_PIPE_CONNECTED when one came first).
    DWORD ConnectOverlapped(OVERLAPPED *record);
    DWORD SetReadMessages(bool readMessages) override;
    DWORD ProcessIds(ULONG *client, ULONG *server) override;
    bool CancelFlushes() override;

    DWORD Read(void *buffer, DWORD count, DWORD *transferred) override;
    DWORD Write(const void *buffer, DWORD count, DWORD *transferred) override;
    // Nothing to wait for unless a client is connected.
    DWORD Flush() override;
    void Close() override;

    // What ConnectNamedPipe and DisconnectNamedPipe do, in the handle's turn
    // (their contracts are in pipes.cpp).
    DWORD Connect();
    DWORD Disconnect();

    // From the pipe's thread, under the pipe's mutex: takes the client when
    // listening, once `connect` (given the instance's type, whether it is a
    // message type) has told the client so and made the connection, or null
    // when the client has gone.
    template <class MakeConnection>
    Offer OfferClient(MakeConnection connect);

    bool IsListening();
    // Whether the instance listens, and since when: a number of the pipe's
    // that grows with each instance that begins to listen.
    bool IsListening(uint64_t *since);

private:
    // The state changes, one function each, all under mutex_. Each checks the
    // invariants, in debug builds: a connection is held exactly while
    // connected and open, and nothing changes once closed.
    void BecomeConnected(std::shared_ptr<Connection> connection);  // from Listening
    std::shared_ptr<Connection> BecomeDisconnected();  // from Connected; the connection to shut
    void ListenAgain();                                // from Disconnected, at the back of the line
    std::shared_ptr<Connection> BecomeClosed();        // from any state; the connection to shut
    void CheckInvariants() const;

    // The connection to transfer through; ERROR_PIPE_LISTENING or
    // ERROR_PIPE_NOT_CONNECTED without a client, ERROR_BROKEN_PIPE once closed.
    Result<std::shared_ptr<Connection>> CurrentConnection();

    // A failure caused by a disconnect or close meanwhile reads as that.
    DWORD AfterFailure(DWORD error);

    const std::shared_ptr<ServedPipe> pipe_;
    const bool canRead_;
    const bool canWrite_;
    std::atomic<bool> readMessages_;
    const bool messageType_;  // each instance has its own type, whatever the pipe's first gave
    std::mutex mutex_;        // guards what follows; taken after the pipe's mutex, never before
    std::condition_variable changed_;
    InstanceState state_ = InstanceState::Listening;
    uint64_t listeningSince_;
    std::shared_ptr<Connection> connection_;
    bool closed_ = false;
    const std::shared_ptr<AsyncEnd> async_;
};

template <class MakeConnection>
Offer ServerInstance::OfferClient(MakeConnection connect)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || state_ != InstanceState::Listening) {
        return Offer::NotListening;
    }
    std::shared_ptr<Connection> connection = connect(messageType_);
    if (!connection) {
        return Offer::ClientGone;
    }
    BecomeConnected(std::move(connection));
    return Offer::Taken;
}

}  // namespace ostrel

#endif

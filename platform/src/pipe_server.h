// The server side of the named pipes: the instances of the pipes that this
// process serves, each pipe's registry entry and listening socket, and the
// thread of each pipe that answers its clients (see pipe_protocol.h).
// CreateNamedPipeA, ConnectNamedPipe and DisconnectNamedPipe (pipes.cpp) are
// its entry points.
#ifndef OSTREL_PLATFORM_PIPE_SERVER_H
#define OSTREL_PLATFORM_PIPE_SERVER_H

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "handles.h"
#include "pipe_connection.h"

namespace ostrel {

struct ServedPipe;

enum class InstanceState { Listening, Connected, Disconnected };

enum class Offer { NotListening, Taken, ClientGone };

// One instance of a pipe that this process serves: listening, connected to
// a client, or disconnected, as ConnectNamedPipe and DisconnectNamedPipe
// move it.
class ServerInstance final : public KernelObject {
public:
    ServerInstance(std::shared_ptr<ServedPipe> pipe, DWORD openMode, DWORD pipeMode);

    BOOL Read(void *buffer, DWORD count, DWORD *transferred) override;
    BOOL Write(const void *buffer, DWORD count, DWORD *transferred) override;
    // Nothing to wait for unless a client is connected.
    BOOL Flush() override;
    void Close() override;

    // What ConnectNamedPipe and DisconnectNamedPipe do, in the handle's turn
    // (their contracts are in pipes.cpp).
    BOOL Connect();
    BOOL Disconnect();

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
    // The connection to transfer through, or null with ERROR_PIPE_LISTENING or
    // ERROR_PIPE_NOT_CONNECTED.
    std::shared_ptr<Connection> ConnectionOrFail();

    // A failure caused by a disconnect or close meanwhile reads as that.
    DWORD AfterFailure(DWORD error);

    const std::shared_ptr<ServedPipe> pipe_;
    const bool canRead_;
    const bool canWrite_;
    const bool readMessages_;
    const bool messageType_;  // each instance has its own type, whatever the pipe's first gave
    std::mutex mutex_;  // guards what follows; taken after the pipe's mutex, never before
    std::condition_variable changed_;
    InstanceState state_ = InstanceState::Listening;
    uint64_t listeningSince_;
    std::shared_ptr<Connection> connection_;
    bool closed_ = false;
};

// Creates an instance of the pipe whose key is `key`, listening from now on,
// for CreateNamedPipeA, which has checked its arguments: a new name is bound
// and served, another instance of a name this process serves only entered.
// Returns ERROR_SUCCESS with the instance's handle in *created, or the code.
DWORD CreatePipeInstance(const std::string &key, DWORD openMode, DWORD pipeMode,
                         DWORD maxInstances, DWORD defaultTimeOut, HANDLE *created);

}  // namespace ostrel

#endif

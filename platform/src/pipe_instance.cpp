// The instances of the pipes that this process serves (see pipe_instance.h).
// A connected instance is the socket that its pipe's acceptor accepted.
#include "pipe_instance.h"

#include <unistd.h>

#include <cassert>

#include "errors.h"
#include "pipe_registry.h"
#include "win32_constants.h"

namespace ostrel {

// Member order matters here: pipe_ is declared first, so the later initializer can read
// pipe_->listenings although the parameter has been moved from. The two access bits are tested
// separately, so a duplex open mode (1 | 2 = 3) sets both canRead_ and canWrite_. fetch_add gives
// the old count: with the counter at 4 this instance gets 4 and the next to listen gets 5.
ServerInstance::ServerInstance(std::shared_ptr<ServedPipe> pipe, DWORD openMode, DWORD pipeMode)
    : pipe_(std::move(pipe)), canRead_((openMode & PIPE_ACCESS_INBOUND) != 0),
      canWrite_((openMode & PIPE_ACCESS_OUTBOUND) != 0),
      readMessages_((pipeMode & PIPE_READMODE_MESSAGE) != 0),
      messageType_((pipeMode & PIPE_TYPE_MESSAGE) != 0),
      listeningSince_(pipe_->listenings.fetch_add(1)),
      async_((openMode & FILE_FLAG_OVERLAPPED) != 0 ? std::make_shared<AsyncEnd>(true) : nullptr)
{
}

// Gives an overlapped transfer its connection and read mode, both taken under one lock. The
// direction is checked first, so a wrong-way request gets ERROR_ACCESS_DENIED even when no client
// is connected.
Result<IoTarget> ServerInstance::IoConnection(IoKind kind)
{
    if (!(kind == IoKind::Read ? canRead_ : canWrite_)) {
        return Failure{ERROR_ACCESS_DENIED};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return Failure{ERROR_INVALID_HANDLE};
    }
    if (state_ != InstanceState::Connected) {
        return Failure{state_ == InstanceState::Listening ? ERROR_PIPE_LISTENING
                                                          : ERROR_PIPE_NOT_CONNECTED};
    }
    return IoTarget{connection_, readMessages_};
}

DWORD ServerInstance::SetReadMessages(bool readMessages)
{
    // Message reads need message boundaries, which a byte-type instance does not have; byte reads
    // are accepted for either type.
    if (readMessages && !messageType_) {
        return ERROR_INVALID_PARAMETER;
    }
    readMessages_.store(readMessages);
    return ERROR_SUCCESS;
}

// The server's id is set even on failure, while the client's is then 0.
DWORD ServerInstance::ProcessIds(ULONG *client, ULONG *server)
{
    std::lock_guard<std::mutex> lock(mutex_);
    *server = static_cast<ULONG>(getpid());
    if (closed_ || state_ != InstanceState::Connected) {
        *client = 0;
        return ERROR_PIPE_NOT_CONNECTED;
    }
    *client = static_cast<ULONG>(connection_->PeerProcess());
    return ERROR_SUCCESS;
}

// Needs an instance opened with FILE_FLAG_OVERLAPPED, since async_ is null otherwise.
DWORD ServerInstance::ConnectOverlapped(OVERLAPPED *record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        return ERROR_INVALID_HANDLE;
    }
    if (state_ == InstanceState::Connected) {
        return connection_->PeerHasClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
    }
    bool relisten = state_ == InstanceState::Disconnected;
    if (relisten) {
        ListenAgain();
    }
    // StartConnect runs under mutex_, which OfferClient also holds while it connects a client, so
    // CompleteConnects cannot fall between the state check and the start of this record and miss
    // it.
    DWORD error = async_->StartConnect(record);  // before a client can come
    lock.unlock();
    // Called with mutex_ released, in keeping with the lock order: the pipe's mutex is never taken
    // after this one.
    if (relisten) {
        NotifyWaiters(*pipe_);
    }
    return error;
}

DWORD ServerInstance::Read(void *buffer, DWORD count, DWORD *transferred)
{
    if (!canRead_) {
        return ERROR_ACCESS_DENIED;
    }
    Result<std::shared_ptr<Connection>> connection = CurrentConnection();
    if (!connection) {
        return connection.Error();
    }
    // The transfer runs without mutex_, so a blocked read does not hold up Disconnect or Close;
    // the shared pointer keeps the connection alive if either drops it meanwhile.
    DWORD error = ReadFrom(**connection, readMessages_, buffer, count, transferred);
    // ERROR_MORE_DATA comes with bytes delivered, so it must reach the caller unchanged even if
    // the instance has since been closed.
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        return error;
    }
    return AfterFailure(error);
}

DWORD ServerInstance::Write(const void *buffer, DWORD count, DWORD *transferred)
{
    if (!canWrite_) {
        return ERROR_ACCESS_DENIED;
    }
    Result<std::shared_ptr<Connection>> connection = CurrentConnection();
    if (!connection) {
        return connection.Error();
    }
    DWORD error = (*connection)->Write(static_cast<const char *>(buffer), count, transferred);
    return error == ERROR_SUCCESS ? error : AfterFailure(error);
}

DWORD ServerInstance::Flush()
{
    // Copied under the lock and waited on outside it: CancelFlushes and Close need mutex_ to end
    // the wait.
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection = connection_;
    }
    DWORD error = connection ? connection->WaitUntilDrained() : ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(mutex_);
    // A close during the wait overrides whatever the drain returned.
    return closed_ ? ERROR_BROKEN_PIPE : error;
}

bool ServerInstance::CancelFlushes()
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection = connection_;
    }
    return connection && connection->CancelDrainWaits();
}

void ServerInstance::Close()
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second Close stops here, so the instance is released only once.
        if (closed_) {
            return;
        }
        connection = BecomeClosed();
    }
    if (async_) {
        async_->Close();
    }
    // Stays -1 when no client was connected.
    int lifeLine = -1;
    if (connection) {
        // The client sees a close, ERROR_BROKEN_PIPE and ERROR_NO_DATA, not
        // ERROR_PIPE_NOT_CONNECTED; the instance lasts while it holds its end.
        lifeLine = connection->TakeLifeLine();
        connection->Shutdown();
    }
    ReleaseInstance(pipe_, this, lifeLine);
}

DWORD ServerInstance::Connect()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        return ERROR_INVALID_HANDLE;
    }
    if (state_ == InstanceState::Connected) {
        return connection_->PeerHasClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
    }
    if (state_ == InstanceState::Disconnected) {
        ListenAgain();
        lock.unlock();
        NotifyWaiters(*pipe_);
        lock.lock();
    }
    // The predicate is tested before sleeping, so a client that arrived while the lock was
    // released above ends the wait at once.
    changed_.wait(lock, [this] { return state_ != InstanceState::Listening || closed_; });
    return closed_ ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
}

DWORD ServerInstance::Disconnect()
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return ERROR_INVALID_HANDLE;
        }
        if (state_ == InstanceState::Listening) {
            return ERROR_PIPE_LISTENING;
        }
        if (state_ == InstanceState::Disconnected) {
            return ERROR_PIPE_NOT_CONNECTED;
        }
        // The state changes before the shutdown, so a Read or Write that the shutdown makes fail
        // finds Disconnected in AfterFailure and reports ERROR_PIPE_NOT_CONNECTED.
        connection = BecomeDisconnected();
    }
    if (async_) {
        async_->EndConnection(ERROR_PIPE_NOT_CONNECTED);
    }
    connection->MarkServerDisconnected();  // before the shutdown that wakes the client
    connection->Shutdown();
    return ERROR_SUCCESS;
}

// Runs with mutex_ held by OfferClient. It wakes a blocked Connect through changed_ and completes
// overlapped connects through async_.
void ServerInstance::BecomeConnected(std::shared_ptr<Connection> connection)
{
    assert(!closed_ && state_ == InstanceState::Listening && connection);
    connection_ = std::move(connection);
    state_ = InstanceState::Connected;
    CheckInvariants();
    changed_.notify_all();
    if (async_) {
        async_->CompleteConnects();
    }
}

std::shared_ptr<Connection> ServerInstance::BecomeDisconnected()
{
    assert(!closed_ && state_ == InstanceState::Connected);
    state_ = InstanceState::Disconnected;
    std::shared_ptr<Connection> connection = std::move(connection_);
    connection_.reset();
    CheckInvariants();
    return connection;
}

// Takes a new number, so the instance loses its old place: if it held 0 and another holds 1, it
// now gets 2 and counts as the later listener. Callers notify the waiters themselves after
// unlocking.
void ServerInstance::ListenAgain()
{
    assert(!closed_ && state_ == InstanceState::Disconnected);
    state_ = InstanceState::Listening;
    listeningSince_ = pipe_->listenings.fetch_add(1);
    CheckInvariants();
}

// Leaves state_ as it was, so code that must notice a close has to test closed_ or the missing
// connection_.
std::shared_ptr<Connection> ServerInstance::BecomeClosed()
{
    assert(!closed_);
    closed_ = true;
    std::shared_ptr<Connection> connection = std::move(connection_);
    connection_.reset();
    CheckInvariants();
    changed_.notify_all();  // a ConnectNamedPipe waiting fails
    return connection;
}

// A broken invariant is this layer's own fault, never a peer's: debug builds,
// which the tests run, stop at it; a release build must not take the JVM down.
void ServerInstance::CheckInvariants() const
{
    assert((connection_ != nullptr) == (!closed_ && state_ == InstanceState::Connected));
}

bool ServerInstance::IsListening()
{
    uint64_t since;
    return IsListening(&since);
}

bool ServerInstance::IsListening(uint64_t *since)
{
    std::lock_guard<std::mutex> lock(mutex_);
    *since = listeningSince_;
    return !closed_ && state_ == InstanceState::Listening;
}

Result<std::shared_ptr<Connection>> ServerInstance::CurrentConnection()
{
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
    case InstanceState::Listening:
        return Failure{ERROR_PIPE_LISTENING};
    case InstanceState::Disconnected:
        return Failure{ERROR_PIPE_NOT_CONNECTED};
    case InstanceState::Connected:
        break;
    }
    // state_ still says Connected after a close, and only the emptied pointer shows it.
    if (!connection_) {
        return Failure{ERROR_BROKEN_PIPE};  // closed under us
    }
    return connection_;
}

// Translates an error by the state at the time of the call: a read that failed with
// ERROR_BROKEN_PIPE becomes ERROR_PIPE_NOT_CONNECTED after a Disconnect, and an error with no such
// cause passes through.
DWORD ServerInstance::AfterFailure(DWORD error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return ERROR_BROKEN_PIPE;
    }
    return state_ == InstanceState::Disconnected ? ERROR_PIPE_NOT_CONNECTED : error;
}

}  // namespace ostrel

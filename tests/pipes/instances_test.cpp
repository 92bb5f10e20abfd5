// Instances and connections: what CreateNamedPipeA accepts, how instances
// are taken by clients, the connect and disconnect states, WaitNamedPipeA,
// and the socket file's life.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pipe_fixture.h"
#include "wire_peer.h"

namespace {

using InstancesTest = PipeTest;

// One CreateNamedPipeA call and the result expected of it. openMode comes before pipeMode here,
// while the Server helper takes pipeMode first; both are DWORD, so swapping them at a call would
// compile without a warning.
struct ArgumentCase {
    const char *what;
    DWORD openMode;
    DWORD pipeMode;
    DWORD maxInstances;
    // Zero stands for a call that succeeds, and is compared with GetLastError() as well.
    DWORD error;
};

// The cases sit on both sides of the instance limit: 0 and 256 are refused, 254 and
// PIPE_UNLIMITED_INSTANCES (255) are accepted. PIPE_READMODE_MESSAGE without PIPE_TYPE_MESSAGE
// asks for message reads from a byte pipe, since PIPE_TYPE_BYTE is zero and so is what an absent
// type flag means.
TEST_F(InstancesTest, CreateNamedPipeRefusesArgumentsAsWindows)
{
    const ArgumentCase cases[] = {
        {"no access", 0, PIPE_TYPE_BYTE, 1, ERROR_INVALID_PARAMETER},
        {"no instances", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 0, ERROR_INVALID_PARAMETER},
        {"256 instances", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 256, ERROR_INVALID_PARAMETER},
        {"message reads of bytes", PIPE_ACCESS_DUPLEX, PIPE_READMODE_MESSAGE, 1,
         ERROR_INVALID_PARAMETER},
        {"nowait", PIPE_ACCESS_DUPLEX, PIPE_NOWAIT, 1, ERROR_NOT_SUPPORTED},
        {"unlimited", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 0},
        {"inbound messages", PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 254,
         0},
    };
    int n = 0;
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a name of its own, "arguments-0", "arguments-1" and so on, so that the
        // limit and direction set by one accepted case cannot decide the result of the next.
        Handle server = Server(Name("arguments-" + std::to_string(n++)), c.pipeMode, c.openMode,
                               c.maxInstances);
        EXPECT_EQ(server.Valid(), c.error == 0);
        // Checked for accepted cases too: a successful creation must leave the last error at 0,
        // not at the code of the refused case before it.
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(InstancesTest, TheFirstInstanceFixesTheLimitAndDirection)
{
    std::string name = Name("limits");
    Handle first = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    ASSERT_TRUE(first.Valid());
    // Only one of the two allowed instances exists while these run, so the limit cannot be what
    // refuses them. That is why ERROR_ACCESS_DENIED is expected here and ERROR_PIPE_BUSY further
    // down.
    const ArgumentCase refused[] = {
        {"first instance", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE, 2,
         ERROR_ACCESS_DENIED},
        {"other direction", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2, ERROR_ACCESS_DENIED},
    };
    for (const ArgumentCase &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Server(name, c.pipeMode, c.openMode, c.maxInstances).Valid());
        EXPECT_EQ(GetLastError(), c.error);
    }
    Handle second = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 9);  // the limit: the first's
    ASSERT_TRUE(second.Valid());
    // Had the 9 passed for the second instance raised the limit, this third one would fit. It is
    // refused because the count has already reached the first instance's 2.
    Handle third = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    EXPECT_FALSE(third.Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    // Closing one makes room for another.
    first.Reset();
    // No client ever opened the first instance, so closing the server's handle ends it at once and
    // the count drops from 2 to 1.
    EXPECT_TRUE(Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2).Valid());
}

// Windows creates an instance of another type than the pipe's first, though
// its documentation asks for one type mode: each instance keeps its own.
TEST_F(InstancesTest, EachInstanceKeepsItsOwnType)
{
    // Both orders are tried, so that neither type is accepted merely because it came first.
    for (DWORD firstType : {PIPE_TYPE_BYTE, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE}) {
        SCOPED_TRACE(firstType == PIPE_TYPE_BYTE ? "bytes first" : "messages first");
        std::string name = Name(firstType == PIPE_TYPE_BYTE ? "types-bytes" : "types-messages");
        DWORD secondType = firstType == PIPE_TYPE_BYTE ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                                       : PIPE_TYPE_BYTE;
        Handle first = Server(name, firstType, PIPE_ACCESS_DUPLEX, 2);
        Handle second = Server(name, secondType, PIPE_ACCESS_DUPLEX, 2);
        ASSERT_TRUE(first.Valid() && second.Valid()) << GetLastError();
        // The pairs below rely on this order: the first open reaches the first instance and the
        // second open the other. Creating the servers in another order would pair each client with
        // the wrong server.
        Handle toFirst = Client(name);  // the instance that has listened longest
        Handle toSecond = Client(name);
        ASSERT_TRUE(toFirst.Valid() && toSecond.Valid());
        for (auto [server, client] :
             {std::pair{first.Get(), toFirst.Get()}, std::pair{second.Get(), toSecond.Get()}}) {
            // The type is looked up by server handle, so in each pass of the outer loop exactly
            // one of the two pairs is treated as a message pipe.
            bool messages = (server == first.Get() ? firstType : secondType) != PIPE_TYPE_BYTE;
            // Both writes come before any read, which is what tells the types apart: with four
            // bytes waiting, a byte instance hands over "abcd" in one read, while a message
            // instance stops at each message's end and needs two.
            ASSERT_TRUE(Write(client, "ab").ok && Write(client, "cd").ok);
            if (!messages) {
                EXPECT_EQ(Read(server, 64).bytes, "abcd");
                continue;
            }
            EXPECT_EQ(Read(server, 64).bytes, "ab");
            EXPECT_EQ(Read(server, 64).bytes, "cd");
            ASSERT_TRUE(Write(server, "xyz").ok);
            // Two of the message's three bytes are asked for. A handle in message read mode would
            // fail with ERROR_MORE_DATA; this one succeeds, because a client's handle starts in
            // byte read mode whatever the type of the instance.
            Outcome part = Read(client, 2);  // the client reads bytes of the messages
            EXPECT_EQ(part.bytes, "xy");
            EXPECT_TRUE(part.ok);
        }
    }
}

// The instance that has listened longest takes the next client: from its
// creation, or from the ConnectNamedPipe after a disconnect, at the back of
// the line. Each ConnectNamedPipe is asleep in its wait before the next open,
// so that two instances listen at every open; each server then writes its
// name, and each client reads the one it got.
TEST_F(InstancesTest, TheInstanceThatHasListenedLongestTakesTheNextClient)
{
    std::string name = Name("line");
    Handle a = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 3);
    Handle b = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 3);
    Handle c = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 3);
    Handle first = Client(name);
    Handle second = Client(name);
    ASSERT_TRUE(first.Valid() && second.Valid()) << GetLastError();
    ASSERT_TRUE(Write(a.Get(), "a").ok);  // a and b took them, in their order
    ASSERT_TRUE(Write(b.Get(), "b").ok);
    EXPECT_EQ(Read(first.Get(), 8).bytes, "a");
    EXPECT_EQ(Read(second.Get(), 8).bytes, "b");

    ASSERT_TRUE(DisconnectNamedPipe(a.Get()));
    ASSERT_TRUE(DisconnectNamedPipe(b.Get()));
    // The threads capture the raw handles, while a and b keep ownership, so both must stay open
    // until the two ConnectNamedPipe calls have finished.
    HANDLE ha = a.Get(), hb = b.Get();
    // From here the line is c, then b. The open for x takes c, a joins behind b, y takes b, and z
    // is left with a. Starting a's thread before b's would swap what y and z get.
    auto bConnected = OnThreadUntilBlocked([hb] { return ErrorOf(ConnectNamedPipe(hb, NULL)); });
    Handle x = Client(name);  // c, listening since its creation, before b
    ASSERT_TRUE(x.Valid()) << GetLastError();
    auto aConnected = OnThreadUntilBlocked([ha] { return ErrorOf(ConnectNamedPipe(ha, NULL)); });
    // Returns once some instance listens, so the open that follows does not fail with
    // ERROR_PIPE_BUSY. It does not choose the instance; the order of the line does.
    ASSERT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER));
    Handle y = Client(name);  // b, listening again before a
    ASSERT_TRUE(y.Valid()) << GetLastError();
    ASSERT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER));
    Handle z = Client(name);
    ASSERT_TRUE(z.Valid()) << GetLastError();
    ASSERT_TRUE(Finishes(bConnected) && Finishes(aConnected));
    EXPECT_EQ(bConnected.get(), ERROR_SUCCESS);
    EXPECT_EQ(aConnected.get(), ERROR_SUCCESS);
    const std::tuple<HANDLE, HANDLE, const char *> expected[] = {{c.Get(), x.Get(), "c"},
                                                                 {b.Get(), y.Get(), "b"},
                                                                 {a.Get(), z.Get(), "a"}};
    // All three servers write before any client reads. If the order were wrong, a client would
    // then read another server's letter and fail the comparison, instead of blocking on an
    // instance that has not been written to.
    for (auto [server, client, text] : expected) {
        ASSERT_TRUE(Write(server, text).ok);
    }
    for (auto [server, client, text] : expected) {
        EXPECT_EQ(Read(client, 8).bytes, text);
    }
}

TEST_F(InstancesTest, AClientGetsAListeningInstanceAtOnceOr231)
{
    std::string name = Name("busy");
    Handle server = Server(name);
    ASSERT_TRUE(server.Valid());
    Handle client = Client(name);  // no ConnectNamedPipe yet: the instance was listening
    ASSERT_TRUE(client.Valid()) << GetLastError();
    Handle second = Client(name);
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(ConnectNamedPipe(server.Get(), NULL));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    // Asking again gives the same answer: the failed call neither consumes the connection nor
    // changes its state, and the transfer below still goes through.
    EXPECT_FALSE(ConnectNamedPipe(server.Get(), NULL));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    ASSERT_TRUE(Write(client.Get(), "first").ok);
    EXPECT_EQ(Read(server.Get(), 16).bytes, "first");
}

// The pipe exists in every case, yet CREATE_NEW opens it like the rest. The disposition shows only
// in the last error, where OPEN_ALWAYS reports that the name already existed.
TEST_F(InstancesTest, AnOpenLeavesTheCodeItsDispositionCallsFor)
{
    struct {
        DWORD disposition;
        DWORD error;
    } const cases[] = {{OPEN_EXISTING, 0},
                       {OPEN_ALWAYS, ERROR_ALREADY_EXISTS},
                       {CREATE_ALWAYS, 0},
                       {CREATE_NEW, 0}};
    std::string name = Name("disposition");
    Handle server = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES);
    std::vector<Handle> more;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disposition);
        // An instance whose client has closed does not listen again by itself, so each open uses
        // one up. Adding one per pass keeps a listening instance ready: two for the first open,
        // and one left over after it.
        more.push_back(Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES));
        // A code that no case expects is planted first, so that the expected 0 proves the open
        // itself cleared the last error.
        SetLastError(ERROR_INVALID_HANDLE);
        Handle client(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                  c.disposition, 0, NULL));
        ASSERT_TRUE(client.Valid());
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(InstancesTest, AConnectNamedPipeAlreadyWaitingReturnsNonzeroWhenTheClientComes)
{
    std::string name = Name("connect-waits");
    Handle server = Server(name);
    ASSERT_TRUE(server.Valid());
    // A new instance listens from its creation, so a client could arrive before ConnectNamedPipe
    // and make it fail with ERROR_PIPE_CONNECTED. Using up that first listening and then
    // disconnecting rules this out, and ERROR_SUCCESS can be demanded below.
    Client(name).Reset();
    ASSERT_TRUE(DisconnectNamedPipe(server.Get()));
    // Disconnected, the instance listens only once ConnectNamedPipe has begun,
    // so the client's WaitNamedPipeA orders the open after it.
    HANDLE instance = server.Get();
    auto connected = OnThread([instance] { return ErrorOf(ConnectNamedPipe(instance, NULL)); });
    ASSERT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER));
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid());
    // The bounded check comes before get(), which would otherwise block the test for good if
    // ConnectNamedPipe did not return.
    ASSERT_TRUE(Finishes(connected));
    EXPECT_EQ(connected.get(), ERROR_SUCCESS);
}

TEST_F(InstancesTest, ConnectAfterTheClientClosedFailsWith232UntilDisconnected)
{
    std::string name = Name("closed-client");
    Handle server = Server(name);
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(Write(client.Get(), "left behind").ok);
    client.Reset();
    // The client has gone but the instance still belongs to that connection, so it can neither
    // report a client nor listen for another. The failure leaves the unread bytes in place, as the
    // next read shows.
    EXPECT_FALSE(ConnectNamedPipe(server.Get(), NULL));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    EXPECT_EQ(Read(server.Get(), 64).bytes, "left behind");
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 1));  // closing, not listening
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_TRUE(DisconnectNamedPipe(server.Get()));

    HANDLE instance = server.Get();
    // The disconnect has ended the old connection, so the same handle can now listen. The wait
    // below holds the open back until it does.
    auto connected = OnThread([instance] { return ErrorOf(ConnectNamedPipe(instance, NULL)); });
    EXPECT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER));
    Handle next = Client(name);
    ASSERT_TRUE(next.Valid()) << GetLastError();
    ASSERT_TRUE(Finishes(connected));
    EXPECT_EQ(connected.get(), ERROR_SUCCESS);
}

// Without a client, reading, writing and disconnecting all fail with the listening code and not
// with ERROR_PIPE_NOT_CONNECTED, which is kept for an instance that has been disconnected. Only
// the flush succeeds.
TEST_F(InstancesTest, AListeningInstanceRefusesTransfersWith536)
{
    Handle server = Server(Name("listening"));
    Outcome read = Read(server.Get(), 8);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, ERROR_PIPE_LISTENING);
    Outcome write = Write(server.Get(), "x");
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.error, ERROR_PIPE_LISTENING);
    EXPECT_FALSE(DisconnectNamedPipe(server.Get()));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    EXPECT_TRUE(FlushFileBuffers(server.Get()));
}

TEST_F(InstancesTest, AfterDisconnectBothEndsFailWith233AndUnreadDataIsGone)
{
    std::string name = Name("disconnect");
    Handle server = Server(name);
    Handle client = Client(name);
    // Data is left unread in both directions, so that the reads after the disconnect would return
    // it if it had survived.
    ASSERT_TRUE(Write(server.Get(), "to client").ok);
    ASSERT_TRUE(Write(client.Get(), "to server").ok);
    ASSERT_TRUE(DisconnectNamedPipe(server.Get()));

    for (HANDLE end : {client.Get(), server.Get()}) {
        EXPECT_EQ(Read(end, 64).error, ERROR_PIPE_NOT_CONNECTED);
        EXPECT_EQ(Write(end, "x").error, ERROR_PIPE_NOT_CONNECTED);
        // An empty write has nothing to transfer but must still report the lost connection.
        EXPECT_EQ(Write(end, "").error, ERROR_PIPE_NOT_CONNECTED);
    }
    // The two ends differ in this one call: flushing fails on the client's handle and succeeds on
    // the server's.
    EXPECT_FALSE(FlushFileBuffers(client.Get()));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    EXPECT_TRUE(FlushFileBuffers(server.Get()));
    EXPECT_FALSE(DisconnectNamedPipe(server.Get()));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    Handle meanwhile = Client(name);  // disconnected is not listening
    EXPECT_FALSE(meanwhile.Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
}

TEST_F(InstancesTest, ADisconnectedInstanceServesTheNextClient)
{
    std::string name = Name("reconnect");
    Handle server = Server(name);
    HANDLE instance = server.Get();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto connected = OnThread([instance] { return ErrorOf(ConnectNamedPipe(instance, NULL)); });
        // In rounds 1 and 2 this returns only after the thread's ConnectNamedPipe has made the
        // instance listen again. In round 0 the instance may be listening already, so the client
        // can get in before that call.
        ASSERT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER));
        Handle client = Client(name);
        ASSERT_TRUE(client.Valid()) << GetLastError();
        ASSERT_TRUE(Finishes(connected));
        // Only a new instance listens before ConnectNamedPipe, so only round 0 may see 535.
        DWORD result = connected.get();
        EXPECT_TRUE(result == ERROR_SUCCESS || (round == 0 && result == ERROR_PIPE_CONNECTED))
            << result;
        std::string message = "round " + std::to_string(round);
        ASSERT_TRUE(Write(client.Get(), message).ok);
        EXPECT_EQ(Read(server.Get(), 64).bytes, message);
        // Disconnecting discards unread data, so it must follow the server's read. It also leaves
        // the instance ready for the next round's ConnectNamedPipe on the same handle.
        ASSERT_TRUE(DisconnectNamedPipe(server.Get()));
    }
}

TEST_F(InstancesTest, ConnectAndDisconnectNeedAServerInstance)
{
    std::string name = Name("not-a-server");
    Handle server = Server(name);
    Handle client = Client(name);
    // The client's end is a pipe handle but not an instance, and the two calls refuse it with
    // different codes. The file below gets ERROR_INVALID_FUNCTION from both.
    EXPECT_FALSE(ConnectNamedPipe(client.Get(), NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(DisconnectNamedPipe(client.Get()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    Handle file(CreateFileA("/dev/null", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
    EXPECT_FALSE(ConnectNamedPipe(file.Get(), NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(DisconnectNamedPipe(file.Get()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // A value that is no open handle is reported as such, apart from an open handle of the wrong
    // kind.
    EXPECT_FALSE(ConnectNamedPipe(reinterpret_cast<HANDLE>(0x7ffffff0), NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(InstancesTest, WaitNamedPipeAnswersListeningBusyAndMissing)
{
    std::string name = Name("wait");
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER));  // no pipe: at once
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Handle server = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 1, 0);
    EXPECT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_TRUE(WaitNamedPipeA(name.c_str(), 1));  // waiting does not take the instance
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid());
    // The client holds the only instance, so each wait runs out, whether its length is given in
    // milliseconds or is the pipe's default. The DWORD braces give the list a single element type,
    // which the loop needs to deduce it.
    for (DWORD timeOut : {DWORD{1}, NMPWAIT_USE_DEFAULT_WAIT, DWORD{30}}) {
        EXPECT_FALSE(WaitNamedPipeA(name.c_str(), timeOut));
        EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    }
}

TEST_F(InstancesTest, WaitNamedPipeReturnsWhenAnInstanceStartsListening)
{
    std::string name = Name("wait-listen");
    Handle server = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid());
    // Two waiters start while the only instance is taken. One new instance must release both,
    // since a wait does not take the instance it reports. Either thread may start late and find
    // the instance already listening; the result is the same.
    auto forever = OnThread(
        [name] { return ErrorOf(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER)); });
    auto bounded = OnThread([name] { return ErrorOf(WaitNamedPipeA(name.c_str(), 60000)); });
    Handle second = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);  // a new instance listens
    ASSERT_TRUE(second.Valid());
    ASSERT_TRUE(Finishes(forever) && Finishes(bounded));
    EXPECT_EQ(forever.get(), ERROR_SUCCESS);
    EXPECT_EQ(bounded.get(), ERROR_SUCCESS);

    // Takes the second instance, so that nothing listens when the next wait begins. Closing this
    // client and disconnecting do not end that wait; only the ConnectNamedPipe after them does.
    Handle third = Client(name);
    ASSERT_TRUE(third.Valid());
    auto again = OnThread(
        [name] { return ErrorOf(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER)); });
    third.Reset();
    ASSERT_TRUE(DisconnectNamedPipe(second.Get()));
    HANDLE instance = second.Get();
    auto connected = OnThread([instance] { return ErrorOf(ConnectNamedPipe(instance, NULL)); });
    ASSERT_TRUE(Finishes(again));  // ConnectNamedPipe made the instance listen again
    EXPECT_EQ(again.get(), ERROR_SUCCESS);
    // A client has to come for the pending ConnectNamedPipe to return, and its thread must finish
    // before the instance's handle closes.
    Handle fourth = Client(name);
    ASSERT_TRUE(fourth.Valid());
    ASSERT_TRUE(Finishes(connected));
}

TEST_F(InstancesTest, TheLastCloseRemovesTheSocket)
{
    std::string name = Name("socket-file");
    // The file is watched directly: it must outlast the first close, because the second instance
    // still serves the name, and go with the second. No client holds either instance, so each ends
    // with its server's handle.
    std::string path = ostrel::PipeSocketPath(name.c_str());
    struct stat status;
    Handle first = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    Handle second = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    first.Reset();
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    second.Reset();
    EXPECT_NE(lstat(path.c_str(), &status), 0);
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 1));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Handle client = Client(name);
    EXPECT_FALSE(client.Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // FILE_FLAG_FIRST_PIPE_INSTANCE succeeds only if nothing of the earlier pipe still counts as
    // an instance.
    EXPECT_TRUE(
        Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE).Valid());
}

TEST_F(InstancesTest, AStaleSocketOfADeadServerIsReplaced)
{
    std::string name = Name("stale");
    int stale = WireListen(name, -1);  // bound, never listening: as a dead server leaves it
    ASSERT_GE(stale, 0);
    // Closing a bound Unix socket does not remove its file, so the path remains with nobody behind
    // it.
    close(stale);

    // Even an unlimited wait must return here: a socket file without a server counts as no pipe,
    // not as a busy one.
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Client(name).Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The flag makes this stricter: the leftover file must not pass for an existing instance,
    // which would give ERROR_ACCESS_DENIED. The exchange below then shows that clients reach the
    // new server by the same name.
    Handle server = Server(name, PIPE_TYPE_BYTE,
                           PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_TRUE(server.Valid()) << GetLastError();
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid()) << GetLastError();
    ASSERT_TRUE(Write(client.Get(), "fresh").ok);
    EXPECT_EQ(Read(server.Get(), 8).bytes, "fresh");
}

}  // namespace

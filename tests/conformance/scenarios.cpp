// Every scenario uses names of its own: pipes unique to the run (UniquePipeName),
// files relative to the working directory, which each run gets fresh. A step
// that follows a failed one still runs, as careless Java code would go on,
// and records what the system does then.
#include "scenarios.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "constants.h"
#include "host.h"
#include "java.h"

namespace conformance {

namespace {

constexpr jint kBufferSize = 512;

using Steps = std::function<void(JavaThread &)>;

class Scenarios {
public:
    Scenarios(const Exports &exports, Record &record) : exports_(exports), record_(record) {}

    // A scenario of one thread.
    void Run(const std::string &name, const Steps &steps)
    {
        record_.Begin(name);
        JavaThread main(exports_, record_.Thread("main"));
        steps(main);
    }

    // A scenario of a server thread and a client thread at the same time.
    void Run(const std::string &name, const Steps &serverSteps, const Steps &clientSteps)
    {
        record_.Begin(name);
        JavaThread server(exports_, record_.Thread("server"));
        JavaThread client(exports_, record_.Thread("client"));
        RunConcurrently([&] { serverSteps(server); }, [&] { clientSteps(client); });
    }

    // A scenario of one thread and a second one that only an alarm of the
    // first drives: what it does happens while a call of the first waits.
    void RunReleased(const std::string &name,
                     const std::function<void(JavaThread &, JavaThread &)> &steps)
    {
        record_.Begin(name);
        JavaThread main(exports_, record_.Thread("main"));
        JavaThread released(exports_, record_.Thread("released"));
        steps(main, released);
    }

    // A scenario of three threads at the same time.
    void Run(const std::string &name, const std::string (&names)[3], const Steps (&steps)[3])
    {
        record_.Begin(name);
        JavaThread first(exports_, record_.Thread(names[0]));
        JavaThread second(exports_, record_.Thread(names[1]));
        JavaThread third(exports_, record_.Thread(names[2]));
        RunConcurrently([&] { steps[0](first); },
                        [&] {
                            RunConcurrently([&] { steps[1](second); }, [&] { steps[2](third); });
                        });
    }

private:
    const Exports &exports_;
    Record &record_;
};

Handle CreatePipe(JavaThread &thread, const PipeName &pipe, jint pipeMode)
{
    return thread.CreateNamedPipe("server", pipe, PIPE_ACCESS_DUPLEX, pipeMode, 1, kBufferSize,
                                  kBufferSize, 0);
}

// A server instance and its client on one thread: the client opens before
// ConnectNamedPipe, which then answers 535.
struct Connection {
    Handle server;
    Handle client;
};

Connection ConnectOnOneThread(JavaThread &thread, const PipeName &pipe, jint pipeMode)
{
    Handle server = CreatePipe(thread, pipe, pipeMode);
    Handle client = thread.CreateFile("client", pipe, GENERIC_READ_WRITE);
    thread.ConnectNamedPipe(server);
    return {server, client};
}

// After an open that should fail: should it succeed, the handle is closed,
// so that it doesn't change what the next steps see.
void CloseIfOpened(JavaThread &thread, const Handle &handle)
{
    if (handle.value != -1) {
        thread.CloseHandle(handle);
    }
}

void CloseBoth(JavaThread &thread, const Connection &connection)
{
    thread.CloseHandle(connection.client);
    thread.CloseHandle(connection.server);
}

// The server's road and the client's, on two threads: two clients one after
// the other on the same instance. The gates only order steps whose order
// matters to their results; each thread records its own lines.
void ServerAndClient(Scenarios &scenarios)
{
    PipeName pipe = UniquePipeName("server-and-client");
    Gate created, firstClientClosed, disconnected, secondClientClosed;
    scenarios.Run(
        "pipe.server_and_client",
        [&](JavaThread &server) {
            Handle instance = CreatePipe(server, pipe, PIPE_TYPE_BYTE);
            created.Open();
            server.ConnectNamedPipeRacingClient(instance);
            server.ReadFile(instance, 64);
            server.WriteFile(instance, "world!");
            server.FlushFileBuffers(instance);  // returns once the client has read it all
            firstClientClosed.Wait();
            server.DisconnectNamedPipe(instance);
            disconnected.Open();
            server.ConnectNamedPipeRacingClient(instance);
            server.WriteFile(instance, "again");
            server.ReadFile(instance, 64);
            secondClientClosed.Wait();
            server.DisconnectNamedPipe(instance);
            server.CloseHandle(instance);
        },
        [&](JavaThread &client) {
            created.Wait();
            client.WaitNamedPipe(pipe, NMPWAIT_WAIT_FOREVER);
            Handle first = client.CreateFile("first", pipe, GENERIC_READ_WRITE);
            client.WriteFile(first, "hello");
            client.ReadFile(first, 64);
            client.CloseHandle(first);
            firstClientClosed.Open();
            disconnected.Wait();
            client.WaitNamedPipe(pipe, NMPWAIT_WAIT_FOREVER);
            Handle second = client.CreateFile("second", pipe, GENERIC_READ_WRITE);
            client.ReadFile(second, 64);
            client.WriteFile(second, "bye");
            client.CloseHandle(second);
            secondClientClosed.Open();
        });
}

void PipeScenarios(Scenarios &scenarios)
{
    ServerAndClient(scenarios);

    scenarios.Run("pipe.client_before_connect", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("early"), PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "early");
        t.ReadFile(connection.server, 64);
        CloseBoth(t, connection);
    });

    scenarios.Run("pipe.all_instances_busy", [](JavaThread &t) {
        PipeName pipe = UniquePipeName("busy");
        Handle server = CreatePipe(t, pipe, PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, GENERIC_READ_WRITE);
        CloseIfOpened(t, t.CreateFile("second", pipe, GENERIC_READ_WRITE));
        t.WaitNamedPipe(pipe, 1);
        CloseIfOpened(t, t.CreateNamedPipe("beyond", pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                           kBufferSize, kBufferSize, 0));
        t.CloseHandle(client);
        t.CloseHandle(server);
    });

    // The count is looked at before the mode: with the pipe's one instance
    // taken, another direction, or a first instance, is told 231, not 5.
    scenarios.Run("pipe.busy_and_wrong_mode", [](JavaThread &t) {
        PipeName pipe = UniquePipeName("busy-mode");
        Handle server = CreatePipe(t, pipe, PIPE_TYPE_BYTE);
        const jint modes[] = {PIPE_ACCESS_INBOUND, PIPE_ACCESS_OUTBOUND,
                              PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_ACCESS_DUPLEX};
        for (jint mode : modes) {
            t.Note("open mode " + std::to_string(mode));
            CloseIfOpened(t, t.CreateNamedPipe("beyond", pipe, mode, PIPE_TYPE_BYTE, 1, kBufferSize,
                                               kBufferSize, 0));
        }
        t.CloseHandle(server);
    });

    scenarios.Run("pipe.first_instance_flag", [](JavaThread &t) {
        PipeName pipe = UniquePipeName("first");
        Handle first = t.CreateNamedPipe("first", pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0);
        Handle second = t.CreateNamedPipe("second", pipe,
                                          PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, kBufferSize,
                                          kBufferSize, 0);
        CloseIfOpened(t, second);
        t.CloseHandle(first);
    });

    scenarios.Run("pipe.missing", [](JavaThread &t) {
        PipeName missing = UniquePipeName("missing");
        t.WaitNamedPipe(missing, NMPWAIT_USE_DEFAULT_WAIT);
        t.WaitNamedPipe(missing, NMPWAIT_WAIT_FOREVER);  // no pipe to wait for: fails at once
        CloseIfOpened(t, t.CreateFile("client", missing, GENERIC_READ_WRITE));
    });

    scenarios.Run("pipe.not_a_pipe_name", [](JavaThread &t) {
        CloseIfOpened(t, t.CreateNamedPipe("server", {"not-a-pipe-name", "\"not-a-pipe-name\""},
                                           PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, kBufferSize,
                                           kBufferSize, 0));
    });

    scenarios.Run("pipe.listening", [](JavaThread &t) {
        Handle server = CreatePipe(t, UniquePipeName("listening"), PIPE_TYPE_BYTE);
        t.ReadFile(server, 16);
        t.WriteFile(server, "x");
        t.CloseHandle(server);
    });

    scenarios.Run("pipe.client_closed", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("client-closed"),
                                                   PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "last");
        t.CloseHandle(connection.client);
        t.ReadFile(connection.server, 64);  // what was written before the close
        t.ReadFile(connection.server, 64);
        t.WriteFile(connection.server, "x");
        t.DisconnectNamedPipe(connection.server);
        t.CloseHandle(connection.server);
    });

    scenarios.Run("pipe.server_closed", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("server-closed"),
                                                   PIPE_TYPE_BYTE);
        t.CloseHandle(connection.server);
        t.ReadFile(connection.client, 64);
        t.WriteFile(connection.client, "x");
        t.CloseHandle(connection.client);
    });

    scenarios.Run("pipe.after_disconnect", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("disconnected"),
                                                   PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "dropped");
        t.DisconnectNamedPipe(connection.server);
        t.ReadFile(connection.client, 64);
        t.WriteFile(connection.client, "x");
        t.ReadFile(connection.server, 64);
        t.WriteFile(connection.server, "x");
        CloseBoth(t, connection);
    });

    scenarios.Run("pipe.byte_mode_short_reads", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("bytes"), PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "abcdefgh");
        t.ReadFile(connection.server, 3);
        t.ReadFile(connection.server, 3);
        t.ReadFile(connection.server, 10);  // the rest, short of the count
        t.WriteFile(connection.client, "12");
        t.WriteFile(connection.client, "34");
        t.ReadFile(connection.server, 10);  // byte mode keeps no boundary between writes
        t.WriteFile(connection.server, "xyz");
        t.ReadFile(connection.client, 2);
        t.ReadFile(connection.client, 2);
        CloseBoth(t, connection);
    });

    scenarios.Run("pipe.message_mode", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("messages"),
                                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        t.WriteFile(connection.client, "first");
        t.WriteFile(connection.client, "second");
        t.ReadFile(connection.server, 64);  // one message per read
        t.ReadFile(connection.server, 64);
        t.WriteFile(connection.client, "a longer message");
        t.ReadFile(connection.server, 8);
        t.GetLastError();                   // 234: more of the message waits
        t.ReadFile(connection.server, 64);  // the rest of it
        t.WriteFile(connection.client, "");
        t.ReadFile(connection.server, 64);  // the empty message
        CloseBoth(t, connection);
    });
}

// ---- What a server and its connections build on ----

// How long a thread waits for another to reach a call that blocks before it
// does what should wake that call, where the host cannot see the other thread
// block (ThreadWatch): ample on a loaded machine as a rule.
constexpr unsigned long kTimeToBlock = 200;

// A WaitNamedPipe time-out far beyond what any step here takes: should it
// run out, the record shows the failure.
constexpr jint kGenerousWait = 20000;

Handle CreateInstance(JavaThread &thread, const std::string &handleName, const PipeName &pipe,
                      jint pipeMode, jint maxInstances)
{
    return thread.CreateNamedPipe(handleName, pipe, PIPE_ACCESS_DUPLEX, pipeMode, maxInstances,
                                  kBufferSize, kBufferSize, 0);
}

// Printable bytes that differ from their neighbours, so that a part lost,
// repeated or moved in a joined message shows.
std::string Patterned(std::size_t length)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!";
    std::string bytes;
    for (std::size_t i = 0; i < length; i++) {
        bytes += alphabet[(i + i / alphabet.size()) % alphabet.size()];
    }
    return bytes;
}

// Reads one message in parts of partSize, as a reader that doesn't know its
// length must: every part but the last fails with 234. A read that succeeds
// leaves the thread's last-error code as it was, so before each part the
// code is set to another one (87, by a read of a negative count, which fails
// before any system call); otherwise a last part of exactly partSize bytes
// would look like one with more to come.
std::string ReadMessage(JavaThread &t, const Handle &handle, jint partSize, Shown shown)
{
    std::string message;
    for (;;) {
        t.ReadFile(handle, -1);
        std::optional<std::string> part = t.ReadFile(handle, partSize, shown);
        if (!part) {
            break;
        }
        message += *part;
        if (t.GetLastError() != ERROR_MORE_DATA) {
            break;
        }
    }
    return message;
}

void NoteJoined(JavaThread &t, const std::string &joined, const std::string &written)
{
    t.Note("joined: " + std::to_string(joined.size()) + " bytes, " +
           (joined == written ? "as written" : "NOT as written"));
}

// A thread blocked in ConnectNamedPipe returns once a client opens the
// instance, which is how a server that closes wakes its own listener: none of
// these calls can interrupt it otherwise.
void ConnectWakesListener(Scenarios &scenarios)
{
    PipeName pipe = UniquePipeName("wake-listener");
    ThreadWatch listening;
    Gate created, woken;
    scenarios.Run(
        "pipe.connect_wakes_listener",
        [&](JavaThread &server) {
            Handle instance = CreatePipe(server, pipe, PIPE_TYPE_BYTE);
            listening = ThreadWatch::Current();
            created.Open();
            server.ConnectNamedPipeRacingClient(instance);
            woken.Open();
            server.ReadFile(instance, 64);  // the waker closes without writing
            server.DisconnectNamedPipe(instance);
            server.CloseHandle(instance);
        },
        [&](JavaThread &client) {
            created.Wait();
            listening.AwaitBlocked(woken, kTimeToBlock);
            Handle waker = client.CreateFile("waker", pipe, GENERIC_READ_WRITE);
            woken.Wait();
            client.CloseHandle(waker);
        });
}

// Two instances of one name: while a client holds the first, a spare one is
// created, and the next client is connected to it, each to its own.
void SpareInstance(Scenarios &scenarios)
{
    PipeName pipe = UniquePipeName("spare");
    Gate created, spareCreated, clientsClosed;
    scenarios.Run(
        "pipe.spare_instance",
        [&](JavaThread &server) {
            Handle first = CreateInstance(server, "first", pipe, PIPE_TYPE_BYTE, 2);
            created.Open();
            server.ConnectNamedPipeRacingClient(first);
            Handle spare = CreateInstance(server, "spare", pipe, PIPE_TYPE_BYTE, 2);
            spareCreated.Open();
            server.ConnectNamedPipeRacingClient(spare);
            CloseIfOpened(server, CreateInstance(server, "third", pipe, PIPE_TYPE_BYTE, 2));
            server.ReadFile(spare, 64);
            server.ReadFile(first, 64);
            server.WriteFile(first, "from first");
            server.WriteFile(spare, "from spare");
            clientsClosed.Wait();
            server.CloseHandle(first);
            server.CloseHandle(spare);
        },
        [&](JavaThread &client) {
            created.Wait();
            Handle one = client.CreateFile("one", pipe, GENERIC_READ_WRITE);
            spareCreated.Wait();
            Handle two = client.CreateFile("two", pipe, GENERIC_READ_WRITE);
            client.WriteFile(two, "to spare");
            client.WriteFile(one, "to first");
            client.ReadFile(one, 64);
            client.ReadFile(two, 64);
            client.CloseHandle(one);
            client.CloseHandle(two);
            clientsClosed.Open();
        });
}

// The one instance is taken: the next client is told 231, waits, and is
// served once the server has disconnected the first and listens again.
void BusyThenWait(Scenarios &scenarios)
{
    PipeName pipe = UniquePipeName("busy-then-wait");
    ThreadWatch waiting;
    Gate taken, refused, waited, clientClosed;
    scenarios.Run(
        "pipe.busy_then_wait",
        [&](JavaThread &server) {
            Handle instance = CreatePipe(server, pipe, PIPE_TYPE_BYTE);
            Handle first = server.CreateFile("first", pipe, GENERIC_READ_WRITE);
            server.ConnectNamedPipe(instance);
            taken.Open();
            refused.Wait();
            waiting.AwaitBlocked(waited, kTimeToBlock);  // the second client waits meanwhile
            server.DisconnectNamedPipe(instance);
            server.ReadFile(first, 64);
            server.CloseHandle(first);
            server.ConnectNamedPipeRacingClient(instance);
            server.ReadFile(instance, 64);
            server.WriteFile(instance, "served");
            clientClosed.Wait();
            server.DisconnectNamedPipe(instance);
            server.CloseHandle(instance);
        },
        [&](JavaThread &client) {
            taken.Wait();
            CloseIfOpened(client, client.CreateFile("second", pipe, GENERIC_READ_WRITE));
            waiting = ThreadWatch::Current();
            refused.Open();
            client.WaitNamedPipe(pipe, kGenerousWait);
            waited.Open();
            Handle second = client.CreateFile("second", pipe, GENERIC_READ_WRITE);
            client.WriteFile(second, "waited");
            client.ReadFile(second, 64);
            client.CloseHandle(second);
            clientClosed.Open();
        });
}

// Unread bytes both ways when the server disconnects, what each end sees
// then, and what the next client of the same instance gets: none of them.
void DisconnectWithUnread(Scenarios &scenarios, const std::string &mode, jint pipeMode)
{
    PipeName pipe = UniquePipeName("unread-" + mode);
    Gate created, written, disconnected, refused, nextClosed;
    scenarios.Run(
        "pipe.disconnect_with_unread_" + mode,
        [&](JavaThread &server) {
            Handle instance = CreatePipe(server, pipe, pipeMode);
            created.Open();
            server.ConnectNamedPipeRacingClient(instance);
            written.Wait();
            server.WriteFile(instance, "to client");
            server.DisconnectNamedPipe(instance);
            disconnected.Open();
            server.ReadFile(instance, 64);
            server.WriteFile(instance, "x");
            refused.Wait();
            server.ConnectNamedPipeRacingClient(instance);
            server.WriteFile(instance, "fresh");
            server.ReadFile(instance, 64);
            nextClosed.Wait();
            server.DisconnectNamedPipe(instance);
            server.CloseHandle(instance);
        },
        [&](JavaThread &client) {
            created.Wait();
            Handle first = client.CreateFile("first", pipe, GENERIC_READ_WRITE);
            client.WriteFile(first, "to server");
            written.Open();
            disconnected.Wait();
            client.ReadFile(first, 64);
            client.WriteFile(first, "x");
            client.CloseHandle(first);
            // Disconnected, the instance takes no client until it listens again.
            CloseIfOpened(client, client.CreateFile("early", pipe, GENERIC_READ_WRITE));
            refused.Open();
            client.WaitNamedPipe(pipe, kGenerousWait);
            Handle next = client.CreateFile("next", pipe, GENERIC_READ_WRITE);
            client.ReadFile(next, 64);
            client.WriteFile(next, "new");
            client.CloseHandle(next);
            nextClosed.Open();
        });
}

// A thread blocked in a client's ReadFile returns when the server closes
// its instance.
void ServerCloseWakesReader(Scenarios &scenarios)
{
    PipeName pipe = UniquePipeName("close-wakes-reader");
    ThreadWatch reading;
    Gate created, readFirst, readAgain;
    scenarios.Run(
        "pipe.server_close_wakes_reader",
        [&](JavaThread &server) {
            Handle instance = CreatePipe(server, pipe, PIPE_TYPE_BYTE);
            created.Open();
            server.ConnectNamedPipeRacingClient(instance);
            server.WriteFile(instance, "first");
            readFirst.Wait();
            reading.AwaitBlocked(readAgain, kTimeToBlock);  // the client reads again meanwhile
            server.CloseHandle(instance);
        },
        [&](JavaThread &client) {
            created.Wait();
            Handle reader = client.CreateFile("reader", pipe, GENERIC_READ_WRITE);
            client.ReadFile(reader, 64);
            reading = ThreadWatch::Current();
            readFirst.Open();
            client.ReadFile(reader, 64);
            readAgain.Open();
            client.WriteFile(reader, "x");
            client.CloseHandle(reader);
        });
}

// A message longer than the pipe's buffers, written at once and read in
// parts while its writer waits.
void LongMessageInParts(Scenarios &scenarios)
{
    PipeName pipe = UniquePipeName("long-message");
    const std::string message = Patterned(100000);
    Gate created, readAll;
    scenarios.Run(
        "pipe.long_message_in_parts",
        [&](JavaThread &server) {
            Handle instance = CreatePipe(server, pipe, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
            created.Open();
            server.ConnectNamedPipeRacingClient(instance);
            NoteJoined(server, ReadMessage(server, instance, 16384, Shown::Length), message);
            ReadMessage(server, instance, 16384, Shown::Bytes);  // the next, whole
            readAll.Open();
            server.CloseHandle(instance);
        },
        [&](JavaThread &client) {
            created.Wait();
            Handle writer = client.CreateFile("writer", pipe, GENERIC_READ_WRITE);
            client.WriteFile(writer, message, Shown::Length);
            client.WriteFile(writer, "next");
            readAll.Wait();
            client.CloseHandle(writer);
        });
}

void ServerScenarios(Scenarios &scenarios)
{
    ConnectWakesListener(scenarios);

    // The client came and went before ConnectNamedPipe.
    scenarios.Run("pipe.client_gone_before_connect", [](JavaThread &t) {
        PipeName pipe = UniquePipeName("gone-before-connect");
        Handle server = CreatePipe(t, pipe, PIPE_TYPE_BYTE);
        t.CloseHandle(t.CreateFile("gone", pipe, GENERIC_READ_WRITE));
        t.ConnectNamedPipe(server);
        t.DisconnectNamedPipe(server);
        // Disconnected, the instance takes no client until it listens again.
        CloseIfOpened(t, t.CreateFile("early", pipe, GENERIC_READ_WRITE));
        t.CloseHandle(server);
    });

    SpareInstance(scenarios);
    BusyThenWait(scenarios);

    DisconnectWithUnread(scenarios, "bytes", PIPE_TYPE_BYTE);
    DisconnectWithUnread(scenarios, "messages", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);

    scenarios.Run("pipe.message_in_parts", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("parts"),
                                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        // Read without setting the code between parts, the last part of a
        // message of exactly two leaves the first part's 234 in place.
        t.WriteFile(connection.client, Patterned(32));
        t.ReadFile(connection.server, 16);
        t.GetLastError();
        t.ReadFile(connection.server, 16);
        t.GetLastError();
        for (std::size_t length : {16, 32, 40, 0}) {
            const std::string message = Patterned(length);
            t.WriteFile(connection.client, message);
            NoteJoined(t, ReadMessage(t, connection.server, 16, Shown::Bytes), message);
        }
        CloseBoth(t, connection);
    });

    LongMessageInParts(scenarios);
    ServerCloseWakesReader(scenarios);

    // A server end that flushes before it gives its instance back, after a
    // client that left without reading.
    scenarios.Run("pipe.flush_after_client_closed", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("flush-unread"),
                                                   PIPE_TYPE_BYTE);
        t.WriteFile(connection.server, "never read");
        t.CloseHandle(connection.client);
        t.FlushFileBuffers(connection.server);
        t.DisconnectNamedPipe(connection.server);
        t.CloseHandle(connection.server);
    });

    scenarios.Run("pipe.server_closed_with_unread_data", [](JavaThread &t) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("closed-unread"),
                                                   PIPE_TYPE_BYTE);
        t.WriteFile(connection.server, "last words");
        t.CloseHandle(connection.server);
        t.ReadFile(connection.client, 64);
        t.ReadFile(connection.client, 64);
        t.CloseHandle(connection.client);
    });
}

// Byte reads of a message pipe, and the empty messages among the others.
void EmptyMessageScenarios(Scenarios &scenarios)
{
    scenarios.Run("pipe.empty_messages_read_as_bytes", [](JavaThread &t) {
        PipeName pipe = UniquePipeName("empty-bytes");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_OUTBOUND,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, kBufferSize,
                                          kBufferSize, 0);
        Handle client = t.CreateFile("client", pipe, GENERIC_READ);
        t.WriteFile(server, "twelve bytes");
        t.WriteFile(server, "");
        t.ReadFile(client, 16);
        t.ReadFile(client, 64);  // the empty message, kept by the read before
        t.WriteFile(server, "abc");
        t.WriteFile(server, "");
        t.WriteFile(server, "de");
        t.ReadFile(client, 100);  // passed over between bytes
        t.WriteFile(server, "");
        t.WriteFile(server, "xy");
        t.ReadFile(client, 100);  // passed over before bytes
        t.WriteFile(server, "abc");
        t.WriteFile(server, "de");
        t.ReadFile(client, 0);  // takes no data
        t.ReadFile(client, 100);
        t.WriteFile(server, "last");
        t.WriteFile(server, "");
        t.CloseHandle(server);
        t.ReadFile(client, 64);
        t.ReadFile(client, 64);  // the empty message outlives the writer's close
        t.ReadFile(client, 64);
        t.CloseHandle(client);
    });

    scenarios.Run("pipe.empty_message_read_with_0_bytes", [](JavaThread &t) {
        for (jint pipeMode : {PIPE_TYPE_MESSAGE, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE}) {
            Connection connection = ConnectOnOneThread(t, UniquePipeName("empty-zero"), pipeMode);
            t.WriteFile(connection.client, "");
            t.ReadFile(connection.server, 0);       // takes the empty message
            t.FlushFileBuffers(connection.client);  // so nothing is left unread
            t.WriteFile(connection.client, "x");
            t.ReadFile(connection.server, 64);
            CloseBoth(t, connection);
        }
    });
}

// Later instances, names outside the pipe device, and the access a client asks.
void ArgumentScenarios(Scenarios &scenarios)
{
    // A later instance may give another type, instance count, buffer sizes
    // and time-out than the first: each instance keeps its own type, and the
    // first's count still bounds the instances.
    scenarios.Run("pipe.instance_of_another_type", [](JavaThread &t) {
        PipeName pipe = UniquePipeName("other-type");
        Handle bytes = t.CreateNamedPipe("bytes", pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2,
                                         kBufferSize, kBufferSize, 0);
        Handle messages = t.CreateNamedPipe("messages", pipe, PIPE_ACCESS_DUPLEX,
                                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 3,
                                            2 * kBufferSize, 2 * kBufferSize, 1000);
        CloseIfOpened(t, t.CreateNamedPipe("third", pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 3,
                                           kBufferSize, kBufferSize, 0));
        Handle first = t.CreateFile("first", pipe, GENERIC_READ_WRITE);    // of bytes
        Handle second = t.CreateFile("second", pipe, GENERIC_READ_WRITE);  // of messages
        t.WriteFile(first, "ab");
        t.WriteFile(first, "cd");
        t.ReadFile(bytes, 64);
        t.WriteFile(second, "ab");
        t.WriteFile(second, "cd");
        t.ReadFile(messages, 64);
        t.ReadFile(messages, 64);
        t.WriteFile(bytes, "xyz");
        t.ReadFile(first, 2);
        t.ReadFile(first, 64);
        t.WriteFile(messages, "xyz");
        t.WriteFile(messages, "w");
        t.ReadFile(second, 64);
        t.CloseHandle(first);
        t.CloseHandle(second);
        t.CloseHandle(bytes);
        t.CloseHandle(messages);
    });

    scenarios.Run("pipe.names_outside_the_pipe_device", [](JavaThread &t) {
        const PipeName names[] = {{"\\\\.\\pipx\\name", "\"\\\\.\\pipx\\name\""},
                                  {"\\\\.\\other\\name", "\"\\\\.\\other\\name\""},
                                  {"\\\\server\\pipe\\name", "\"\\\\server\\pipe\\name\""},
                                  {"not-a-pipe-name", "\"not-a-pipe-name\""}};
        for (const PipeName &name : names) {
            CloseIfOpened(t, t.CreateNamedPipe("server", name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                               1, kBufferSize, kBufferSize, 0));
            CloseIfOpened(t, t.CreateNamedPipe("server", name, 0, PIPE_TYPE_BYTE, 1, kBufferSize,
                                               kBufferSize, 0));
            CloseIfOpened(t, t.CreateFile("client", name, GENERIC_READ_WRITE));
            t.WaitNamedPipe(name, 1);
        }
    });

    scenarios.Run("pipe.undefined_mode_bits", [](JavaThread &t) {
        CloseIfOpened(t, t.CreateNamedPipe("open_mode_bit", UniquePipeName("open-mode-bit"),
                                           PIPE_ACCESS_DUPLEX | 0x100, PIPE_TYPE_BYTE, 1,
                                           kBufferSize, kBufferSize, 0));
        CloseIfOpened(t, t.CreateNamedPipe("pipe_mode_bit", UniquePipeName("pipe-mode-bit"),
                                           PIPE_ACCESS_DUPLEX, static_cast<jint>(0x80000000u), 1,
                                           kBufferSize, kBufferSize, 0));
    });

    // A busy pipe answers 231 before it looks at the access asked.
    scenarios.Run("pipe.busy_before_access", [](JavaThread &t) {
        PipeName pipe = UniquePipeName("busy-access");
        Handle server = t.CreateNamedPipe("server", pipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1,
                                          kBufferSize, kBufferSize, 0);
        CloseIfOpened(t, t.CreateFile("reader", pipe, GENERIC_READ));
        Handle writer = t.CreateFile("writer", pipe, GENERIC_WRITE);
        CloseIfOpened(t, t.CreateFile("reader", pipe, GENERIC_READ));
        t.CloseHandle(writer);
        t.CloseHandle(server);
    });

    scenarios.Run("pipe.client_access_rights", [](JavaThread &t) {
        const jint directions[] = {PIPE_ACCESS_INBOUND, PIPE_ACCESS_OUTBOUND, PIPE_ACCESS_DUPLEX};
        const jint masks[] = {0,
                              FILE_READ_DATA,
                              FILE_WRITE_DATA,
                              FILE_APPEND_DATA,
                              FILE_APPEND_DATA | FILE_READ_DATA,
                              GENERIC_READ,
                              GENERIC_WRITE,
                              GENERIC_ALL};
        for (jint direction : directions) {
            for (jint mask : masks) {
                t.Note("direction " + std::to_string(direction) + ", access " +
                       std::to_string(mask));
                PipeName pipe = UniquePipeName("access");
                Handle server = t.CreateNamedPipe("server", pipe, direction, PIPE_TYPE_BYTE, 1,
                                                  kBufferSize, kBufferSize, 0);
                Handle client = t.CreateFile("client", pipe, mask);
                if (client.value != -1) {
                    if ((direction & PIPE_ACCESS_OUTBOUND) != 0 &&
                        t.WriteFile(server, "down") == 4) {
                        t.ReadFile(client, 16);
                    }
                    if ((direction & PIPE_ACCESS_INBOUND) != 0 && t.WriteFile(client, "up") == 2) {
                        t.ReadFile(server, 16);
                    }
                    t.CloseHandle(client);
                }
                t.CloseHandle(server);
            }
        }
    });
}

// On a handle opened without overlapped I/O, Windows' documentation says, "I/O
// operations are serialized": a write on the handle a read is blocked on
// waits until the read completes. The client looks whether the write has
// returned before it sends what completes the read.
void CallsOnOneHandleTakeTurns(Scenarios &scenarios)
{
    constexpr unsigned long kReadBlocks = 500;     // where the host cannot see a thread block
    constexpr unsigned long kWriteReturns = 2000;  // for a write that nothing holds up
    PipeName pipe = UniquePipeName("turns");
    Handle instance{-1, "server"};
    ThreadWatch reading, writing;
    Gate created, opened, readBegins, readReturned, writeBegins, written;
    scenarios.Run("pipe.calls_on_one_handle_take_turns", {"reader", "writer", "client"},
                  {[&](JavaThread &reader) {
                       instance = CreatePipe(reader, pipe, PIPE_TYPE_BYTE);
                       created.Open();
                       opened.Wait();
                       reading = ThreadWatch::Current();
                       readBegins.Open();
                       reader.ReadFile(instance, 16);
                       readReturned.Open();
                       written.Wait();
                       reader.CloseHandle(instance);
                   },
                   [&](JavaThread &writer) {
                       readBegins.Wait();
                       reading.AwaitBlocked(readReturned, kReadBlocks);
                       writing = ThreadWatch::Current();
                       writeBegins.Open();
                       writer.WriteFile(instance, "queued");
                       written.Open();
                   },
                   [&](JavaThread &client) {
                       created.Wait();
                       Handle end = client.CreateFile("client", pipe, GENERIC_READ_WRITE);
                       opened.Open();
                       writeBegins.Wait();
                       writing.AwaitBlocked(written, kReadBlocks);
                       bool early = written.WaitFor(kWriteReturns);
                       client.Note(std::string("the write returned while the read waited: ") +
                                   (early ? "yes" : "no"));
                       client.WriteFile(end, "go");
                       client.ReadFile(end, 16);
                       client.CloseHandle(end);
                   }});
}

// Opens a file that shouldn't open (see CloseIfOpened).
void OpenRefused(JavaThread &t, const std::string &fileName, jint desiredAccess, jint shareMode,
                 jint creationDisposition, jint flagsAndAttributes = FILE_ATTRIBUTE_NORMAL)
{
    CloseIfOpened(t, t.CreateFile("opened", fileName, desiredAccess, shareMode, creationDisposition,
                                  flagsAndAttributes));
}

void FileScenarios(Scenarios &scenarios)
{
    scenarios.Run("file.write_and_read_back", [](JavaThread &t) {
        const std::string name = "written.txt";
        Handle writer = t.CreateFile("writer", name, GENERIC_READ_WRITE, 0, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
        t.GetLastError();  // 0: the file is new
        t.WriteFile(writer, "hello, file");
        t.WriteFile(writer, "");
        t.FlushFileBuffers(writer);
        t.CloseHandle(writer);
        Handle reader = t.CreateFile("reader", name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(reader, 5);
        t.ReadFile(reader, 64);
        t.ReadFile(reader, 64);  // at the end: success, no bytes
        t.ReadFile(reader, 0);
        t.CloseHandle(reader);
    });

    scenarios.Run("file.existing", [](JavaThread &t) {
        const std::string name = "existing.txt";
        Handle file = t.CreateFile("file", name, GENERIC_WRITE, 0, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(file, "content");
        t.CloseHandle(file);
        OpenRefused(t, name, GENERIC_WRITE, 0, CREATE_NEW);
        Handle opened = t.CreateFile("opened", name, GENERIC_READ, 0, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
        t.GetLastError();  // 183: it was there
        t.ReadFile(opened, 64);
        t.CloseHandle(opened);
        Handle truncated = t.CreateFile("truncated", name, GENERIC_READ_WRITE, 0, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL);
        t.GetLastError();  // 183 again
        t.ReadFile(truncated, 64);
        t.CloseHandle(truncated);
        Handle created = t.CreateFile("created", "created.txt", GENERIC_READ, 0, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL);
        t.GetLastError();  // 0: it was not
        t.CloseHandle(created);
    });

    scenarios.Run("file.missing", [](JavaThread &t) {
        OpenRefused(t, "missing.txt", GENERIC_READ, 0, OPEN_EXISTING);
        OpenRefused(t, "missing.txt", GENERIC_WRITE, 0, TRUNCATE_EXISTING);
        OpenRefused(t, "missing-directory/file.txt", GENERIC_READ, 0, OPEN_EXISTING);
        OpenRefused(t, "missing-directory\\file.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
    });

    scenarios.Run("file.names", [](JavaThread &t) {
        OpenRefused(t, "", GENERIC_READ, 0, OPEN_EXISTING);
        OpenRefused(t, "bad|name.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
        OpenRefused(t, "\\\\.\\no-such-device", GENERIC_READ, 0, OPEN_EXISTING);
        // A directory, without FILE_FLAG_BACKUP_SEMANTICS.
        OpenRefused(t, ".", GENERIC_READ, 0, OPEN_EXISTING);
        // No such disposition.
        OpenRefused(t, "written.txt", GENERIC_READ, 0, 0);
    });

    scenarios.Run("file.truncate", [](JavaThread &t) {
        const std::string name = "truncated.txt";
        Handle file = t.CreateFile("file", name, GENERIC_WRITE, 0, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(file, "to be cut");
        t.CloseHandle(file);
        Handle truncated = t.CreateFile("truncated", name, GENERIC_READ_WRITE, 0, TRUNCATE_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(truncated, 64);
        t.CloseHandle(truncated);
    });

    // TRUNCATE_EXISTING is documented to need GENERIC_WRITE.
    scenarios.Run("file.truncate_without_write_access", [](JavaThread &t) {
        const std::string name = "kept.txt";
        Handle file = t.CreateFile("file", name, GENERIC_WRITE, 0, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(file, "kept?");
        t.CloseHandle(file);
        OpenRefused(t, name, GENERIC_READ, 0, TRUNCATE_EXISTING);
        Handle reader = t.CreateFile("reader", name, GENERIC_READ, 0, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(reader, 64);
        t.CloseHandle(reader);
    });

    // Whether a read-only file refuses write access depends on who runs Wine:
    // root opens it whatever its mode. Only what holds for every user is here.
    scenarios.Run("file.attributes", [](JavaThread &t) {
        Handle readOnly = t.CreateFile("read_only", "read-only.txt", GENERIC_WRITE, 0, CREATE_NEW,
                                       FILE_ATTRIBUTE_READONLY);
        t.WriteFile(readOnly, "written once");  // the creating handle may write
        t.CloseHandle(readOnly);
        Handle reader = t.CreateFile("reader", "read-only.txt", GENERIC_READ, 0, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(reader, 64);
        t.CloseHandle(reader);

        Handle temporary = t.CreateFile("temporary", "temporary.txt", GENERIC_WRITE, 0, CREATE_NEW,
                                        FILE_FLAG_DELETE_ON_CLOSE);
        t.CloseHandle(temporary);
        OpenRefused(t, "temporary.txt", GENERIC_READ, 0, OPEN_EXISTING);  // deleted on close
    });

    scenarios.Run("file.wrong_access", [](JavaThread &t) {
        const std::string name = "access.txt";
        Handle writer = t.CreateFile("writer", name, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(writer, "data");
        t.ReadFile(writer, 4);
        Handle reader = t.CreateFile("reader", name, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(reader, "more");
        t.FlushFileBuffers(reader);
        t.CloseHandle(reader);
        t.CloseHandle(writer);
    });

    scenarios.Run("file.sharing", [](JavaThread &t) {
        const std::string name = "shared.txt";
        Handle only = t.CreateFile("only", name, GENERIC_READ_WRITE, 0, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
        OpenRefused(t, name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        t.CloseHandle(only);
        Handle again = t.CreateFile("again", name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL);
        t.CloseHandle(again);
    });
}

// Handles that name nothing: one closed, 0, and one never handed out (a
// multiple of 4, as handles are, far above any in use).
std::vector<Handle> BadHandles(JavaThread &t)
{
    Handle file = t.CreateFile("file", "closed.txt", GENERIC_READ_WRITE, 0, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL);
    t.CloseHandle(file);
    return {{file.value, "closed"}, {0, "0"}, {0x12340000, "0x12340000"}};
}

void BadHandleScenarios(Scenarios &scenarios)
{
    scenarios.Run("handle.bad", [](JavaThread &t) {
        for (const Handle &handle : BadHandles(t)) {
            t.CloseHandle(handle);
            t.ReadFile(handle, 4);
            t.WriteFile(handle, "x");
            t.FlushFileBuffers(handle);
        }
    });

    scenarios.Run("pipe.bad_handle", [](JavaThread &t) {
        for (const Handle &handle : BadHandles(t)) {
            t.ConnectNamedPipe(handle);
            t.DisconnectNamedPipe(handle);
        }
    });

    // -1 is also the handle of the current process, which CloseHandle accepts.
    scenarios.Run("handle.invalid_handle_value", [](JavaThread &t) {
        Handle invalid = {-1, "-1"};
        t.ReadFile(invalid, 4);
        t.WriteFile(invalid, "x");
        t.CloseHandle(invalid);
    });
}

void DiagnosticScenarios(Scenarios &scenarios)
{
    scenarios.Run("format_message", [](JavaThread &t) {
        // The codes the other scenarios meet, and one with no message at all.
        const std::vector<jint> codes = {0,   2,   3,   5,   6,   32,  80,  109, 120, 121,
                                         123, 183, 231, 232, 233, 234, 535, 536, -1};
        for (jint code : codes) {
            t.FormatMessage(code);
        }
    });

    // What reaches standard output is the run's to record: see print.stdout.
    scenarios.Run("print", [](JavaThread &t) {
        t.Print("hello");
        t.Print("");
        t.Print("100% \\ \"quoted\" %s %d");
        t.Print("two\nlines");
        t.Print("caf\xc3\xa9");
    });
}

// Which listening instance a client gets: the one that has listened
// longest. An instance listens from its creation; a disconnected one listens
// again from its next ConnectNamedPipe, at the back of the line. Instances 0
// to 3; clients go to 0, 1 and 2, though a ConnectNamedPipe waits on 2; 0
// and 2 are disconnected, and ConnectNamedPipe is called on 2, then on 0;
// the next three clients go to 3, 2 and 0. Each instance writes its own
// name, so that each client's read shows whose it is. A client waits with
// WaitNamedPipe for a ConnectNamedPipe to listen where the order of two of
// them matters; the pauses only give a call time to get to its wait, and the
// record reads the same without them.
void LongestListeningFirst(Scenarios &scenarios)
{
    PipeName pipe = UniquePipeName("line");
    std::vector<Handle> instances(4, Handle{-1, ""});
    ThreadWatch serving, listening;
    Gate created, opened, readFirst, disconnected, thirdTaken, secondListens, done;
    Gate listens, connected, listensAgain, connectedAgain, serverListens, serverConnected;
    scenarios.Run("pipe.longest_listening_instance_first", {"server", "listener", "clients"},
                  {[&](JavaThread &server) {
                       serving = ThreadWatch::Current();
                       for (std::size_t i = 0; i < instances.size(); i++) {
                           instances[i] = CreateInstance(server, "instance" + std::to_string(i),
                                                         pipe, PIPE_TYPE_BYTE, 4);
                       }
                       created.Open();
                       opened.Wait();
                       server.WriteFile(instances[0], "0");
                       server.WriteFile(instances[1], "1");
                       server.WriteFile(instances[3], "3");  // still listening
                       readFirst.Wait();
                       server.DisconnectNamedPipe(instances[0]);
                       server.DisconnectNamedPipe(instances[2]);
                       disconnected.Open();
                       thirdTaken.Wait();
                       server.WriteFile(instances[3], "3");
                       secondListens.Wait();
                       serverListens.Open();
                       server.ConnectNamedPipe(instances[0]);
                       serverConnected.Open();
                       server.WriteFile(instances[0], "0 again");
                       done.Wait();
                       for (const Handle &instance : instances) {
                           server.CloseHandle(instance);
                       }
                   },
                   [&](JavaThread &listener) {
                       created.Wait();
                       listening = ThreadWatch::Current();
                       listens.Open();
                       listener.ConnectNamedPipeRacingClient(instances[2]);
                       connected.Open();
                       listener.WriteFile(instances[2], "2");
                       disconnected.Wait();
                       listensAgain.Open();
                       listener.ConnectNamedPipe(instances[2]);
                       connectedAgain.Open();
                       listener.WriteFile(instances[2], "2 again");
                   },
                   [&](JavaThread &clients) {
                       listens.Wait();
                       listening.AwaitBlocked(connected,
                                              kTimeToBlock);  // the listener waits on instance 2
                       std::vector<Handle> first;
                       for (const char *name : {"c0", "c1", "c2"}) {
                           first.push_back(clients.CreateFile(name, pipe, GENERIC_READ_WRITE));
                       }
                       opened.Open();
                       for (const Handle &client : first) {
                           clients.ReadFile(client, 64);
                       }
                       readFirst.Open();
                       listensAgain.Wait();
                       listening.AwaitBlocked(connectedAgain,
                                              kTimeToBlock);  // it listens on instance 2 again
                       Handle x = clients.CreateFile("x", pipe, GENERIC_READ_WRITE);
                       thirdTaken.Open();
                       clients.WaitNamedPipe(pipe, kGenerousWait);  // instance 2 listens
                       secondListens.Open();
                       serverListens.Wait();
                       serving.AwaitBlocked(serverConnected,
                                            kTimeToBlock);  // the server listens on instance 0
                       Handle y = clients.CreateFile("y", pipe, GENERIC_READ_WRITE);
                       clients.WaitNamedPipe(pipe, kGenerousWait);  // instance 0 listens
                       Handle z = clients.CreateFile("z", pipe, GENERIC_READ_WRITE);
                       for (const Handle &client : {x, y, z}) {
                           clients.ReadFile(client, 64);
                       }
                       for (const Handle &client : {x, y, z, first[0], first[1], first[2]}) {
                           clients.CloseHandle(client);
                       }
                       done.Open();
                   }});
}

// Runs `release` on an alarm's thread once `call`, made by `steps`, has
// waited kTimeToWait, and notes whether it had to: a call that returns
// sooner is one that did not wait. The state waited for is the call's own:
// still inside it, long after it began.
constexpr unsigned kTimeToWait = 500;

void WhileWaiting(JavaThread &t, const std::string &call, const std::function<void()> &release,
                  const std::function<void()> &steps)
{
    Alarm alarm(kTimeToWait);
    alarm.Arm(call, release);
    steps();
    t.Note(alarm.Disarm() ? "released while it waited" : "returned before its release");
}

// A flush waits for the peer to read all that was written; a peer that
// closes its end instead leaves the data unread, and the flush fails with
// ERROR_BROKEN_PIPE. A flush made once the peer had closed returns at once.
void FlushWhenPeerCloses(Scenarios &scenarios)
{
    struct Case {
        const char *name;
        jint pipeMode;
        bool serverFlushes;
    };
    const Case cases[] = {{"bytes_server_flushes", PIPE_TYPE_BYTE, true},
                          {"bytes_client_flushes", PIPE_TYPE_BYTE, false},
                          {"messages_server_flushes", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                           true},
                          {"messages_client_flushes", PIPE_TYPE_MESSAGE, false}};
    for (const Case &c : cases) {
        scenarios.RunReleased(
            std::string("pipe.flush_when_peer_closes_") + c.name,
            [&](JavaThread &t, JavaThread &released) {
                Connection connection = ConnectOnOneThread(t, UniquePipeName("flush-closed"),
                                                           c.pipeMode);
                Handle flusher = c.serverFlushes ? connection.server : connection.client;
                Handle peer = c.serverFlushes ? connection.client : connection.server;
                t.WriteFile(flusher, "unread");
                bool closed = false;
                WhileWaiting(
                    t, "FlushFileBuffers", [&] { closed = released.CloseHandle(peer) != 0; },
                    [&] { t.FlushFileBuffers(flusher); });
                if (!closed) {
                    t.CloseHandle(peer);
                }
                t.FlushFileBuffers(flusher);  // nothing written since
                t.CloseHandle(flusher);

                // Closed before the flush: it returns at once.
                connection = ConnectOnOneThread(t, UniquePipeName("flush-closed"), c.pipeMode);
                flusher = c.serverFlushes ? connection.server : connection.client;
                peer = c.serverFlushes ? connection.client : connection.server;
                t.WriteFile(flusher, "unread");
                t.CloseHandle(peer);
                t.FlushFileBuffers(flusher);
                t.CloseHandle(flusher);
            });
    }

    // A server that disconnects while its client flushes.
    scenarios.RunReleased("pipe.flush_when_server_disconnects", [](JavaThread &t,
                                                                   JavaThread &released) {
        Connection connection = ConnectOnOneThread(t, UniquePipeName("flush-disconnect"),
                                                   PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "unread");
        WhileWaiting(
            t, "FlushFileBuffers", [&] { released.DisconnectNamedPipe(connection.server); },
            [&] { t.FlushFileBuffers(connection.client); });
        CloseBoth(t, connection);
    });
}

// A WaitNamedPipe that waits when the pipe's last instance closes. The pipe
// exists as long as a server or client has a handle to it.
void WaitWhenLastInstanceCloses(Scenarios &scenarios)
{
    scenarios.RunReleased("pipe.wait_when_last_instance_closes",
                          [](JavaThread &t, JavaThread &released) {
                              // No handle remains: the instance is disconnected, its client gone.
                              PipeName pipe = UniquePipeName("last-instance");
                              Handle server = CreatePipe(t, pipe, PIPE_TYPE_BYTE);
                              t.CloseHandle(t.CreateFile("gone", pipe, GENERIC_READ_WRITE));
                              t.ConnectNamedPipe(server);
                              t.DisconnectNamedPipe(server);
                              WhileWaiting(
                                  t, "WaitNamedPipe", [&] { released.CloseHandle(server); },
                                  [&] { t.WaitNamedPipe(pipe, kGenerousWait); });
                          });

    scenarios.RunReleased("pipe.wait_when_a_client_holds_the_closed_pipe",
                          [](JavaThread &t, JavaThread &released) {
                              PipeName pipe = UniquePipeName("last-instance-held");
                              Handle server = CreatePipe(t, pipe, PIPE_TYPE_BYTE);
                              Handle client = t.CreateFile("client", pipe, GENERIC_READ_WRITE);
                              WhileWaiting(
                                  t, "WaitNamedPipe", [&] { released.CloseHandle(server); },
                                  [&] { t.WaitNamedPipe(pipe, 2000); });
                              t.CloseHandle(client);
                              t.WaitNamedPipe(pipe, 1000);
                          });
}

// A WaitNamedPipe that waits while every instance is taken returns once a
// new instance listens.
void WaitReleasedByNewInstance(Scenarios &scenarios)
{
    scenarios.RunReleased("pipe.wait_released_by_new_instance", [](JavaThread &t,
                                                                   JavaThread &released) {
        PipeName pipe = UniquePipeName("new-instance");
        Handle first = CreateInstance(t, "first", pipe, PIPE_TYPE_BYTE, 2);
        Handle taker = t.CreateFile("taker", pipe, GENERIC_READ_WRITE);
        Handle second{-1, "second"};
        WhileWaiting(
            t, "WaitNamedPipe",
            [&] { second = CreateInstance(released, "second", pipe, PIPE_TYPE_BYTE, 2); },
            [&] { t.WaitNamedPipe(pipe, kGenerousWait); });
        Handle next = t.CreateFile("next", pipe, GENERIC_READ_WRITE);
        t.WriteFile(second, "second");
        t.ReadFile(next, 64);
        // A disconnect does not make an instance listen: the wait runs out.
        WhileWaiting(
            t, "WaitNamedPipe", [&] { released.DisconnectNamedPipe(second); },
            [&] { t.WaitNamedPipe(pipe, 2000); });
        for (const Handle &handle : {next, taker, first, second}) {
            t.CloseHandle(handle);
        }
    });
}

// An instance reused after a disconnect while its former client still holds
// its end: ConnectNamedPipe waits for the next client, and the former one
// stays disconnected.
void InstanceReusedAfterDisconnect(Scenarios &scenarios)
{
    scenarios.RunReleased("pipe.instance_reused_while_the_former_client_holds_it",
                          [](JavaThread &t, JavaThread &released) {
                              PipeName pipe = UniquePipeName("reused");
                              Handle server = CreatePipe(t, pipe, PIPE_TYPE_BYTE);
                              Handle former = t.CreateFile("former", pipe, GENERIC_READ_WRITE);
                              t.DisconnectNamedPipe(server);
                              Handle next{-1, "next"};
                              WhileWaiting(
                                  t, "ConnectNamedPipe",
                                  [&] {
                                      next = released.CreateFile("next", pipe, GENERIC_READ_WRITE);
                                  },
                                  [&] { t.ConnectNamedPipe(server); });
                              t.ReadFile(former, 64);
                              t.WriteFile(former, "x");
                              t.WriteFile(next, "to server");
                              t.ReadFile(server, 64);
                              t.WriteFile(server, "to next");
                              t.ReadFile(next, 64);
                              t.ReadFile(former, 64);
                              for (const Handle &handle : {former, next, server}) {
                                  t.CloseHandle(handle);
                              }
                          });
}

}  // namespace

void RunScenarios(const Exports &exports, Record &record)
{
    Scenarios scenarios(exports, record);
    PipeScenarios(scenarios);
    ServerScenarios(scenarios);
    CallsOnOneHandleTakeTurns(scenarios);
    LongestListeningFirst(scenarios);
    FlushWhenPeerCloses(scenarios);
    WaitWhenLastInstanceCloses(scenarios);
    WaitReleasedByNewInstance(scenarios);
    InstanceReusedAfterDisconnect(scenarios);
    EmptyMessageScenarios(scenarios);
    ArgumentScenarios(scenarios);
    FileScenarios(scenarios);
    BadHandleScenarios(scenarios);
    DiagnosticScenarios(scenarios);
}

}  // namespace conformance

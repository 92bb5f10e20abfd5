// Every scenario uses names of its own: pipes unique to the run (pipe_name),
// files relative to the working directory, which each run gets fresh. A step
// that follows a failed one still runs, as careless Java code would go on,
// and records what the system does then.
#include "scenarios.h"

#include <functional>
#include <string>
#include <vector>

#include "host.h"
#include "java.h"

namespace conformance {

namespace {

// The values of Windows' constants that a Java caller passes.
constexpr jint PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr jint FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr jint PIPE_TYPE_BYTE = 0x00000000;
constexpr jint PIPE_TYPE_MESSAGE = 0x00000004;
constexpr jint PIPE_READMODE_MESSAGE = 0x00000002;
constexpr jint PIPE_UNLIMITED_INSTANCES = 255;
constexpr jint NMPWAIT_USE_DEFAULT_WAIT = 0;
constexpr jint NMPWAIT_WAIT_FOREVER = -1;
constexpr jint GENERIC_READ = static_cast<jint>(0x80000000u);
constexpr jint GENERIC_WRITE = 0x40000000;
constexpr jint GENERIC_READ_WRITE = GENERIC_READ | GENERIC_WRITE;
constexpr jint FILE_SHARE_READ = 0x00000001;
constexpr jint FILE_SHARE_WRITE = 0x00000002;
constexpr jint CREATE_NEW = 1;
constexpr jint CREATE_ALWAYS = 2;
constexpr jint OPEN_EXISTING = 3;
constexpr jint OPEN_ALWAYS = 4;
constexpr jint TRUNCATE_EXISTING = 5;
constexpr jint FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr jint FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr jint FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

constexpr jint kBufferSize = 512;

using Steps = std::function<void(JavaThread &)>;

class Scenarios {
public:
    Scenarios(const Exports &exports, Record &record) : exports_(exports), record_(record) {}

    // A scenario of one thread.
    void run(const std::string &name, const Steps &steps)
    {
        record_.begin(name);
        JavaThread main(exports_, record_.thread("main"));
        steps(main);
    }

    // A scenario of a server thread and a client thread at the same time.
    void run(const std::string &name, const Steps &server_steps, const Steps &client_steps)
    {
        record_.begin(name);
        JavaThread server(exports_, record_.thread("server"));
        JavaThread client(exports_, record_.thread("client"));
        run_concurrently([&] { server_steps(server); }, [&] { client_steps(client); });
    }

private:
    const Exports &exports_;
    Record &record_;
};

Handle create_pipe(JavaThread &thread, const PipeName &pipe, jint pipeMode)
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

Connection connect_on_one_thread(JavaThread &thread, const PipeName &pipe, jint pipeMode)
{
    Handle server = create_pipe(thread, pipe, pipeMode);
    Handle client = thread.CreateFile("client", pipe, GENERIC_READ_WRITE);
    thread.ConnectNamedPipe(server);
    return {server, client};
}

// After an open that should fail: should it succeed, the handle is closed,
// so that it doesn't change what the next steps see.
void close_if_opened(JavaThread &thread, const Handle &handle)
{
    if (handle.value != -1) {
        thread.CloseHandle(handle);
    }
}

void close_both(JavaThread &thread, const Connection &connection)
{
    thread.CloseHandle(connection.client);
    thread.CloseHandle(connection.server);
}

// The server's road and the client's, on two threads: two clients one after
// the other on the same instance. The gates only order steps whose order
// matters to their results; each thread records its own lines.
void server_and_client(Scenarios &scenarios)
{
    PipeName pipe = pipe_name("server-and-client");
    Gate created, first_client_closed, disconnected, second_client_closed;
    scenarios.run(
        "pipe.server_and_client",
        [&](JavaThread &server) {
            Handle instance = create_pipe(server, pipe, PIPE_TYPE_BYTE);
            created.open();
            server.ConnectNamedPipeRacingClient(instance);
            server.ReadFile(instance, 64);
            server.WriteFile(instance, "world!");
            server.FlushFileBuffers(instance);  // returns once the client has read it all
            first_client_closed.wait();
            server.DisconnectNamedPipe(instance);
            disconnected.open();
            server.ConnectNamedPipeRacingClient(instance);
            server.WriteFile(instance, "again");
            server.ReadFile(instance, 64);
            second_client_closed.wait();
            server.DisconnectNamedPipe(instance);
            server.CloseHandle(instance);
        },
        [&](JavaThread &client) {
            created.wait();
            client.WaitNamedPipe(pipe, NMPWAIT_WAIT_FOREVER);
            Handle first = client.CreateFile("first", pipe, GENERIC_READ_WRITE);
            client.WriteFile(first, "hello");
            client.ReadFile(first, 64);
            client.CloseHandle(first);
            first_client_closed.open();
            disconnected.wait();
            client.WaitNamedPipe(pipe, NMPWAIT_WAIT_FOREVER);
            Handle second = client.CreateFile("second", pipe, GENERIC_READ_WRITE);
            client.ReadFile(second, 64);
            client.WriteFile(second, "bye");
            client.CloseHandle(second);
            second_client_closed.open();
        });
}

void pipe_scenarios(Scenarios &scenarios)
{
    server_and_client(scenarios);

    scenarios.run("pipe.client_before_connect", [](JavaThread &t) {
        Connection connection = connect_on_one_thread(t, pipe_name("early"), PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "early");
        t.ReadFile(connection.server, 64);
        close_both(t, connection);
    });

    scenarios.run("pipe.all_instances_busy", [](JavaThread &t) {
        PipeName pipe = pipe_name("busy");
        Handle server = create_pipe(t, pipe, PIPE_TYPE_BYTE);
        Handle client = t.CreateFile("client", pipe, GENERIC_READ_WRITE);
        close_if_opened(t, t.CreateFile("second", pipe, GENERIC_READ_WRITE));
        t.WaitNamedPipe(pipe, 1);
        close_if_opened(t, t.CreateNamedPipe("beyond", pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                             1, kBufferSize, kBufferSize, 0));
        t.CloseHandle(client);
        t.CloseHandle(server);
    });

    scenarios.run("pipe.first_instance_flag", [](JavaThread &t) {
        PipeName pipe = pipe_name("first");
        Handle first = t.CreateNamedPipe("first", pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0);
        Handle second = t.CreateNamedPipe(
            "second", pipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE,
            PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0);
        close_if_opened(t, second);
        t.CloseHandle(first);
    });

    scenarios.run("pipe.missing", [](JavaThread &t) {
        PipeName missing = pipe_name("missing");
        t.WaitNamedPipe(missing, NMPWAIT_USE_DEFAULT_WAIT);
        t.WaitNamedPipe(missing, NMPWAIT_WAIT_FOREVER);  // no pipe to wait for: fails at once
        close_if_opened(t, t.CreateFile("client", missing, GENERIC_READ_WRITE));
    });

    scenarios.run("pipe.not_a_pipe_name", [](JavaThread &t) {
        close_if_opened(t, t.CreateNamedPipe("server", {"not-a-pipe-name", "\"not-a-pipe-name\""},
                                             PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, kBufferSize,
                                             kBufferSize, 0));
    });

    scenarios.run("pipe.listening", [](JavaThread &t) {
        Handle server = create_pipe(t, pipe_name("listening"), PIPE_TYPE_BYTE);
        t.ReadFile(server, 16);
        t.WriteFile(server, "x");
        t.CloseHandle(server);
    });

    scenarios.run("pipe.client_closed", [](JavaThread &t) {
        Connection connection =
            connect_on_one_thread(t, pipe_name("client-closed"), PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "last");
        t.CloseHandle(connection.client);
        t.ReadFile(connection.server, 64);  // what was written before the close
        t.ReadFile(connection.server, 64);
        t.WriteFile(connection.server, "x");
        t.DisconnectNamedPipe(connection.server);
        t.CloseHandle(connection.server);
    });

    scenarios.run("pipe.server_closed", [](JavaThread &t) {
        Connection connection =
            connect_on_one_thread(t, pipe_name("server-closed"), PIPE_TYPE_BYTE);
        t.CloseHandle(connection.server);
        t.ReadFile(connection.client, 64);
        t.WriteFile(connection.client, "x");
        t.CloseHandle(connection.client);
    });

    scenarios.run("pipe.after_disconnect", [](JavaThread &t) {
        Connection connection = connect_on_one_thread(t, pipe_name("disconnected"), PIPE_TYPE_BYTE);
        t.WriteFile(connection.client, "dropped");
        t.DisconnectNamedPipe(connection.server);
        t.ReadFile(connection.client, 64);
        t.WriteFile(connection.client, "x");
        t.ReadFile(connection.server, 64);
        t.WriteFile(connection.server, "x");
        close_both(t, connection);
    });

    scenarios.run("pipe.byte_mode_short_reads", [](JavaThread &t) {
        Connection connection = connect_on_one_thread(t, pipe_name("bytes"), PIPE_TYPE_BYTE);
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
        close_both(t, connection);
    });

    scenarios.run("pipe.message_mode", [](JavaThread &t) {
        Connection connection = connect_on_one_thread(t, pipe_name("messages"),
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
        close_both(t, connection);
    });
}

// Opens a file that shouldn't open (see close_if_opened).
void open_refused(JavaThread &t, const std::string &fileName, jint desiredAccess, jint shareMode,
                  jint creationDisposition, jint flagsAndAttributes = FILE_ATTRIBUTE_NORMAL)
{
    close_if_opened(t, t.CreateFile("opened", fileName, desiredAccess, shareMode,
                                    creationDisposition, flagsAndAttributes));
}

void file_scenarios(Scenarios &scenarios)
{
    scenarios.run("file.write_and_read_back", [](JavaThread &t) {
        const std::string name = "written.txt";
        Handle writer = t.CreateFile("writer", name, GENERIC_READ_WRITE, 0, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
        t.GetLastError();  // 0: the file is new
        t.WriteFile(writer, "hello, file");
        t.WriteFile(writer, "");
        t.FlushFileBuffers(writer);
        t.CloseHandle(writer);
        Handle reader = t.CreateFile("reader", name, GENERIC_READ, FILE_SHARE_READ,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(reader, 5);
        t.ReadFile(reader, 64);
        t.ReadFile(reader, 64);  // at the end: success, no bytes
        t.ReadFile(reader, 0);
        t.CloseHandle(reader);
    });

    scenarios.run("file.existing", [](JavaThread &t) {
        const std::string name = "existing.txt";
        Handle file = t.CreateFile("file", name, GENERIC_WRITE, 0, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(file, "content");
        t.CloseHandle(file);
        open_refused(t, name, GENERIC_WRITE, 0, CREATE_NEW);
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

    scenarios.run("file.missing", [](JavaThread &t) {
        open_refused(t, "missing.txt", GENERIC_READ, 0, OPEN_EXISTING);
        open_refused(t, "missing.txt", GENERIC_WRITE, 0, TRUNCATE_EXISTING);
        open_refused(t, "missing-directory/file.txt", GENERIC_READ, 0, OPEN_EXISTING);
        open_refused(t, "missing-directory\\file.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
    });

    scenarios.run("file.names", [](JavaThread &t) {
        open_refused(t, "", GENERIC_READ, 0, OPEN_EXISTING);
        open_refused(t, "bad|name.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
        open_refused(t, "\\\\.\\no-such-device", GENERIC_READ, 0, OPEN_EXISTING);
        // A directory, without FILE_FLAG_BACKUP_SEMANTICS.
        open_refused(t, ".", GENERIC_READ, 0, OPEN_EXISTING);
        // No such disposition.
        open_refused(t, "written.txt", GENERIC_READ, 0, 0);
    });

    scenarios.run("file.truncate", [](JavaThread &t) {
        const std::string name = "truncated.txt";
        Handle file = t.CreateFile("file", name, GENERIC_WRITE, 0, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(file, "to be cut");
        t.CloseHandle(file);
        Handle truncated = t.CreateFile("truncated", name, GENERIC_READ_WRITE, 0,
                                        TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(truncated, 64);
        t.CloseHandle(truncated);
    });

    // TRUNCATE_EXISTING is documented to need GENERIC_WRITE.
    scenarios.run("file.truncate_without_write_access", [](JavaThread &t) {
        const std::string name = "kept.txt";
        Handle file = t.CreateFile("file", name, GENERIC_WRITE, 0, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
        t.WriteFile(file, "kept?");
        t.CloseHandle(file);
        open_refused(t, name, GENERIC_READ, 0, TRUNCATE_EXISTING);
        Handle reader = t.CreateFile("reader", name, GENERIC_READ, 0, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(reader, 64);
        t.CloseHandle(reader);
    });

    // Whether a read-only file refuses write access depends on who runs Wine:
    // root opens it whatever its mode. Only what holds for every user is here.
    scenarios.run("file.attributes", [](JavaThread &t) {
        Handle read_only = t.CreateFile("read_only", "read-only.txt", GENERIC_WRITE, 0,
                                        CREATE_NEW, FILE_ATTRIBUTE_READONLY);
        t.WriteFile(read_only, "written once");  // the creating handle may write
        t.CloseHandle(read_only);
        Handle reader = t.CreateFile("reader", "read-only.txt", GENERIC_READ, 0, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
        t.ReadFile(reader, 64);
        t.CloseHandle(reader);

        Handle temporary = t.CreateFile("temporary", "temporary.txt", GENERIC_WRITE, 0,
                                        CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
        t.CloseHandle(temporary);
        open_refused(t, "temporary.txt", GENERIC_READ, 0, OPEN_EXISTING);  // deleted on close
    });

    scenarios.run("file.wrong_access", [](JavaThread &t) {
        const std::string name = "access.txt";
        Handle writer = t.CreateFile("writer", name, GENERIC_WRITE, FILE_SHARE_READ,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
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

    scenarios.run("file.sharing", [](JavaThread &t) {
        const std::string name = "shared.txt";
        Handle only = t.CreateFile("only", name, GENERIC_READ_WRITE, 0, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
        open_refused(t, name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        t.CloseHandle(only);
        Handle again = t.CreateFile("again", name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL);
        t.CloseHandle(again);
    });
}

// Handles that name nothing: one closed, 0, and one never handed out (a
// multiple of 4, as handles are, far above any in use).
std::vector<Handle> bad_handles(JavaThread &t)
{
    Handle file = t.CreateFile("file", "closed.txt", GENERIC_READ_WRITE, 0, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL);
    t.CloseHandle(file);
    return {{file.value, "closed"}, {0, "0"}, {0x12340000, "0x12340000"}};
}

void bad_handle_scenarios(Scenarios &scenarios)
{
    scenarios.run("handle.bad", [](JavaThread &t) {
        for (const Handle &handle : bad_handles(t)) {
            t.CloseHandle(handle);
            t.ReadFile(handle, 4);
            t.WriteFile(handle, "x");
            t.FlushFileBuffers(handle);
        }
    });

    scenarios.run("pipe.bad_handle", [](JavaThread &t) {
        for (const Handle &handle : bad_handles(t)) {
            t.ConnectNamedPipe(handle);
            t.DisconnectNamedPipe(handle);
        }
    });

    // -1 is also the handle of the current process, which CloseHandle accepts.
    scenarios.run("handle.invalid_handle_value", [](JavaThread &t) {
        Handle invalid = {-1, "-1"};
        t.ReadFile(invalid, 4);
        t.WriteFile(invalid, "x");
        t.CloseHandle(invalid);
    });
}

void diagnostic_scenarios(Scenarios &scenarios)
{
    scenarios.run("format_message", [](JavaThread &t) {
        // The codes the other scenarios meet, and one with no message at all.
        const std::vector<jint> codes = {0,   2,   3,   5,   6,   32,  80,  109, 120, 121,
                                         123, 183, 231, 232, 233, 234, 535, 536, -1};
        for (jint code : codes) {
            t.FormatMessage(code);
        }
    });

    // What reaches standard output is the run's to record: see print.stdout.
    scenarios.run("print", [](JavaThread &t) {
        t.Print("hello");
        t.Print("");
        t.Print("100% \\ \"quoted\" %s %d");
        t.Print("two\nlines");
        t.Print("caf\xc3\xa9");
    });
}

}  // namespace

void run_scenarios(const Exports &exports, Record &record)
{
    Scenarios scenarios(exports, record);
    pipe_scenarios(scenarios);
    file_scenarios(scenarios);
    bad_handle_scenarios(scenarios);
    diagnostic_scenarios(scenarios);
}

}  // namespace conformance

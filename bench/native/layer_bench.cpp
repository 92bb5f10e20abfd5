// The limit of this design: a C++ program that makes the layer's kernel32
// calls itself, with a buffer it reuses. On Linux it links the layer's shared
// build (libostrel_kernel32.so); cross-built for Windows, the same source
// calls the system's kernel32, which under Wine is Wine's own.
//
//   layer_bench --workload throughput|latency|scale|growth|percall|echo|connect [...]
//
// connect: one client thread connects, makes a 1-byte round trip and closes,
// over and over, to a server thread that keeps a spare instance listening
// while it serves a client, as PipeServer does; connections per second.
//
// echo: a message echoed over overlapped ends, each with its own completion
// port (overlapped_echo.h), --size bytes.
#include <windows.h>
#ifndef _WIN32
#include <unistd.h>
#include <win32_constants.h>
#endif

#include "overlapped_echo.h"
#include "workloads.h"

namespace {

// The number goes into the pipe names below, so that two runs at the same time do not open each
// other's pipes.
unsigned long ProcessId()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Blocking pipe or device ends for the streaming workloads and PerCall. Callers fill it by
// position, as in {0, true}, so bufferSize and device must stay first and in this order.
struct LayerTransport {
    using End = HANDLE;
    DWORD bufferSize;
    bool device;  // both ends are one handle to a device that takes and gives bytes
    // Numbers the pipes of this object. Each Open takes the next value atomically, so two calls on
    // one transport cannot get the same name.
    std::atomic<int> sequence{0};

    // Reads the calling thread's last error, so it must run on the thread whose call failed,
    // before another call replaces the value.
    std::string Failure() { return "error " + std::to_string(GetLastError()); }

    // Gives a connected pair, or false. In pipe mode a helper thread waits in ConnectNamedPipe
    // while this thread opens the client end, because both calls block and one thread could not do
    // both.
    bool Open(End *server, End *client)
    {
        if (device) {
#ifdef _WIN32
            const char *path = "NUL";
#else
            const char *path = "/dev/zero";
#endif
            *server = *client = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                            OPEN_EXISTING, 0, NULL);
            return *server != INVALID_HANDLE_VALUE;
        }
        // For process 4242 the first pipe is \\.\pipe\ostrel-bench-4242-0 and the next ends in -1.
        // Each name allows a single instance, so a pair never shares its name with another.
        std::string name = "\\\\.\\pipe\\ostrel-bench-" + std::to_string(ProcessId()) + "-" +
                           std::to_string(sequence++);
        *server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, bufferSize,
                                   bufferSize, 0, NULL);
        if (*server == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "CreateNamedPipeA(%s): error %lu\n", name.c_str(),
                         static_cast<unsigned long>(GetLastError()));
            return false;
        }
        // Written by the accepting thread and read here only after Join. The thread's lambda
        // captures these locals by reference, so every path out of this function from here on has
        // to join first.
        std::atomic<bool> connected{false};
        End listening = *server;
        bench::Thread accept([&] {
            // If the client opens the pipe before ConnectNamedPipe is called, the call returns
            // zero with ERROR_PIPE_CONNECTED. The pair is connected all the same, so this counts
            // as success.
            connected = ConnectNamedPipe(listening, NULL) || GetLastError() == ERROR_PIPE_CONNECTED;
        });
        *client = INVALID_HANDLE_VALUE;
        // Only ERROR_PIPE_BUSY leads to another try; a different error ends the loop at once. With
        // up to 1000 ms of waiting per try, 100 tries take about 100 seconds at worst.
        for (int attempt = 0; attempt < 100 && *client == INVALID_HANDLE_VALUE; ++attempt) {
            *client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                  OPEN_EXISTING, 0, NULL);
            if (*client == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) {
                // The result is not needed: the next CreateFileA shows whether an instance became
                // free.
                WaitNamedPipeA(name.c_str(), 1000);
            } else if (*client == INVALID_HANDLE_VALUE) {
                std::fprintf(stderr, "CreateFileA(%s): error %lu\n", name.c_str(),
                             static_cast<unsigned long>(GetLastError()));
                break;
            }
        }
        if (*client == INVALID_HANDLE_VALUE) {
            CloseHandle(*server);  // wakes the accepting thread
            accept.Join();
            return false;
        }
        // The client end may be open before ConnectNamedPipe has returned, so `connected` is final
        // only after this.
        accept.Join();
        return connected;
    }
    // Returns the bytes read, which on a byte pipe may be fewer than `count`, or -1 on failure.
    long Read(End end, void *buffer, long count)
    {
        DWORD got = 0;
        return ReadFile(end, buffer, static_cast<DWORD>(count), &got, NULL) ? static_cast<long>(got)
                                                                            : -1;
    }
    long Write(End end, const void *buffer, long count)
    {
        DWORD put = 0;
        return WriteFile(end, buffer, static_cast<DWORD>(count), &put, NULL)
                   ? static_cast<long>(put)
                   : -1;
    }
    // In device mode both ends are the same handle, and closing each end would close it twice.
    // Nothing is closed here then; PerCall closes the handle itself.
    void Close(End end)
    {
        if (!device) {
            CloseHandle(end);
        }
    }
};

// Overlapped ends with their ports, straight on kernel32.
struct OverlappedCalls {
    using End = HANDLE;
    using Port = HANDLE;
    DWORD bufferSize;
    std::atomic<int> sequence{0};

    std::string Failure() { return "error " + std::to_string(GetLastError()); }

    // The server's connect is under way when the client opens, as a server's would be.
    bool OpenPair(End *server, End *client)
    {
        // The extra word in the name keeps these pipes apart from LayerTransport's, whose numbers
        // also start at 0.
        std::string name = "\\\\.\\pipe\\ostrel-bench-overlapped-" + std::to_string(ProcessId()) +
                           "-" + std::to_string(sequence++);
        *server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, bufferSize,
                                   bufferSize, 0, NULL);
        if (*server == INVALID_HANDLE_VALUE) {
            return false;
        }
        // The system writes to this record until the connect completes, and it lives on the stack,
        // so the function must not return while the connect is pending.
        OVERLAPPED connect = {};
        // Manual reset and initially unset: once the connect completes, the event stays set,
        // however late the wait begins.
        connect.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (connect.hEvent == NULL) {
            return false;
        }
        BOOL connected = ConnectNamedPipe(*server, &connect);
        // Saved at once, because CreateFileA below may overwrite the last error, and both later
        // branches depend on how the connect began.
        DWORD error = connected ? ERROR_SUCCESS : GetLastError();
        *client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
        if (*client == INVALID_HANDLE_VALUE) {
            // The cleanup calls can change the last error. It is kept here and put back before
            // returning, so that Failure() reports why CreateFileA failed.
            DWORD why = GetLastError();
            CloseHandle(*server);  // ends the connect, which must be over before its record goes
            // Only a pending connect sets the event. After ERROR_PIPE_CONNECTED nothing would, and
            // the wait without limit would never end.
            if (error == ERROR_IO_PENDING) {
                WaitForSingleObject(connect.hEvent, INFINITE);
            }
            CloseHandle(connect.hEvent);
            SetLastError(why);
            return false;
        }
        if (error == ERROR_IO_PENDING) {
            DWORD ignored = 0;
            // TRUE makes this block until the connect is over. The byte count means nothing for a
            // connect.
            connected = GetOverlappedResult(*server, &connect, &ignored, TRUE);
        } else {
            connected = connected || error == ERROR_PIPE_CONNECTED;
        }
        CloseHandle(connect.hEvent);
        return connected != FALSE;
    }
    // The first call makes a new port that lets one thread run at a time; the second ties `end` to
    // it with key 1 and returns the same port handle on success.
    bool Associate(End end, Port *port)
    {
        *port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
        return *port != NULL && CreateIoCompletionPort(end, *port, 1, 0) == *port;
    }
    // The calls here take plain addresses, so a block needs no wrapper object, unlike in the JNI
    // program, which builds a direct buffer for it.
    void Wrap(bench::Block &) {}
    // `data` and `record` are offsets into the block, which must stay in place until the
    // completion has been taken. True means started, not finished: even a call that succeeds at
    // once queues its completion to the port by default.
    bool Start(End end, bench::Block &block, bool read, size_t data, long count, size_t record)
    {
        LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(block.At(record));
        BOOL done = read
                        ? ReadFile(end, block.At(data), static_cast<DWORD>(count), NULL, overlapped)
                        : WriteFile(end, block.At(data), static_cast<DWORD>(count), NULL,
                                    overlapped);
        return done || GetLastError() == ERROR_IO_PENDING;
    }
    // Waits without limit for at least one completion, writes up to `count` entries at offset
    // `entries` and returns how many came, or -1. The block needs room for `count`
    // OVERLAPPED_ENTRY records there.
    long Take(Port port, bench::Block &block, size_t entries, long count)
    {
        ULONG taken = 0;
        return GetQueuedCompletionStatusEx(port,
                                           reinterpret_cast<LPOVERLAPPED_ENTRY>(block.At(entries)),
                                           static_cast<ULONG>(count), &taken, INFINITE, FALSE)
                   ? static_cast<long>(taken)
                   : -1;
    }
    void Close(End end) { CloseHandle(end); }
    void ClosePort(Port port) { CloseHandle(port); }
};

// The cost of one call: the pass-through GetLastError, or a 16-byte
// WriteFile and ReadFile pair on a device.
void PerCall(const bench::Args &args, const bench::Timing &timing)
{
    // TimeCalls divides by this number, so each body must make exactly this many calls. Reading
    // the clock once per 1000 calls also keeps its cost out of the result.
    const long long batch = 1000;
    std::string list = args.Get("ops", "getlasterror,pair16");
    // A plain substring search, so the order and the separators in --ops do not matter.
    if (list.find("getlasterror") != std::string::npos) {
        // The volatile store gives the sum a use that the compiler has to keep.
        volatile DWORD sink = 0;
        bench::TimeCalls("percall/getlasterror", timing, batch, [&] {
            DWORD sum = 0;
            for (long long i = 0; i < batch; ++i) {
                sum += GetLastError();
            }
            sink = sink + sum;
        });
    }
    if (list.find("pair16") == std::string::npos) {
        return;
    }
    // The buffer size is 0 because device mode never reads it.
    LayerTransport device{0, true};
    HANDLE server, client;
    if (!device.Open(&server, &client)) {
        bench::Die("opening the device: " + device.Failure());
    }
    char buffer[16] = {0};
    bench::TimeCalls("percall/pair16", timing, batch, [&] {
        for (long long i = 0; i < batch; ++i) {
            DWORD n = 0;
            // Only success is checked, not `n`: a read from NUL succeeds with 0 bytes. One write
            // and one read together count as one call in the printed time.
            if (!WriteFile(client, buffer, 16, &n, NULL) ||
                !ReadFile(server, buffer, 16, &n, NULL)) {
                bench::Die("WriteFile and ReadFile on the device: " + device.Failure());
            }
        }
    });
    // Called directly, since device.Close does nothing in device mode, and only once, since
    // `client` is the same handle.
    CloseHandle(server);
}

// The server's loop: the instance that a client connected to is served while
// the next one listens; each served instance is closed once its client has.
void Connect(const bench::Timing &timing)
{
    std::string name = "\\\\.\\pipe\\ostrel-bench-connect-" + std::to_string(ProcessId());
    auto create = [&name] {
        // All instances share one name, and the served one and the listening one exist together,
        // hence no limit of one instance as in Open.
        return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, NULL);
    };
    // Made before either thread starts, so the client's first CreateFileA finds the name.
    HANDLE listening = create();
    if (listening == INVALID_HANDLE_VALUE) {
        bench::Die("CreateNamedPipeA: error " + std::to_string(GetLastError()));
    }
    std::atomic<bool> stop{false}, finished{false};  // the client's, then the server's
    std::string failure;
    // Only the client thread may call Add, which is a load and a store rather than one atomic
    // step.
    bench::Counter connections;
    bench::Thread server([&] {
        for (;;) {
            BOOL connected = ConnectNamedPipe(listening, NULL) ||
                             GetLastError() == ERROR_PIPE_CONNECTED;
            // Checked after the connect returns, because the connection that ends the run is the
            // one main opens after setting `finished`. That connection is not served.
            if (finished.load()) {
                CloseHandle(listening);
                return;
            }
            HANDLE served = listening;
            // The replacement is created before the client is served, so the name always has an
            // instance while the loop runs.
            listening = create();
            if (listening == INVALID_HANDLE_VALUE) {
                failure = "CreateNamedPipeA: error " + std::to_string(GetLastError());
                CloseHandle(served);
                return;
            }
            char byte = 0;
            DWORD n = 0;
            if (connected && ReadFile(served, &byte, 1, &n, NULL) &&
                WriteFile(served, &byte, 1, &n, NULL)) {
                ReadFile(served, &byte, 1, &n, NULL);  // fails once the client has closed
            }
            CloseHandle(served);
        }
    });
    bench::Thread client([&] {
        // Relaxed order is enough: the flag carries no other data, and Join orders the rest.
        while (!stop.load(std::memory_order_relaxed)) {
            HANDLE end = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                     OPEN_EXISTING, 0, NULL);
            if (end == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) {
                WaitNamedPipeA(name.c_str(), 1000);
                // Not counted as a connection. Going back to the loop's condition also lets a stop
                // be noticed after a wait of at most about a second.
                continue;
            }
            char byte = 'p';
            DWORD n = 0;
            // The chain performs the round trip as it is evaluated and stops at the first step
            // that fails. With an invalid handle, nothing is written. A read that succeeds with 0
            // bytes gives "ReadFile's count", and nullptr means that every step worked.
            const char *step = end == INVALID_HANDLE_VALUE           ? "CreateFileA"
                               : !WriteFile(end, &byte, 1, &n, NULL) ? "WriteFile"
                               : !ReadFile(end, &byte, 1, &n, NULL)  ? "ReadFile"
                               : n != 1                              ? "ReadFile's count"
                                                                     : nullptr;
            if (step != nullptr) {
                // The error is taken before CloseHandle can replace it.
                failure = std::string(step) + ": error " + std::to_string(GetLastError());
                if (end != INVALID_HANDLE_VALUE) {
                    CloseHandle(end);
                }
                break;
            }
            CloseHandle(end);
            // Counted after the close, so the rate covers the whole cycle of connect, round trip
            // and close.
            connections.Add(1);
        }
    });
    // Blocks this thread for the warm-up and all intervals, by default 500 + 5 * 200 = 1500 ms,
    // while the two threads work.
    bench::Sample("connect/rate", {&connections}, timing, false);
    stop = true;
    // The client must be gone before `finished` is set; otherwise the server could take one of its
    // connections as the signal to leave and close it without an answer.
    client.Join();
    finished = true;
    // Wakes the server's ConnectNamedPipe, unless it failed and left already.
    HANDLE wake = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                              NULL);
    server.Join();
    if (wake != INVALID_HANDLE_VALUE) {
        CloseHandle(wake);
    }
    // Read only after both threads have been joined, since either may have written it. A failure
    // during the run is therefore reported after the sampled lines.
    if (!failure.empty()) {
        bench::Die(failure);
    }
}

}  // namespace

// percall, connect and echo are handled here; any other name goes to RunStreaming, whose false
// result ends the program as an unknown workload.
int main(int argc, char **argv)
{
    bench::Args args(argc, argv);
    bench::Timing timing(args);
    if (args.Get("workload", "") == "percall") {
        PerCall(args, timing);
        return 0;
    }
    if (args.Get("workload", "") == "connect") {
        Connect(timing);
        return 0;
    }
    if (args.Get("workload", "") == "echo") {
        OverlappedCalls calls{static_cast<DWORD>(args.Num("pipe-buffer", 65536))};
        bench::OverlappedEcho(calls, static_cast<long>(args.Num("size", 65536)), timing);
        return 0;
    }
    LayerTransport transport{static_cast<DWORD>(args.Num("pipe-buffer", 65536)),
                             args.Get("target", "pipe") == "device"};
    if (!bench::RunStreaming(transport, args, timing)) {
        bench::Die("unknown --workload " + args.Get("workload", ""));
    }
    return 0;
}

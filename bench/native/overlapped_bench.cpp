// What an overlapped operation costs through the layer's completion engine,
// beside the synchronous calls and a bare socket under epoll: a 16-byte round
// trip (the pair: write 16 bytes, the peer echoes them, read 16) and a 64 KiB
// echo, between this process and a forked child that serves.
//
//   overlapped_bench [--seconds S] [--rounds R]
//   overlapped_bench --peer sync|overlapped|skip|epoll [--sizes 16,65536]
//                    [--warmup-ms N] [--iterations N] [--iteration-ms N]
//
// The first form prints a table; the second is a peer of bench/run.sh: one
// line "R roundtrip/SIZE NS" per interval, each interval a round of its own.
//
// Peers: "sync" (ReadFile and WriteFile on handles opened without
// FILE_FLAG_OVERLAPPED), "overlapped" (every completion taken from a port),
// "overlapped, skip" (FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: what completes at
// once is handled at once), "epoll socket" (a non-blocking AF_UNIX socket
// pair and epoll_wait). Each row is the median of R rounds of S seconds.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <win32_constants.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

enum class Peer { Sync, Overlapped, OverlappedSkip, EpollSocket };

const char *NameOf(Peer peer)
{
    switch (peer) {
    case Peer::Sync:
        return "sync layer calls";
    case Peer::Overlapped:
        return "overlapped, port";
    case Peer::OverlappedSkip:
        return "overlapped, port, skip on success";
    case Peer::EpollSocket:
        return "C++ epoll, bare socket";
    }
    return "?";
}

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "overlapped_bench: %s failed: error %lu\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(2);
}

// A pipe end with its port, moving whole buffers, one operation each way at
// most. Every completion comes from the port, but for those that complete at
// once under skip mode.
struct OverlappedEnd {
    HANDLE handle;
    HANDLE port;
    bool skip;
    OVERLAPPED read = {};
    OVERLAPPED write = {};

    void Setup()
    {
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
        if (port == NULL || CreateIoCompletionPort(handle, port, 1, 0) != port) {
            Die("CreateIoCompletionPort");
        }
        if (skip &&
            !SetFileCompletionNotificationModes(handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
            Die("SetFileCompletionNotificationModes");
        }
    }

    enum class Started { Done, Pending, Failed };

    // Done at once (no packet comes), pending (a packet will), or failed.
    Started Start(bool isRead, char *buffer, DWORD count, DWORD *done)
    {
        OVERLAPPED *record = isRead ? &read : &write;
        std::memset(record, 0, sizeof *record);
        BOOL ok = isRead ? ReadFile(handle, buffer, count, done, record)
                         : WriteFile(handle, buffer, count, done, record);
        if (ok) {
            return skip ? Started::Done : Started::Pending;
        }
        return GetLastError() == ERROR_IO_PENDING ? Started::Pending : Started::Failed;
    }

    // Writes `out` (unless null) while it reads `count` bytes into `in`
    // (unless null): false once the peer has gone.
    bool Transfer(char *out, char *in, DWORD count)
    {
        bool writing = false;
        if (out != nullptr) {
            DWORD done = 0;
            Started started = Start(false, out, count, &done);
            if (started == Started::Failed) {
                return false;
            }
            writing = started == Started::Pending;
        }
        DWORD got = in != nullptr ? 0 : count;
        bool reading = false;
        while (got < count || writing) {
            if (!reading && got < count) {
                DWORD done = 0;
                Started started = Start(true, in + got, count - got, &done);
                if (started == Started::Failed) {
                    return false;
                }
                if (started == Started::Done) {
                    got += done;
                    continue;
                }
                reading = true;
            }
            OVERLAPPED_ENTRY entries[4];
            ULONG taken = 0;
            if (!GetQueuedCompletionStatusEx(port, entries, 4, &taken, INFINITE, FALSE)) {
                Die("GetQueuedCompletionStatusEx");
            }
            for (ULONG i = 0; i < taken; ++i) {
                if (entries[i].Internal != 0) {
                    return false;
                }
                if (entries[i].lpOverlapped == &read) {
                    got += entries[i].dwNumberOfBytesTransferred;
                    reading = false;
                } else if (entries[i].lpOverlapped == &write) {
                    writing = false;
                }
            }
        }
        return true;
    }

    // The client writes and reads at once; the server reads, then echoes.
    bool Exchange(char *out, char *in, DWORD count, bool writeFirst)
    {
        if (writeFirst) {
            return Transfer(out, in, count);
        }
        return Transfer(nullptr, in, count) && Transfer(in, nullptr, count);
    }
};

bool ReadAll(HANDLE handle, char *buffer, DWORD count)
{
    DWORD got = 0;
    while (got < count) {
        DWORD done = 0;
        if (!ReadFile(handle, buffer + got, count - got, &done, NULL)) {
            return false;
        }
        got += done;
    }
    return true;
}

bool WriteAll(HANDLE handle, const char *buffer, DWORD count)
{
    DWORD done = 0;
    return WriteFile(handle, buffer, count, &done, NULL) != 0;
}

// The socket variant: a non-blocking socket, epoll for when it would block.
struct SocketEnd {
    int fd;
    int epoll;

    void Wait(uint32_t events)
    {
        epoll_event event = {};
        event.events = events | EPOLLONESHOT;
        event.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
        epoll_wait(epoll, &event, 1, -1);
    }

    bool Move(char *buffer, size_t count, bool isRead)
    {
        size_t done = 0;
        while (done < count) {
            ssize_t n = isRead ? recv(fd, buffer + done, count - done, MSG_DONTWAIT)
                               : send(fd, buffer + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Wait(isRead ? EPOLLIN : EPOLLOUT);
            } else {
                return false;
            }
        }
        return true;
    }
};

std::string PipeName(Peer peer, DWORD size)
{
    static const pid_t parent = getpid();  // taken before the first fork
    return "\\\\.\\pipe\\ostrel-overlapped-bench-" + std::to_string(parent) + "-" +
           std::to_string(static_cast<int>(peer)) + "-" + std::to_string(size);
}

// The child: serves one client, echoing every `size` bytes, until it goes.
void Serve(Peer peer, DWORD size, int socketFd)
{
    std::vector<char> buffer(size);
    if (peer == Peer::EpollSocket) {
        SocketEnd end{socketFd, epoll_create1(0)};
        epoll_event event = {};
        event.data.fd = socketFd;
        epoll_ctl(end.epoll, EPOLL_CTL_ADD, socketFd, &event);
        while (end.Move(buffer.data(), size, true) && end.Move(buffer.data(), size, false)) {
        }
        _exit(0);
    }
    DWORD flags = peer == Peer::Sync ? 0 : FILE_FLAG_OVERLAPPED;
    HANDLE server = CreateNamedPipeA(PipeName(peer, size).c_str(), PIPE_ACCESS_DUPLEX | flags,
                                     PIPE_TYPE_BYTE, 1, 65536, 65536, 0, NULL);
    if (server == INVALID_HANDLE_VALUE) {
        Die("CreateNamedPipeA");
    }
    if (!ConnectNamedPipe(server, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
        Die("ConnectNamedPipe");
    }
    if (peer == Peer::Sync) {
        while (ReadAll(server, buffer.data(), size) && WriteAll(server, buffer.data(), size)) {
        }
    } else {
        OverlappedEnd end{server, NULL, peer == Peer::OverlappedSkip};
        end.Setup();
        while (end.Exchange(buffer.data(), buffer.data(), size, false)) {
        }
    }
    _exit(0);
}

// Round trips per second for one peer and size over `seconds`.
double Measure(Peer peer, DWORD size, double seconds)
{
    std::string name = PipeName(peer, size);
    int sockets[2] = {-1, -1};
    if (peer == Peer::EpollSocket && socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        Die("socketpair");
    }
    pid_t child = fork();
    if (child == 0) {
        close(sockets[0]);
        Serve(peer, size, sockets[1]);
    }
    std::vector<char> out(size, 'o');
    std::vector<char> in(size);
    long rounds = 0;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    if (peer == Peer::EpollSocket) {
        close(sockets[1]);
        SocketEnd end{sockets[0], epoll_create1(0)};
        epoll_event event = {};
        event.data.fd = sockets[0];
        epoll_ctl(end.epoll, EPOLL_CTL_ADD, sockets[0], &event);
        do {
            for (int i = 0; i < 64; ++i, ++rounds) {
                end.Move(out.data(), size, false);
                end.Move(in.data(), size, true);
            }
        } while (std::chrono::steady_clock::now() < until);
        close(sockets[0]);
        close(end.epoll);
    } else {
        DWORD flags = peer == Peer::Sync ? 0 : FILE_FLAG_OVERLAPPED;
        HANDLE client = INVALID_HANDLE_VALUE;
        for (int attempt = 0; attempt < 500 && client == INVALID_HANDLE_VALUE; ++attempt) {
            client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                 flags, NULL);
            if (client == INVALID_HANDLE_VALUE) {
                usleep(2000);
            }
        }
        if (client == INVALID_HANDLE_VALUE) {
            Die("CreateFileA");
        }
        start = std::chrono::steady_clock::now();
        until = start + std::chrono::duration<double>(seconds);
        OverlappedEnd end{client, NULL, peer == Peer::OverlappedSkip};
        if (peer != Peer::Sync) {
            end.Setup();
        }
        do {
            for (int i = 0; i < 64; ++i, ++rounds) {
                bool ok = peer == Peer::Sync ? WriteAll(client, out.data(), size) &&
                                                   ReadAll(client, in.data(), size)
                                             : end.Exchange(out.data(), in.data(), size, true);
                if (!ok) {
                    Die("the exchange");
                }
            }
        } while (std::chrono::steady_clock::now() < until);
        CloseHandle(client);
        if (peer != Peer::Sync) {
            CloseHandle(end.port);
        }
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int status;
    waitpid(child, &status, 0);
    return static_cast<double>(rounds) / elapsed;
}

// A peer of bench/run.sh: a round to warm up, then one line per interval.
int RunPeer(const bench::Args &args)
{
    const std::string name = args.Get("peer", "");
    const Peer peers[] = {Peer::Sync, Peer::Overlapped, Peer::OverlappedSkip, Peer::EpollSocket};
    const char *names[] = {"sync", "overlapped", "skip", "epoll"};
    const Peer *peer = nullptr;
    for (size_t i = 0; i < sizeof peers / sizeof peers[0]; ++i) {
        if (name == names[i]) {
            peer = &peers[i];
        }
    }
    if (peer == nullptr) {
        bench::Die("unknown --peer " + name);
    }
    bench::Timing timing(args);
    for (long long size : args.List("sizes", "16,65536")) {
        Measure(*peer, static_cast<DWORD>(size), static_cast<double>(timing.warmupMs) / 1000.0);
        for (long long i = 0; i < timing.iterations; ++i) {
            double rate = Measure(*peer, static_cast<DWORD>(size),
                                  static_cast<double>(timing.iterationMs) / 1000.0);
            std::printf("R roundtrip/%lld %.6g\n", size, 1e9 / rate);
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    bench::Args args(argc, argv);
    if (!args.Get("peer", "").empty()) {
        return RunPeer(args);
    }
    double seconds = std::atof(args.Get("seconds", "1").c_str());
    int repeats = static_cast<int>(args.Num("rounds", 5));
    const Peer peers[] = {Peer::Sync, Peer::Overlapped, Peer::OverlappedSkip, Peer::EpollSocket};
    const DWORD sizes[] = {16, 65536};
    std::printf("| workload | peer | round trips/s | us per round trip | MiB/s each way |\n");
    std::printf("|---|---|---|---|---|\n");
    for (DWORD size : sizes) {
        for (Peer peer : peers) {
            std::vector<double> rates;
            for (int r = 0; r < repeats; ++r) {
                rates.push_back(Measure(peer, size, seconds));
            }
            std::sort(rates.begin(), rates.end());
            double rate = rates[rates.size() / 2];
            std::printf("| %s | %s | %.0f | %.2f | %.1f |\n",
                        size == 16 ? "16-byte pair" : "64 KiB echo", NameOf(peer), rate, 1e6 / rate,
                        rate * size / (1024.0 * 1024.0));
            std::fflush(stdout);
        }
    }
    return 0;
}

// The machine's limit: the same workloads on a bare Unix-domain stream
// socket, with read(2) and write(2) and nothing between.
//
//   socket_bench --workload throughput|latency|scale|growth [...]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "workloads.h"

namespace {

// The transport that RunStreaming drives here. An end is a bare file descriptor, and the only
// state shared between calls is the counter below.
struct SocketTransport {
    using End = int;
    // Gives each pair a path of its own: in process 1234 the first is
    // /tmp/ostrel-bench-1234-0.sock, the next ends in -1.sock.
    std::atomic<int> sequence{0};

    // errno belongs to the thread, so call this on the thread whose call failed, before another
    // call changes it.
    std::string Failure() { return std::strerror(errno); }

    bool Open(End *server, End *client)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = "/tmp/ostrel-bench-" + std::to_string(getpid()) + "-" +
                           std::to_string(sequence++) + ".sock";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0) {
            return false;
        }
        *client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread can connect before it accepts, because the listener's backlog holds the
        // connection until accept4 takes it.
        if (*client < 0 ||
            connect(*client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            return false;
        }
        *server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        // The path serves only to connect; the pair stays connected without it.
        unlink(path.c_str());
        return *server >= 0;
    }
    long Read(End end, void *buffer, long count)
    {
        ssize_t n;
        // Retries only when a signal interrupts. A result may be shorter than `count`, and 0 means
        // the peer has closed.
        do {
            n = read(end, buffer, static_cast<size_t>(count));
        } while (n < 0 && errno == EINTR);
        return static_cast<long>(n);
    }
    // All of it, as a blocking WriteFile on a byte pipe does.
    long Write(End end, const void *buffer, long count)
    {
        const char *next = static_cast<const char *>(buffer);
        long done = 0;
        // If 40000 of 65536 bytes go out, the next pass sends 25536 from offset 40000. The result
        // is `count` or -1, never a partial length.
        while (done < count) {
            ssize_t n = write(end, next + done, static_cast<size_t>(count - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return -1;
            }
            done += n;
        }
        return done;
    }
    void Close(End end)
    {
        shutdown(end, SHUT_RDWR);  // wakes a reader of this end in another thread
        close(end);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    bench::Args args(argc, argv);
    bench::Timing timing(args);
    SocketTransport transport;
    // False means the name matched no workload; a missing --workload reads as empty and ends here
    // too.
    if (!bench::RunStreaming(transport, args, timing)) {
        bench::Die("unknown --workload " + args.Get("workload", ""));
    }
    return 0;
}

// The workloads, written once over any transport that gives connected pairs
// of ends. A transport T provides:
//   using End = ...;
//   bool Open(End *server, End *client);          a connected pair, or false
//   long Read(End end, void *buffer, long count);  bytes read, <= 0 at the end or on failure
//   long Write(End end, const void *buffer, long count);  bytes written, <= 0 on failure
//   void Close(End end);
//   std::string Failure();                         why the last call failed
#ifndef OSTREL_BENCH_WORKLOADS_H
#define OSTREL_BENCH_WORKLOADS_H

#include <memory>

#include "harness.h"

namespace bench {

// One writer thread (the client) streams messages of `size` bytes to one
// reader thread (the server) until told to stop; the reader counts bytes.
template <class T>
struct Stream {
    T &transport;
    long size;
    typename T::End server{}, client{};
    Counter bytes;
    std::atomic<bool> stop{false};
    std::atomic<bool> writeFailed{false};
    std::string failure;
    std::vector<char> out, in;
    std::unique_ptr<Thread> reader, writer;

    Stream(T &t, long messageSize)
        : transport(t), size(messageSize), out(messageSize, 'x'), in(messageSize)
    {
        if (!transport.Open(&server, &client)) {
            Die("opening a pair: " + transport.Failure());
        }
    }
    void Start()
    {
        reader.reset(new Thread([this] {
            for (;;) {
                long n = transport.Read(server, in.data(), size);
                if (n <= 0) {
                    break;
                }
                bytes.Add(n);
            }
        }));
        writer.reset(new Thread([this] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (transport.Write(client, out.data(), size) <= 0) {
                    failure = transport.Failure();
                    writeFailed = true;
                    break;
                }
            }
            transport.Close(client);
        }));
    }
    void Finish()
    {
        stop = true;
        writer->Join();
        reader->Join();
        transport.Close(server);
        if (writeFailed) {
            Die("a write failed: " + failure);
        }
    }
};

template <class T>
void Throughput(T &transport, const std::vector<long long> &sizes, const Timing &timing)
{
    for (long long size : sizes) {
        Stream<T> stream(transport, static_cast<long>(size));
        stream.Start();
        std::string key = "throughput/" + std::to_string(size);
        Sample(key.c_str(), {&stream.bytes}, timing, false);
        stream.Finish();
    }
}

// 1-byte ping-pong: the client writes a byte and reads the server's echo.
template <class T>
void Latency(T &transport, const Timing &timing)
{
    typename T::End server, client;
    if (!transport.Open(&server, &client)) {
        Die("opening a pair: " + transport.Failure());
    }
    Counter trips;
    std::atomic<bool> stop{false}, failed{false};
    std::string failure;
    Thread echo([&] {
        char byte = 0;
        while (transport.Read(server, &byte, 1) > 0 && transport.Write(server, &byte, 1) > 0) {
        }
    });
    Thread ping([&] {
        char byte = 'p';
        while (!stop.load(std::memory_order_relaxed)) {
            if (transport.Write(client, &byte, 1) <= 0 || transport.Read(client, &byte, 1) <= 0) {
                failure = transport.Failure();
                failed = true;
                break;
            }
            trips.Add(1);
        }
        transport.Close(client);
    });
    Sample("latency/1", {&trips}, timing, true);
    stop = true;
    ping.Join();
    echo.Join();
    transport.Close(server);
    if (failed) {
        Die("a round trip failed: " + failure);
    }
}

// `pipes` streams at once; the aggregate rate, then the process's peak memory.
template <class T>
void Scale(T &transport, long pipes, long size, const Timing &timing)
{
    std::vector<std::unique_ptr<Stream<T>>> streams;
    std::vector<Counter *> counters;
    for (long i = 0; i < pipes; ++i) {
        streams.emplace_back(new Stream<T>(transport, size));
        counters.push_back(&streams.back()->bytes);
    }
    for (auto &stream : streams) {
        stream->Start();
    }
    std::string key = "scale/" + std::to_string(pipes);
    Sample(key.c_str(), counters, timing, false);
    for (auto &stream : streams) {
        stream->stop = true;
    }
    for (auto &stream : streams) {
        stream->Finish();
    }
    std::printf("R scale-hwm/%ld %lld\n", pipes, StatusKb("VmHWM"));
}

// A 16-byte write and read, over and over on one thread: resident memory
// after `small` and after `large` of them.
template <class T>
void Growth(T &transport, long long small, long long large)
{
    typename T::End server, client;
    if (!transport.Open(&server, &client)) {
        Die("opening a pair: " + transport.Failure());
    }
    char out[16] = "0123456789abcde", in[16];
    // Both readings are taken the same way, and printed only at the end, so
    // that reading and printing leave no first-time allocations in between.
    long long atSmall = StatusKb("VmRSS");
    for (long long i = 1; i <= large; ++i) {
        if (transport.Write(client, out, 16) != 16 || transport.Read(server, in, 16) != 16) {
            Die("write and read of 16 bytes: " + transport.Failure());
        }
        if (i == small) {
            atSmall = StatusKb("VmRSS");
        }
    }
    long long atLarge = StatusKb("VmRSS");
    std::printf("R growth-rss/%lld %lld\n", small, atSmall);
    std::printf("R growth-rss/%lld %lld\n", large, atLarge);
    transport.Close(client);
    transport.Close(server);
}

// A 16-byte message written and read on one thread, the read asking for up
// to `count` bytes: what asking for more than a message holds costs. One
// line per interval and count: ns per write-and-read pair.
template <class T>
void ReadSize(T &transport, const std::vector<long long> &counts, const Timing &timing)
{
    typename T::End server, client;
    if (!transport.Open(&server, &client)) {
        Die("opening a pair: " + transport.Failure());
    }
    long long largest = 16;
    for (long long count : counts) {
        largest = count > largest ? count : largest;
    }
    char out[16] = "0123456789abcde";
    std::vector<char> in(static_cast<size_t>(largest));
    const long long batch = 100;
    for (long long count : counts) {
        std::string key = "readsize/" + std::to_string(count);
        TimeCalls(key.c_str(), timing, batch, [&] {
            for (long long i = 0; i < batch; ++i) {
                if (transport.Write(client, out, 16) != 16 ||
                    transport.Read(server, in.data(), static_cast<long>(count)) != 16) {
                    Die("a 16-byte message read with a count of " + std::to_string(count) + ": " +
                        transport.Failure());
                }
            }
        });
    }
    transport.Close(client);
    transport.Close(server);
}

// Runs the workload that --workload names; true when it was one of these.
template <class T>
bool RunStreaming(T &transport, const Args &args, const Timing &timing)
{
    std::string workload = args.Get("workload", "");
    if (workload == "throughput") {
        Throughput(transport, args.List("sizes", "65536"), timing);
    } else if (workload == "latency") {
        Latency(transport, timing);
    } else if (workload == "scale") {
        Scale(transport, static_cast<long>(args.Num("pipes", 1)),
              static_cast<long>(args.Num("size", 65536)), timing);
    } else if (workload == "growth") {
        Growth(transport, args.Num("small", 10000), args.Num("large", 1000000));
    } else if (workload == "readsize") {
        ReadSize(transport, args.List("counts", "64"), timing);
    } else {
        return false;
    }
    std::fflush(stdout);
    return true;
}

}  // namespace bench

#endif

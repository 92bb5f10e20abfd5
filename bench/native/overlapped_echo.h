// An echo over overlapped pipe ends, each with a completion port of its own:
// the client writes a message of `size` bytes, the server's thread reads all
// of it and writes it back, the client reads all of it; every completion is
// taken from the port, as the Java API's poller takes them. Written once over
// the calls of a transport O, so that the same loop runs on kernel32 itself
// (layer_bench) and through the library's exports (jni_bench). O provides:
//   using End = ...;  using Port = ...;
//   bool OpenPair(End *server, End *client);   overlapped ends, connected
//   bool Associate(End end, Port *port);       a new port, and the end's association
//   void Wrap(Block &block);                   makes the block usable by the calls
//   bool Start(End end, Block &block, bool read, size_t data, long count, size_t record);
//       false when the call failed with any code but ERROR_IO_PENDING (a call
//       that completed at once still queues its entry: no skip mode is set)
//   long Take(Port port, Block &block, size_t entries, long count);  entries, or -1
//   void Close(End end);  void ClosePort(Port port);
//   std::string Failure();
// Records and entries are laid out as on 64-bit Windows; the block holds them
// and the data, at fixed offsets.
#ifndef OSTREL_BENCH_OVERLAPPED_ECHO_H
#define OSTREL_BENCH_OVERLAPPED_ECHO_H

#include <memory>

#include "harness.h"

namespace bench {

// One end's memory: its two records, room for its entries, then the data it
// writes and the data it reads, one message each.
struct Block {
    static constexpr size_t kReadRecord = 0;
    static constexpr size_t kWriteRecord = 32;
    static constexpr size_t kEntries = 64;
    static constexpr long kEntryCount = 4;
    static constexpr size_t kEntrySize = 32;
    static constexpr size_t kData = 256;

    explicit Block(size_t message)
        : storage(new unsigned char[kData + 2 * message + 64]()), size(kData + 2 * message),
          in(kData + message)
    {
        // Records and entries must start at a multiple of 8; a cache line is kinder.
        uintptr_t at = reinterpret_cast<uintptr_t>(storage.get());
        memory = storage.get() + ((64 - at % 64) % 64);
    }
    unsigned char *At(size_t offset) { return memory + offset; }
    // The record's address, as an entry names it.
    uint64_t Address(size_t offset) const
    {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(memory + offset));
    }
    // A record's fields, before each operation: zeros (no event).
    void ClearRecord(size_t offset) { std::memset(memory + offset, 0, 32); }

    std::unique_ptr<unsigned char[]> storage;
    unsigned char *memory;
    size_t size;
    size_t out = kData, in;
    void *object = nullptr;  // the transport's own view of the block, if it needs one
};

template <class O>
class EchoEnd {
public:
    EchoEnd(O &calls, typename O::End end, long size)
        : calls_(calls), end_(end), size_(size), block_(static_cast<size_t>(size))
    {
        calls_.Wrap(block_);
        if (!calls_.Associate(end_, &port_)) {
            Die("associating an end with a port: " + calls_.Failure());
        }
    }
    EchoEnd(const EchoEnd &) = delete;
    EchoEnd &operator=(const EchoEnd &) = delete;
    ~EchoEnd() { calls_.ClosePort(port_); }

    // The client writes from its own region; the server echoes what it read.
    bool Ping() { return Transfer(true, block_.out, true); }
    bool Echo() { return Transfer(false, 0, true) && Transfer(true, block_.in, false); }

private:
    // Writes a message from `from` (when `write`) while it reads a whole one
    // into the block's region for reading (when `read`): false once the peer
    // has gone or a call failed.
    bool Transfer(bool write, size_t from, bool read)
    {
        bool writing = false;
        if (write) {
            block_.ClearRecord(Block::kWriteRecord);
            if (!calls_.Start(end_, block_, false, from, size_, Block::kWriteRecord)) {
                return false;
            }
            writing = true;
        }
        long got = read ? 0 : size_;
        bool reading = false;
        while (got < size_ || writing) {
            if (!reading && got < size_) {
                block_.ClearRecord(Block::kReadRecord);
                if (!calls_.Start(end_, block_, true, block_.in + static_cast<size_t>(got),
                                  size_ - got, Block::kReadRecord)) {
                    return false;
                }
                reading = true;
            }
            long taken = calls_.Take(port_, block_, Block::kEntries, Block::kEntryCount);
            if (taken < 1) {
                Die("taking entries from a port: " + calls_.Failure());
            }
            for (long i = 0; i < taken; ++i) {
                const unsigned char *entry = block_.At(Block::kEntries +
                                                       static_cast<size_t>(i) * Block::kEntrySize);
                uint64_t record;
                uint32_t status, bytes;
                std::memcpy(&record, entry + 8, sizeof record);
                std::memcpy(&status, entry + 16, sizeof status);  // the low 32 bits only
                std::memcpy(&bytes, entry + 24, sizeof bytes);
                if (status != 0) {
                    return false;
                }
                if (record == block_.Address(Block::kReadRecord)) {
                    got += static_cast<long>(bytes);
                    reading = false;
                } else if (record == block_.Address(Block::kWriteRecord)) {
                    writing = false;
                }
            }
        }
        return true;
    }

    O &calls_;
    typename O::End end_;
    typename O::Port port_{};
    long size_;
    Block block_;
};

// The client's rate of echoed bytes, each way, per interval: "echo/SIZE".
template <class O>
void OverlappedEcho(O &calls, long size, const Timing &timing)
{
    typename O::End server, client;
    if (!calls.OpenPair(&server, &client)) {
        Die("opening an overlapped pair: " + calls.Failure());
    }
    Counter bytes;
    std::atomic<bool> stop{false}, failed{false};
    std::string failure;
    {
        EchoEnd<O> serverEnd(calls, server, size);
        EchoEnd<O> clientEnd(calls, client, size);
        Thread echo([&] {
            while (serverEnd.Echo()) {
            }
        });
        Thread ping([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (!clientEnd.Ping()) {
                    failure = calls.Failure();
                    failed = true;
                    break;
                }
                bytes.Add(size);
            }
            calls.Close(client);  // the server's read then ends
        });
        std::string key = "echo/" + std::to_string(size);
        Sample(key.c_str(), {&bytes}, timing, false);
        stop = true;
        ping.Join();
        echo.Join();
        calls.Close(server);
    }
    if (failed) {
        Die("an echo failed: " + failure);
    }
}

}  // namespace bench

#endif

// Transfers: byte streams, message boundaries with 234 and empty messages,
// byte reads of message pipes, direction, peer close, flush, and a large
// transfer in mixed sizes checked byte for byte.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "pipe_fixture.h"

namespace {

class TransferTest : public PipeTest {
protected:
    Pair Connect(const std::string &suffix, DWORD pipeMode = PIPE_TYPE_BYTE,
                 DWORD openMode = PIPE_ACCESS_DUPLEX, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        Pair pair{Server(Name(suffix), pipeMode, openMode), Client(Name(suffix), access)};
        EXPECT_TRUE(pair.server.Valid() && pair.client.Valid()) << GetLastError();
        return pair;
    }

    // Both ends opened with FILE_FLAG_OVERLAPPED; their calls without a
    // record wait for their completion.
    Pair ConnectOverlapped(const std::string &suffix, DWORD pipeMode)
    {
        Pair pair{Server(Name(suffix), pipeMode, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED),
                  Handle(CreateFileA(Name(suffix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL))};
        EXPECT_TRUE(pair.server.Valid() && pair.client.Valid()) << GetLastError();
        return pair;
    }
};

TEST_F(TransferTest, ByteTypeIsAStreamBothWays)
{
    Pair pipe = Connect("bytes");
    ASSERT_TRUE(Write(pipe.client.Get(), "abcdefgh").ok);
    EXPECT_EQ(Read(pipe.server.Get(), 3).bytes, "abc");
    EXPECT_EQ(Read(pipe.server.Get(), 3).bytes, "def");
    Outcome rest = Read(pipe.server.Get(), 10);  // short of the count, at once
    EXPECT_TRUE(rest.ok);
    EXPECT_EQ(rest.bytes, "gh");
    ASSERT_TRUE(Write(pipe.server.Get(), "12").ok && Write(pipe.server.Get(), "").ok &&
                Write(pipe.server.Get(), "34").ok);
    EXPECT_EQ(Read(pipe.client.Get(), 10).bytes, "1234");
    Outcome counted = Write(pipe.client.Get(), "counted");
    EXPECT_EQ(counted.bytes, "7");
}

TEST_F(TransferTest, MessageTypeKeepsBoundariesForAMessageModeServer)
{
    Pair pipe = Connect("messages", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    for (const char *message : {"first", "", "second", "a longer message"}) {
        ASSERT_TRUE(Write(pipe.client.Get(), message).ok);
    }
    EXPECT_EQ(Read(pipe.server.Get(), 64).bytes, "first");
    Outcome empty = Read(pipe.server.Get(), 64);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.bytes, "");
    EXPECT_EQ(Read(pipe.server.Get(), 64).bytes, "second");

    Outcome head = Read(pipe.server.Get(), 8);
    EXPECT_FALSE(head.ok);
    EXPECT_EQ(head.error, ERROR_MORE_DATA);
    EXPECT_EQ(head.bytes, "a longer");
    Outcome none = Read(pipe.server.Get(), 0);  // a 0-byte read of a waiting message: 234 too
    EXPECT_EQ(none.error, ERROR_MORE_DATA);
    Outcome middle = Read(pipe.server.Get(), 4);
    EXPECT_EQ(middle.error, ERROR_MORE_DATA);
    EXPECT_EQ(middle.bytes, " mes");
    Outcome tail = Read(pipe.server.Get(), 64);
    EXPECT_TRUE(tail.ok);
    EXPECT_EQ(tail.bytes, "sage");
}

struct QueuedReadCase {
    bool readMessages;  // the reader is in message read mode
    std::vector<std::string> writes;
    std::vector<std::pair<DWORD, std::string>> reads;  // count, and the bytes it gets
};

// Byte reads of a message pipe run queued messages together. Empty messages
// are as Wine reads them, where the documentation is silent: passed over
// before or between bytes, kept after the last, taken one by one by a read
// that finds nothing else or is of 0 bytes. Each case then closes the writer:
// the reader must find nothing left but the close. On overlapped ends too,
// whose reads the completion engine makes without ever blocking.
TEST_F(TransferTest, ReadsTakeQueuedMessagesAndEmptyOnesAsWindows)
{
    const QueuedReadCase cases[] = {
        {false, {"abc", "defg"}, {{100, "abcdefg"}}},
        {false, {"abc", "defg"}, {{2, "ab"}, {100, "cdefg"}}},
        {false, {"twelve bytes", ""}, {{16, "twelve bytes"}, {64, ""}}},
        {false, {"abc", "", "de"}, {{100, "abcde"}}},
        {false, {"", "xy"}, {{100, "xy"}}},
        {false, {"", "", "x"}, {{100, "x"}}},
        {false, {"abc", ""}, {{2, "ab"}, {100, "c"}, {100, ""}}},
        {false, {"abc", "", ""}, {{100, "abc"}, {100, ""}, {100, ""}}},
        {false, {"abc", "", "d"}, {{3, "abc"}, {100, "d"}}},
        {false, {"abc", "de"}, {{0, ""}, {100, "abcde"}}},
        {false, {"", ""}, {{0, ""}, {0, ""}}},
        {false, {"", ""}, {{100, ""}, {100, ""}}},
        {true, {"abc", ""}, {{100, "abc"}, {100, ""}}},
        {true, {""}, {{0, ""}}},
    };
    int n = 0;
    for (bool overlapped : {false, true}) {
        for (const QueuedReadCase &c : cases) {
            SCOPED_TRACE(std::to_string(n) + (overlapped ? " overlapped" : ""));
            DWORD pipeMode = PIPE_TYPE_MESSAGE |
                             (c.readMessages ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE);
            Pair pipe = overlapped ? ConnectOverlapped("queued-" + std::to_string(n++), pipeMode)
                                   : Connect("queued-" + std::to_string(n++), pipeMode);
            Handle &writer = c.readMessages ? pipe.client : pipe.server;
            HANDLE reader = c.readMessages ? pipe.server.Get() : pipe.client.Get();
            for (const std::string &message : c.writes) {
                ASSERT_TRUE(Write(writer.Get(), message).ok);
            }
            for (const auto &read : c.reads) {
                Outcome got = Read(reader, read.first);
                EXPECT_TRUE(got.ok) << got.error;
                EXPECT_EQ(got.bytes, read.second);
            }
            writer.Reset();
            EXPECT_EQ(Read(reader, 64).error, ERROR_BROKEN_PIPE);
        }
    }
}

// An overlapped end's byte read of a message pipe that finds nothing waits
// for the next message, holding up no write on the same handle meanwhile,
// and takes what has come of it.
TEST_F(TransferTest, AByteReadOfAnEmptyMessagePipeWaitsOnAnOverlappedEnd)
{
    Pair pipe = ConnectOverlapped("byte-wait", PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE);
    HANDLE client = pipe.client.Get();
    auto read = OnThreadUntilBlocked([client] { return Read(client, 64); });
    auto meanwhile = OnThread([client] { return Write(client, "meanwhile"); });
    ASSERT_TRUE(Finishes(meanwhile));
    EXPECT_TRUE(meanwhile.get().ok);
    EXPECT_EQ(Read(pipe.server.Get(), 64).bytes, "meanwhile");
    ASSERT_TRUE(Write(pipe.server.Get(), "late").ok);
    ASSERT_TRUE(Finishes(read));
    Outcome got = read.get();
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.bytes, "late");
    auto closed = OnThreadUntilBlocked([client] { return Read(client, 64); });
    pipe.server.Reset();
    ASSERT_TRUE(Finishes(closed));
    EXPECT_EQ(closed.get().error, ERROR_BROKEN_PIPE);
}

TEST_F(TransferTest, AByteReadModeServerOfAMessagePipeReadsBytes)
{
    Pair pipe = Connect("byte-server", PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE);
    ASSERT_TRUE(Write(pipe.client.Get(), "ab").ok && Write(pipe.client.Get(), "cd").ok);
    EXPECT_EQ(Read(pipe.server.Get(), 10).bytes, "abcd");
}

TEST_F(TransferTest, AZeroByteReadWaitsForDataAndTakesNone)
{
    for (DWORD pipeMode : {PIPE_TYPE_BYTE, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE}) {
        SCOPED_TRACE(pipeMode);
        Pair pipe = Connect("zero-read-" + std::to_string(pipeMode), pipeMode);
        HANDLE server = pipe.server.Get();
        auto zero = OnThread([server] { return Read(server, 0); });
        ASSERT_TRUE(Write(pipe.client.Get(), "late").ok);
        ASSERT_TRUE(Finishes(zero));
        Outcome outcome = zero.get();
        EXPECT_EQ(outcome.bytes, "");
        EXPECT_EQ(outcome.error, pipeMode == PIPE_TYPE_BYTE ? ERROR_SUCCESS : ERROR_MORE_DATA);
        EXPECT_EQ(Read(server, 10).bytes, "late");
    }
}

struct DirectionCase {
    DWORD openMode;
    DWORD access;
    bool opens;
    bool reads;   // the client end may read
    bool writes;  // the client end may write
};

// The documentation names the rights a pipe end needs; what the direction
// refuses, and what FILE_APPEND_DATA (FILE_CREATE_PIPE_INSTANCE on a pipe)
// gives, is as Wine answers.
TEST_F(TransferTest, DirectionAndAccessRightsAreEnforcedAsWindowsEnforcesThem)
{
    const DirectionCase cases[] = {
        {PIPE_ACCESS_INBOUND, GENERIC_READ, false, false, false},
        {PIPE_ACCESS_INBOUND, GENERIC_READ | GENERIC_WRITE, false, false, false},
        {PIPE_ACCESS_INBOUND, GENERIC_WRITE, true, false, true},
        {PIPE_ACCESS_INBOUND, 0, true, false, false},
        {PIPE_ACCESS_INBOUND, FILE_WRITE_DATA, true, false, true},
        {PIPE_ACCESS_INBOUND, FILE_APPEND_DATA, true, false, false},
        {PIPE_ACCESS_INBOUND, FILE_READ_DATA, true, true, false},
        {PIPE_ACCESS_INBOUND, GENERIC_ALL, true, true, true},
        {PIPE_ACCESS_OUTBOUND, GENERIC_WRITE, false, false, false},
        {PIPE_ACCESS_OUTBOUND, GENERIC_READ, true, true, false},
        {PIPE_ACCESS_OUTBOUND, FILE_WRITE_DATA, true, false, true},
        {PIPE_ACCESS_OUTBOUND, FILE_APPEND_DATA, true, false, false},
        {PIPE_ACCESS_OUTBOUND, GENERIC_ALL, true, true, true},
        {PIPE_ACCESS_DUPLEX, GENERIC_READ, true, true, false},
        {PIPE_ACCESS_DUPLEX, GENERIC_WRITE, true, false, true},
        {PIPE_ACCESS_DUPLEX, FILE_APPEND_DATA, true, false, false},
        {PIPE_ACCESS_DUPLEX, FILE_APPEND_DATA | FILE_READ_DATA, true, true, false},
    };
    int n = 0;
    for (const DirectionCase &c : cases) {
        SCOPED_TRACE(n);
        std::string name = Name("direction-" + std::to_string(n++));
        Handle server = Server(name, PIPE_TYPE_BYTE, c.openMode);
        Handle client = Client(name, c.access);
        ASSERT_EQ(client.Valid(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_TRUE(WaitNamedPipeA(name.c_str(), 1));  // a refused client takes no instance
            continue;
        }
        bool serverReads = (c.openMode & PIPE_ACCESS_INBOUND) != 0;
        bool serverWrites = (c.openMode & PIPE_ACCESS_OUTBOUND) != 0;
        if (serverReads) {
            EXPECT_EQ(Write(client.Get(), "up").error,
                      c.writes ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
            if (c.writes) {
                EXPECT_EQ(Read(server.Get(), 8).bytes, "up");
            }
        } else {
            EXPECT_EQ(Read(server.Get(), 8).error, ERROR_ACCESS_DENIED);
        }
        EXPECT_EQ(Write(server.Get(), "down").error,
                  serverWrites ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
        if (serverWrites) {
            Outcome down = Read(client.Get(), 8);  // a reading client has "down" waiting
            EXPECT_EQ(down.error, c.reads ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
            EXPECT_EQ(down.bytes, c.reads ? "down" : "");
        }
    }
}

TEST_F(TransferTest, ABusyPipeAnswers231BeforeItLooksAtTheAccess)
{
    std::string name = Name("refused-busy");
    Handle server = Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_INBOUND);
    EXPECT_FALSE(Client(name, GENERIC_READ).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // an instance listens
    Handle first = Client(name, GENERIC_WRITE);
    ASSERT_TRUE(first.Valid()) << GetLastError();
    EXPECT_FALSE(Client(name, GENERIC_READ).Valid());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);  // none does
}

TEST_F(TransferTest, AClosedPeerGives109ToReadsAfterItsDataAnd232ToWrites)
{
    for (bool serverCloses : {false, true}) {
        SCOPED_TRACE(serverCloses ? "server closes" : "client closes");
        Pair pipe = Connect(serverCloses ? "server-closes" : "client-closes");
        Handle &closer = serverCloses ? pipe.server : pipe.client;
        HANDLE other = serverCloses ? pipe.client.Get() : pipe.server.Get();
        ASSERT_TRUE(Write(closer.Get(), "last words").ok);
        closer.Reset();
        EXPECT_TRUE(FlushFileBuffers(other));  // nobody left to read
        EXPECT_EQ(Read(other, 5).bytes, "last ");
        EXPECT_EQ(Read(other, 64).bytes, "words");
        EXPECT_EQ(Read(other, 64).error, ERROR_BROKEN_PIPE);
        EXPECT_EQ(Read(other, 0).error, ERROR_BROKEN_PIPE);
        EXPECT_EQ(Write(other, "x").error, ERROR_NO_DATA);
        EXPECT_EQ(Write(other, "").error, ERROR_NO_DATA);
    }
}

TEST_F(TransferTest, FlushReturnsOnlyOnceThePeerHasReadEverything)
{
    Pair pipe = Connect("flush");
    const std::string data(100000, 'f');
    ASSERT_TRUE(Write(pipe.server.Get(), data).ok);
    std::atomic<size_t> consumed{0};
    HANDLE client = pipe.client.Get();
    ostrel::CallQueue &serverCalls = (*ostrel::LookupHandle(pipe.server.Get()))->Calls();
    std::thread reader([&] {
        // Reads only once the flush holds the server's handle, so that it has to wait.
        if (!Eventually([&] { return serverCalls.Queued() != 0; })) {
            ADD_FAILURE() << "the flush never began";
        }
        while (consumed < data.size()) {
            Outcome chunk = Read(client, 7000);
            if (!chunk.ok) {
                break;
            }
            consumed += chunk.bytes.size();
        }
    });
    EXPECT_TRUE(FlushFileBuffers(pipe.server.Get()));
    // The reader counts a chunk once its read has returned: the last, of up to 7000
    // bytes, may still be on its way.
    EXPECT_GE(consumed.load() + 7000, data.size());
    reader.join();
    EXPECT_EQ(consumed.load(), data.size());
    EXPECT_TRUE(FlushFileBuffers(pipe.server.Get()));  // nothing unread: at once
    EXPECT_TRUE(FlushFileBuffers(pipe.client.Get()));
}

// Writes `total` bytes in sizes that cycle through `writes` and reads them in
// sizes that cycle through `reads`, from another thread, and checks every byte.
void TransferInMixedSizes(HANDLE writer, HANDLE reader, size_t total,
                          const std::vector<DWORD> &writes, const std::vector<DWORD> &reads,
                          bool readsWholeMessages)
{
    auto byteAt = [](size_t i) { return static_cast<char>((i * 131 + i / 251) & 0xff); };
    std::thread sender([&] {
        std::string chunk;
        size_t sent = 0;
        for (size_t n = 0; sent < total; ++n) {
            size_t size = std::min<size_t>(writes[n % writes.size()], total - sent);
            chunk.resize(size);
            for (size_t i = 0; i < size; ++i) {
                chunk[i] = byteAt(sent + i);
            }
            Outcome put = Write(writer, chunk);
            ASSERT_TRUE(put.ok) << put.error;
            ASSERT_EQ(put.bytes, std::to_string(size));
            sent += size;
        }
    });
    size_t received = 0;
    size_t mismatches = 0;
    for (size_t n = 0; received < total; ++n) {
        Outcome got = Read(reader, reads[n % reads.size()]);
        ASSERT_TRUE(got.ok || (!readsWholeMessages && got.error == ERROR_MORE_DATA)) << got.error;
        for (size_t i = 0; i < got.bytes.size(); ++i) {
            mismatches += got.bytes[i] != byteAt(received + i);
        }
        received += got.bytes.size();
    }
    sender.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(TransferTest, SixteenMebibytesInMixedSizesArriveIntact)
{
    const std::vector<DWORD> writes = {1, 4096, 65536, 7, 1 << 20, 300, 3 << 20};
    const std::vector<DWORD> reads = {65536, 13, 1 << 20, 4096, 1};
    Pair bytes = Connect("bulk-bytes");
    TransferInMixedSizes(bytes.client.Get(), bytes.server.Get(), 16 << 20, writes, reads, true);
    TransferInMixedSizes(bytes.server.Get(), bytes.client.Get(), 16 << 20, writes, reads, true);
    Pair messages = Connect("bulk-messages", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    TransferInMixedSizes(messages.client.Get(), messages.server.Get(), 16 << 20, writes, reads,
                         false);
    TransferInMixedSizes(messages.server.Get(), messages.client.Get(), 16 << 20, writes, reads,
                         true);
}

TEST_F(TransferTest, AMessageLargerThanTheSocketBufferStaysOneMessage)
{
    Pair pipe = Connect("big-message", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    const std::string big(4 << 20, 'm');
    HANDLE client = pipe.client.Get();
    auto written = OnThread([&] { return Write(client, big).ok && Write(client, "next").ok; });
    Outcome got = Read(pipe.server.Get(), static_cast<DWORD>(big.size() + 10));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.bytes.size(), big.size());
    EXPECT_EQ(Read(pipe.server.Get(), 64).bytes, "next");
    ASSERT_TRUE(Finishes(written));
    EXPECT_TRUE(written.get());
}

}  // namespace

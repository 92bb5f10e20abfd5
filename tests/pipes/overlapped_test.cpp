// The completion engine: overlapped reads, writes and connects on pipe ends
// opened with FILE_FLAG_OVERLAPPED, their records, events and ports, under
// load, cancels, closes and a peer that stalls. What Windows answers to each
// plain case is held by the conformance scenarios; these tests hold what the
// scenarios cannot reach: races, sizes, hostile peers and leaks.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "completion_ports.h"
#include "handles.h"
#include "pipe_fixture.h"
#include "wire_peer.h"

namespace {

constexpr ULONG_PTR kStatusPipeBroken = 0xC000014B;

// An operation's record and its data, which must stay put until it completes.
struct Op {
    OVERLAPPED record = {};
    std::string data;

    explicit Op(size_t size = 0, char fill = '\0') : data(size, fill) {}
    char *Buffer() { return &data[0]; }
    DWORD Size() const { return static_cast<DWORD>(data.size()); }
};

// What GetOverlappedResult says of an operation, waiting for it.
Outcome Await(HANDLE handle, Op &op)
{
    DWORD count = 12345;
    BOOL ok = GetOverlappedResult(handle, &op.record, &count, TRUE);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    return {ok, error, op.data.substr(0, count <= op.data.size() ? count : 0)};
}

// Starts a read or a write: ERROR_SUCCESS when it completed at once,
// otherwise the code (ERROR_IO_PENDING while it waits).
DWORD StartRead(HANDLE handle, Op &op)
{
    return ErrorOf(ReadFile(handle, op.Buffer(), op.Size(), NULL, &op.record));
}

DWORD StartWrite(HANDLE handle, Op &op)
{
    return ErrorOf(WriteFile(handle, op.Buffer(), op.Size(), NULL, &op.record));
}

// A client that speaks the wire protocol itself, opened on the pipe `name`
// under its key `key`: its socket, or -1.
int WireClient(const std::string &name, const std::string &key)
{
    int peer = WireConnect(name);
    WireHeader reply;
    int share = -1;
    if (peer < 0 || !WireSendRequest(peer, key, kWireOpen, 3) ||
        !WireReceiveReply(peer, &reply, &share) || reply.field != ERROR_SUCCESS) {
        if (peer >= 0) {
            close(peer);
        }
        return -1;
    }
    close(share);
    return peer;
}

class OverlappedTest : public PipeTest {
protected:
    Handle OverlappedServer(const std::string &name, DWORD pipeMode = PIPE_TYPE_BYTE,
                            DWORD maxInstances = 1)
    {
        return Server(name, pipeMode, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, maxInstances);
    }

    static Handle OverlappedClient(const std::string &name)
    {
        return Handle(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL));
    }

    // Both ends overlapped, connected; the client came first.
    Pair OverlappedPair(const std::string &name, DWORD pipeMode = PIPE_TYPE_BYTE)
    {
        Pair pair{OverlappedServer(name, pipeMode), Handle()};
        pair.client = OverlappedClient(name);
        OVERLAPPED record = {};
        EXPECT_FALSE(ConnectNamedPipe(pair.server.Get(), &record));
        EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
        return pair;
    }
};

// Both ends: a read waiting on a handle lets a write on that handle go at
// once, and the write's bytes land in the peer's waiting buffer.
TEST_F(OverlappedTest, AReadWaitingHoldsNoWriteAtEitherEnd)
{
    Pair pair = OverlappedPair(Name("duplex"));
    ASSERT_TRUE(pair.server.Valid() && pair.client.Valid());
    struct End {
        HANDLE self;
        HANDLE peer;
    } ends[] = {{pair.server.Get(), pair.client.Get()}, {pair.client.Get(), pair.server.Get()}};
    for (const End &end : ends) {
        Op read(32);
        ASSERT_EQ(StartRead(end.self, read), ERROR_IO_PENDING);
        Op write(5, 'w');
        EXPECT_EQ(StartWrite(end.self, write), ERROR_SUCCESS);
        Op peerRead(32);
        EXPECT_EQ(StartRead(end.peer, peerRead), ERROR_SUCCESS);
        EXPECT_EQ(Await(end.peer, peerRead).bytes, "wwwww");
        EXPECT_EQ(read.record.Internal, STATUS_PENDING);
        Op reply(3, 'r');
        EXPECT_EQ(StartWrite(end.peer, reply), ERROR_SUCCESS);
        Outcome got = Await(end.self, read);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.bytes, "rrr");
        EXPECT_EQ(read.record.InternalHigh, 3u);
    }
}

// A write larger than the socket holds waits, and completes once the peer
// has read it: in message reads of any size, the rest of each message kept.
// A second write waits behind the first, and its message comes after.
TEST_F(OverlappedTest, AWriteLargerThanTheSocketWaitsForThePeerAndKeepsItsOrder)
{
    Pair pair = OverlappedPair(Name("large"), PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    ASSERT_TRUE(pair.client.Valid());
    Op first(4 << 20);
    for (size_t i = 0; i < first.data.size(); ++i) {
        first.data[i] = static_cast<char>('a' + i % 23);
    }
    Op second(10, 'z');
    ASSERT_EQ(StartWrite(pair.client.Get(), first), ERROR_IO_PENDING);
    ASSERT_EQ(StartWrite(pair.client.Get(), second), ERROR_IO_PENDING);
    std::string received;
    DWORD error;
    do {
        Op read(65536);
        error = StartRead(pair.server.Get(), read);
        if (error == ERROR_IO_PENDING) {
            Outcome got = Await(pair.server.Get(), read);
            error = got.error;
            received += got.bytes;
        } else {
            received += read.data.substr(0, read.record.InternalHigh);
        }
    } while (error == ERROR_MORE_DATA);
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_TRUE(received == first.data) << received.size() << " bytes";
    Outcome written = Await(pair.client.Get(), first);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(first.record.InternalHigh, first.data.size());
    Op next(64);
    if (StartRead(pair.server.Get(), next) == ERROR_IO_PENDING) {
        Await(pair.server.Get(), next);
    }
    EXPECT_EQ(next.data.substr(0, next.record.InternalHigh), "zzzzzzzzzz");
    EXPECT_TRUE(Await(pair.client.Get(), second).ok);
}

// A cancel racing the write that fills the read: the read keeps what it got
// or gives up all of it, and the stream arrives whole either way.
TEST_F(OverlappedTest, NoByteIsLostToACancel)
{
    Pair pair = OverlappedPair(Name("cancel-race"));
    ASSERT_TRUE(pair.client.Valid());
    std::string sent;
    std::string received;
    int cancelled = 0;
    for (int round = 0; round < 300; ++round) {
        Op read(8);
        DWORD started = StartRead(pair.server.Get(), read);
        ASSERT_TRUE(started == ERROR_SUCCESS || started == ERROR_IO_PENDING) << started;
        std::string piece = std::to_string(round) + ";";
        sent += piece;
        Op write(piece.size());
        write.data = piece;
        std::thread canceller([&] { CancelIoEx(pair.server.Get(), &read.record); });
        ASSERT_EQ(StartWrite(pair.client.Get(), write), ERROR_SUCCESS);
        canceller.join();
        Outcome got = Await(pair.server.Get(), read);
        if (got.ok) {
            received += got.bytes;
        } else {
            ASSERT_EQ(got.error, ERROR_OPERATION_ABORTED);
            EXPECT_EQ(read.record.InternalHigh, 0u);
            ++cancelled;
        }
    }
    while (received.size() < sent.size()) {
        Op read(4096);
        ASSERT_EQ(StartRead(pair.server.Get(), read), ERROR_SUCCESS) << received.size();
        received += Await(pair.server.Get(), read).bytes;
    }
    EXPECT_EQ(received, sent);
    RecordProperty("cancelled", cancelled);
}

// Closing a handle with reads waiting completes each through the port, as a
// broken pipe, and ends the peer's waiting read too; the port hears every one.
TEST_F(OverlappedTest, CloseCompletesEveryOperationWaitingAndPostsEach)
{
    Pair pair = OverlappedPair(Name("close"));
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(CreateIoCompletionPort(pair.server.Get(), port, 1, 0), port);
    ASSERT_EQ(CreateIoCompletionPort(pair.client.Get(), port, 2, 0), port);
    std::vector<Op> reads(8, Op(16));
    for (Op &read : reads) {
        ASSERT_EQ(StartRead(pair.server.Get(), read), ERROR_IO_PENDING);
    }
    Op peerRead(16);
    ASSERT_EQ(StartRead(pair.client.Get(), peerRead), ERROR_IO_PENDING);
    std::thread closer([&] { pair.server.Reset(); });
    std::vector<OVERLAPPED_ENTRY> entries;
    while (entries.size() < reads.size() + 1) {
        OVERLAPPED_ENTRY batch[4];
        ULONG taken = 0;
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port, batch, 4, &taken, 10000, FALSE))
            << GetLastError() << " after " << entries.size();
        entries.insert(entries.end(), batch, batch + taken);
    }
    closer.join();
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(entries[i].lpCompletionKey, 1u);
        EXPECT_EQ(entries[i].lpOverlapped, &reads[i].record) << "first in, first out";
        EXPECT_EQ(entries[i].Internal, kStatusPipeBroken);
    }
    EXPECT_EQ(entries.back().lpCompletionKey, 2u);
    EXPECT_EQ(Await(pair.client.Get(), peerRead).error, ERROR_BROKEN_PIPE);
    ULONG taken = 0;
    OVERLAPPED_ENTRY extra;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, &extra, 1, &taken, 0, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    CloseHandle(port);
}

// A peer that sends part of a message and stops holds up neither the engine
// nor any other end; a cancel then hands the read what it has, the rest of
// the message left to come, and a close ends it.
TEST_F(OverlappedTest, APeerThatStallsInAMessageHoldsUpNoOtherEnd)
{
    std::string name = Name("stall");
    Handle server = OverlappedServer(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2);
    ASSERT_TRUE(server.Valid());
    int peer = WireClient(name, "test-stall");
    ASSERT_GE(peer, 0);
    uint32_t length = 1000;
    ASSERT_EQ(send(peer, &length, sizeof length, 0), 4);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    Op stalled(64);
    ASSERT_EQ(StartRead(server.Get(), stalled), ERROR_IO_PENDING);

    Handle other = OverlappedServer(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2);
    Handle otherClient = OverlappedClient(name);
    ASSERT_TRUE(otherClient.Valid());
    for (int round = 0; round < 20; ++round) {
        Op read(16);
        ASSERT_EQ(StartRead(other.Get(), read), ERROR_IO_PENDING);
        Op write(4, 'x');
        ASSERT_EQ(StartWrite(otherClient.Get(), write), ERROR_SUCCESS);
        auto got = OnThread([&] { return Await(other.Get(), read); });
        ASSERT_TRUE(Finishes(got));
        EXPECT_EQ(got.get().bytes, "xxxx");
    }
    EXPECT_EQ(stalled.record.Internal, STATUS_PENDING);
    ASSERT_TRUE(CancelIoEx(server.Get(), NULL));
    Outcome partial = Await(server.Get(), stalled);
    EXPECT_EQ(partial.error, ERROR_MORE_DATA);
    EXPECT_EQ(partial.bytes, "abc");
    Op rest(64);
    ASSERT_EQ(StartRead(server.Get(), rest), ERROR_IO_PENDING);
    ASSERT_EQ(send(peer, "defg", 4, 0), 4);
    EXPECT_EQ(rest.record.Internal, STATUS_PENDING) << "the message goes on";
    server.Reset();
    EXPECT_EQ(rest.record.Internal, kStatusPipeBroken);
    close(peer);
}

// A byte read of a message pipe that has taken a length whose bytes have not
// come returns at once and waits for them.
TEST_F(OverlappedTest, AByteReadPastALengthWithoutItsBytesWaitsForThem)
{
    std::string name = Name("length-alone");
    Handle server = OverlappedServer(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE);
    ASSERT_TRUE(server.Valid());
    int peer = WireClient(name, "test-length-alone");
    ASSERT_GE(peer, 0);
    uint32_t length = 3;
    ASSERT_EQ(send(peer, &length, sizeof length, 0), 4);
    Op read(64);
    ASSERT_EQ(StartRead(server.Get(), read), ERROR_IO_PENDING);
    EXPECT_EQ(read.record.Internal, STATUS_PENDING);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    auto got = OnThread([&] { return Await(server.Get(), read); });
    ASSERT_TRUE(Finishes(got));
    Outcome outcome = got.get();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.bytes, "abc");
    close(peer);
}

// Thousands of operations, on ends made and closed, leave no descriptor and
// no thread behind: the engine is one thread for the process.
TEST_F(OverlappedTest, OperationsLeaveNoDescriptorNorThreadBehind)
{
    auto exchange = [&](int pairs, int rounds) {
        for (int p = 0; p < pairs; ++p) {
            Pair pair = OverlappedPair(Name("leak-" + std::to_string(p)));
            ASSERT_TRUE(pair.client.Valid());
            for (int round = 0; round < rounds; ++round) {
                Op read(16);
                ASSERT_EQ(StartRead(pair.server.Get(), read), ERROR_IO_PENDING);
                Op write(6, 'q');
                ASSERT_EQ(StartWrite(pair.client.Get(), write), ERROR_SUCCESS);
                ASSERT_TRUE(Await(pair.server.Get(), read).ok);
            }
            Op orphan(16);
            ASSERT_EQ(StartRead(pair.client.Get(), orphan), ERROR_IO_PENDING);
            pair.client.Reset();
            EXPECT_EQ(orphan.record.Internal, kStatusPipeBroken);
        }
    };
    exchange(1, 1);  // the engine's thread and epoll sets exist from here
    int descriptors = Entries("/proc/self/fd");
    int threads = Entries("/proc/self/task");
    exchange(20, 100);
    EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task") <= threads; }));
    EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/fd") <= descriptors; }));
}

// ReadFile and WriteFile without a record on an overlapped end wait for
// their own completion, and hold up nothing else on the handle.
TEST_F(OverlappedTest, ACallWithoutARecordWaitsForItsOwnCompletionOnly)
{
    Pair pair = OverlappedPair(Name("sync"));
    ASSERT_TRUE(pair.client.Valid());
    auto reading = OnThread([&] { return Read(pair.server.Get(), 16); });
    ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(Write(pair.server.Get(), "out").ok);
    EXPECT_EQ(Read(pair.client.Get(), 16).bytes, "out");
    EXPECT_TRUE(Write(pair.client.Get(), "in").ok);
    ASSERT_TRUE(Finishes(reading));
    EXPECT_EQ(reading.get().bytes, "in");
    char byte;
    EXPECT_FALSE(ReadFile(pair.server.Get(), &byte, 1, NULL, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// What an operation refuses before it starts, and what only pipes offer.
TEST_F(OverlappedTest, WhatIsRefusedBeforeAnOperationStarts)
{
    std::string name = Name("refused");
    Handle plain = Server(name + "-plain");
    Handle listening = OverlappedServer(name);
    ASSERT_TRUE(plain.Valid() && listening.Valid());
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    struct Case {
        const char *what;
        std::function<BOOL(OVERLAPPED *)> call;
        DWORD error;
        bool recordPending;  // the record says STATUS_PENDING afterwards
    } cases[] = {
        {"a record on a handle opened without the flag",
         [&](OVERLAPPED *r) {
             char b;
             return ReadFile(plain.Get(), &b, 1, NULL, r);
         },
         ERROR_INVALID_PARAMETER, false},
        {"a read of a listening instance",
         [&](OVERLAPPED *r) {
             char b;
             return ReadFile(listening.Get(), &b, 1, NULL, r);
         },
         ERROR_PIPE_LISTENING, true},
        {"an hEvent that is no event",
         [&](OVERLAPPED *r) {
             r->hEvent = port;
             return ConnectNamedPipe(listening.Get(), r);
         },
         ERROR_INVALID_HANDLE, true},
        {"a port associated with a handle opened without the flag",
         [&](OVERLAPPED *) { return CreateIoCompletionPort(plain.Get(), port, 1, 0) != NULL; },
         ERROR_INVALID_PARAMETER, false},
        {"an undefined completion mode",
         [&](OVERLAPPED *) { return SetFileCompletionNotificationModes(listening.Get(), 8); },
         ERROR_INVALID_PARAMETER, false},
        {"a cancel with nothing to cancel",
         [&](OVERLAPPED *) { return CancelIoEx(listening.Get(), NULL); }, ERROR_NOT_FOUND, false},
        {"an overlapped file",
         [&](OVERLAPPED *) {
             std::string path = Directory() + "/file";
             HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                       FILE_FLAG_OVERLAPPED, NULL);
             return file != INVALID_HANDLE_VALUE;
         },
         ERROR_NOT_SUPPORTED, false},
    };
    for (const Case &c : cases) {
        OVERLAPPED record = {};
        EXPECT_FALSE(c.call(&record)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(record.Internal, c.recordPending ? STATUS_PENDING : 0u) << c.what;
    }
    CloseHandle(port);
}

// A port closed while an operation of its handle waits: the completion still
// comes through the record, and is dropped with the port.
TEST_F(OverlappedTest, ACompletionOutlivesItsClosedPort)
{
    Pair pair = OverlappedPair(Name("port-closed"));
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(pair.client.Get(), port, 9, 0), port);
    Op read(16);
    ASSERT_EQ(StartRead(pair.client.Get(), read), ERROR_IO_PENDING);
    CloseHandle(port);
    Op write(2, 'k');
    ASSERT_EQ(StartWrite(pair.server.Get(), write), ERROR_SUCCESS);
    EXPECT_EQ(Await(pair.client.Get(), read).bytes, "kk");
}

}  // namespace

namespace {

// PeekNamedPipe over what a peer left half sent: the bytes that are there,
// the message's length from its header, and no wait for the rest.
TEST_F(OverlappedTest, PeekSeesWhatIsQueuedOfAMessageAndWaitsForNothing)
{
    std::string name = Name("peek");
    Handle server = Server(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    ASSERT_TRUE(server.Valid());
    int peer = WireClient(name, "test-peek");
    ASSERT_GE(peer, 0);
    struct Step {
        std::string sent;  // raw bytes on the socket
        DWORD copied, available, left;
    } steps[] = {
        {"", 0, 0, 0},
        {std::string("\x0a\x00\x00\x00", 4) + "abc", 3, 3, 7},
        {"defghij" + std::string("\x02\x00\x00\x00", 4) + "xy", 4, 12, 6},
    };
    for (const Step &step : steps) {
        if (!step.sent.empty()) {
            ASSERT_EQ(send(peer, step.sent.data(), step.sent.size(), 0),
                      static_cast<ssize_t>(step.sent.size()));
        }
        char buffer[4];
        DWORD copied = 99, available = 99, left = 99;
        auto peeked = OnThread([&] {
            return PeekNamedPipe(server.Get(), buffer, sizeof buffer, &copied, &available, &left);
        });
        ASSERT_TRUE(Finishes(peeked));
        ASSERT_TRUE(peeked.get()) << GetLastError();
        EXPECT_EQ(copied, step.copied) << step.sent.size();
        EXPECT_EQ(available, step.available) << step.sent.size();
        EXPECT_EQ(left, step.left) << step.sent.size();
    }
    EXPECT_EQ(Read(server.Get(), 64).bytes, "abcdefghij");
    EXPECT_EQ(Read(server.Get(), 64).bytes, "xy");
    ULONG id = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server.Get(), &id));
    EXPECT_EQ(id, static_cast<ULONG>(getpid())) << "the kernel's word, not the peer's";
    close(peer);
}

}  // namespace

namespace {

// Threads waiting on two ports at once, while the engine runs: whichever of
// them finishes the sockets' completions, each port gets its own, a time-out
// still ends a wait, and a port closed under a waiter releases it with 735.
TEST_F(OverlappedTest, WaitersOnTwoPortsGetTheirOwnCompletionsAndTheirEnds)
{
    Pair a = OverlappedPair(Name("port-a"));
    Pair b = OverlappedPair(Name("port-b"));
    ASSERT_TRUE(a.client.Valid() && b.client.Valid());
    HANDLE ports[2] = {CreateIoCompletionPort(a.server.Get(), NULL, 1, 0),
                       CreateIoCompletionPort(b.server.Get(), NULL, 2, 0)};
    ASSERT_TRUE(ports[0] != NULL && ports[1] != NULL);
    constexpr int kBytes = 300;
    std::atomic<int> got[2] = {{0}, {0}};
    auto reader = [&](int which, HANDLE server) {
        Op read(16);
        while (got[which] < kBytes) {
            DWORD started = StartRead(server, read);
            if (started != ERROR_SUCCESS && started != ERROR_IO_PENDING) {
                return;
            }
            OVERLAPPED_ENTRY entry;
            ULONG taken = 0;
            if (!GetQueuedCompletionStatusEx(ports[which], &entry, 1, &taken, 10000, FALSE) ||
                entry.lpCompletionKey != static_cast<ULONG_PTR>(which + 1) ||
                entry.lpOverlapped != &read.record) {
                return;
            }
            got[which] += static_cast<int>(entry.dwNumberOfBytesTransferred);
        }
    };
    std::thread readers[2] = {std::thread(reader, 0, a.server.Get()),
                              std::thread(reader, 1, b.server.Get())};
    for (int i = 0; i < kBytes; ++i) {
        EXPECT_TRUE(Write(a.client.Get(), "a").ok);
        EXPECT_TRUE(Write(b.client.Get(), "b").ok);
    }
    for (std::thread &thread : readers) {
        thread.join();
    }
    EXPECT_EQ(got[0], kBytes);
    EXPECT_EQ(got[1], kBytes);

    OVERLAPPED_ENTRY entry;
    ULONG taken = 0;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(ports[0], &entry, 1, &taken, 20, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);

    auto port = std::dynamic_pointer_cast<ostrel::CompletionPort>(
        ostrel::LookupHandle(ports[1]).ValueOr(nullptr));
    ASSERT_TRUE(port);
    auto waiting = OnThread([&] {
        OVERLAPPED_ENTRY none;
        ULONG count = 0;
        BOOL ok = GetQueuedCompletionStatusEx(ports[1], &none, 1, &count, INFINITE, FALSE);
        return ok ? ERROR_SUCCESS : GetLastError();
    });
    ASSERT_TRUE(Eventually([&] { return port->Removers() == 1; }));
    CloseHandle(ports[1]);
    ASSERT_TRUE(Finishes(waiting));
    EXPECT_EQ(waiting.get(), ERROR_ABANDONED_WAIT_0);
    CloseHandle(ports[0]);
}

}  // namespace

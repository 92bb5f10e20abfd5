// The wire protocol as docs/wire-protocol.md writes it down, spoken by hand
// from a bare socket: what another program needs to serve or use a pipe.
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "pipe_fixture.h"
#include "wire_peer.h"

namespace {

using Header = WireHeader;

class WireTest : public PipeTest {
protected:
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        PipeTest::TearDown();
    }

    // Connects to the pipe's socket and sends a request for `key`.
    void Request(const std::string &name, const std::string &key, uint16_t kind, uint32_t access,
                 uint16_t version = kWireVersion)
    {
        fd_ = WireConnect(name);
        ASSERT_GE(fd_, 0);
        ASSERT_TRUE(WireSendRequest(fd_, key, kind, access, version));
    }

    // Receives a reply and the descriptors that may come with it.
    Header Reply(int *passed = nullptr, size_t passedCount = 1)
    {
        Header reply = {};
        EXPECT_TRUE(WireReceiveReply(fd_, &reply, passed, passedCount));
        EXPECT_EQ(reply.version, kWireVersion);
        return reply;
    }

    void SendFrame(const std::string &payload, uint32_t length)
    {
        std::string frame(reinterpret_cast<const char *>(&length), sizeof length);
        frame += payload;
        ASSERT_EQ(send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }

    void SendFrame(const std::string &payload)
    {
        SendFrame(payload, static_cast<uint32_t>(payload.size()));
    }

    std::string ReceiveFrame()
    {
        uint32_t length = 0;
        EXPECT_EQ(recv(fd_, &length, sizeof length, MSG_WAITALL),
                  static_cast<ssize_t>(sizeof length));
        std::string payload(length, '\0');
        EXPECT_EQ(recv(fd_, &payload[0], length, MSG_WAITALL), static_cast<ssize_t>(length));
        return payload;
    }

    int fd_ = -1;
};

TEST_F(WireTest, ARawClientOfAMessagePipeIsServedFrameByFrame)
{
    std::string name = Name("Wire-Messages");
    Handle server = Server(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    Request(name, "test-wire-messages", 1, 3);  // the key: NAME in lower case
    int share = -1;
    Header reply = Reply(&share);
    EXPECT_EQ(reply.kind, 1u);
    EXPECT_EQ(reply.field, 0u);
    EXPECT_EQ(reply.more & 1u, 1u);  // a message-type pipe
    ASSERT_GE(share, 0);
    auto *word = static_cast<const volatile uint32_t *>(
        mmap(nullptr, 4096, PROT_READ, MAP_SHARED, share, 0));
    ASSERT_NE(word, MAP_FAILED);
    close(share);

    SendFrame("hello");
    SendFrame("");
    EXPECT_EQ(Read(server.Get(), 64).bytes, "hello");
    Outcome empty = Read(server.Get(), 64);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.bytes, "");
    ASSERT_TRUE(Write(server.Get(), "hi").ok);
    EXPECT_EQ(ReceiveFrame(), "hi");

    EXPECT_EQ(*word, 0u);
    ASSERT_TRUE(DisconnectNamedPipe(server.Get()));
    EXPECT_EQ(*word, 1u);  // the disconnect, told before the stream ends
    char byte;
    EXPECT_EQ(recv(fd_, &byte, 1, 0), 0);
    munmap(const_cast<uint32_t *>(word), 4096);
}

TEST_F(WireTest, AFrameCutShortByTheWritersEndIsABrokenPipe)
{
    std::string name = Name("wire-cut");
    Handle server = Server(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    Request(name, "test-wire-cut", 1, 3);
    int share = -1;
    ASSERT_EQ(Reply(&share).field, 0u);
    close(share);
    SendFrame("abc", 10);
    close(fd_);
    fd_ = -1;
    EXPECT_EQ(Read(server.Get(), 64).error, ERROR_BROKEN_PIPE);
}

TEST_F(WireTest, ARawClientOfABytePipeIsAPlainStream)
{
    std::string name = Name("wire-bytes");
    Handle server = Server(name);
    Request(name, "test-wire-bytes", 1, 3);
    int share = -1;
    Header reply = Reply(&share);
    EXPECT_EQ(reply.field, 0u);
    EXPECT_EQ(reply.more & 1u, 0u);
    close(share);
    ASSERT_EQ(send(fd_, "raw", 3, 0), 3);
    EXPECT_EQ(Read(server.Get(), 64).bytes, "raw");
}

struct RefusalCase {
    const char *what;
    DWORD openMode;
    std::string key;
    uint16_t version;
    uint32_t access;
    uint32_t status;
};

TEST_F(WireTest, RequestsAreRefusedWithTheirWindowsCodes)
{
    const RefusalCase cases[] = {
        {"an earlier version", PIPE_ACCESS_DUPLEX, "test-wire-refused-0", 1, 3,
         ERROR_NOT_SUPPORTED},
        {"another name", PIPE_ACCESS_DUPLEX, "not-this-one", kWireVersion, 3, ERROR_FILE_NOT_FOUND},
        {"reading an inbound pipe", PIPE_ACCESS_INBOUND, "test-wire-refused-2", kWireVersion, 1,
         ERROR_ACCESS_DENIED},
        {"writing an outbound pipe", PIPE_ACCESS_OUTBOUND, "test-wire-refused-3", kWireVersion, 2,
         ERROR_ACCESS_DENIED},
    };
    int n = 0;
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = Name("wire-refused-" + std::to_string(n++));
        Handle server = Server(name, PIPE_TYPE_BYTE, c.openMode);
        Request(name, c.key, 1, c.access, c.version);
        EXPECT_EQ(Reply().field, c.status);
        close(fd_);
        fd_ = -1;
    }
}

// Is the descriptor readable within `ms`: has its bell rung?
bool Rings(int fd, int ms)
{
    pollfd poller = {fd, POLLIN, 0};
    return poll(&poller, 1, ms) == 1;
}

TEST_F(WireTest, AWaitOnABusyPipeGetsBellsThatRingWhenAnInstanceListensOrThePipeGoes)
{
    std::string name = Name("wire-wait");
    auto first = std::make_unique<Handle>(
        Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2, 1234));
    auto client = std::make_unique<Handle>(Client(name));
    ASSERT_TRUE(client->Valid());

    // No instance listens: the reply is pending, with the two bells.
    Request(name, "test-wire-wait", 2, 0);
    int bells[2];
    Header pending = Reply(bells, 2);
    EXPECT_EQ(pending.kind, 2u);
    EXPECT_EQ(pending.field, ERROR_IO_PENDING);
    EXPECT_EQ(pending.more, 1234u);  // the default time-out, for NMPWAIT_USE_DEFAULT_WAIT
    char byte;
    EXPECT_EQ(recv(fd_, &byte, 1, 0), 0);  // the server keeps nothing of the waiter's
    for (int bell : bells) {
        struct stat status;
        ASSERT_EQ(fstat(bell, &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
        EXPECT_FALSE(Rings(bell, 0));
    }

    // An instance begins to listen: the listen bell rings, the pipe's does not.
    auto second = std::make_unique<Handle>(Server(name, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2));
    EXPECT_TRUE(Rings(bells[0], 10000));
    EXPECT_FALSE(Rings(bells[1], 0));
    close(fd_);
    Request(name, "test-wire-wait", 2, 0);
    EXPECT_EQ(Reply().field, 0u);  // one listens now
    close(fd_);

    // Busy again: a later wait gets a listen bell of its own, and the pipe's
    // bell rings as the last instance closes.
    auto secondClient = std::make_unique<Handle>(Client(name));
    ASSERT_TRUE(secondClient->Valid());
    Request(name, "test-wire-wait", 2, 0);
    int later[2];
    EXPECT_EQ(Reply(later, 2).field, ERROR_IO_PENDING);
    EXPECT_FALSE(Rings(later[0], 0));
    EXPECT_FALSE(Rings(later[1], 0));
    client.reset();
    secondClient.reset();
    first.reset();
    second.reset();
    EXPECT_TRUE(Rings(later[1], 10000));
    for (int fd : {bells[0], bells[1], later[0], later[1]}) {
        close(fd);
    }
}

}  // namespace

namespace {

// A server of a later version, bound where the layer looks for the pipe,
// answers one request with a reply of the next version.
TEST_F(WireTest, AServerOfAnotherVersionIsNotSupported)
{
    std::string name = Name("wire-version");
    int listener = WireListen(name, 4);
    ASSERT_GE(listener, 0);
    auto answered = OnThread([listener] {
        for (int i = 0; i < 2; ++i) {
            int fd = accept(listener, nullptr, nullptr);
            Header request = {};
            recv(fd, &request, sizeof request, MSG_WAITALL);
            Header reply = {kWireMagic, static_cast<uint16_t>(kWireVersion + 1), request.kind, 0,
                            0};
            send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
            close(fd);
        }
        return true;
    });
    Handle client = Client(name);
    EXPECT_FALSE(client.Valid());
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    ASSERT_TRUE(Finishes(answered));
    close(listener);
}

}  // namespace

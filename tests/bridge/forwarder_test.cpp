// The forwarding library against a host that lies: what the host says it
// wrote is copied into the JVM's memory only inside the regions the call gave,
// and a reply that would write past them ends the process, naming the host,
// before a byte is written. Each case runs in a child process of its own (a
// death test), with a fake host on loopback that answers every call with one
// scripted reply, and the recording JNIEnv of tests/support for the JVM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_jni.h"
#include "pipe_Overlapped.h"
#include "protocol.h"

namespace {

constexpr int kHostGone = 70;

bool ReadExactly(int socket, std::uint8_t *buffer, std::size_t size)
{
    while (size > 0) {
        ssize_t count = recv(socket, buffer, size, 0);
        if (count <= 0) {
            return false;
        }
        buffer += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool SkipFrame(int socket)
{
    std::uint8_t header[4];
    if (!ReadExactly(socket, header, sizeof header)) {
        return false;
    }
    std::vector<std::uint8_t> payload(*bridge::PayloadLength(header));
    return ReadExactly(socket, payload.data(), payload.size());
}

void SendFrame(int socket, const bridge::Writer &writer)
{
    std::vector<std::uint8_t> frame = writer.Frame();
    send(socket, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// A host on loopback whose listener welcomes the JVM to a worker on its own
// port, and whose worker answers every call with `reply`. Runs until the
// process ends.
void StartFakeHost(const bridge::Writer &reply)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::_Exit(2);
    }
    int port = ntohs(address.sin_port);
    std::string portFile = testing::TempDir() + "ostrel-forwarder-test-" +
                           std::to_string(getpid()) + ".port";
    std::ofstream(portFile) << port << " listener-key\n";
    setenv("OSTREL_WINE_HOST", portFile.c_str(), 1);
    std::thread([listener, port, reply] {
        int hello = accept(listener, nullptr, nullptr);
        SkipFrame(hello);
        SendFrame(hello, bridge::Writer().Integer(port).Bytes("worker-key"));
        int worker = accept(listener, nullptr, nullptr);
        SkipFrame(worker);  // the key
        while (SkipFrame(worker)) {
            SendFrame(worker, reply);
        }
    }).detach();
}

// A reply's payload: the result, the object, nothing printed or misused, then
// the ints and the reaped operations the case gives.
struct Reaped {
    std::uint64_t record;
    std::string data;
};

bridge::Writer ReplyOf(jint result, const bridge::Blob &object, const std::vector<jint> &ints,
                       const std::vector<Reaped> &reaped = {})
{
    bridge::Writer reply;
    reply.Integer(result).NullableBytes(object).Bytes("").Bytes("");
    reply.Integer(static_cast<std::int32_t>(ints.size()));
    for (jint value : ints) {
        reply.Integer(value);
    }
    reply.Integer(static_cast<std::int32_t>(reaped.size()));
    for (const Reaped &one : reaped) {
        reply.Integer64(static_cast<std::int64_t>(one.record)).Integer64(0).Integer64(0);
        reply.Bytes(one.data);
    }
    return reply;
}

constexpr unsigned char kUntouched = 0x5A;

struct Memory {
    alignas(8) unsigned char bytes[256];
    Memory() { std::memset(bytes, kUntouched, sizeof bytes); }
    std::uint64_t Address(std::size_t offset) const
    {
        return reinterpret_cast<std::uintptr_t>(bytes + offset);
    }
    // Whether every byte outside [first, first + count) is as it was.
    bool UntouchedBut(std::size_t first, std::size_t count) const
    {
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            if ((i < first || i >= first + count) && bytes[i] != kUntouched) {
                return false;
            }
        }
        return true;
    }
};

class ForwarderTest : public testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ForwarderTest, EntriesBeyondTheCountOrTheBufferEndTheProcess)
{
    struct Case {
        const char *what;
        jlong capacity;
        jint offset;
        jint count;
        jint taken;
    };
    for (const Case &lie : {Case{"more entries than asked for", 256, 0, 1, 2},
                            Case{"an entry past the capacity", 40, 16, 1, 1}}) {
        EXPECT_EXIT(
            {
                StartFakeHost(ReplyOf(lie.taken, std::string(32 * lie.taken, '\x11'), {}));
                Memory memory;
                ostrel::fake::FakeJni jni;
                Java_pipe_Overlapped_GetQueuedCompletionStatusEx(jni.Env(), jni.SomeClass(), 4,
                                                                 jni.NewDirectBuffer(memory.bytes,
                                                                                     lie.capacity),
                                                                 lie.offset, lie.count, 0);
                std::_Exit(memory.UntouchedBut(0, 0) ? 0 : 1);
            },
            testing::ExitedWithCode(kHostGone), "entries that do not fit")
            << lie.what;
    }
}

TEST_F(ForwarderTest, EntriesLandAtTheirOffsetAndNowhereElse)
{
    EXPECT_EXIT(
        {
            StartFakeHost(ReplyOf(1, std::string(32, '\x11'), {}));
            Memory memory;
            ostrel::fake::FakeJni jni;
            jint taken = Java_pipe_Overlapped_GetQueuedCompletionStatusEx(
                jni.Env(), jni.SomeClass(), 4, jni.NewDirectBuffer(memory.bytes, 96), 32, 2, 0);
            bool landed = memory.bytes[32] == 0x11 && memory.bytes[63] == 0x11;
            std::_Exit(taken == 1 && landed && memory.UntouchedBut(32, 32) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ForwarderTest, AReapPastTheReadsRegionEndsTheProcess)
{
    EXPECT_EXIT(
        {
            Memory memory;
            // The record at 0, the read's 8 bytes at 64.
            StartFakeHost(
                ReplyOf(1, std::nullopt, {1}, {{memory.Address(0), std::string(9, 'x')}}));
            ostrel::fake::FakeJni jni;
            jobject buffer = jni.NewDirectBuffer(memory.bytes, sizeof memory.bytes);
            Java_pipe_Overlapped_ReadFile(jni.Env(), jni.SomeClass(), 4, buffer, 64, 8, buffer, 0);
            std::_Exit(memory.UntouchedBut(0, 0) ? 0 : 1);
        },
        testing::ExitedWithCode(kHostGone), "reaped more bytes than the operation's region holds");
}

TEST_F(ForwarderTest, AReapOfNoOperationStartedHereWritesNothing)
{
    EXPECT_EXIT(
        {
            Memory memory;
            StartFakeHost(ReplyOf(4, std::nullopt, {}, {{memory.Address(0), std::string(4, 'x')}}));
            ostrel::fake::FakeJni jni;
            jint count = Java_pipe_Overlapped_GetOverlappedResult(
                jni.Env(), jni.SomeClass(), 4, jni.NewDirectBuffer(memory.bytes, 64), 0, JNI_TRUE);
            std::_Exit(count == 4 && memory.UntouchedBut(0, 0) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ForwarderTest, APeekPastItsLengthEndsTheProcess)
{
    EXPECT_EXIT(
        {
            StartFakeHost(ReplyOf(1, std::string(5, 'p'), {5, 5, 0}));
            Memory memory;
            ostrel::fake::FakeJni jni;
            Java_pipe_Overlapped_PeekNamedPipe(jni.Env(), jni.SomeClass(), 4,
                                               jni.NewDirectBuffer(memory.bytes, 64), 0, 4,
                                               jni.NewIntArray(3));
            std::_Exit(memory.UntouchedBut(0, 0) ? 0 : 1);
        },
        testing::ExitedWithCode(kHostGone), "a peek that does not fit its buffers");
}

}  // namespace

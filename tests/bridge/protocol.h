// The frames that carry pipe.Pipe's and pipe.Overlapped's calls between the forwarding library in a
// Linux JVM and ostrel_bridge_host.exe under Wine, over loopback TCP.
//
// A frame is a 32-bit little-endian payload length, at most kMaxPayload, then
// the payload. A payload is a sequence of values, each a one-byte tag and its
// body:
//   'i'  a 32-bit little-endian int
//   'l'  a 64-bit little-endian long
//   'n'  a null String or byte[]
//   'b'  bytes: a 32-bit little-endian length, then that many bytes
// A reader checks every tag and length against the bytes it was given, and a
// payload must be used up exactly: a peer that sends anything else is broken.
//
// Conversations (F = the forwarding library, L = the listener, W = a worker):
//   F -> L  hello:   i kHelloVersion, i the JVM's process id, b the listener's
//                    key, which the port file holds beside the port
//   L -> F  welcome: i the worker's port and b its key, or i 0 and b why
//                    there is no worker
//   F -> W  attach:  b the worker's key, first on each connection
//   F -> W  a call:  i the method (Method), then its Java arguments in their
//                    order, without the JNIEnv and the class: an int or a
//                    boolean as 'i', a long as 'l', a String as its modified
//                    UTF-8 bytes ('b', or 'n'), or for the W calls as its
//                    UTF-16 units, little-endian; a ByteBuffer as i its Kind
//                    and, when direct, l its address in the JVM and l its
//                    capacity; an int[] as i its length (-1 for null). The
//                    calls that start an operation add b the record's 32
//                    bytes, and WriteFile b the bytes to write (each empty
//                    when its region does not lie inside its buffer)
//   W -> F  a reply: i the result (0 for void and for the object results),
//                    the object result ('b', 'n', or 'n' when there is none;
//                    the entries taken, the bytes peeked),
//                    b what the call printed on standard output,
//                    b how the call misused its JNIEnv (empty when it didn't),
//                    i a count of ints, then each as 'i' (an operation's
//                    state, and for one pending its record's Internal and
//                    InternalHigh as the call left them, each as its low and
//                    high halves; a peek's counts),
//                    i a count of reaped operations, then each as l the
//                    record's address in the JVM, l Internal, l InternalHigh,
//                    b the bytes read into its data region
// The hello's connection stays open for the JVM's lifetime; when it closes, the
// listener ends the worker, and Windows closes the worker's handles as it does
// for any process that ends. The keys keep other local users' programs, which
// can reach loopback ports too, from making calls as the tests' user: a
// connection that does not open with the right key is dropped.
#ifndef OSTREL_BRIDGE_PROTOCOL_H
#define OSTREL_BRIDGE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// Room for a 256 MiB byte[] and the rest of its call.
constexpr std::uint32_t kMaxPayload = (256u << 20) + 1024u;
constexpr std::int32_t kHelloVersion = 3;

// The native methods, by the number a call frame carries: the twelve of
// pipe.Pipe, then those of pipe.Overlapped.
enum class Method : std::int32_t {
    CreateNamedPipe = 1,
    ConnectNamedPipe,
    GetLastError,
    CloseHandle,
    ReadFile,
    WriteFile,
    FlushFileBuffers,
    DisconnectNamedPipe,
    CreateFile,
    WaitNamedPipe,
    FormatMessage,
    Print,
    OverlappedCreateIoCompletionPort = 101,
    OverlappedGetQueuedCompletionStatusEx,
    OverlappedPostQueuedCompletionStatus,
    OverlappedReadFile,
    OverlappedWriteFile,
    OverlappedConnectNamedPipe,
    OverlappedGetOverlappedResult,
    OverlappedCancelIoEx,
    OverlappedSetFileCompletionNotificationModes,
    OverlappedCreateEvent,
    OverlappedSetEvent,
    OverlappedResetEvent,
    OverlappedWaitForSingleObject,
    OverlappedSetNamedPipeHandleState,
    OverlappedPeekNamedPipe,
    OverlappedGetNamedPipeClientProcessId,
    OverlappedGetNamedPipeServerProcessId,
    OverlappedCreateNamedPipeW,
    OverlappedCreateFileW,
    OverlappedWaitNamedPipeW,
    OverlappedGetLastError,
    OverlappedSetLastError,
    OverlappedGetDirectBufferAddress,
};

// What a ByteBuffer argument is.
enum class BufferKind : std::int32_t {
    Null = 0,
    // A buffer on the Java heap: no address.
    Heap = 1,
    Direct = 2,
};

// An operation's state in the reply to the call that started it.
enum class OperationState : std::int32_t {
    // No operation started: the buffers are free.
    None = 0,
    // Under way, or complete and reaped in this reply.
    Started = 1,
};

// The size of an OVERLAPPED record, and of the part of it reaped back.
constexpr std::uint32_t kRecordSize = 32;
constexpr std::uint32_t kEntrySize = 32;

// Bytes that may be absent: a Java null.
using Blob = std::optional<std::string>;

class Writer {
public:
    Writer &Integer(std::int32_t value);
    Writer &Integer64(std::int64_t value);
    Writer &NullableBytes(const Blob &value);
    Writer &Bytes(const std::string &value) { return NullableBytes(Blob(value)); }
    // The frame: the length, then the payload.
    std::vector<std::uint8_t> Frame() const;

private:
    void U32(std::uint32_t value);
    void U64(std::uint64_t value);
    std::vector<std::uint8_t> payload_;
};

class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t> &payload) : payload_(payload) {}

    // Each returns false, and the reader stays failed, when the next value is
    // not of its kind or overruns the payload.
    bool Integer(std::int32_t &value);
    bool Integer64(std::int64_t &value);
    bool NullableBytes(Blob &value);
    bool Bytes(std::string &value);
    // True when every value read was sound and nothing is left over.
    bool Finished() const { return ok_ && offset_ == payload_.size(); }

private:
    bool Tag(std::uint8_t expected);
    bool U32(std::uint32_t &value);

    const std::vector<std::uint8_t> &payload_;
    std::size_t offset_ = 0;
    bool ok_ = true;
};

// The payload length that a frame's first four bytes give, or nullopt when it
// is beyond kMaxPayload.
std::optional<std::uint32_t> PayloadLength(const std::uint8_t (&header)[4]);

}  // namespace bridge

#endif

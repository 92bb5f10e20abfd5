// libostrel.so for the bridge runs: the twelve exports of pipe.Pipe and those
// of pipe.Overlapped, each of which carries its call to ostrel.dll in
// ostrel_bridge_host.exe under Wine and hands the outcome back to the JVM as
// the real library would.
//
// Each JVM gets a worker process of its own from the host's listener, whose
// port and key are in the file that OSTREL_WINE_HOST names; each Java thread
// that calls gets a connection to that worker, and so a worker thread, for as
// long as it lives.
// The worker's thread keeps the thread's last-error code: GetLastError is
// forwarded like any other call.
//
// Nothing here raises a Java exception. When the host cannot be reached, the
// process ends with a message naming the host: a test cannot pass on a
// kernel32 that is gone. What the JVM's own services fail with (an
// OutOfMemoryError from GetStringUTFChars, NewByteArray or NewStringUTF) is
// met here, where the JVM is; such a call never reaches the host.
//
// Native memory: the host mirrors each direct buffer that a call names, by its
// address here, and ostrel.dll's calls use the mirror. What a call reads is
// copied to the host when it starts (a record, the bytes to write); what the
// system writes comes back when the JVM reaps it: an operation's Internal,
// InternalHigh and read bytes when GetOverlappedResult returns or
// GetQueuedCompletionStatusEx hands out its entry (or at once, when it
// completed at once), the entries and peeked bytes with their call. This side
// writes only into regions the JVM gave: the record and data region of an
// operation it saw start, and the output region of the call at hand, each
// checked against its buffer's capacity here, never trusting the host's
// counts. An operation's bytes land in the JVM's buffer when it is reaped,
// not when the system completes it: between the two, the JVM must not look
// at them anyway.
#include <jni.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipe_Overlapped.h"
#include "pipe_Pipe.h"
#include "protocol.h"

namespace {

constexpr const char *kHostName = "ostrel_bridge_host.exe";
constexpr int kExitHostGone = 70;
// Starting a worker under Wine takes a second or two; a machine under load
// may take many more.
constexpr auto kConnectDeadline = std::chrono::seconds(30);
constexpr auto kWelcomeDeadline = std::chrono::seconds(120);

[[noreturn]] void HostGone(const std::string &what)
{
    std::fprintf(stderr, "ostrel bridge: %s (%s under Wine, found through OSTREL_WINE_HOST)\n",
                 what.c_str(), kHostName);
    std::fflush(stderr);
    _exit(kExitHostGone);
}

std::string ErrnoText(const char *call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

using Clock = std::chrono::steady_clock;

// Waits for EVENTS on the socket until the deadline; false when it passed.
bool WaitFor(int socket, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{socket, events, 0};
        int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            HostGone(ErrnoText("poll"));
        }
    }
}

// A connected socket to 127.0.0.1:PORT, within the connect deadline.
int ConnectTo(int port, const char *whom)
{
    std::string where = std::string(whom) + " at 127.0.0.1:" + std::to_string(port);
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        HostGone("cannot reach the " + where + ": " + ErrnoText("socket"));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            HostGone("cannot reach the " + where + ": " + ErrnoText("connect"));
        }
        if (!WaitFor(socket, POLLOUT, Clock::now() + kConnectDeadline)) {
            HostGone("the " + where + " did not answer within " +
                     std::to_string(kConnectDeadline.count()) + " s");
        }
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            HostGone("cannot reach the " + where + ": connect: " + std::strerror(error));
        }
    }
    // Calls block in the host for as long as the system call does.
    int flags = fcntl(socket, F_GETFL);
    fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

void SendAll(int socket, const std::vector<std::uint8_t> &frame, const char *whom)
{
    std::size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t count = send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            HostGone(std::string("the ") + whom + " is gone: " + ErrnoText("send"));
        }
        sent += static_cast<std::size_t>(count);
    }
}

void ReceiveExactly(int socket, std::uint8_t *buffer, std::size_t size, const char *whom)
{
    std::size_t received = 0;
    while (received < size) {
        ssize_t count = recv(socket, buffer + received, size - received, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0) {
            HostGone(std::string("the ") + whom + " is gone: it closed the connection");
        }
        if (count < 0) {
            HostGone(std::string("the ") + whom + " is gone: " + ErrnoText("recv"));
        }
        received += static_cast<std::size_t>(count);
    }
}

std::vector<std::uint8_t> ReceiveFrame(int socket, const char *whom)
{
    std::uint8_t header[4];
    ReceiveExactly(socket, header, sizeof header, whom);
    std::optional<std::uint32_t> length = bridge::PayloadLength(header);
    if (!length) {
        HostGone(std::string("the ") + whom + " sent a frame beyond the size limit");
    }
    std::vector<std::uint8_t> payload(*length);
    ReceiveExactly(socket, payload.data(), payload.size(), whom);
    return payload;
}

// This JVM's worker: started by the listener on the first call, and ended by
// it when the connection made here closes, which is when this process ends.
class Session {
public:
    static const Session &Instance()
    {
        static Session session;
        return session;
    }
    int WorkerPort() const { return workerPort_; }
    const std::string &WorkerKey() const { return workerKey_; }

private:
    Session()
    {
        const char *portFile = std::getenv("OSTREL_WINE_HOST");
        if (portFile == nullptr || *portFile == '\0') {
            HostGone(
                "OSTREL_WINE_HOST is not set: it names the file that holds the port of "
                "the host's listener");
        }
        std::ifstream in(portFile);
        int listenerPort = 0;
        std::string listenerKey;
        if (!(in >> listenerPort >> listenerKey) || listenerPort <= 0 || listenerPort > 65535) {
            HostGone(std::string("no port in ") + portFile + ": is the host running?");
        }
        listener_ = ConnectTo(listenerPort, "host's listener");
        SendAll(listener_,
                bridge::Writer()
                    .Integer(bridge::kHelloVersion)
                    .Integer(getpid())
                    .Bytes(listenerKey)
                    .Frame(),
                "host's listener");
        if (!WaitFor(listener_, POLLIN, Clock::now() + kWelcomeDeadline)) {
            HostGone("the host's listener started no worker within " +
                     std::to_string(kWelcomeDeadline.count()) + " s");
        }
        std::vector<std::uint8_t> payload = ReceiveFrame(listener_, "host's listener");
        bridge::Reader welcome(payload);
        std::int32_t port = 0;
        std::string keyOrWhy;
        if (!welcome.Integer(port) || !welcome.Bytes(keyOrWhy) || !welcome.Finished() || port < 0 ||
            port > 65535) {
            HostGone("the host's listener sent a malformed welcome");
        }
        if (port == 0) {
            HostGone("the host's listener started no worker: " + keyOrWhy);
        }
        workerPort_ = port;
        workerKey_ = keyOrWhy;
    }

    int listener_ = -1;  // open until the process ends
    int workerPort_ = 0;
    std::string workerKey_;
};

// The calling Java thread's connection to its worker thread, closed when the
// thread ends, which ends the worker thread.
class ThreadLink {
public:
    static int Socket()
    {
        thread_local ThreadLink link;
        return link.socket_;
    }

    ~ThreadLink() { close(socket_); }
    ThreadLink(const ThreadLink &) = delete;
    ThreadLink &operator=(const ThreadLink &) = delete;

private:
    ThreadLink()
    {
        const Session &session = Session::Instance();
        socket_ = ConnectTo(session.WorkerPort(), "host's worker");
        SendAll(socket_, bridge::Writer().Bytes(session.WorkerKey()).Frame(), "host's worker");
    }
    int socket_ = -1;
};

// An operation started and not yet reaped: where its outcome may be written.
struct Operation {
    char *data = nullptr;
    jlong length = 0;
    bool read = false;
};

// The operations under way, by the JVM address of their record. An operation
// is entered before its call goes to the host, since another thread's call
// may reap it before the starting call's reply comes back.
class Operations {
public:
    static Operations &Instance()
    {
        static Operations operations;
        return operations;
    }

    void Start(char *record, const Operation &operation)
    {
        std::lock_guard<std::mutex> held(lock_);
        started_[record] = operation;
    }

    // The record's Internal and InternalHigh as the starting call left them,
    // unless the operation has been reaped meanwhile, with its final ones.
    void Started(char *record, std::int64_t internal, std::int64_t internalHigh)
    {
        std::lock_guard<std::mutex> held(lock_);
        if (started_.count(record) != 0) {
            std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL, &internal, sizeof internal);
            std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL_HIGH, &internalHigh,
                        sizeof internalHigh);
        }
    }

    void Forget(char *record)
    {
        std::lock_guard<std::mutex> held(lock_);
        started_.erase(record);
    }

    // Writes a reaped operation's outcome into the JVM's record and data
    // region. A record not under way here is one reaped already (an entry
    // after GetOverlappedResult, or a posted value): nothing is written.
    void Reap(std::uint64_t recordAddress, std::int64_t internal, std::int64_t internalHigh,
              const std::string &data)
    {
        std::lock_guard<std::mutex> held(lock_);
        auto found = started_.find(reinterpret_cast<char *>(recordAddress));
        if (found == started_.end()) {
            return;
        }
        const Operation &operation = found->second;
        if (static_cast<jlong>(data.size()) > operation.length ||
            (!operation.read && !data.empty())) {
            HostGone("the host's worker reaped more bytes than the operation's region holds");
        }
        char *record = found->first;
        std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL, &internal, sizeof internal);
        std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL_HIGH, &internalHigh,
                    sizeof internalHigh);
        if (!data.empty()) {
            std::memcpy(operation.data, data.data(), data.size());
        }
        started_.erase(found);
    }

private:
    std::mutex lock_;
    std::unordered_map<char *, Operation> started_;
};

// The outcome of one forwarded call.
struct Reply {
    jint result = 0;
    bridge::Blob object;
    std::string printed;
    std::vector<jint> ints;
};

Reply Forward(const bridge::Writer &call)
{
    int socket = ThreadLink::Socket();
    SendAll(socket, call.Frame(), "host's worker");
    std::vector<std::uint8_t> payload = ReceiveFrame(socket, "host's worker");
    bridge::Reader reader(payload);
    Reply reply;
    std::string misuse;
    std::int32_t intCount = 0;
    if (!reader.Integer(reply.result) || !reader.NullableBytes(reply.object) ||
        !reader.Bytes(reply.printed) || !reader.Bytes(misuse) || !reader.Integer(intCount) ||
        intCount < 0 || intCount > 16) {
        HostGone("the host's worker sent a malformed reply");
    }
    for (std::int32_t i = 0; i < intCount; ++i) {
        std::int32_t value = 0;
        if (!reader.Integer(value)) {
            HostGone("the host's worker sent a malformed reply");
        }
        reply.ints.push_back(value);
    }
    std::int32_t reaped = 0;
    if (!reader.Integer(reaped) || reaped < 0) {
        HostGone("the host's worker sent a malformed reply");
    }
    for (std::int32_t i = 0; i < reaped; ++i) {
        std::int64_t record = 0;
        std::int64_t internal = 0;
        std::int64_t internalHigh = 0;
        std::string data;
        if (!reader.Integer64(record) || !reader.Integer64(internal) ||
            !reader.Integer64(internalHigh) || !reader.Bytes(data)) {
            HostGone("the host's worker sent a malformed reply");
        }
        Operations::Instance().Reap(static_cast<std::uint64_t>(record), internal, internalHigh,
                                    data);
    }
    if (!reader.Finished()) {
        HostGone("the host's worker sent a malformed reply");
    }
    if (!misuse.empty()) {
        // As -Xcheck:jni reports misuse in a real JVM; the test runner fails on it.
        std::fprintf(stderr, "WARNING in native method: ostrel.dll in %s: %s\n", kHostName,
                     misuse.c_str());
    }
    return reply;
}

bridge::Writer CallOf(bridge::Method method)
{
    bridge::Writer call;
    call.Integer(static_cast<std::int32_t>(method));
    return call;
}

// The modified UTF-8 bytes of a String, or a null one. False when the JVM
// gives no characters: an OutOfMemoryError is then pending.
bool AddString(JNIEnv *env, jstring string, bridge::Writer &call)
{
    if (string == nullptr) {
        call.NullableBytes(std::nullopt);
        return true;
    }
    const char *chars = env->GetStringUTFChars(string, nullptr);
    if (chars == nullptr) {
        return false;
    }
    call.Bytes(std::string(chars));
    env->ReleaseStringUTFChars(string, chars);
    return true;
}

// The bytes of a byte[], all of them, or a null one.
bool AddArray(JNIEnv *env, jbyteArray array, bridge::Writer &call)
{
    if (array == nullptr) {
        call.NullableBytes(std::nullopt);
        return true;
    }
    jsize length = env->GetArrayLength(array);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte *>(bytes.data()));
    if (env->ExceptionCheck()) {
        return false;
    }
    call.Bytes(bytes);
    return true;
}

// A ByteBuffer as this side sees it: its kind, and when direct, its memory.
struct JvmBuffer {
    bridge::BufferKind kind = bridge::BufferKind::Null;
    char *base = nullptr;
    jlong capacity = 0;

    // Bytes [offset, offset + length) when they lie inside the capacity, else
    // NULL: the same test ostrel.dll makes of the host's mirror.
    char *Region(jint offset, jlong length) const
    {
        if (kind != bridge::BufferKind::Direct || offset < 0 || length < 0 ||
            static_cast<jlong>(offset) + length > capacity) {
            return nullptr;
        }
        return base + offset;
    }

    // A record's region: inside the capacity and aligned as ostrel.dll wants it.
    char *Record(jint offset) const
    {
        char *at = Region(offset, bridge::kRecordSize);
        if (at == nullptr || reinterpret_cast<std::uintptr_t>(at) % 8 != 0) {
            return nullptr;
        }
        return at;
    }
};

JvmBuffer BufferOf(JNIEnv *env, jobject buffer)
{
    JvmBuffer seen;
    if (buffer == nullptr) {
        return seen;
    }
    seen.kind = bridge::BufferKind::Heap;
    void *address = env->GetDirectBufferAddress(buffer);
    jlong capacity = env->GetDirectBufferCapacity(buffer);
    if (address != nullptr && capacity >= 0) {
        seen.kind = bridge::BufferKind::Direct;
        seen.base = static_cast<char *>(address);
        seen.capacity = capacity;
    }
    return seen;
}

void AddBuffer(const JvmBuffer &buffer, bridge::Writer &call)
{
    call.Integer(static_cast<std::int32_t>(buffer.kind));
    if (buffer.kind == bridge::BufferKind::Direct) {
        call.Integer64(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(buffer.base)));
        call.Integer64(buffer.capacity);
    }
}

// The bytes of a region, or none when it lies outside its buffer.
void AddRegion(const char *region, jlong length, bridge::Writer &call)
{
    call.Bytes(region == nullptr ? std::string()
                                 : std::string(region, static_cast<std::size_t>(length)));
}

// The UTF-16 units of a String, little-endian, or a null one.
void AddWideString(JNIEnv *env, jstring string, bridge::Writer &call)
{
    if (string == nullptr) {
        call.NullableBytes(std::nullopt);
        return;
    }
    jsize length = env->GetStringLength(string);
    std::vector<jchar> units(static_cast<std::size_t>(length));
    env->GetStringRegion(string, 0, length, units.data());
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (jchar unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xff));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    call.Bytes(bytes);
}

// Starts an operation (ReadFile, WriteFile, ConnectNamedPipe): enters it,
// forwards the call, and forgets it when the host says none started.
jint StartOperation(bridge::Writer &call, char *record, const Operation &operation)
{
    if (record != nullptr) {
        Operations::Instance().Start(record, operation);
    }
    Reply reply = Forward(call);
    if (reply.ints.size() != 1 && reply.ints.size() != 5) {
        HostGone("the host's worker sent no operation state");
    }
    if (record == nullptr) {
        return reply.result;
    }
    if (reply.ints[0] == static_cast<std::int32_t>(bridge::OperationState::None)) {
        Operations::Instance().Forget(record);
    } else if (reply.ints.size() == 5) {
        auto join = [&reply](std::size_t low) {
            return static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(reply.ints[low + 1]))
                 << 32) |
                static_cast<std::uint32_t>(reply.ints[low]));
        };
        Operations::Instance().Started(record, join(1), join(3));
    }
    return reply.result;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_pipe_Pipe_CreateNamedPipe(JNIEnv *env, jclass, jstring name,
                                                      jint openMode, jint pipeMode,
                                                      jint maxInstances, jint outBufferSize,
                                                      jint inBufferSize, jint defaultTimeOut,
                                                      jint securityAttributes)
{
    bridge::Writer call = CallOf(bridge::Method::CreateNamedPipe);
    if (!AddString(env, name, call)) {
        return -1;
    }
    call.Integer(openMode).Integer(pipeMode).Integer(maxInstances).Integer(outBufferSize);
    call.Integer(inBufferSize).Integer(defaultTimeOut).Integer(securityAttributes);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_ConnectNamedPipe(JNIEnv *, jclass, jint handle,
                                                       jint overlapped)
{
    return Forward(CallOf(bridge::Method::ConnectNamedPipe).Integer(handle).Integer(overlapped))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_GetLastError(JNIEnv *, jclass)
{
    return Forward(CallOf(bridge::Method::GetLastError)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_CloseHandle(JNIEnv *, jclass, jint handle)
{
    return Forward(CallOf(bridge::Method::CloseHandle).Integer(handle)).result;
}

JNIEXPORT jbyteArray JNICALL Java_pipe_Pipe_ReadFile(JNIEnv *env, jclass, jint handle,
                                                     jint bytesToRead)
{
    Reply reply = Forward(CallOf(bridge::Method::ReadFile).Integer(handle).Integer(bytesToRead));
    if (!reply.object) {
        return nullptr;
    }
    auto length = static_cast<jsize>(reply.object->size());
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        return nullptr;
    }
    env->SetByteArrayRegion(array, 0, length,
                            reinterpret_cast<const jbyte *>(reply.object->data()));
    return array;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_WriteFile(JNIEnv *env, jclass, jint handle, jbyteArray data,
                                                jint bytesToWrite)
{
    bridge::Writer call = CallOf(bridge::Method::WriteFile);
    call.Integer(handle);
    if (!AddArray(env, data, call)) {
        return -1;
    }
    call.Integer(bytesToWrite);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_FlushFileBuffers(JNIEnv *, jclass, jint handle)
{
    return Forward(CallOf(bridge::Method::FlushFileBuffers).Integer(handle)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_DisconnectNamedPipe(JNIEnv *, jclass, jint handle)
{
    return Forward(CallOf(bridge::Method::DisconnectNamedPipe).Integer(handle)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_CreateFile(JNIEnv *env, jclass, jstring fileName,
                                                 jint desiredAccess, jint shareMode,
                                                 jint securityAttributes, jint creationDisposition,
                                                 jint flagsAndAttributes, jint templateFile)
{
    bridge::Writer call = CallOf(bridge::Method::CreateFile);
    if (!AddString(env, fileName, call)) {
        return -1;
    }
    call.Integer(desiredAccess).Integer(shareMode).Integer(securityAttributes);
    call.Integer(creationDisposition).Integer(flagsAndAttributes).Integer(templateFile);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_WaitNamedPipe(JNIEnv *env, jclass, jstring name, jint timeOut)
{
    bridge::Writer call = CallOf(bridge::Method::WaitNamedPipe);
    if (!AddString(env, name, call)) {
        return 0;
    }
    call.Integer(timeOut);
    return Forward(call).result;
}

JNIEXPORT jstring JNICALL Java_pipe_Pipe_FormatMessage(JNIEnv *env, jclass, jint errorCode)
{
    Reply reply = Forward(CallOf(bridge::Method::FormatMessage).Integer(errorCode));
    if (!reply.object) {
        return nullptr;
    }
    if (reply.object->find('\0') != std::string::npos) {
        HostGone("the host's worker sent error text with a NUL in it");
    }
    return env->NewStringUTF(reply.object->c_str());
}

JNIEXPORT void JNICALL Java_pipe_Pipe_Print(JNIEnv *env, jclass, jstring message)
{
    bridge::Writer call = CallOf(bridge::Method::Print);
    if (!AddString(env, message, call)) {
        return;
    }
    Reply reply = Forward(call);
    // Into this process's C stream, unflushed, as the real library's printf.
    std::fwrite(reply.printed.data(), 1, reply.printed.size(), stdout);
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateIoCompletionPort(JNIEnv *, jclass,
                                                                   jint fileHandle,
                                                                   jint existingCompletionPort,
                                                                   jlong completionKey,
                                                                   jint numberOfConcurrentThreads)
{
    bridge::Writer call = CallOf(bridge::Method::OverlappedCreateIoCompletionPort);
    call.Integer(fileHandle).Integer(existingCompletionPort).Integer64(completionKey);
    call.Integer(numberOfConcurrentThreads);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetQueuedCompletionStatusEx(JNIEnv *env, jclass,
                                                                        jint completionPort,
                                                                        jobject entries,
                                                                        jint offset, jint count,
                                                                        jint milliseconds)
{
    JvmBuffer seen = BufferOf(env, entries);
    bridge::Writer call = CallOf(bridge::Method::OverlappedGetQueuedCompletionStatusEx);
    call.Integer(completionPort);
    AddBuffer(seen, call);
    call.Integer(offset).Integer(count).Integer(milliseconds);
    Reply reply = Forward(call);
    if (reply.result < 1) {
        return reply.result;
    }
    char *region = seen.Region(offset, static_cast<jlong>(reply.result) * bridge::kEntrySize);
    if (reply.result > count || region == nullptr || !reply.object ||
        reply.object->size() != static_cast<std::size_t>(reply.result) * bridge::kEntrySize) {
        HostGone("the host's worker sent entries that do not fit the buffer");
    }
    std::memcpy(region, reply.object->data(), reply.object->size());
    return reply.result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_PostQueuedCompletionStatus(
    JNIEnv *, jclass, jint completionPort, jint numberOfBytesTransferred, jlong completionKey,
    jlong overlapped)
{
    bridge::Writer call = CallOf(bridge::Method::OverlappedPostQueuedCompletionStatus);
    call.Integer(completionPort).Integer(numberOfBytesTransferred);
    call.Integer64(completionKey).Integer64(overlapped);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_ReadFile(JNIEnv *env, jclass, jint handle,
                                                     jobject buffer, jint offset, jint length,
                                                     jobject overlapped, jint overlappedOffset)
{
    JvmBuffer data = BufferOf(env, buffer);
    JvmBuffer record = BufferOf(env, overlapped);
    char *dataRegion = data.Region(offset, length);
    char *recordRegion = record.Record(overlappedOffset);
    bridge::Writer call = CallOf(bridge::Method::OverlappedReadFile);
    call.Integer(handle);
    AddBuffer(data, call);
    call.Integer(offset).Integer(length);
    AddBuffer(record, call);
    call.Integer(overlappedOffset);
    AddRegion(recordRegion, bridge::kRecordSize, call);
    if (dataRegion == nullptr) {
        recordRegion = nullptr;  // refused by ostrel.dll: no operation
    }
    return StartOperation(call, recordRegion, Operation{dataRegion, length, true});
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_WriteFile(JNIEnv *env, jclass, jint handle,
                                                      jobject buffer, jint offset, jint length,
                                                      jobject overlapped, jint overlappedOffset)
{
    JvmBuffer data = BufferOf(env, buffer);
    JvmBuffer record = BufferOf(env, overlapped);
    char *dataRegion = data.Region(offset, length);
    char *recordRegion = record.Record(overlappedOffset);
    bridge::Writer call = CallOf(bridge::Method::OverlappedWriteFile);
    call.Integer(handle);
    AddBuffer(data, call);
    call.Integer(offset).Integer(length);
    AddBuffer(record, call);
    call.Integer(overlappedOffset);
    AddRegion(recordRegion, bridge::kRecordSize, call);
    AddRegion(dataRegion, length, call);
    if (dataRegion == nullptr) {
        recordRegion = nullptr;
    }
    return StartOperation(call, recordRegion, Operation{nullptr, 0, false});
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_ConnectNamedPipe(JNIEnv *env, jclass, jint handle,
                                                             jobject overlapped,
                                                             jint overlappedOffset)
{
    JvmBuffer record = BufferOf(env, overlapped);
    char *recordRegion = record.Record(overlappedOffset);
    bridge::Writer call = CallOf(bridge::Method::OverlappedConnectNamedPipe);
    call.Integer(handle);
    AddBuffer(record, call);
    call.Integer(overlappedOffset);
    AddRegion(recordRegion, bridge::kRecordSize, call);
    return StartOperation(call, recordRegion, Operation{nullptr, 0, false});
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetOverlappedResult(JNIEnv *env, jclass, jint handle,
                                                                jobject overlapped,
                                                                jint overlappedOffset,
                                                                jboolean wait)
{
    bridge::Writer call = CallOf(bridge::Method::OverlappedGetOverlappedResult);
    call.Integer(handle);
    AddBuffer(BufferOf(env, overlapped), call);
    call.Integer(overlappedOffset).Integer(wait ? 1 : 0);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CancelIoEx(JNIEnv *env, jclass, jint handle,
                                                       jobject overlapped, jint overlappedOffset)
{
    bridge::Writer call = CallOf(bridge::Method::OverlappedCancelIoEx);
    call.Integer(handle);
    AddBuffer(BufferOf(env, overlapped), call);
    call.Integer(overlappedOffset);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_SetFileCompletionNotificationModes(JNIEnv *, jclass,
                                                                               jint handle,
                                                                               jint flags)
{
    return Forward(CallOf(bridge::Method::OverlappedSetFileCompletionNotificationModes)
                       .Integer(handle)
                       .Integer(flags))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateEvent(JNIEnv *, jclass, jboolean manualReset,
                                                        jboolean initialState)
{
    return Forward(CallOf(bridge::Method::OverlappedCreateEvent)
                       .Integer(manualReset ? 1 : 0)
                       .Integer(initialState ? 1 : 0))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_SetEvent(JNIEnv *, jclass, jint event)
{
    return Forward(CallOf(bridge::Method::OverlappedSetEvent).Integer(event)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_ResetEvent(JNIEnv *, jclass, jint event)
{
    return Forward(CallOf(bridge::Method::OverlappedResetEvent).Integer(event)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_WaitForSingleObject(JNIEnv *, jclass, jint handle,
                                                                jint milliseconds)
{
    return Forward(CallOf(bridge::Method::OverlappedWaitForSingleObject)
                       .Integer(handle)
                       .Integer(milliseconds))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_SetNamedPipeHandleState(JNIEnv *, jclass, jint handle,
                                                                    jint mode)
{
    return Forward(CallOf(bridge::Method::OverlappedSetNamedPipeHandleState)
                       .Integer(handle)
                       .Integer(mode))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_PeekNamedPipe(JNIEnv *env, jclass, jint handle,
                                                          jobject buffer, jint offset, jint length,
                                                          jintArray counts)
{
    JvmBuffer seen = BufferOf(env, buffer);
    jsize countsLength = counts == nullptr ? -1 : env->GetArrayLength(counts);
    bridge::Writer call = CallOf(bridge::Method::OverlappedPeekNamedPipe);
    call.Integer(handle);
    AddBuffer(seen, call);
    call.Integer(offset).Integer(length).Integer(countsLength);
    Reply reply = Forward(call);
    if (reply.result == 0) {
        return reply.result;
    }
    char *region = seen.Region(offset, length);
    std::size_t peeked = reply.object ? reply.object->size() : 0;
    if (reply.ints.size() != 3 || countsLength < 3 || static_cast<jlong>(peeked) > length ||
        (peeked > 0 && region == nullptr)) {
        HostGone("the host's worker sent a peek that does not fit its buffers");
    }
    if (peeked > 0) {
        std::memcpy(region, reply.object->data(), peeked);
    }
    env->SetIntArrayRegion(counts, 0, 3, reply.ints.data());
    return reply.result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetNamedPipeClientProcessId(JNIEnv *, jclass,
                                                                        jint handle)
{
    return Forward(CallOf(bridge::Method::OverlappedGetNamedPipeClientProcessId).Integer(handle))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetNamedPipeServerProcessId(JNIEnv *, jclass,
                                                                        jint handle)
{
    return Forward(CallOf(bridge::Method::OverlappedGetNamedPipeServerProcessId).Integer(handle))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateNamedPipeW(JNIEnv *env, jclass, jstring name,
                                                             jint openMode, jint pipeMode,
                                                             jint maxInstances, jint outBufferSize,
                                                             jint inBufferSize, jint defaultTimeOut,
                                                             jint securityAttributes)
{
    bridge::Writer call = CallOf(bridge::Method::OverlappedCreateNamedPipeW);
    AddWideString(env, name, call);
    call.Integer(openMode).Integer(pipeMode).Integer(maxInstances).Integer(outBufferSize);
    call.Integer(inBufferSize).Integer(defaultTimeOut).Integer(securityAttributes);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateFileW(JNIEnv *env, jclass, jstring fileName,
                                                        jint desiredAccess, jint shareMode,
                                                        jint securityAttributes,
                                                        jint creationDisposition,
                                                        jint flagsAndAttributes, jint templateFile)
{
    bridge::Writer call = CallOf(bridge::Method::OverlappedCreateFileW);
    AddWideString(env, fileName, call);
    call.Integer(desiredAccess).Integer(shareMode).Integer(securityAttributes);
    call.Integer(creationDisposition).Integer(flagsAndAttributes).Integer(templateFile);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_WaitNamedPipeW(JNIEnv *env, jclass, jstring name,
                                                           jint timeOut)
{
    bridge::Writer call = CallOf(bridge::Method::OverlappedWaitNamedPipeW);
    AddWideString(env, name, call);
    call.Integer(timeOut);
    return Forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetLastError(JNIEnv *, jclass)
{
    return Forward(CallOf(bridge::Method::OverlappedGetLastError)).result;
}

JNIEXPORT void JNICALL Java_pipe_Overlapped_SetLastError(JNIEnv *, jclass, jint errorCode)
{
    Forward(CallOf(bridge::Method::OverlappedSetLastError).Integer(errorCode));
}

// The address is this process's: the host's call only decides success and the
// last-error code.
JNIEXPORT jlong JNICALL Java_pipe_Overlapped_GetDirectBufferAddress(JNIEnv *env, jclass,
                                                                    jobject buffer)
{
    JvmBuffer seen = BufferOf(env, buffer);
    bridge::Writer call = CallOf(bridge::Method::OverlappedGetDirectBufferAddress);
    AddBuffer(seen, call);
    Reply reply = Forward(call);
    if (reply.result == 0 || seen.kind != bridge::BufferKind::Direct) {
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<std::uintptr_t>(seen.base));
}

}  // extern "C"

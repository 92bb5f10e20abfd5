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

[[noreturn]] void host_gone(const std::string &what)
{
    std::fprintf(stderr, "ostrel bridge: %s (%s under Wine, found through OSTREL_WINE_HOST)\n",
                 what.c_str(), kHostName);
    std::fflush(stderr);
    _exit(kExitHostGone);
}

std::string errno_text(const char *call) { return std::string(call) + ": " + std::strerror(errno); }

using Clock = std::chrono::steady_clock;

// Waits for EVENTS on the socket until the deadline; false when it passed.
bool wait_for(int socket, short events, Clock::time_point deadline)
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
            host_gone(errno_text("poll"));
        }
    }
}

// A connected socket to 127.0.0.1:PORT, within the connect deadline.
int connect_to(int port, const char *whom)
{
    std::string where = std::string(whom) + " at 127.0.0.1:" + std::to_string(port);
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        host_gone("cannot reach the " + where + ": " + errno_text("socket"));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            host_gone("cannot reach the " + where + ": " + errno_text("connect"));
        }
        if (!wait_for(socket, POLLOUT, Clock::now() + kConnectDeadline)) {
            host_gone("the " + where + " did not answer within " +
                      std::to_string(kConnectDeadline.count()) + " s");
        }
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            host_gone("cannot reach the " + where + ": connect: " + std::strerror(error));
        }
    }
    // Calls block in the host for as long as the system call does.
    int flags = fcntl(socket, F_GETFL);
    fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

void send_all(int socket, const std::vector<std::uint8_t> &frame, const char *whom)
{
    std::size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t count = send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            host_gone(std::string("the ") + whom + " is gone: " + errno_text("send"));
        }
        sent += static_cast<std::size_t>(count);
    }
}

void receive_exactly(int socket, std::uint8_t *buffer, std::size_t size, const char *whom)
{
    std::size_t received = 0;
    while (received < size) {
        ssize_t count = recv(socket, buffer + received, size - received, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0) {
            host_gone(std::string("the ") + whom + " is gone: it closed the connection");
        }
        if (count < 0) {
            host_gone(std::string("the ") + whom + " is gone: " + errno_text("recv"));
        }
        received += static_cast<std::size_t>(count);
    }
}

std::vector<std::uint8_t> receive_frame(int socket, const char *whom)
{
    std::uint8_t header[4];
    receive_exactly(socket, header, sizeof header, whom);
    std::optional<std::uint32_t> length = bridge::payload_length(header);
    if (!length) {
        host_gone(std::string("the ") + whom + " sent a frame beyond the size limit");
    }
    std::vector<std::uint8_t> payload(*length);
    receive_exactly(socket, payload.data(), payload.size(), whom);
    return payload;
}

// This JVM's worker: started by the listener on the first call, and ended by
// it when the connection made here closes, which is when this process ends.
class Session {
public:
    static const Session &instance()
    {
        static Session session;
        return session;
    }
    int worker_port() const { return worker_port_; }
    const std::string &worker_key() const { return worker_key_; }

private:
    Session()
    {
        const char *port_file = std::getenv("OSTREL_WINE_HOST");
        if (port_file == nullptr || *port_file == '\0') {
            host_gone("OSTREL_WINE_HOST is not set: it names the file that holds the port of "
                      "the host's listener");
        }
        std::ifstream in(port_file);
        int listener_port = 0;
        std::string listener_key;
        if (!(in >> listener_port >> listener_key) || listener_port <= 0 ||
            listener_port > 65535) {
            host_gone(std::string("no port in ") + port_file + ": is the host running?");
        }
        listener_ = connect_to(listener_port, "host's listener");
        send_all(listener_,
                 bridge::Writer()
                     .integer(bridge::kHelloVersion)
                     .integer(getpid())
                     .bytes(listener_key)
                     .frame(),
                 "host's listener");
        if (!wait_for(listener_, POLLIN, Clock::now() + kWelcomeDeadline)) {
            host_gone("the host's listener started no worker within " +
                      std::to_string(kWelcomeDeadline.count()) + " s");
        }
        std::vector<std::uint8_t> payload = receive_frame(listener_, "host's listener");
        bridge::Reader welcome(payload);
        std::int32_t port = 0;
        std::string key_or_why;
        if (!welcome.integer(port) || !welcome.bytes(key_or_why) || !welcome.finished() ||
            port < 0 || port > 65535) {
            host_gone("the host's listener sent a malformed welcome");
        }
        if (port == 0) {
            host_gone("the host's listener started no worker: " + key_or_why);
        }
        worker_port_ = port;
        worker_key_ = key_or_why;
    }

    int listener_ = -1;  // open until the process ends
    int worker_port_ = 0;
    std::string worker_key_;
};

// The calling Java thread's connection to its worker thread, closed when the
// thread ends, which ends the worker thread.
class ThreadLink {
public:
    static int socket()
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
        const Session &session = Session::instance();
        socket_ = connect_to(session.worker_port(), "host's worker");
        send_all(socket_, bridge::Writer().bytes(session.worker_key()).frame(), "host's worker");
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
    static Operations &instance()
    {
        static Operations operations;
        return operations;
    }

    void start(char *record, const Operation &operation)
    {
        std::lock_guard<std::mutex> held(lock_);
        started_[record] = operation;
    }

    // The record's Internal and InternalHigh as the starting call left them,
    // unless the operation has been reaped meanwhile, with its final ones.
    void started(char *record, std::int64_t internal, std::int64_t internal_high)
    {
        std::lock_guard<std::mutex> held(lock_);
        if (started_.count(record) != 0) {
            std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL, &internal, sizeof internal);
            std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL_HIGH, &internal_high,
                        sizeof internal_high);
        }
    }

    void forget(char *record)
    {
        std::lock_guard<std::mutex> held(lock_);
        started_.erase(record);
    }

    // Writes a reaped operation's outcome into the JVM's record and data
    // region. A record not under way here is one reaped already (an entry
    // after GetOverlappedResult, or a posted value): nothing is written.
    void reap(std::uint64_t record_address, std::int64_t internal, std::int64_t internal_high,
              const std::string &data)
    {
        std::lock_guard<std::mutex> held(lock_);
        auto found = started_.find(reinterpret_cast<char *>(record_address));
        if (found == started_.end()) {
            return;
        }
        const Operation &operation = found->second;
        if (static_cast<jlong>(data.size()) > operation.length ||
            (!operation.read && !data.empty())) {
            host_gone("the host's worker reaped more bytes than the operation's region holds");
        }
        char *record = found->first;
        std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL, &internal, sizeof internal);
        std::memcpy(record + pipe_Overlapped_OVERLAPPED_INTERNAL_HIGH, &internal_high,
                    sizeof internal_high);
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

Reply forward(const bridge::Writer &call)
{
    int socket = ThreadLink::socket();
    send_all(socket, call.frame(), "host's worker");
    std::vector<std::uint8_t> payload = receive_frame(socket, "host's worker");
    bridge::Reader reader(payload);
    Reply reply;
    std::string misuse;
    std::int32_t int_count = 0;
    if (!reader.integer(reply.result) || !reader.blob(reply.object) ||
        !reader.bytes(reply.printed) || !reader.bytes(misuse) || !reader.integer(int_count) ||
        int_count < 0 || int_count > 16) {
        host_gone("the host's worker sent a malformed reply");
    }
    for (std::int32_t i = 0; i < int_count; ++i) {
        std::int32_t value = 0;
        if (!reader.integer(value)) {
            host_gone("the host's worker sent a malformed reply");
        }
        reply.ints.push_back(value);
    }
    std::int32_t reaped = 0;
    if (!reader.integer(reaped) || reaped < 0) {
        host_gone("the host's worker sent a malformed reply");
    }
    for (std::int32_t i = 0; i < reaped; ++i) {
        std::int64_t record = 0;
        std::int64_t internal = 0;
        std::int64_t internal_high = 0;
        std::string data;
        if (!reader.integer64(record) || !reader.integer64(internal) ||
            !reader.integer64(internal_high) || !reader.bytes(data)) {
            host_gone("the host's worker sent a malformed reply");
        }
        Operations::instance().reap(static_cast<std::uint64_t>(record), internal, internal_high,
                                    data);
    }
    if (!reader.finished()) {
        host_gone("the host's worker sent a malformed reply");
    }
    if (!misuse.empty()) {
        // As -Xcheck:jni reports misuse in a real JVM; the test runner fails on it.
        std::fprintf(stderr, "WARNING in native method: ostrel.dll in %s: %s\n", kHostName,
                     misuse.c_str());
    }
    return reply;
}

bridge::Writer call_of(bridge::Method method)
{
    bridge::Writer call;
    call.integer(static_cast<std::int32_t>(method));
    return call;
}

// The modified UTF-8 bytes of a String, or a null one. False when the JVM
// gives no characters: an OutOfMemoryError is then pending.
bool add_string(JNIEnv *env, jstring string, bridge::Writer &call)
{
    if (string == nullptr) {
        call.blob(std::nullopt);
        return true;
    }
    const char *chars = env->GetStringUTFChars(string, nullptr);
    if (chars == nullptr) {
        return false;
    }
    call.bytes(std::string(chars));
    env->ReleaseStringUTFChars(string, chars);
    return true;
}

// The bytes of a byte[], all of them, or a null one.
bool add_array(JNIEnv *env, jbyteArray array, bridge::Writer &call)
{
    if (array == nullptr) {
        call.blob(std::nullopt);
        return true;
    }
    jsize length = env->GetArrayLength(array);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte *>(bytes.data()));
    if (env->ExceptionCheck()) {
        return false;
    }
    call.bytes(bytes);
    return true;
}

// A ByteBuffer as this side sees it: its kind, and when direct, its memory.
struct JvmBuffer {
    bridge::BufferKind kind = bridge::BufferKind::Null;
    char *base = nullptr;
    jlong capacity = 0;

    // Bytes [offset, offset + length) when they lie inside the capacity, else
    // NULL: the same test ostrel.dll makes of the host's mirror.
    char *region(jint offset, jlong length) const
    {
        if (kind != bridge::BufferKind::Direct || offset < 0 || length < 0 ||
            static_cast<jlong>(offset) + length > capacity) {
            return nullptr;
        }
        return base + offset;
    }

    // A record's region: inside the capacity and aligned as ostrel.dll wants it.
    char *record(jint offset) const
    {
        char *at = region(offset, bridge::kRecordSize);
        if (at == nullptr || reinterpret_cast<std::uintptr_t>(at) % 8 != 0) {
            return nullptr;
        }
        return at;
    }
};

JvmBuffer buffer_of(JNIEnv *env, jobject buffer)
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

void add_buffer(const JvmBuffer &buffer, bridge::Writer &call)
{
    call.integer(static_cast<std::int32_t>(buffer.kind));
    if (buffer.kind == bridge::BufferKind::Direct) {
        call.integer64(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(buffer.base)));
        call.integer64(buffer.capacity);
    }
}

// The bytes of a region, or none when it lies outside its buffer.
void add_region(const char *region, jlong length, bridge::Writer &call)
{
    call.bytes(region == nullptr ? std::string()
                                 : std::string(region, static_cast<std::size_t>(length)));
}

// The UTF-16 units of a String, little-endian, or a null one.
void add_wide_string(JNIEnv *env, jstring string, bridge::Writer &call)
{
    if (string == nullptr) {
        call.blob(std::nullopt);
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
    call.bytes(bytes);
}

// Starts an operation (ReadFile, WriteFile, ConnectNamedPipe): enters it,
// forwards the call, and forgets it when the host says none started.
jint start_operation(bridge::Writer &call, char *record, const Operation &operation)
{
    if (record != nullptr) {
        Operations::instance().start(record, operation);
    }
    Reply reply = forward(call);
    if (reply.ints.size() != 1 && reply.ints.size() != 5) {
        host_gone("the host's worker sent no operation state");
    }
    if (record == nullptr) {
        return reply.result;
    }
    if (reply.ints[0] == static_cast<std::int32_t>(bridge::OperationState::None)) {
        Operations::instance().forget(record);
    } else if (reply.ints.size() == 5) {
        auto join = [&reply](std::size_t low) {
            return static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(reply.ints[low + 1])) << 32) |
                static_cast<std::uint32_t>(reply.ints[low]));
        };
        Operations::instance().started(record, join(1), join(3));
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
    bridge::Writer call = call_of(bridge::Method::CreateNamedPipe);
    if (!add_string(env, name, call)) {
        return -1;
    }
    call.integer(openMode).integer(pipeMode).integer(maxInstances).integer(outBufferSize);
    call.integer(inBufferSize).integer(defaultTimeOut).integer(securityAttributes);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_ConnectNamedPipe(JNIEnv *, jclass, jint handle,
                                                       jint overlapped)
{
    return forward(call_of(bridge::Method::ConnectNamedPipe).integer(handle).integer(overlapped))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_GetLastError(JNIEnv *, jclass)
{
    return forward(call_of(bridge::Method::GetLastError)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_CloseHandle(JNIEnv *, jclass, jint handle)
{
    return forward(call_of(bridge::Method::CloseHandle).integer(handle)).result;
}

JNIEXPORT jbyteArray JNICALL Java_pipe_Pipe_ReadFile(JNIEnv *env, jclass, jint handle,
                                                     jint bytesToRead)
{
    Reply reply =
        forward(call_of(bridge::Method::ReadFile).integer(handle).integer(bytesToRead));
    if (!reply.object) {
        return nullptr;
    }
    auto length = static_cast<jsize>(reply.object->size());
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        return nullptr;
    }
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte *>(reply.object->data()));
    return array;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_WriteFile(JNIEnv *env, jclass, jint handle,
                                                jbyteArray data, jint bytesToWrite)
{
    bridge::Writer call = call_of(bridge::Method::WriteFile);
    call.integer(handle);
    if (!add_array(env, data, call)) {
        return -1;
    }
    call.integer(bytesToWrite);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_FlushFileBuffers(JNIEnv *, jclass, jint handle)
{
    return forward(call_of(bridge::Method::FlushFileBuffers).integer(handle)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_DisconnectNamedPipe(JNIEnv *, jclass, jint handle)
{
    return forward(call_of(bridge::Method::DisconnectNamedPipe).integer(handle)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_CreateFile(JNIEnv *env, jclass, jstring fileName,
                                                 jint desiredAccess, jint shareMode,
                                                 jint securityAttributes,
                                                 jint creationDisposition,
                                                 jint flagsAndAttributes, jint templateFile)
{
    bridge::Writer call = call_of(bridge::Method::CreateFile);
    if (!add_string(env, fileName, call)) {
        return -1;
    }
    call.integer(desiredAccess).integer(shareMode).integer(securityAttributes);
    call.integer(creationDisposition).integer(flagsAndAttributes).integer(templateFile);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Pipe_WaitNamedPipe(JNIEnv *env, jclass, jstring name,
                                                    jint timeOut)
{
    bridge::Writer call = call_of(bridge::Method::WaitNamedPipe);
    if (!add_string(env, name, call)) {
        return 0;
    }
    call.integer(timeOut);
    return forward(call).result;
}

JNIEXPORT jstring JNICALL Java_pipe_Pipe_FormatMessage(JNIEnv *env, jclass, jint errorCode)
{
    Reply reply = forward(call_of(bridge::Method::FormatMessage).integer(errorCode));
    if (!reply.object) {
        return nullptr;
    }
    if (reply.object->find('\0') != std::string::npos) {
        host_gone("the host's worker sent error text with a NUL in it");
    }
    return env->NewStringUTF(reply.object->c_str());
}

JNIEXPORT void JNICALL Java_pipe_Pipe_Print(JNIEnv *env, jclass, jstring message)
{
    bridge::Writer call = call_of(bridge::Method::Print);
    if (!add_string(env, message, call)) {
        return;
    }
    Reply reply = forward(call);
    // Into this process's C stream, unflushed, as the real library's printf.
    std::fwrite(reply.printed.data(), 1, reply.printed.size(), stdout);
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateIoCompletionPort(
    JNIEnv *, jclass, jint fileHandle, jint existingCompletionPort, jlong completionKey,
    jint numberOfConcurrentThreads)
{
    bridge::Writer call = call_of(bridge::Method::OverlappedCreateIoCompletionPort);
    call.integer(fileHandle).integer(existingCompletionPort).integer64(completionKey);
    call.integer(numberOfConcurrentThreads);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetQueuedCompletionStatusEx(
    JNIEnv *env, jclass, jint completionPort, jobject entries, jint offset, jint count,
    jint milliseconds)
{
    JvmBuffer seen = buffer_of(env, entries);
    bridge::Writer call = call_of(bridge::Method::OverlappedGetQueuedCompletionStatusEx);
    call.integer(completionPort);
    add_buffer(seen, call);
    call.integer(offset).integer(count).integer(milliseconds);
    Reply reply = forward(call);
    if (reply.result < 1) {
        return reply.result;
    }
    char *region =
        seen.region(offset, static_cast<jlong>(reply.result) * bridge::kEntrySize);
    if (reply.result > count || region == nullptr || !reply.object ||
        reply.object->size() != static_cast<std::size_t>(reply.result) * bridge::kEntrySize) {
        host_gone("the host's worker sent entries that do not fit the buffer");
    }
    std::memcpy(region, reply.object->data(), reply.object->size());
    return reply.result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_PostQueuedCompletionStatus(
    JNIEnv *, jclass, jint completionPort, jint numberOfBytesTransferred, jlong completionKey,
    jlong overlapped)
{
    bridge::Writer call = call_of(bridge::Method::OverlappedPostQueuedCompletionStatus);
    call.integer(completionPort).integer(numberOfBytesTransferred);
    call.integer64(completionKey).integer64(overlapped);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_ReadFile(JNIEnv *env, jclass, jint handle,
                                                     jobject buffer, jint offset, jint length,
                                                     jobject overlapped, jint overlappedOffset)
{
    JvmBuffer data = buffer_of(env, buffer);
    JvmBuffer record = buffer_of(env, overlapped);
    char *data_region = data.region(offset, length);
    char *record_region = record.record(overlappedOffset);
    bridge::Writer call = call_of(bridge::Method::OverlappedReadFile);
    call.integer(handle);
    add_buffer(data, call);
    call.integer(offset).integer(length);
    add_buffer(record, call);
    call.integer(overlappedOffset);
    add_region(record_region, bridge::kRecordSize, call);
    if (data_region == nullptr) {
        record_region = nullptr;  // refused by ostrel.dll: no operation
    }
    return start_operation(call, record_region, Operation{data_region, length, true});
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_WriteFile(JNIEnv *env, jclass, jint handle,
                                                      jobject buffer, jint offset, jint length,
                                                      jobject overlapped, jint overlappedOffset)
{
    JvmBuffer data = buffer_of(env, buffer);
    JvmBuffer record = buffer_of(env, overlapped);
    char *data_region = data.region(offset, length);
    char *record_region = record.record(overlappedOffset);
    bridge::Writer call = call_of(bridge::Method::OverlappedWriteFile);
    call.integer(handle);
    add_buffer(data, call);
    call.integer(offset).integer(length);
    add_buffer(record, call);
    call.integer(overlappedOffset);
    add_region(record_region, bridge::kRecordSize, call);
    add_region(data_region, length, call);
    if (data_region == nullptr) {
        record_region = nullptr;
    }
    return start_operation(call, record_region, Operation{nullptr, 0, false});
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_ConnectNamedPipe(JNIEnv *env, jclass, jint handle,
                                                             jobject overlapped,
                                                             jint overlappedOffset)
{
    JvmBuffer record = buffer_of(env, overlapped);
    char *record_region = record.record(overlappedOffset);
    bridge::Writer call = call_of(bridge::Method::OverlappedConnectNamedPipe);
    call.integer(handle);
    add_buffer(record, call);
    call.integer(overlappedOffset);
    add_region(record_region, bridge::kRecordSize, call);
    return start_operation(call, record_region, Operation{nullptr, 0, false});
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetOverlappedResult(JNIEnv *env, jclass,
                                                                jint handle, jobject overlapped,
                                                                jint overlappedOffset,
                                                                jboolean wait)
{
    bridge::Writer call = call_of(bridge::Method::OverlappedGetOverlappedResult);
    call.integer(handle);
    add_buffer(buffer_of(env, overlapped), call);
    call.integer(overlappedOffset).integer(wait ? 1 : 0);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CancelIoEx(JNIEnv *env, jclass, jint handle,
                                                       jobject overlapped,
                                                       jint overlappedOffset)
{
    bridge::Writer call = call_of(bridge::Method::OverlappedCancelIoEx);
    call.integer(handle);
    add_buffer(buffer_of(env, overlapped), call);
    call.integer(overlappedOffset);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_SetFileCompletionNotificationModes(JNIEnv *, jclass,
                                                                               jint handle,
                                                                               jint flags)
{
    return forward(call_of(bridge::Method::OverlappedSetFileCompletionNotificationModes)
                       .integer(handle)
                       .integer(flags))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateEvent(JNIEnv *, jclass, jboolean manualReset,
                                                        jboolean initialState)
{
    return forward(call_of(bridge::Method::OverlappedCreateEvent)
                       .integer(manualReset ? 1 : 0)
                       .integer(initialState ? 1 : 0))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_SetEvent(JNIEnv *, jclass, jint event)
{
    return forward(call_of(bridge::Method::OverlappedSetEvent).integer(event)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_ResetEvent(JNIEnv *, jclass, jint event)
{
    return forward(call_of(bridge::Method::OverlappedResetEvent).integer(event)).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_WaitForSingleObject(JNIEnv *, jclass, jint handle,
                                                                jint milliseconds)
{
    return forward(call_of(bridge::Method::OverlappedWaitForSingleObject)
                       .integer(handle)
                       .integer(milliseconds))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_SetNamedPipeHandleState(JNIEnv *, jclass,
                                                                    jint handle, jint mode)
{
    return forward(
               call_of(bridge::Method::OverlappedSetNamedPipeHandleState).integer(handle).integer(mode))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_PeekNamedPipe(JNIEnv *env, jclass, jint handle,
                                                          jobject buffer, jint offset,
                                                          jint length, jintArray counts)
{
    JvmBuffer seen = buffer_of(env, buffer);
    jsize counts_length = counts == nullptr ? -1 : env->GetArrayLength(counts);
    bridge::Writer call = call_of(bridge::Method::OverlappedPeekNamedPipe);
    call.integer(handle);
    add_buffer(seen, call);
    call.integer(offset).integer(length).integer(counts_length);
    Reply reply = forward(call);
    if (reply.result == 0) {
        return reply.result;
    }
    char *region = seen.region(offset, length);
    std::size_t peeked = reply.object ? reply.object->size() : 0;
    if (reply.ints.size() != 3 || counts_length < 3 || static_cast<jlong>(peeked) > length ||
        (peeked > 0 && region == nullptr)) {
        host_gone("the host's worker sent a peek that does not fit its buffers");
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
    return forward(call_of(bridge::Method::OverlappedGetNamedPipeClientProcessId).integer(handle))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetNamedPipeServerProcessId(JNIEnv *, jclass,
                                                                        jint handle)
{
    return forward(call_of(bridge::Method::OverlappedGetNamedPipeServerProcessId).integer(handle))
        .result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateNamedPipeW(
    JNIEnv *env, jclass, jstring name, jint openMode, jint pipeMode, jint maxInstances,
    jint outBufferSize, jint inBufferSize, jint defaultTimeOut, jint securityAttributes)
{
    bridge::Writer call = call_of(bridge::Method::OverlappedCreateNamedPipeW);
    add_wide_string(env, name, call);
    call.integer(openMode).integer(pipeMode).integer(maxInstances).integer(outBufferSize);
    call.integer(inBufferSize).integer(defaultTimeOut).integer(securityAttributes);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_CreateFileW(JNIEnv *env, jclass, jstring fileName,
                                                        jint desiredAccess, jint shareMode,
                                                        jint securityAttributes,
                                                        jint creationDisposition,
                                                        jint flagsAndAttributes,
                                                        jint templateFile)
{
    bridge::Writer call = call_of(bridge::Method::OverlappedCreateFileW);
    add_wide_string(env, fileName, call);
    call.integer(desiredAccess).integer(shareMode).integer(securityAttributes);
    call.integer(creationDisposition).integer(flagsAndAttributes).integer(templateFile);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_WaitNamedPipeW(JNIEnv *env, jclass, jstring name,
                                                           jint timeOut)
{
    bridge::Writer call = call_of(bridge::Method::OverlappedWaitNamedPipeW);
    add_wide_string(env, name, call);
    call.integer(timeOut);
    return forward(call).result;
}

JNIEXPORT jint JNICALL Java_pipe_Overlapped_GetLastError(JNIEnv *, jclass)
{
    return forward(call_of(bridge::Method::OverlappedGetLastError)).result;
}

JNIEXPORT void JNICALL Java_pipe_Overlapped_SetLastError(JNIEnv *, jclass, jint errorCode)
{
    forward(call_of(bridge::Method::OverlappedSetLastError).integer(errorCode));
}

// The address is this process's: the host's call only decides success and the
// last-error code.
JNIEXPORT jlong JNICALL Java_pipe_Overlapped_GetDirectBufferAddress(JNIEnv *env, jclass,
                                                                    jobject buffer)
{
    JvmBuffer seen = buffer_of(env, buffer);
    bridge::Writer call = call_of(bridge::Method::OverlappedGetDirectBufferAddress);
    add_buffer(seen, call);
    Reply reply = forward(call);
    if (reply.result == 0 || seen.kind != bridge::BufferKind::Direct) {
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<std::uintptr_t>(seen.base));
}

}  // extern "C"

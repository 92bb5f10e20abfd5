// libostrel.so for the bridge runs: the twelve exports of pipe.Pipe, each of
// which carries its call to ostrel.dll in ostrel_bridge_host.exe under Wine
// and hands the outcome back to the JVM as the real library would.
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
#include <string>
#include <vector>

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

// The outcome of one forwarded call.
struct Reply {
    jint result = 0;
    bridge::Blob object;
    std::string printed;
};

Reply forward(const bridge::Writer &call)
{
    int socket = ThreadLink::socket();
    send_all(socket, call.frame(), "host's worker");
    std::vector<std::uint8_t> payload = receive_frame(socket, "host's worker");
    bridge::Reader reader(payload);
    Reply reply;
    std::string misuse;
    if (!reader.integer(reply.result) || !reader.blob(reply.object) ||
        !reader.bytes(reply.printed) || !reader.bytes(misuse) || !reader.finished()) {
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

}  // extern "C"

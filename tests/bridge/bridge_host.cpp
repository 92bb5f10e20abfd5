// ostrel_bridge_host.exe: carries out, with the real ostrel.dll on the kernel32
// it runs on, the pipe.Pipe calls that the forwarding library sends from Linux
// JVMs. Two modes, one program:
//
//   ostrel_bridge_host.exe listen PORT_FILE
//       Listens on 127.0.0.1, on a port the system picks, and writes the port
//       and the key that a hello must bring into PORT_FILE. For each JVM that says hello it starts a worker and
//       tells the JVM the worker's port; when the JVM's hello connection
//       closes (the JVM has ended), it ends the worker. It stops, ending every
//       worker, once PORT_FILE is gone, or after kIdleLimit without a JVM.
//
//   ostrel_bridge_host.exe worker LISTENER PORT_PIPE STDOUT_FILE
//       One JVM's process: loads ostrel.dll by name, listens on 127.0.0.1 and
//       writes "port N KEY" (or "error: WHY") into the inherited pipe handle
//       PORT_PIPE. Each connection is one Java thread, served by a thread of
//       its own that keeps the Java thread's last-error code across its own
//       socket work. Its standard output is STDOUT_FILE, opened by the
//       listener as Windows opens a redirected stdout; what a Print call adds
//       there goes back with the call. Ends when the process LISTENER does.
//
// Diagnostics go to standard error, the listener's log.
// rand_s, for the keys.
#define _CRT_RAND_S
#include <stdlib.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include "windows_for_exports.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_jni.h"
#include "library.h"
#include "win32_lock.h"
#include "protocol.h"

namespace {

constexpr DWORD kHelloTimeoutMs = 30000;
constexpr ULONGLONG kIdleLimitMs = 30ull * 60 * 1000;
constexpr int kStartAttempts = 5;

// A lock over a critical section: mingw-w64's win32 thread model has no std::mutex.
void log_line(const std::string &line)
{
    std::fprintf(stderr, "ostrel_bridge_host[%lu]: %s\n", GetCurrentProcessId(), line.c_str());
    std::fflush(stderr);
}

std::string code_text(const char *call, DWORD code)
{
    return std::string(call) + " failed with " + std::to_string(code);
}

bool send_all(SOCKET socket, const std::vector<std::uint8_t> &frame)
{
    std::size_t sent = 0;
    while (sent < frame.size()) {
        std::size_t chunk = frame.size() - sent;
        int count = send(socket, reinterpret_cast<const char *>(frame.data() + sent),
                         static_cast<int>(chunk > (1u << 30) ? (1u << 30) : chunk), 0);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// A connection's incoming bytes, taken from the socket as they come: a frame
// whose header and payload arrive together costs one recv, and each recv is
// a round trip to the Wine server.
class Inbox {
public:
    explicit Inbox(SOCKET socket) : socket_(socket) {}

    // False at the end of the connection.
    bool read(std::uint8_t *out, std::size_t size)
    {
        while (size > 0) {
            if (next_ == end_) {
                int count = recv(socket_, buffer_, sizeof buffer_, 0);
                if (count <= 0) {
                    return false;
                }
                next_ = 0;
                end_ = static_cast<std::size_t>(count);
            }
            std::size_t taken = size < end_ - next_ ? size : end_ - next_;
            std::memcpy(out, buffer_ + next_, taken);
            next_ += taken;
            out += taken;
            size -= taken;
        }
        return true;
    }

private:
    SOCKET socket_;
    char buffer_[64 * 1024];
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

// False at the end of the connection, and for a frame beyond the size limit.
bool receive_frame(Inbox &inbox, std::vector<std::uint8_t> &payload)
{
    std::uint8_t header[4];
    if (!inbox.read(header, sizeof header)) {
        return false;
    }
    std::optional<std::uint32_t> length = bridge::payload_length(header);
    if (!length) {
        log_line("a frame beyond the size limit: connection dropped");
        return false;
    }
    payload.assign(*length, 0);
    return inbox.read(payload.data(), payload.size());
}

// A socket listening on 127.0.0.1 at a port the system picks, which no child
// process inherits; INVALID_SOCKET after logging why.
SOCKET listen_on_loopback(int &port)
{
    SOCKET listener =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) {
        log_line(code_text("WSASocketW", static_cast<DWORD>(WSAGetLastError())));
        return INVALID_SOCKET;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        log_line(code_text("bind, listen or getsockname", static_cast<DWORD>(WSAGetLastError())));
        closesocket(listener);
        return INVALID_SOCKET;
    }
    port = ntohs(address.sin_port);
    return listener;
}

SOCKET accept_one(SOCKET listener)
{
    SOCKET connection = accept(listener, NULL, NULL);
    if (connection != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
        BOOL on = TRUE;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                   sizeof on);
    }
    return connection;
}

// 128 random bits as hex, from the system's generator.
std::string new_key()
{
    std::string key;
    for (int word = 0; word < 4; ++word) {
        unsigned int bits = 0;
        if (rand_s(&bits) != 0) {
            log_line("rand_s failed: no key");
            ExitProcess(1);
        }
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", bits);
        key += hex;
    }
    return key;
}

// Whether a connection's first frame is KEY alone.
bool opens_with_key(Inbox &inbox, const std::string &key)
{
    std::vector<std::uint8_t> payload;
    std::string given;
    if (!receive_frame(inbox, payload)) {
        return false;
    }
    bridge::Reader reader(payload);
    return reader.bytes(given) && reader.finished() && given == key;
}

HANDLE start_thread(LPTHREAD_START_ROUTINE routine, void *argument)
{
    HANDLE thread = CreateThread(NULL, 0, routine, argument, 0, NULL);
    if (thread != NULL) {
        CloseHandle(thread);
    }
    return thread;
}

// ---------------------------------------------------------------- worker

conformance::Exports g_exports;
std::string g_worker_key;
HANDLE g_stdout_reader = INVALID_HANDLE_VALUE;
Lock g_print_lock;

// What the call did wrong to its JNIEnv, as the JVM's checks would say it.
std::string misuse_of(ostrel::fake::FakeJni &jni, ostrel::fake::CallLog &log)
{
    std::string misuse;
    auto add = [&misuse](const std::string &what) {
        misuse += (misuse.empty() ? "" : "; ") + what;
    };
    for (const std::string &violation : log.violations()) {
        add(violation);
    }
    if (jni.charsOutstanding() != 0) {
        add("characters not released: " + std::to_string(jni.charsOutstanding()));
    }
    if (!jni.pendingException().empty()) {
        add("returned with " + jni.pendingException() + " pending");
    }
    return misuse;
}

// The bytes that the worker's standard output gained since the last call.
std::string printed_since_last_call()
{
    std::fflush(stdout);
    std::string printed;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(g_stdout_reader, buffer, sizeof buffer, &count, NULL) && count > 0) {
        printed.append(buffer, count);
    }
    return printed;
}

struct Outcome {
    jint result = 0;
    bridge::Blob object;
    std::string printed;
};

// One call: the Java arguments become the host JNIEnv's strings and arrays,
// the thread gets its last-error code back, the export runs, and the code it
// leaves is kept for the thread's next call. False for a malformed call.
bool carry_out(bridge::Reader &call, DWORD &last_error, Outcome &outcome, std::string &misuse)
{
    ostrel::fake::CallLog log;
    ostrel::fake::FakeJni jni(log);
    JNIEnv *env = jni.env();
    jclass someClass = jni.someClass();
    auto string_of = [&jni](const bridge::Blob &bytes) -> jstring {
        return bytes ? jni.newString(*bytes) : nullptr;
    };
    auto array_of = [&jni](const bridge::Blob &bytes) -> jbyteArray {
        return bytes ? jni.newByteArray(std::vector<std::uint8_t>(bytes->begin(), bytes->end()))
                     : nullptr;
    };
    // Nothing may run between these and the export that could change the code.
    auto restore = [&last_error] { SetLastError(last_error); };
    auto keep = [&last_error] { last_error = GetLastError(); };

    std::int32_t method = 0;
    std::int32_t a[7] = {};
    bridge::Blob text;
    if (!call.integer(method)) {
        return false;
    }
    switch (static_cast<bridge::Method>(method)) {
    case bridge::Method::CreateNamedPipe: {
        if (!call.blob(text)) {
            return false;
        }
        for (int i = 0; i < 7; ++i) {
            call.integer(a[i]);
        }
        if (!call.finished()) {
            return false;
        }
        jstring name = string_of(text);
        restore();
        outcome.result =
            g_exports.CreateNamedPipe(env, someClass, name, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        keep();
        break;
    }
    case bridge::Method::ConnectNamedPipe:
        if (!call.integer(a[0]) || !call.integer(a[1]) || !call.finished()) {
            return false;
        }
        restore();
        outcome.result = g_exports.ConnectNamedPipe(env, someClass, a[0], a[1]);
        keep();
        break;
    case bridge::Method::GetLastError:
        if (!call.finished()) {
            return false;
        }
        restore();
        outcome.result = g_exports.GetLastError(env, someClass);
        keep();
        break;
    case bridge::Method::CloseHandle:
        if (!call.integer(a[0]) || !call.finished()) {
            return false;
        }
        restore();
        outcome.result = g_exports.CloseHandle(env, someClass, a[0]);
        keep();
        break;
    case bridge::Method::ReadFile: {
        if (!call.integer(a[0]) || !call.integer(a[1]) || !call.finished()) {
            return false;
        }
        restore();
        jbyteArray read = g_exports.ReadFile(env, someClass, a[0], a[1]);
        keep();
        if (read != nullptr) {
            std::vector<std::uint8_t> bytes = jni.arrayBytes(read);
            outcome.object = std::string(bytes.begin(), bytes.end());
        }
        break;
    }
    case bridge::Method::WriteFile: {
        bridge::Blob data;
        if (!call.integer(a[0]) || !call.blob(data) || !call.integer(a[1]) || !call.finished()) {
            return false;
        }
        jbyteArray array = array_of(data);
        restore();
        outcome.result = g_exports.WriteFile(env, someClass, a[0], array, a[1]);
        keep();
        break;
    }
    case bridge::Method::FlushFileBuffers:
        if (!call.integer(a[0]) || !call.finished()) {
            return false;
        }
        restore();
        outcome.result = g_exports.FlushFileBuffers(env, someClass, a[0]);
        keep();
        break;
    case bridge::Method::DisconnectNamedPipe:
        if (!call.integer(a[0]) || !call.finished()) {
            return false;
        }
        restore();
        outcome.result = g_exports.DisconnectNamedPipe(env, someClass, a[0]);
        keep();
        break;
    case bridge::Method::CreateFile: {
        if (!call.blob(text)) {
            return false;
        }
        for (int i = 0; i < 6; ++i) {
            call.integer(a[i]);
        }
        if (!call.finished()) {
            return false;
        }
        jstring fileName = string_of(text);
        restore();
        outcome.result =
            g_exports.CreateFile(env, someClass, fileName, a[0], a[1], a[2], a[3], a[4], a[5]);
        keep();
        break;
    }
    case bridge::Method::WaitNamedPipe: {
        if (!call.blob(text) || !call.integer(a[0]) || !call.finished()) {
            return false;
        }
        jstring name = string_of(text);
        restore();
        outcome.result = g_exports.WaitNamedPipe(env, someClass, name, a[0]);
        keep();
        break;
    }
    case bridge::Method::FormatMessage: {
        if (!call.integer(a[0]) || !call.finished()) {
            return false;
        }
        restore();
        jstring formatted = g_exports.FormatMessage(env, someClass, a[0]);
        keep();
        if (formatted != nullptr) {
            outcome.object = jni.stringBytes(formatted);
        }
        break;
    }
    case bridge::Method::Print: {
        if (!call.blob(text) || !call.finished()) {
            return false;
        }
        jstring message = string_of(text);
        // One Print at a time, so that the bytes the stream gains are this call's.
        Locked held(g_print_lock);
        restore();
        g_exports.Print(env, someClass, message);
        keep();
        outcome.printed = printed_since_last_call();
        break;
    }
    default:
        return false;
    }
    misuse = misuse_of(jni, log);
    return true;
}

DWORD WINAPI serve_java_thread(LPVOID argument)
{
    auto connection = reinterpret_cast<SOCKET>(argument);
    // A new thread starts with 0, as a new Java thread on Windows does.
    DWORD last_error = 0;
    std::vector<std::uint8_t> payload;
    // On the heap: a thread's stack is no place for its buffer.
    auto inbox = std::make_unique<Inbox>(connection);
    if (!opens_with_key(*inbox, g_worker_key)) {
        log_line("a connection without the worker's key: dropped");
        closesocket(connection);
        return 0;
    }
    while (receive_frame(*inbox, payload)) {
        bridge::Reader call(payload);
        Outcome outcome;
        std::string misuse;
        if (!carry_out(call, last_error, outcome, misuse)) {
            log_line("a malformed call: connection dropped");
            break;
        }
        bridge::Writer reply;
        reply.integer(outcome.result).blob(outcome.object).bytes(outcome.printed).bytes(misuse);
        if (!send_all(connection, reply.frame())) {
            break;
        }
    }
    closesocket(connection);
    return 0;
}

DWORD WINAPI end_with_listener(LPVOID listener)
{
    WaitForSingleObject(static_cast<HANDLE>(listener), INFINITE);
    ExitProcess(0);
}

HANDLE handle_argument(const char *text)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(text, NULL, 10)));
}

int run_worker(HANDLE listener_process, HANDLE port_pipe, const char *stdout_file)
{
    auto tell = [port_pipe](const std::string &text) {
        DWORD written = 0;
        WriteFile(port_pipe, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
        CloseHandle(port_pipe);
    };
    start_thread(end_with_listener, listener_process);
    std::string error;
    if (!conformance::load_exports("ostrel.dll", g_exports, error)) {
        tell("error: " + error);
        return 1;
    }
    g_stdout_reader = CreateFileA(stdout_file, GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (g_stdout_reader == INVALID_HANDLE_VALUE) {
        tell("error: " + code_text("CreateFileA of the standard output file", GetLastError()));
        return 1;
    }
    int port = 0;
    SOCKET listener = listen_on_loopback(port);
    if (listener == INVALID_SOCKET) {
        tell("error: the worker cannot listen on 127.0.0.1");
        return 1;
    }
    g_worker_key = new_key();
    tell("port " + std::to_string(port) + " " + g_worker_key);
    for (;;) {
        SOCKET connection = accept_one(listener);
        if (connection == INVALID_SOCKET) {
            log_line(code_text("accept", static_cast<DWORD>(WSAGetLastError())));
            return 1;
        }
        if (start_thread(serve_java_thread, reinterpret_cast<void *>(connection)) == NULL) {
            log_line(code_text("CreateThread", GetLastError()));
            closesocket(connection);
        }
    }
}

// ---------------------------------------------------------------- listener

std::string g_port_file;
std::string g_listener_key;
std::string g_work_dir;
Lock g_workers_lock;
std::vector<HANDLE> g_workers;
std::atomic<int> g_sessions{0};
std::atomic<ULONGLONG> g_last_seen{0};
std::atomic<int> g_next_worker{0};

HANDLE inheritable_copy(HANDLE handle, DWORD access)
{
    HANDLE copy = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE,
                         access == 0 ? DUPLICATE_SAME_ACCESS : 0)) {
        return NULL;
    }
    return copy;
}

// Starts a worker for one JVM, with its standard output in STDOUT_FILE.
// Returns its process handle and sets PORT and KEY, or sets WHY; NULL when no
// worker process was started.
HANDLE start_worker(const std::string &stdout_file, int &port, std::string &key,
                    std::string &why)
{
    char exe[MAX_PATH];
    if (GetModuleFileNameA(NULL, exe, sizeof exe) == 0) {
        why = code_text("GetModuleFileNameA", GetLastError());
        return NULL;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE port_read = NULL;
    HANDLE port_write = NULL;
    PROCESS_INFORMATION process{};
    {
        // Only this worker's handles are inheritable while it starts.
        Locked held(g_workers_lock);
        if (!CreatePipe(&port_read, &port_write, &inherit, 0)) {
            why = code_text("CreatePipe", GetLastError());
            return NULL;
        }
        SetHandleInformation(port_read, HANDLE_FLAG_INHERIT, 0);
        HANDLE output = CreateFileA(stdout_file.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, NULL);
        HANDLE errors = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE), 0);
        HANDLE listener = inheritable_copy(GetCurrentProcess(), SYNCHRONIZE);
        std::string command = std::string("\"") + exe + "\" worker " +
                              std::to_string(reinterpret_cast<std::uintptr_t>(listener)) + " " +
                              std::to_string(reinterpret_cast<std::uintptr_t>(port_write)) +
                              " \"" + stdout_file + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = errors;
        BOOL started = FALSE;
        DWORD code = GetLastError();
        const char *failed_call = "CreateFileA or DuplicateHandle for the worker";
        if (output != INVALID_HANDLE_VALUE && listener != NULL) {
            failed_call = "CreateProcessA of the worker";
            // Wine now and then fails a start with 1359 (ERROR_INTERNAL_ERROR)
            // when many processes start at once; the next attempt starts it.
            for (int attempt = 1; !started && attempt <= kStartAttempts; ++attempt) {
                started = CreateProcessA(exe, &command[0], NULL, NULL, TRUE, 0, NULL, NULL,
                                         &startup, &process);
                code = GetLastError();
                if (!started) {
                    log_line(code_text(failed_call, code) + ", attempt " + std::to_string(attempt));
                    Sleep(100 * static_cast<DWORD>(attempt));
                }
            }
        }
        for (HANDLE handle : {port_write, output, input, errors, listener}) {
            if (handle != NULL && handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
        }
        if (!started) {
            CloseHandle(port_read);
            why = code_text(failed_call, code);
            return NULL;
        }
        CloseHandle(process.hThread);
        g_workers.push_back(process.hProcess);
    }
    std::string told;
    char buffer[256];
    DWORD count = 0;
    while (told.size() < 4096 && ReadFile(port_read, buffer, sizeof buffer, &count, NULL) &&
           count > 0) {
        told.append(buffer, count);
    }
    CloseHandle(port_read);
    char told_key[64] = {};
    if (std::sscanf(told.c_str(), "port %d %63s", &port, told_key) == 2 && port > 0 &&
        port <= 65535) {
        key = told_key;
        return process.hProcess;
    }
    why = told.empty() ? "the worker ended before it was ready" : told;
    return process.hProcess;
}

void end_worker(HANDLE worker, const std::string &stdout_file)
{
    Locked held(g_workers_lock);
    for (auto it = g_workers.begin(); it != g_workers.end(); ++it) {
        if (*it == worker) {
            g_workers.erase(it);
            break;
        }
    }
    TerminateProcess(worker, 0);
    WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
    DeleteFileA(stdout_file.c_str());
}

DWORD WINAPI serve_jvm(LPVOID argument)
{
    auto connection = reinterpret_cast<SOCKET>(argument);
    ++g_sessions;
    DWORD hello_timeout = kHelloTimeoutMs;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&hello_timeout),
               sizeof hello_timeout);
    std::vector<std::uint8_t> payload;
    std::int32_t version = 0;
    std::int32_t pid = 0;
    HANDLE worker = NULL;
    std::string stdout_file = g_work_dir + "\\worker-" +
                              std::to_string(++g_next_worker) + ".stdout";
    auto inbox = std::make_unique<Inbox>(connection);
    if (receive_frame(*inbox, payload)) {
        bridge::Reader hello(payload);
        std::string key;
        if (hello.integer(version) && hello.integer(pid) && hello.bytes(key) &&
            hello.finished() && version == bridge::kHelloVersion && key == g_listener_key) {
            int port = 0;
            std::string why;
            std::string key;
            worker = start_worker(stdout_file, port, key, why);
            bridge::Writer welcome;
            if (why.empty()) {
                welcome.integer(port).bytes(key);
                log_line("JVM " + std::to_string(pid) + ": worker on port " + std::to_string(port));
            } else {
                welcome.integer(0).bytes(why);
                log_line("JVM " + std::to_string(pid) + ": no worker: " + why);
            }
            send_all(connection, welcome.frame());
        } else {
            log_line("a malformed hello, or one without the listener's key: dropped");
        }
    }
    // The JVM keeps this connection until it ends.
    DWORD no_timeout = 0;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&no_timeout),
               sizeof no_timeout);
    char extra;
    while (worker != NULL && recv(connection, &extra, 1, 0) > 0) {
    }
    if (worker != NULL) {
        end_worker(worker, stdout_file);
        log_line("JVM " + std::to_string(pid) + ": ended, worker ended");
    }
    closesocket(connection);
    g_last_seen = GetTickCount64();
    --g_sessions;
    return 0;
}

[[noreturn]] void stop(const char *why)
{
    {
        Locked held(g_workers_lock);
        for (HANDLE worker : g_workers) {
            TerminateProcess(worker, 0);
        }
    }
    log_line(std::string("stopped: ") + why);
    ExitProcess(0);
}

DWORD WINAPI watch_port_file(LPVOID)
{
    for (;;) {
        Sleep(250);
        if (GetFileAttributesA(g_port_file.c_str()) == INVALID_FILE_ATTRIBUTES) {
            stop("the port file is gone");
        }
        if (g_sessions == 0 && GetTickCount64() - g_last_seen > kIdleLimitMs) {
            stop("no JVM for 30 minutes");
        }
    }
}

int run_listener(const char *port_file)
{
    g_port_file = port_file;
    char directory[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
    if (length == 0 || length >= sizeof directory) {
        log_line(code_text("GetCurrentDirectoryA", GetLastError()));
        return 1;
    }
    g_work_dir = directory;
    int port = 0;
    SOCKET listener = listen_on_loopback(port);
    if (listener == INVALID_SOCKET) {
        return 1;
    }
    // Written whole, then moved into place: a reader never sees half a port.
    std::string temporary = g_port_file + ".tmp";
    std::FILE *file = std::fopen(temporary.c_str(), "w");
    g_listener_key = new_key();
    if (file == NULL || std::fprintf(file, "%d %s\n", port, g_listener_key.c_str()) < 0 ||
        std::fclose(file) != 0 ||
        !MoveFileExA(temporary.c_str(), g_port_file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        log_line("cannot write the port file " + g_port_file);
        return 1;
    }
    g_last_seen = GetTickCount64();
    start_thread(watch_port_file, NULL);
    log_line("listening on 127.0.0.1:" + std::to_string(port));
    for (;;) {
        SOCKET connection = accept_one(listener);
        if (connection == INVALID_SOCKET) {
            log_line(code_text("accept", static_cast<DWORD>(WSAGetLastError())));
            stop("accept failed");
        }
        if (start_thread(serve_jvm, reinterpret_cast<void *>(connection)) == NULL) {
            log_line(code_text("CreateThread", GetLastError()));
            closesocket(connection);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        log_line("WSAStartup failed");
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) {
        return run_listener(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[1], "worker") == 0) {
        return run_worker(handle_argument(argv[2]), handle_argument(argv[3]), argv[4]);
    }
    std::fprintf(stderr,
                 "usage: ostrel_bridge_host.exe listen PORT_FILE\n"
                 "       ostrel_bridge_host.exe worker LISTENER PORT_PIPE STDOUT_FILE\n");
    return 2;
}

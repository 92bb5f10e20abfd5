// ostrel_bridge_host.exe: carries out, with the real ostrel.dll on the kernel32
// it runs on, the pipe.Pipe and pipe.Overlapped calls that the forwarding
// library sends from Linux JVMs. Two modes, one program:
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
//       It holds the mirrors of the JVM's direct buffers (class Mirror).
//
// Diagnostics go to standard error, the listener's log.
// rand_s, for the keys.
#define _CRT_RAND_S
#include <stdlib.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include "windows_for_exports.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
conformance::OverlappedExports g_overlapped;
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

// An operation's outcome, for the JVM's copy of its record and data region.
struct Reaped {
    std::uint64_t jvm_record = 0;
    std::int64_t internal = 0;
    std::int64_t internal_high = 0;
    std::string data;
};

struct Outcome {
    jint result = 0;
    bridge::Blob object;
    std::string printed;
    std::vector<std::int32_t> ints;
    std::vector<Reaped> reaped;
};

// Host memory standing for one direct buffer of the JVM: as many bytes as its
// capacity, zeroed, at an address with the same remainder modulo a page as
// the JVM's, so that ostrel.dll's alignment checks see what they would there.
struct Region {
    std::uint64_t jvm_base = 0;
    std::uint64_t capacity = 0;
    std::uint64_t serial = 0;
    void *allocation = nullptr;
    char *host_base = nullptr;

    ~Region()
    {
        if (allocation != nullptr) {
            VirtualFree(allocation, 0, MEM_RELEASE);
        }
    }
    bool holds(std::uint64_t base, std::uint64_t size) const
    {
        return jvm_base <= base && size <= capacity && base - jvm_base <= capacity - size;
    }
};

// A buffer argument, as the JVM described it.
struct JvmBuffer {
    bridge::BufferKind kind = bridge::BufferKind::Null;
    std::uint64_t base = 0;
    std::uint64_t capacity = 0;
};

// The host's side of a buffer for one call: the object ostrel.dll gets, and
// the memory under it, kept alive by `region`.
struct HostBuffer {
    jobject object = nullptr;
    std::shared_ptr<Region> region;
    char *host = nullptr;  // the host address of the JVM's buffer's first byte
    std::uint64_t jvm_base = 0;
    std::uint64_t capacity = 0;

    // Bytes [offset, offset + length) when they lie inside the capacity.
    char *at(std::int64_t offset, std::int64_t length) const
    {
        if (host == nullptr || offset < 0 || length < 0 ||
            static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) > capacity) {
            return nullptr;
        }
        return host + offset;
    }
};

// An operation that ostrel.dll may have started on mirrored memory. While it
// is pending the system may write its record and data region at any moment,
// so it keeps their memory; once its completion was seen it keeps nothing,
// and stays only to turn its record's host address back into the JVM's when
// an entry for it comes from a port.
struct Operation {
    std::uint64_t jvm_record = 0;
    std::uint64_t home_serial = 0;  // the region its record lies in
    bool pending = true;
    std::shared_ptr<Region> record_region;
    std::shared_ptr<Region> data_region;
    char *data = nullptr;
    std::uint32_t length = 0;
    bool read = false;
};

// The mirrors of one JVM's direct buffers, and the operations on them. A
// buffer is mirrored when a call first names it, found again by its address
// and capacity, and shares its mirror with any buffer inside it (a slice).
// A buffer that overlaps a mirror without lying inside it is new memory in
// the JVM (the old buffer was freed, by the memory rule with nothing pending
// on it): it replaces that mirror. So a buffer that holds one used before
// (the parent of a slice used first) gets a mirror of its own, and a record
// pending in the old one is found only through the buffer it started with.
// Mirrors with nothing pending are dropped beyond kBudget bytes. The memory
// of an operation still pending is never freed, even when its buffer is gone
// from the JVM: the system may write it.
class Mirror {
public:
    static constexpr std::uint64_t kBudget = 512ull << 20;
    // A ByteBuffer's capacity is a Java int.
    static constexpr std::uint64_t kLargestBuffer = 0x7fffffff;

    // The host's object for a buffer argument: null, a heap buffer, or a
    // direct buffer over its mirror. False when no memory is left for it.
    bool buffer_for(ostrel::fake::FakeJni &jni, const JvmBuffer &buffer, HostBuffer &out)
    {
        out = HostBuffer();
        if (buffer.kind == bridge::BufferKind::Null) {
            return true;
        }
        if (buffer.kind == bridge::BufferKind::Heap) {
            out.object = jni.newHeapBuffer();
            return true;
        }
        out.jvm_base = buffer.base;
        out.capacity = buffer.capacity;
        if (buffer.capacity == 0) {
            // Nothing to mirror, but an address all the same.
            static char no_bytes;
            out.host = &no_bytes;
        } else {
            Locked held(lock_);
            out.region = region_for(buffer);
            if (!out.region) {
                return false;
            }
            out.host = out.region->host_base + (buffer.base - out.region->jvm_base);
        }
        out.object = jni.newDirectBuffer(out.host, static_cast<jlong>(buffer.capacity));
        return true;
    }

    // Before a call that may start an operation with this record: copies
    // the JVM's record in, and enters the operation.
    void start(char *record, std::uint64_t jvm_record, const std::string &record_bytes,
               const HostBuffer &record_buffer, const HostBuffer &data_buffer, char *data,
               std::uint32_t length, bool read)
    {
        Locked held(lock_);
        if (record_bytes.size() == bridge::kRecordSize) {
            std::memcpy(record, record_bytes.data(), record_bytes.size());
        }
        auto found = operations_.find(record);
        if (found != operations_.end() && found->second.pending) {
            // Started again while pending: the system may still write the old one's memory.
            kept_.push_back(found->second.record_region);
            kept_.push_back(found->second.data_region);
        }
        Operation &operation = operations_[record];
        operation = Operation();
        operation.jvm_record = jvm_record;
        operation.home_serial = record_buffer.region ? record_buffer.region->serial : 0;
        operation.record_region = record_buffer.region;
        operation.data_region = data_buffer.region;
        operation.data = data;
        operation.length = length;
        operation.read = read;
    }

    // After the starting call: `done` when it completed at once (its outcome
    // is reaped now), `started` when it is pending or done; otherwise no
    // operation started and it is forgotten.
    // For one pending, `status` gains the record's Internal and InternalHigh
    // as the call left them (STATUS_PENDING, unless it has completed since),
    // each as its low and high 32 bits.
    void started(char *record, bool started, bool done, std::vector<Reaped> &reaped,
                 std::vector<std::int32_t> &status)
    {
        Locked held(lock_);
        auto found = operations_.find(record);
        if (found == operations_.end()) {
            return;
        }
        if (!started) {
            if (found->second.pending) {
                operations_.erase(found);
            }
            return;
        }
        if (done && found->second.pending) {
            reap(record, found->second, reaped);
        } else if (found->second.pending) {
            for (std::size_t field : {offsetof(OVERLAPPED, Internal), offsetof(OVERLAPPED, InternalHigh)}) {
                auto value = static_cast<std::uint64_t>(*reinterpret_cast<const volatile ULONG_PTR *>(record + field));
                status.push_back(static_cast<std::int32_t>(value & 0xffffffffu));
                status.push_back(static_cast<std::int32_t>(value >> 32));
            }
        }
    }

    // After GetOverlappedResult: the operation is reaped unless it is still
    // under way.
    void result(char *record, bool incomplete, std::vector<Reaped> &reaped)
    {
        Locked held(lock_);
        auto found = operations_.find(record);
        if (incomplete || found == operations_.end() || !found->second.pending ||
            internal_of(record) == STATUS_PENDING) {
            return;
        }
        reap(record, found->second, reaped);
    }

    // An entry from a port: its lpOverlapped, a host address, becomes the
    // JVM's when it is an operation's record, and the operation is reaped
    // and forgotten; any other value (a posted one) stays as it is.
    std::uint64_t entry(std::uint64_t overlapped, std::vector<Reaped> &reaped)
    {
        Locked held(lock_);
        auto found = operations_.find(reinterpret_cast<char *>(overlapped));
        if (found == operations_.end()) {
            return overlapped;
        }
        std::uint64_t jvm_record = found->second.jvm_record;
        if (found->second.pending) {
            reap(found->first, found->second, reaped);
        }
        operations_.erase(found);
        return jvm_record;
    }

private:
    static std::int64_t internal_of(const char *record)
    {
        // Written by the system from another thread: read once, as a whole.
        return static_cast<std::int64_t>(
            *reinterpret_cast<const volatile ULONG_PTR *>(record + offsetof(OVERLAPPED, Internal)));
    }

    void reap(char *record, Operation &operation, std::vector<Reaped> &reaped)
    {
        Reaped outcome;
        outcome.jvm_record = operation.jvm_record;
        outcome.internal = internal_of(record);
        outcome.internal_high = static_cast<std::int64_t>(*reinterpret_cast<const volatile ULONG_PTR *>(
            record + offsetof(OVERLAPPED, InternalHigh)));
        if (operation.read && operation.data != nullptr) {
            auto count = static_cast<std::uint64_t>(outcome.internal_high);
            outcome.data.assign(operation.data, count < operation.length ? count : operation.length);
        }
        reaped.push_back(std::move(outcome));
        operation.pending = false;
        operation.record_region.reset();
        operation.data_region.reset();
        operation.data = nullptr;
    }

    // The mirror holding [base, base + capacity), made if there is none.
    std::shared_ptr<Region> region_for(const JvmBuffer &buffer)
    {
        auto after = regions_.upper_bound(buffer.base);
        if (after != regions_.begin()) {
            auto before = std::prev(after);
            if (before->second->holds(buffer.base, buffer.capacity)) {
                return before->second;
            }
        }
        // Every mirror that shares a byte with the buffer: memory reused in the JVM.
        std::uint64_t end = buffer.base + buffer.capacity;
        auto first = after;
        if (first != regions_.begin()) {
            auto before = std::prev(first);
            if (before->second->jvm_base + before->second->capacity > buffer.base) {
                first = before;
            }
        }
        while (first != regions_.end() && first->second->jvm_base < end) {
            first = drop(first);
        }
        if (buffer.capacity > kLargestBuffer) {
            return nullptr;
        }
        auto region = std::make_shared<Region>();
        region->jvm_base = buffer.base;
        region->capacity = buffer.capacity;
        region->serial = ++serial_;
        std::uint64_t page_offset = buffer.base % 4096;
        region->allocation = VirtualAlloc(NULL, static_cast<SIZE_T>(buffer.capacity + page_offset),
                                          MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (region->allocation == nullptr) {
            return nullptr;
        }
        region->host_base = static_cast<char *>(region->allocation) + page_offset;
        regions_[buffer.base] = region;
        mapped_ += buffer.capacity;
        if (mapped_ > kBudget) {
            for (auto it = regions_.begin(); it != regions_.end();) {
                // Held by nothing but this map, and not the one just made.
                it = it->second.use_count() == 1 && it->second != region ? drop(it) : std::next(it);
            }
        }
        return region;
    }

    // Takes a mirror out of the map, with the finished operations whose
    // record it held: a later buffer there is other memory.
    std::map<std::uint64_t, std::shared_ptr<Region>>::iterator drop(
        std::map<std::uint64_t, std::shared_ptr<Region>>::iterator region)
    {
        std::uint64_t serial = region->second->serial;
        for (auto it = operations_.begin(); it != operations_.end();) {
            it = !it->second.pending && it->second.home_serial == serial ? operations_.erase(it)
                                                                         : std::next(it);
        }
        mapped_ -= region->second->capacity;
        return regions_.erase(region);
    }

    Lock lock_;
    std::map<std::uint64_t, std::shared_ptr<Region>> regions_;  // by the JVM's address
    std::map<char *, Operation> operations_;                    // by the host's record
    std::vector<std::shared_ptr<Region>> kept_;
    std::uint64_t mapped_ = 0;
    std::uint64_t serial_ = 0;
};

Mirror g_mirror;

bool read_buffer(bridge::Reader &call, JvmBuffer &buffer)
{
    std::int32_t kind = 0;
    if (!call.integer(kind)) {
        return false;
    }
    buffer = JvmBuffer();
    buffer.kind = static_cast<bridge::BufferKind>(kind);
    switch (buffer.kind) {
    case bridge::BufferKind::Null:
    case bridge::BufferKind::Heap:
        return true;
    case bridge::BufferKind::Direct: {
        std::int64_t base = 0;
        std::int64_t capacity = 0;
        if (!call.integer64(base) || !call.integer64(capacity) || capacity < 0 ||
            static_cast<std::uint64_t>(capacity) > Mirror::kLargestBuffer ||
            static_cast<std::uint64_t>(base) > UINT64_MAX - static_cast<std::uint64_t>(capacity)) {
            return false;
        }
        buffer.base = static_cast<std::uint64_t>(base);
        buffer.capacity = static_cast<std::uint64_t>(capacity);
        return true;
    }
    }
    return false;
}

// A W call's name: its UTF-16 units, little-endian, or a null one.
bool read_wide_string(bridge::Reader &call, ostrel::fake::FakeJni &jni, jstring &string)
{
    bridge::Blob bytes;
    if (!call.blob(bytes) || (bytes && bytes->size() % 2 != 0)) {
        return false;
    }
    string = nullptr;
    if (bytes) {
        std::u16string units;
        for (std::size_t i = 0; i < bytes->size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<std::uint8_t>((*bytes)[i]) |
                                                  static_cast<std::uint8_t>((*bytes)[i + 1]) << 8));
        }
        string = jni.newWideString(units);
    }
    return true;
}

// A buffer's mirror, or, when the host has no memory left for it, the end of
// the connection: the JVM's process then ends, naming the host.
bool mirror_of(ostrel::fake::FakeJni &jni, const JvmBuffer &buffer, HostBuffer &host)
{
    if (!g_mirror.buffer_for(jni, buffer, host)) {
        log_line("no memory for the mirror of a buffer of " + std::to_string(buffer.capacity) +
                 " bytes");
        return false;
    }
    return true;
}

// The calls of pipe.Overlapped. Those that start an operation mirror its
// record (and the bytes to write) before the call and enter it with the
// mirror; its state goes back as the one int of the reply, and its outcome,
// when it completed at once, with the operations reaped.
bool carry_out_overlapped(bridge::Method method, bridge::Reader &call,
                          ostrel::fake::FakeJni &jni, DWORD &last_error, Outcome &outcome)
{
    JNIEnv *env = jni.env();
    jclass someClass = jni.someClass();
    auto restore = [&last_error] { SetLastError(last_error); };
    auto keep = [&last_error] { last_error = GetLastError(); };
    std::int32_t a[7] = {};
    std::int64_t wide[2] = {};
    JvmBuffer data;
    JvmBuffer record;
    HostBuffer host_data;
    HostBuffer host_record;
    switch (method) {
    case bridge::Method::OverlappedCreateIoCompletionPort:
        if (!call.integer(a[0]) || !call.integer(a[1]) || !call.integer64(wide[0]) ||
            !call.integer(a[2]) || !call.finished()) {
            return false;
        }
        restore();
        outcome.result =
            g_overlapped.CreateIoCompletionPort(env, someClass, a[0], a[1], wide[0], a[2]);
        keep();
        return true;
    case bridge::Method::OverlappedGetQueuedCompletionStatusEx: {
        if (!call.integer(a[0]) || !read_buffer(call, data) || !call.integer(a[1]) ||
            !call.integer(a[2]) || !call.integer(a[3]) || !call.finished() ||
            !mirror_of(jni, data, host_data)) {
            return false;
        }
        restore();
        outcome.result = g_overlapped.GetQueuedCompletionStatusEx(env, someClass, a[0],
                                                                  host_data.object, a[1], a[2],
                                                                  a[3]);
        keep();
        const char *entries =
            outcome.result < 1 || outcome.result > a[2]
                ? nullptr
                : host_data.at(a[1], static_cast<std::int64_t>(outcome.result) * bridge::kEntrySize);
        if (entries == nullptr) {
            return true;
        }
        std::string taken(entries, static_cast<std::size_t>(outcome.result) * bridge::kEntrySize);
        for (std::size_t entry = 0; entry < taken.size(); entry += bridge::kEntrySize) {
            char *field = &taken[entry + offsetof(OVERLAPPED_ENTRY, lpOverlapped)];
            std::uint64_t overlapped = 0;
            std::memcpy(&overlapped, field, sizeof overlapped);
            overlapped = g_mirror.entry(overlapped, outcome.reaped);
            std::memcpy(field, &overlapped, sizeof overlapped);
        }
        outcome.object = std::move(taken);
        return true;
    }
    case bridge::Method::OverlappedPostQueuedCompletionStatus:
        if (!call.integer(a[0]) || !call.integer(a[1]) || !call.integer64(wide[0]) ||
            !call.integer64(wide[1]) || !call.finished()) {
            return false;
        }
        restore();
        outcome.result =
            g_overlapped.PostQueuedCompletionStatus(env, someClass, a[0], a[1], wide[0], wide[1]);
        keep();
        return true;
    case bridge::Method::OverlappedReadFile:
    case bridge::Method::OverlappedWriteFile:
    case bridge::Method::OverlappedConnectNamedPipe: {
        bool connect = method == bridge::Method::OverlappedConnectNamedPipe;
        bool read = method == bridge::Method::OverlappedReadFile;
        std::string record_bytes;
        std::string write_bytes;
        std::int32_t &handle = a[0];
        std::int32_t &offset = a[1];
        std::int32_t &length = a[2];
        std::int32_t &record_offset = a[3];
        if (!call.integer(handle) ||
            (!connect && (!read_buffer(call, data) || !call.integer(offset) ||
                          !call.integer(length))) ||
            !read_buffer(call, record) || !call.integer(record_offset) ||
            !call.bytes(record_bytes) ||
            (method == bridge::Method::OverlappedWriteFile && !call.bytes(write_bytes)) ||
            !call.finished() || !mirror_of(jni, data, host_data) ||
            !mirror_of(jni, record, host_record)) {
            return false;
        }
        char *host_record_at = host_record.at(record_offset, bridge::kRecordSize);
        char *host_data_at = connect ? nullptr : host_data.at(offset, length);
        bool enter = host_record_at != nullptr && (connect || host_data_at != nullptr);
        if (enter) {
            if (!write_bytes.empty() && write_bytes.size() == static_cast<std::size_t>(length)) {
                std::memcpy(host_data_at, write_bytes.data(), write_bytes.size());
            }
            g_mirror.start(host_record_at, host_record.jvm_base + static_cast<std::uint64_t>(record_offset),
                           record_bytes, host_record, host_data, host_data_at,
                           static_cast<std::uint32_t>(length), read);
        }
        restore();
        if (connect) {
            outcome.result =
                g_overlapped.ConnectNamedPipe(env, someClass, handle, host_record.object, record_offset);
        } else if (read) {
            outcome.result = g_overlapped.ReadFile(env, someClass, handle, host_data.object, offset,
                                                   length, host_record.object, record_offset);
        } else {
            outcome.result = g_overlapped.WriteFile(env, someClass, handle, host_data.object, offset,
                                                    length, host_record.object, record_offset);
        }
        keep();
        // A message read that fills its region has completed, with the rest left.
        bool done = outcome.result != 0 || (read && last_error == ERROR_MORE_DATA);
        bool started = done || last_error == ERROR_IO_PENDING;
        outcome.ints.push_back(static_cast<std::int32_t>(
            started && enter ? bridge::OperationState::Started : bridge::OperationState::None));
        if (enter) {
            g_mirror.started(host_record_at, started, done, outcome.reaped, outcome.ints);
        }
        return true;
    }
    case bridge::Method::OverlappedGetOverlappedResult: {
        if (!call.integer(a[0]) || !read_buffer(call, record) || !call.integer(a[1]) ||
            !call.integer(a[2]) || !call.finished() || !mirror_of(jni, record, host_record)) {
            return false;
        }
        restore();
        outcome.result = g_overlapped.GetOverlappedResult(env, someClass, a[0], host_record.object,
                                                          a[1], a[2] != 0 ? JNI_TRUE : JNI_FALSE);
        keep();
        char *host_record_at = host_record.at(a[1], bridge::kRecordSize);
        if (host_record_at != nullptr) {
            g_mirror.result(host_record_at, outcome.result == -1 && last_error == ERROR_IO_INCOMPLETE,
                            outcome.reaped);
        }
        return true;
    }
    case bridge::Method::OverlappedCancelIoEx:
        if (!call.integer(a[0]) || !read_buffer(call, record) || !call.integer(a[1]) ||
            !call.finished() || !mirror_of(jni, record, host_record)) {
            return false;
        }
        restore();
        outcome.result = g_overlapped.CancelIoEx(env, someClass, a[0], host_record.object, a[1]);
        keep();
        return true;
    case bridge::Method::OverlappedPeekNamedPipe: {
        if (!call.integer(a[0]) || !read_buffer(call, data) || !call.integer(a[1]) ||
            !call.integer(a[2]) || !call.integer(a[3]) || !call.finished() ||
            !mirror_of(jni, data, host_data)) {
            return false;
        }
        jintArray counts = a[3] < 0 ? nullptr : jni.newIntArray(static_cast<std::size_t>(a[3]));
        restore();
        outcome.result =
            g_overlapped.PeekNamedPipe(env, someClass, a[0], host_data.object, a[1], a[2], counts);
        keep();
        if (outcome.result != 0 && counts != nullptr && a[3] >= 3) {
            std::vector<jint> values = jni.arrayInts(counts);
            outcome.ints.assign(values.begin(), values.begin() + 3);
            const char *peeked = host_data.at(a[1], a[2]);
            if (peeked != nullptr && values[0] > 0) {
                outcome.object = std::string(peeked, static_cast<std::size_t>(
                                                         values[0] < a[2] ? values[0] : a[2]));
            }
        }
        return true;
    }
    case bridge::Method::OverlappedCreateNamedPipeW:
    case bridge::Method::OverlappedCreateFileW: {
        jstring name = nullptr;
        int count = method == bridge::Method::OverlappedCreateNamedPipeW ? 7 : 6;
        if (!read_wide_string(call, jni, name)) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            call.integer(a[i]);
        }
        if (!call.finished()) {
            return false;
        }
        restore();
        outcome.result = count == 7 ? g_overlapped.CreateNamedPipeW(env, someClass, name, a[0], a[1],
                                                                    a[2], a[3], a[4], a[5], a[6])
                                    : g_overlapped.CreateFileW(env, someClass, name, a[0], a[1],
                                                               a[2], a[3], a[4], a[5]);
        keep();
        return true;
    }
    case bridge::Method::OverlappedWaitNamedPipeW: {
        jstring name = nullptr;
        if (!read_wide_string(call, jni, name) || !call.integer(a[0]) || !call.finished()) {
            return false;
        }
        restore();
        outcome.result = g_overlapped.WaitNamedPipeW(env, someClass, name, a[0]);
        keep();
        return true;
    }
    case bridge::Method::OverlappedGetDirectBufferAddress: {
        if (!read_buffer(call, data) || !call.finished()) {
            return false;
        }
        // Only whether there is an address matters: no mirror for it.
        static char no_bytes;
        jobject buffer = data.kind == bridge::BufferKind::Null   ? nullptr
                         : data.kind == bridge::BufferKind::Heap ? jni.newHeapBuffer()
                                                                 : jni.newDirectBuffer(&no_bytes, 0);
        restore();
        outcome.result = g_overlapped.GetDirectBufferAddress(env, someClass, buffer) != 0 ? 1 : 0;
        keep();
        return true;
    }
    case bridge::Method::OverlappedGetLastError:
        if (!call.finished()) {
            return false;
        }
        restore();
        outcome.result = g_overlapped.GetLastError(env, someClass);
        keep();
        return true;
    case bridge::Method::OverlappedSetLastError:
        if (!call.integer(a[0]) || !call.finished()) {
            return false;
        }
        restore();
        g_overlapped.SetLastError(env, someClass, a[0]);
        keep();
        return true;
    default:
        break;
    }
    // The calls of handles and ints alone.
    int count = 0;
    switch (method) {
    case bridge::Method::OverlappedSetFileCompletionNotificationModes:
    case bridge::Method::OverlappedCreateEvent:
    case bridge::Method::OverlappedWaitForSingleObject:
    case bridge::Method::OverlappedSetNamedPipeHandleState:
        count = 2;
        break;
    case bridge::Method::OverlappedSetEvent:
    case bridge::Method::OverlappedResetEvent:
    case bridge::Method::OverlappedGetNamedPipeClientProcessId:
    case bridge::Method::OverlappedGetNamedPipeServerProcessId:
        count = 1;
        break;
    default:
        return false;
    }
    for (int i = 0; i < count; ++i) {
        call.integer(a[i]);
    }
    if (!call.finished()) {
        return false;
    }
    restore();
    switch (method) {
    case bridge::Method::OverlappedSetFileCompletionNotificationModes:
        outcome.result = g_overlapped.SetFileCompletionNotificationModes(env, someClass, a[0], a[1]);
        break;
    case bridge::Method::OverlappedCreateEvent:
        outcome.result = g_overlapped.CreateEvent(env, someClass, a[0] != 0 ? JNI_TRUE : JNI_FALSE,
                                                  a[1] != 0 ? JNI_TRUE : JNI_FALSE);
        break;
    case bridge::Method::OverlappedWaitForSingleObject:
        outcome.result = g_overlapped.WaitForSingleObject(env, someClass, a[0], a[1]);
        break;
    case bridge::Method::OverlappedSetNamedPipeHandleState:
        outcome.result = g_overlapped.SetNamedPipeHandleState(env, someClass, a[0], a[1]);
        break;
    case bridge::Method::OverlappedSetEvent:
        outcome.result = g_overlapped.SetEvent(env, someClass, a[0]);
        break;
    case bridge::Method::OverlappedResetEvent:
        outcome.result = g_overlapped.ResetEvent(env, someClass, a[0]);
        break;
    case bridge::Method::OverlappedGetNamedPipeClientProcessId:
        outcome.result = g_overlapped.GetNamedPipeClientProcessId(env, someClass, a[0]);
        break;
    default:
        outcome.result = g_overlapped.GetNamedPipeServerProcessId(env, someClass, a[0]);
        break;
    }
    keep();
    return true;
}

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
        if (!carry_out_overlapped(static_cast<bridge::Method>(method), call, jni, last_error,
                                  outcome)) {
            return false;
        }
        break;
    }
    misuse = misuse_of(jni, log);
    return true;
}

// The method number a call frame opens with, for the log; 0 when there is none.
std::int32_t method_of(const std::vector<std::uint8_t> &payload)
{
    bridge::Reader reader(payload);
    std::int32_t method = 0;
    return reader.integer(method) ? method : 0;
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
            log_line("a malformed call of method " + std::to_string(method_of(payload)) +
                     ": connection dropped");
            break;
        }
        bridge::Writer reply;
        reply.integer(outcome.result).blob(outcome.object).bytes(outcome.printed).bytes(misuse);
        reply.integer(static_cast<std::int32_t>(outcome.ints.size()));
        for (std::int32_t value : outcome.ints) {
            reply.integer(value);
        }
        reply.integer(static_cast<std::int32_t>(outcome.reaped.size()));
        for (const Reaped &reaped : outcome.reaped) {
            reply.integer64(static_cast<std::int64_t>(reaped.jvm_record));
            reply.integer64(reaped.internal).integer64(reaped.internal_high).bytes(reaped.data);
        }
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
    if (!conformance::load_exports("ostrel.dll", g_exports, error) ||
        !conformance::load_overlapped_exports("ostrel.dll", g_overlapped, error)) {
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

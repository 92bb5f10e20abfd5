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
void LogLine(const std::string &line)
{
    std::fprintf(stderr, "ostrel_bridge_host[%lu]: %s\n", GetCurrentProcessId(), line.c_str());
    std::fflush(stderr);
}

std::string CodeText(const char *call, DWORD code)
{
    return std::string(call) + " failed with " + std::to_string(code);
}

bool SendAll(SOCKET socket, const std::vector<std::uint8_t> &frame)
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
    bool Read(std::uint8_t *out, std::size_t size)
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
bool ReceiveFrame(Inbox &inbox, std::vector<std::uint8_t> &payload)
{
    std::uint8_t header[4];
    if (!inbox.Read(header, sizeof header)) {
        return false;
    }
    std::optional<std::uint32_t> length = bridge::PayloadLength(header);
    if (!length) {
        LogLine("a frame beyond the size limit: connection dropped");
        return false;
    }
    payload.assign(*length, 0);
    return inbox.Read(payload.data(), payload.size());
}

// A socket listening on 127.0.0.1 at a port the system picks, which no child
// process inherits; INVALID_SOCKET after logging why.
SOCKET ListenOnLoopback(int &port)
{
    SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0,
                                 WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) {
        LogLine(CodeText("WSASocketW", static_cast<DWORD>(WSAGetLastError())));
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
        LogLine(CodeText("bind, listen or getsockname", static_cast<DWORD>(WSAGetLastError())));
        closesocket(listener);
        return INVALID_SOCKET;
    }
    port = ntohs(address.sin_port);
    return listener;
}

SOCKET AcceptOne(SOCKET listener)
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
std::string NewKey()
{
    std::string key;
    for (int word = 0; word < 4; ++word) {
        unsigned int bits = 0;
        if (rand_s(&bits) != 0) {
            LogLine("rand_s failed: no key");
            ExitProcess(1);
        }
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", bits);
        key += hex;
    }
    return key;
}

// Whether a connection's first frame is KEY alone.
bool OpensWithKey(Inbox &inbox, const std::string &key)
{
    std::vector<std::uint8_t> payload;
    std::string given;
    if (!ReceiveFrame(inbox, payload)) {
        return false;
    }
    bridge::Reader reader(payload);
    return reader.Bytes(given) && reader.Finished() && given == key;
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, void *argument)
{
    HANDLE thread = CreateThread(NULL, 0, routine, argument, 0, NULL);
    if (thread != NULL) {
        CloseHandle(thread);
    }
    return thread;
}

// ---------------------------------------------------------------- worker

conformance::Exports gExports;
conformance::OverlappedExports gOverlapped;
std::string gWorkerKey;
HANDLE gStdoutReader = INVALID_HANDLE_VALUE;
Lock gPrintLock;

// What the call did wrong to its JNIEnv, as the JVM's checks would say it.
std::string MisuseOf(ostrel::fake::FakeJni &jni, ostrel::fake::CallLog &log)
{
    std::string misuse;
    auto add = [&misuse](const std::string &what) {
        misuse += (misuse.empty() ? "" : "; ") + what;
    };
    for (const std::string &violation : log.Violations()) {
        add(violation);
    }
    if (jni.CharsOutstanding() != 0) {
        add("characters not released: " + std::to_string(jni.CharsOutstanding()));
    }
    if (!jni.PendingException().empty()) {
        add("returned with " + jni.PendingException() + " pending");
    }
    return misuse;
}

// The bytes that the worker's standard output gained since the last call.
std::string PrintedSinceLastCall()
{
    std::fflush(stdout);
    std::string printed;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(gStdoutReader, buffer, sizeof buffer, &count, NULL) && count > 0) {
        printed.append(buffer, count);
    }
    return printed;
}

// An operation's outcome, for the JVM's copy of its record and data region.
struct Reaped {
    std::uint64_t jvmRecord = 0;
    std::int64_t internal = 0;
    std::int64_t internalHigh = 0;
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
    std::uint64_t jvmBase = 0;
    std::uint64_t capacity = 0;
    std::uint64_t serial = 0;
    void *allocation = nullptr;
    char *hostBase = nullptr;

    ~Region()
    {
        if (allocation != nullptr) {
            VirtualFree(allocation, 0, MEM_RELEASE);
        }
    }
    bool Holds(std::uint64_t base, std::uint64_t size) const
    {
        return jvmBase <= base && size <= capacity && base - jvmBase <= capacity - size;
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
    std::uint64_t jvmBase = 0;
    std::uint64_t capacity = 0;

    // Bytes [offset, offset + length) when they lie inside the capacity.
    char *At(std::int64_t offset, std::int64_t length) const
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
    std::uint64_t jvmRecord = 0;
    std::uint64_t homeSerial = 0;  // the region its record lies in
    bool pending = true;
    std::shared_ptr<Region> recordRegion;
    std::shared_ptr<Region> dataRegion;
    char *data = nullptr;
    std::uint32_t length = 0;
    bool read = false;
    std::uint64_t start = 0;  // the order of the starts, the latest highest
};

// The mirrors of one JVM's direct buffers, and the operations on them. A
// buffer is mirrored when a call first names it, found again by its address
// and capacity, and shares its mirror with any buffer inside it (a slice).
// A buffer that overlaps a mirror without lying inside it is new memory in
// the JVM (the old buffer was freed, by the memory rule with nothing pending
// on it): it replaces that mirror. So a buffer that holds one used before
// (the parent of a slice used first) gets a mirror of its own, and a record
// pending in the old one is found by its JVM address (PendingRecord), not
// through the new mirror.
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
    bool BufferFor(ostrel::fake::FakeJni &jni, const JvmBuffer &buffer, HostBuffer &out)
    {
        out = HostBuffer();
        if (buffer.kind == bridge::BufferKind::Null) {
            return true;
        }
        if (buffer.kind == bridge::BufferKind::Heap) {
            out.object = jni.NewHeapBuffer();
            return true;
        }
        out.jvmBase = buffer.base;
        out.capacity = buffer.capacity;
        if (buffer.capacity == 0) {
            // Nothing to mirror, but an address all the same.
            static char noBytes;
            out.host = &noBytes;
        } else {
            Locked held(lock_);
            out.region = RegionFor(buffer);
            if (!out.region) {
                return false;
            }
            out.host = out.region->hostBase + (buffer.base - out.region->jvmBase);
        }
        out.object = jni.NewDirectBuffer(out.host, static_cast<jlong>(buffer.capacity));
        return true;
    }

    // Before a call that may start an operation with this record: copies
    // the JVM's record in, and enters the operation.
    void Start(char *record, std::uint64_t jvmRecord, const std::string &recordBytes,
               const HostBuffer &recordBuffer, const HostBuffer &dataBuffer, char *data,
               std::uint32_t length, bool read)
    {
        Locked held(lock_);
        if (recordBytes.size() == bridge::kRecordSize) {
            std::memcpy(record, recordBytes.data(), recordBytes.size());
        }
        auto found = operations_.find(record);
        if (found != operations_.end() && found->second.pending) {
            // Started again while pending: the system may still write the old one's memory.
            kept_.push_back(found->second.recordRegion);
            kept_.push_back(found->second.dataRegion);
        }
        Operation &operation = operations_[record];
        operation = Operation();
        operation.jvmRecord = jvmRecord;
        operation.start = ++starts_;
        operation.homeSerial = recordBuffer.region ? recordBuffer.region->serial : 0;
        operation.recordRegion = recordBuffer.region;
        operation.dataRegion = dataBuffer.region;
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
    void Started(char *record, bool started, bool done, std::vector<Reaped> &reaped,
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
            Reap(record, found->second, reaped);
        } else if (found->second.pending) {
            for (std::size_t field :
                 {offsetof(OVERLAPPED, Internal), offsetof(OVERLAPPED, InternalHigh)}) {
                auto value = static_cast<std::uint64_t>(
                    *reinterpret_cast<const volatile ULONG_PTR *>(record + field));
                status.push_back(static_cast<std::int32_t>(value & 0xffffffffu));
                status.push_back(static_cast<std::int32_t>(value >> 32));
            }
        }
    }

    // The host's record of the latest operation under way on the JVM's record
    // at `jvmRecord`, or null. A call on a pending record goes to that memory
    // whichever mirror the buffer naming it has now: a new buffer that lies
    // inside a mirror of freed memory shares it as a slice would, and when a
    // later buffer replaces that mirror, the record's next mirror is fresh
    // memory, whose zeros read as a success of 0 bytes.
    char *PendingRecord(std::uint64_t jvmRecord)
    {
        Locked held(lock_);
        char *latest = nullptr;
        std::uint64_t start = 0;
        for (const auto &[hostRecord, operation] : operations_) {
            if (operation.pending && operation.jvmRecord == jvmRecord && operation.start > start) {
                latest = hostRecord;
                start = operation.start;
            }
        }
        return latest;
    }

    // After GetOverlappedResult: the operation is reaped unless it is still
    // under way.
    void Result(char *record, bool incomplete, std::vector<Reaped> &reaped)
    {
        Locked held(lock_);
        auto found = operations_.find(record);
        if (incomplete || found == operations_.end() || !found->second.pending ||
            InternalOf(record) == STATUS_PENDING) {
            return;
        }
        Reap(record, found->second, reaped);
    }

    // An entry from a port: its lpOverlapped, a host address, becomes the
    // JVM's when it is an operation's record, and the operation is reaped
    // and forgotten; any other value (a posted one) stays as it is.
    std::uint64_t Entry(std::uint64_t overlapped, std::vector<Reaped> &reaped)
    {
        Locked held(lock_);
        auto found = operations_.find(reinterpret_cast<char *>(overlapped));
        if (found == operations_.end()) {
            return overlapped;
        }
        std::uint64_t jvmRecord = found->second.jvmRecord;
        if (found->second.pending) {
            Reap(found->first, found->second, reaped);
        }
        operations_.erase(found);
        return jvmRecord;
    }

private:
    static std::int64_t InternalOf(const char *record)
    {
        // Written by the system from another thread: read once, as a whole.
        return static_cast<std::int64_t>(
            *reinterpret_cast<const volatile ULONG_PTR *>(record + offsetof(OVERLAPPED, Internal)));
    }

    void Reap(char *record, Operation &operation, std::vector<Reaped> &reaped)
    {
        Reaped outcome;
        outcome.jvmRecord = operation.jvmRecord;
        outcome.internal = InternalOf(record);
        outcome.internalHigh = static_cast<std::int64_t>(
            *reinterpret_cast<const volatile ULONG_PTR *>(record +
                                                          offsetof(OVERLAPPED, InternalHigh)));
        if (operation.read && operation.data != nullptr) {
            auto count = static_cast<std::uint64_t>(outcome.internalHigh);
            outcome.data.assign(operation.data,
                                count < operation.length ? count : operation.length);
        }
        reaped.push_back(std::move(outcome));
        operation.pending = false;
        operation.recordRegion.reset();
        operation.dataRegion.reset();
        operation.data = nullptr;
    }

    // The mirror holding [base, base + capacity), made if there is none.
    std::shared_ptr<Region> RegionFor(const JvmBuffer &buffer)
    {
        auto after = regions_.upper_bound(buffer.base);
        if (after != regions_.begin()) {
            auto before = std::prev(after);
            if (before->second->Holds(buffer.base, buffer.capacity)) {
                return before->second;
            }
        }
        // Every mirror that shares a byte with the buffer: memory reused in the JVM.
        std::uint64_t end = buffer.base + buffer.capacity;
        auto first = after;
        if (first != regions_.begin()) {
            auto before = std::prev(first);
            if (before->second->jvmBase + before->second->capacity > buffer.base) {
                first = before;
            }
        }
        while (first != regions_.end() && first->second->jvmBase < end) {
            first = Drop(first);
        }
        if (buffer.capacity > kLargestBuffer) {
            return nullptr;
        }
        auto region = std::make_shared<Region>();
        region->jvmBase = buffer.base;
        region->capacity = buffer.capacity;
        region->serial = ++serial_;
        std::uint64_t pageOffset = buffer.base % 4096;
        region->allocation = VirtualAlloc(NULL, static_cast<SIZE_T>(buffer.capacity + pageOffset),
                                          MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (region->allocation == nullptr) {
            return nullptr;
        }
        region->hostBase = static_cast<char *>(region->allocation) + pageOffset;
        regions_[buffer.base] = region;
        mapped_ += buffer.capacity;
        if (mapped_ > kBudget) {
            for (auto it = regions_.begin(); it != regions_.end();) {
                // Held by nothing but this map, and not the one just made.
                it = it->second.use_count() == 1 && it->second != region ? Drop(it) : std::next(it);
            }
        }
        return region;
    }

    // Takes a mirror out of the map, with the finished operations whose
    // record it held: a later buffer there is other memory.
    std::map<std::uint64_t, std::shared_ptr<Region>>::iterator Drop(
        std::map<std::uint64_t, std::shared_ptr<Region>>::iterator region)
    {
        std::uint64_t serial = region->second->serial;
        for (auto it = operations_.begin(); it != operations_.end();) {
            it = !it->second.pending && it->second.homeSerial == serial ? operations_.erase(it)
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
    std::uint64_t starts_ = 0;
};

Mirror gMirror;

bool ReadBuffer(bridge::Reader &call, JvmBuffer &buffer)
{
    std::int32_t kind = 0;
    if (!call.Integer(kind)) {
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
        if (!call.Integer64(base) || !call.Integer64(capacity) || capacity < 0 ||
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
bool ReadWideString(bridge::Reader &call, ostrel::fake::FakeJni &jni, jstring &string)
{
    bridge::Blob bytes;
    if (!call.NullableBytes(bytes) || (bytes && bytes->size() % 2 != 0)) {
        return false;
    }
    string = nullptr;
    if (bytes) {
        std::u16string units;
        for (std::size_t i = 0; i < bytes->size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<std::uint8_t>((*bytes)[i]) |
                                                  static_cast<std::uint8_t>((*bytes)[i + 1]) << 8));
        }
        string = jni.NewWideString(units);
    }
    return true;
}

// A buffer's mirror, or, when the host has no memory left for it, the end of
// the connection: the JVM's process then ends, naming the host.
bool MirrorOf(ostrel::fake::FakeJni &jni, const JvmBuffer &buffer, HostBuffer &host)
{
    if (!gMirror.BufferFor(jni, buffer, host)) {
        LogLine("no memory for the mirror of a buffer of " + std::to_string(buffer.capacity) +
                " bytes");
        return false;
    }
    return true;
}

// For a call on a record (GetOverlappedResult, CancelIoEx): when an
// operation is under way on the JVM's record there, the call names the
// host's record that operation started with (see Mirror::PendingRecord).
void PendingRecordOf(ostrel::fake::FakeJni &jni, HostBuffer &host, std::int32_t &offset,
                     char *&hostRecordAt)
{
    if (hostRecordAt == nullptr) {
        return;
    }
    char *pending = gMirror.PendingRecord(host.jvmBase + static_cast<std::uint64_t>(offset));
    if (pending == nullptr || pending == hostRecordAt) {
        return;
    }
    host.object = jni.NewDirectBuffer(pending, bridge::kRecordSize);
    offset = 0;
    hostRecordAt = pending;
}

// The calls of pipe.Overlapped. Those that start an operation mirror its
// record (and the bytes to write) before the call and enter it with the
// mirror; its state goes back as the one int of the reply, and its outcome,
// when it completed at once, with the operations reaped.
bool CarryOutOverlapped(bridge::Method method, bridge::Reader &call, ostrel::fake::FakeJni &jni,
                        DWORD &lastError, Outcome &outcome)
{
    JNIEnv *env = jni.Env();
    jclass someClass = jni.SomeClass();
    auto restore = [&lastError] { SetLastError(lastError); };
    auto keep = [&lastError] { lastError = GetLastError(); };
    std::int32_t a[7] = {};
    std::int64_t wide[2] = {};
    JvmBuffer data;
    JvmBuffer record;
    HostBuffer hostData;
    HostBuffer hostRecord;
    switch (method) {
    case bridge::Method::OverlappedCreateIoCompletionPort:
        if (!call.Integer(a[0]) || !call.Integer(a[1]) || !call.Integer64(wide[0]) ||
            !call.Integer(a[2]) || !call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gOverlapped.CreateIoCompletionPort(env, someClass, a[0], a[1], wide[0],
                                                            a[2]);
        keep();
        return true;
    case bridge::Method::OverlappedGetQueuedCompletionStatusEx: {
        if (!call.Integer(a[0]) || !ReadBuffer(call, data) || !call.Integer(a[1]) ||
            !call.Integer(a[2]) || !call.Integer(a[3]) || !call.Finished() ||
            !MirrorOf(jni, data, hostData)) {
            return false;
        }
        restore();
        outcome.result = gOverlapped.GetQueuedCompletionStatusEx(env, someClass, a[0],
                                                                 hostData.object, a[1], a[2], a[3]);
        keep();
        const char *entries = outcome.result < 1 || outcome.result > a[2]
                                  ? nullptr
                                  : hostData.At(a[1], static_cast<std::int64_t>(outcome.result) *
                                                          bridge::kEntrySize);
        if (entries == nullptr) {
            return true;
        }
        std::string taken(entries, static_cast<std::size_t>(outcome.result) * bridge::kEntrySize);
        for (std::size_t entry = 0; entry < taken.size(); entry += bridge::kEntrySize) {
            char *field = &taken[entry + offsetof(OVERLAPPED_ENTRY, lpOverlapped)];
            std::uint64_t overlapped = 0;
            std::memcpy(&overlapped, field, sizeof overlapped);
            overlapped = gMirror.Entry(overlapped, outcome.reaped);
            std::memcpy(field, &overlapped, sizeof overlapped);
        }
        outcome.object = std::move(taken);
        return true;
    }
    case bridge::Method::OverlappedPostQueuedCompletionStatus:
        if (!call.Integer(a[0]) || !call.Integer(a[1]) || !call.Integer64(wide[0]) ||
            !call.Integer64(wide[1]) || !call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gOverlapped.PostQueuedCompletionStatus(env, someClass, a[0], a[1], wide[0],
                                                                wide[1]);
        keep();
        return true;
    case bridge::Method::OverlappedReadFile:
    case bridge::Method::OverlappedWriteFile:
    case bridge::Method::OverlappedConnectNamedPipe: {
        bool connect = method == bridge::Method::OverlappedConnectNamedPipe;
        bool read = method == bridge::Method::OverlappedReadFile;
        std::string recordBytes;
        std::string writeBytes;
        std::int32_t &handle = a[0];
        std::int32_t &offset = a[1];
        std::int32_t &length = a[2];
        std::int32_t &recordOffset = a[3];
        if (!call.Integer(handle) ||
            (!connect &&
             (!ReadBuffer(call, data) || !call.Integer(offset) || !call.Integer(length))) ||
            !ReadBuffer(call, record) || !call.Integer(recordOffset) || !call.Bytes(recordBytes) ||
            (method == bridge::Method::OverlappedWriteFile && !call.Bytes(writeBytes)) ||
            !call.Finished() || !MirrorOf(jni, data, hostData) ||
            !MirrorOf(jni, record, hostRecord)) {
            return false;
        }
        char *hostRecordAt = hostRecord.At(recordOffset, bridge::kRecordSize);
        char *hostDataAt = connect ? nullptr : hostData.At(offset, length);
        bool enter = hostRecordAt != nullptr && (connect || hostDataAt != nullptr);
        if (enter) {
            if (!writeBytes.empty() && writeBytes.size() == static_cast<std::size_t>(length)) {
                std::memcpy(hostDataAt, writeBytes.data(), writeBytes.size());
            }
            gMirror.Start(hostRecordAt,
                          hostRecord.jvmBase + static_cast<std::uint64_t>(recordOffset),
                          recordBytes, hostRecord, hostData, hostDataAt,
                          static_cast<std::uint32_t>(length), read);
        }
        restore();
        if (connect) {
            outcome.result = gOverlapped.ConnectNamedPipe(env, someClass, handle, hostRecord.object,
                                                          recordOffset);
        } else if (read) {
            outcome.result = gOverlapped.ReadFile(env, someClass, handle, hostData.object, offset,
                                                  length, hostRecord.object, recordOffset);
        } else {
            outcome.result = gOverlapped.WriteFile(env, someClass, handle, hostData.object, offset,
                                                   length, hostRecord.object, recordOffset);
        }
        keep();
        // A message read that fills its region has completed, with the rest left.
        bool done = outcome.result != 0 || (read && lastError == ERROR_MORE_DATA);
        bool started = done || lastError == ERROR_IO_PENDING;
        outcome.ints.push_back(static_cast<std::int32_t>(
            started && enter ? bridge::OperationState::Started : bridge::OperationState::None));
        if (enter) {
            gMirror.Started(hostRecordAt, started, done, outcome.reaped, outcome.ints);
        }
        return true;
    }
    case bridge::Method::OverlappedGetOverlappedResult: {
        if (!call.Integer(a[0]) || !ReadBuffer(call, record) || !call.Integer(a[1]) ||
            !call.Integer(a[2]) || !call.Finished() || !MirrorOf(jni, record, hostRecord)) {
            return false;
        }
        char *hostRecordAt = hostRecord.At(a[1], bridge::kRecordSize);
        PendingRecordOf(jni, hostRecord, a[1], hostRecordAt);
        restore();
        outcome.result = gOverlapped.GetOverlappedResult(env, someClass, a[0], hostRecord.object,
                                                         a[1], a[2] != 0 ? JNI_TRUE : JNI_FALSE);
        keep();
        if (hostRecordAt != nullptr) {
            gMirror.Result(hostRecordAt, outcome.result == -1 && lastError == ERROR_IO_INCOMPLETE,
                           outcome.reaped);
        }
        return true;
    }
    case bridge::Method::OverlappedCancelIoEx:
        if (!call.Integer(a[0]) || !ReadBuffer(call, record) || !call.Integer(a[1]) ||
            !call.Finished() || !MirrorOf(jni, record, hostRecord)) {
            return false;
        }
        {
            char *hostRecordAt = hostRecord.At(a[1], bridge::kRecordSize);
            PendingRecordOf(jni, hostRecord, a[1], hostRecordAt);
        }
        restore();
        outcome.result = gOverlapped.CancelIoEx(env, someClass, a[0], hostRecord.object, a[1]);
        keep();
        return true;
    case bridge::Method::OverlappedPeekNamedPipe: {
        if (!call.Integer(a[0]) || !ReadBuffer(call, data) || !call.Integer(a[1]) ||
            !call.Integer(a[2]) || !call.Integer(a[3]) || !call.Finished() ||
            !MirrorOf(jni, data, hostData)) {
            return false;
        }
        jintArray counts = a[3] < 0 ? nullptr : jni.NewIntArray(static_cast<std::size_t>(a[3]));
        restore();
        outcome.result = gOverlapped.PeekNamedPipe(env, someClass, a[0], hostData.object, a[1],
                                                   a[2], counts);
        keep();
        if (outcome.result != 0 && counts != nullptr && a[3] >= 3) {
            std::vector<jint> values = jni.ArrayInts(counts);
            outcome.ints.assign(values.begin(), values.begin() + 3);
            const char *peeked = hostData.At(a[1], a[2]);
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
        if (!ReadWideString(call, jni, name)) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            call.Integer(a[i]);
        }
        if (!call.Finished()) {
            return false;
        }
        restore();
        outcome.result = count == 7 ? gOverlapped.CreateNamedPipeW(env, someClass, name, a[0], a[1],
                                                                   a[2], a[3], a[4], a[5], a[6])
                                    : gOverlapped.CreateFileW(env, someClass, name, a[0], a[1],
                                                              a[2], a[3], a[4], a[5]);
        keep();
        return true;
    }
    case bridge::Method::OverlappedWaitNamedPipeW: {
        jstring name = nullptr;
        if (!ReadWideString(call, jni, name) || !call.Integer(a[0]) || !call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gOverlapped.WaitNamedPipeW(env, someClass, name, a[0]);
        keep();
        return true;
    }
    case bridge::Method::OverlappedGetDirectBufferAddress: {
        if (!ReadBuffer(call, data) || !call.Finished()) {
            return false;
        }
        // Only whether there is an address matters: no mirror for it.
        static char noBytes;
        jobject buffer = data.kind == bridge::BufferKind::Null   ? nullptr
                         : data.kind == bridge::BufferKind::Heap ? jni.NewHeapBuffer()
                                                                 : jni.NewDirectBuffer(&noBytes, 0);
        restore();
        outcome.result = gOverlapped.GetDirectBufferAddress(env, someClass, buffer) != 0 ? 1 : 0;
        keep();
        return true;
    }
    case bridge::Method::OverlappedGetLastError:
        if (!call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gOverlapped.GetLastError(env, someClass);
        keep();
        return true;
    case bridge::Method::OverlappedSetLastError:
        if (!call.Integer(a[0]) || !call.Finished()) {
            return false;
        }
        restore();
        gOverlapped.SetLastError(env, someClass, a[0]);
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
        call.Integer(a[i]);
    }
    if (!call.Finished()) {
        return false;
    }
    restore();
    switch (method) {
    case bridge::Method::OverlappedSetFileCompletionNotificationModes:
        outcome.result = gOverlapped.SetFileCompletionNotificationModes(env, someClass, a[0], a[1]);
        break;
    case bridge::Method::OverlappedCreateEvent:
        outcome.result = gOverlapped.CreateEvent(env, someClass, a[0] != 0 ? JNI_TRUE : JNI_FALSE,
                                                 a[1] != 0 ? JNI_TRUE : JNI_FALSE);
        break;
    case bridge::Method::OverlappedWaitForSingleObject:
        outcome.result = gOverlapped.WaitForSingleObject(env, someClass, a[0], a[1]);
        break;
    case bridge::Method::OverlappedSetNamedPipeHandleState:
        outcome.result = gOverlapped.SetNamedPipeHandleState(env, someClass, a[0], a[1]);
        break;
    case bridge::Method::OverlappedSetEvent:
        outcome.result = gOverlapped.SetEvent(env, someClass, a[0]);
        break;
    case bridge::Method::OverlappedResetEvent:
        outcome.result = gOverlapped.ResetEvent(env, someClass, a[0]);
        break;
    case bridge::Method::OverlappedGetNamedPipeClientProcessId:
        outcome.result = gOverlapped.GetNamedPipeClientProcessId(env, someClass, a[0]);
        break;
    default:
        outcome.result = gOverlapped.GetNamedPipeServerProcessId(env, someClass, a[0]);
        break;
    }
    keep();
    return true;
}

// One call: the Java arguments become the host JNIEnv's strings and arrays,
// the thread gets its last-error code back, the export runs, and the code it
// leaves is kept for the thread's next call. False for a malformed call.
bool CarryOut(bridge::Reader &call, DWORD &lastError, Outcome &outcome, std::string &misuse)
{
    ostrel::fake::CallLog log;
    ostrel::fake::FakeJni jni(log);
    JNIEnv *env = jni.Env();
    jclass someClass = jni.SomeClass();
    auto stringOf = [&jni](const bridge::Blob &bytes) -> jstring {
        return bytes ? jni.NewString(*bytes) : nullptr;
    };
    auto arrayOf = [&jni](const bridge::Blob &bytes) -> jbyteArray {
        return bytes ? jni.NewByteArray(std::vector<std::uint8_t>(bytes->begin(), bytes->end()))
                     : nullptr;
    };
    // Nothing may run between these and the export that could change the code.
    auto restore = [&lastError] { SetLastError(lastError); };
    auto keep = [&lastError] { lastError = GetLastError(); };

    std::int32_t method = 0;
    std::int32_t a[7] = {};
    bridge::Blob text;
    if (!call.Integer(method)) {
        return false;
    }
    switch (static_cast<bridge::Method>(method)) {
    case bridge::Method::CreateNamedPipe: {
        if (!call.NullableBytes(text)) {
            return false;
        }
        for (int i = 0; i < 7; ++i) {
            call.Integer(a[i]);
        }
        if (!call.Finished()) {
            return false;
        }
        jstring name = stringOf(text);
        restore();
        outcome.result = gExports.CreateNamedPipe(env, someClass, name, a[0], a[1], a[2], a[3],
                                                  a[4], a[5], a[6]);
        keep();
        break;
    }
    case bridge::Method::ConnectNamedPipe:
        if (!call.Integer(a[0]) || !call.Integer(a[1]) || !call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gExports.ConnectNamedPipe(env, someClass, a[0], a[1]);
        keep();
        break;
    case bridge::Method::GetLastError:
        if (!call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gExports.GetLastError(env, someClass);
        keep();
        break;
    case bridge::Method::CloseHandle:
        if (!call.Integer(a[0]) || !call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gExports.CloseHandle(env, someClass, a[0]);
        keep();
        break;
    case bridge::Method::ReadFile: {
        if (!call.Integer(a[0]) || !call.Integer(a[1]) || !call.Finished()) {
            return false;
        }
        restore();
        jbyteArray read = gExports.ReadFile(env, someClass, a[0], a[1]);
        keep();
        if (read != nullptr) {
            std::vector<std::uint8_t> bytes = jni.ArrayBytes(read);
            outcome.object = std::string(bytes.begin(), bytes.end());
        }
        break;
    }
    case bridge::Method::WriteFile: {
        bridge::Blob data;
        if (!call.Integer(a[0]) || !call.NullableBytes(data) || !call.Integer(a[1]) ||
            !call.Finished()) {
            return false;
        }
        jbyteArray array = arrayOf(data);
        restore();
        outcome.result = gExports.WriteFile(env, someClass, a[0], array, a[1]);
        keep();
        break;
    }
    case bridge::Method::FlushFileBuffers:
        if (!call.Integer(a[0]) || !call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gExports.FlushFileBuffers(env, someClass, a[0]);
        keep();
        break;
    case bridge::Method::DisconnectNamedPipe:
        if (!call.Integer(a[0]) || !call.Finished()) {
            return false;
        }
        restore();
        outcome.result = gExports.DisconnectNamedPipe(env, someClass, a[0]);
        keep();
        break;
    case bridge::Method::CreateFile: {
        if (!call.NullableBytes(text)) {
            return false;
        }
        for (int i = 0; i < 6; ++i) {
            call.Integer(a[i]);
        }
        if (!call.Finished()) {
            return false;
        }
        jstring fileName = stringOf(text);
        restore();
        outcome.result = gExports.CreateFile(env, someClass, fileName, a[0], a[1], a[2], a[3], a[4],
                                             a[5]);
        keep();
        break;
    }
    case bridge::Method::WaitNamedPipe: {
        if (!call.NullableBytes(text) || !call.Integer(a[0]) || !call.Finished()) {
            return false;
        }
        jstring name = stringOf(text);
        restore();
        outcome.result = gExports.WaitNamedPipe(env, someClass, name, a[0]);
        keep();
        break;
    }
    case bridge::Method::FormatMessage: {
        if (!call.Integer(a[0]) || !call.Finished()) {
            return false;
        }
        restore();
        jstring formatted = gExports.FormatMessage(env, someClass, a[0]);
        keep();
        if (formatted != nullptr) {
            outcome.object = jni.StringBytes(formatted);
        }
        break;
    }
    case bridge::Method::Print: {
        if (!call.NullableBytes(text) || !call.Finished()) {
            return false;
        }
        jstring message = stringOf(text);
        // One Print at a time, so that the bytes the stream gains are this call's.
        Locked held(gPrintLock);
        restore();
        gExports.Print(env, someClass, message);
        keep();
        outcome.printed = PrintedSinceLastCall();
        break;
    }
    default:
        if (!CarryOutOverlapped(static_cast<bridge::Method>(method), call, jni, lastError,
                                outcome)) {
            return false;
        }
        break;
    }
    misuse = MisuseOf(jni, log);
    return true;
}

// The method number a call frame opens with, for the log; 0 when there is none.
std::int32_t MethodOf(const std::vector<std::uint8_t> &payload)
{
    bridge::Reader reader(payload);
    std::int32_t method = 0;
    return reader.Integer(method) ? method : 0;
}

DWORD WINAPI ServeJavaThread(LPVOID argument)
{
    auto connection = reinterpret_cast<SOCKET>(argument);
    // A new thread starts with 0, as a new Java thread on Windows does.
    DWORD lastError = 0;
    std::vector<std::uint8_t> payload;
    // On the heap: a thread's stack is no place for its buffer.
    auto inbox = std::make_unique<Inbox>(connection);
    if (!OpensWithKey(*inbox, gWorkerKey)) {
        LogLine("a connection without the worker's key: dropped");
        closesocket(connection);
        return 0;
    }
    while (ReceiveFrame(*inbox, payload)) {
        bridge::Reader call(payload);
        Outcome outcome;
        std::string misuse;
        if (!CarryOut(call, lastError, outcome, misuse)) {
            LogLine("a malformed call of method " + std::to_string(MethodOf(payload)) +
                    ": connection dropped");
            break;
        }
        bridge::Writer reply;
        reply.Integer(outcome.result)
            .NullableBytes(outcome.object)
            .Bytes(outcome.printed)
            .Bytes(misuse);
        reply.Integer(static_cast<std::int32_t>(outcome.ints.size()));
        for (std::int32_t value : outcome.ints) {
            reply.Integer(value);
        }
        reply.Integer(static_cast<std::int32_t>(outcome.reaped.size()));
        for (const Reaped &reaped : outcome.reaped) {
            reply.Integer64(static_cast<std::int64_t>(reaped.jvmRecord));
            reply.Integer64(reaped.internal).Integer64(reaped.internalHigh).Bytes(reaped.data);
        }
        if (!SendAll(connection, reply.Frame())) {
            break;
        }
    }
    closesocket(connection);
    return 0;
}

DWORD WINAPI EndWithListener(LPVOID listener)
{
    WaitForSingleObject(static_cast<HANDLE>(listener), INFINITE);
    ExitProcess(0);
}

HANDLE HandleArgument(const char *text)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(text, NULL, 10)));
}

int RunWorker(HANDLE listenerProcess, HANDLE portPipe, const char *stdoutFile)
{
    auto tell = [portPipe](const std::string &text) {
        DWORD written = 0;
        WriteFile(portPipe, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
        CloseHandle(portPipe);
    };
    StartThread(EndWithListener, listenerProcess);
    std::string error;
    if (!conformance::LoadExports("ostrel.dll", gExports, error) ||
        !conformance::LoadOverlappedExports("ostrel.dll", gOverlapped, error)) {
        tell("error: " + error);
        return 1;
    }
    gStdoutReader = CreateFileA(stdoutFile, GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (gStdoutReader == INVALID_HANDLE_VALUE) {
        tell("error: " + CodeText("CreateFileA of the standard output file", GetLastError()));
        return 1;
    }
    int port = 0;
    SOCKET listener = ListenOnLoopback(port);
    if (listener == INVALID_SOCKET) {
        tell("error: the worker cannot listen on 127.0.0.1");
        return 1;
    }
    gWorkerKey = NewKey();
    tell("port " + std::to_string(port) + " " + gWorkerKey);
    for (;;) {
        SOCKET connection = AcceptOne(listener);
        if (connection == INVALID_SOCKET) {
            LogLine(CodeText("accept", static_cast<DWORD>(WSAGetLastError())));
            return 1;
        }
        if (StartThread(ServeJavaThread, reinterpret_cast<void *>(connection)) == NULL) {
            LogLine(CodeText("CreateThread", GetLastError()));
            closesocket(connection);
        }
    }
}

// ---------------------------------------------------------------- listener

std::string gPortFile;
std::string gListenerKey;
std::string gWorkDir;
Lock gWorkersLock;
std::vector<HANDLE> gWorkers;
std::atomic<int> gSessions{0};
std::atomic<ULONGLONG> gLastSeen{0};
std::atomic<int> gNextWorker{0};

HANDLE InheritableCopy(HANDLE handle, DWORD access)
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
HANDLE StartWorker(const std::string &stdoutFile, int &port, std::string &key, std::string &why)
{
    char exe[MAX_PATH];
    if (GetModuleFileNameA(NULL, exe, sizeof exe) == 0) {
        why = CodeText("GetModuleFileNameA", GetLastError());
        return NULL;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE portRead = NULL;
    HANDLE portWrite = NULL;
    PROCESS_INFORMATION process{};
    {
        // Only this worker's handles are inheritable while it starts.
        Locked held(gWorkersLock);
        if (!CreatePipe(&portRead, &portWrite, &inherit, 0)) {
            why = CodeText("CreatePipe", GetLastError());
            return NULL;
        }
        SetHandleInformation(portRead, HANDLE_FLAG_INHERIT, 0);
        HANDLE output = CreateFileA(stdoutFile.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, NULL);
        HANDLE errors = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE), 0);
        HANDLE listener = InheritableCopy(GetCurrentProcess(), SYNCHRONIZE);
        std::string command = std::string("\"") + exe + "\" worker " +
                              std::to_string(reinterpret_cast<std::uintptr_t>(listener)) + " " +
                              std::to_string(reinterpret_cast<std::uintptr_t>(portWrite)) + " \"" +
                              stdoutFile + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = errors;
        BOOL started = FALSE;
        DWORD code = GetLastError();
        const char *failedCall = "CreateFileA or DuplicateHandle for the worker";
        if (output != INVALID_HANDLE_VALUE && listener != NULL) {
            failedCall = "CreateProcessA of the worker";
            // Wine now and then fails a start with 1359 (ERROR_INTERNAL_ERROR)
            // when many processes start at once; the next attempt starts it.
            for (int attempt = 1; !started && attempt <= kStartAttempts; ++attempt) {
                started = CreateProcessA(exe, &command[0], NULL, NULL, TRUE, 0, NULL, NULL,
                                         &startup, &process);
                code = GetLastError();
                if (!started) {
                    LogLine(CodeText(failedCall, code) + ", attempt " + std::to_string(attempt));
                    Sleep(100 * static_cast<DWORD>(attempt));
                }
            }
        }
        for (HANDLE handle : {portWrite, output, input, errors, listener}) {
            if (handle != NULL && handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
        }
        if (!started) {
            CloseHandle(portRead);
            why = CodeText(failedCall, code);
            return NULL;
        }
        CloseHandle(process.hThread);
        gWorkers.push_back(process.hProcess);
    }
    std::string told;
    char buffer[256];
    DWORD count = 0;
    while (told.size() < 4096 && ReadFile(portRead, buffer, sizeof buffer, &count, NULL) &&
           count > 0) {
        told.append(buffer, count);
    }
    CloseHandle(portRead);
    char toldKey[64] = {};
    if (std::sscanf(told.c_str(), "port %d %63s", &port, toldKey) == 2 && port > 0 &&
        port <= 65535) {
        key = toldKey;
        return process.hProcess;
    }
    why = told.empty() ? "the worker ended before it was ready" : told;
    return process.hProcess;
}

void EndWorker(HANDLE worker, const std::string &stdoutFile)
{
    Locked held(gWorkersLock);
    for (auto it = gWorkers.begin(); it != gWorkers.end(); ++it) {
        if (*it == worker) {
            gWorkers.erase(it);
            break;
        }
    }
    TerminateProcess(worker, 0);
    WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
    DeleteFileA(stdoutFile.c_str());
}

DWORD WINAPI ServeJvm(LPVOID argument)
{
    auto connection = reinterpret_cast<SOCKET>(argument);
    ++gSessions;
    DWORD helloTimeout = kHelloTimeoutMs;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&helloTimeout),
               sizeof helloTimeout);
    std::vector<std::uint8_t> payload;
    std::int32_t version = 0;
    std::int32_t pid = 0;
    HANDLE worker = NULL;
    std::string stdoutFile = gWorkDir + "\\worker-" + std::to_string(++gNextWorker) + ".stdout";
    auto inbox = std::make_unique<Inbox>(connection);
    if (ReceiveFrame(*inbox, payload)) {
        bridge::Reader hello(payload);
        std::string key;
        if (hello.Integer(version) && hello.Integer(pid) && hello.Bytes(key) && hello.Finished() &&
            version == bridge::kHelloVersion && key == gListenerKey) {
            int port = 0;
            std::string why;
            std::string key;
            worker = StartWorker(stdoutFile, port, key, why);
            bridge::Writer welcome;
            if (why.empty()) {
                welcome.Integer(port).Bytes(key);
                LogLine("JVM " + std::to_string(pid) + ": worker on port " + std::to_string(port));
            } else {
                welcome.Integer(0).Bytes(why);
                LogLine("JVM " + std::to_string(pid) + ": no worker: " + why);
            }
            SendAll(connection, welcome.Frame());
        } else {
            LogLine("a malformed hello, or one without the listener's key: dropped");
        }
    }
    // The JVM keeps this connection until it ends.
    DWORD noTimeout = 0;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&noTimeout),
               sizeof noTimeout);
    char extra;
    while (worker != NULL && recv(connection, &extra, 1, 0) > 0) {
    }
    if (worker != NULL) {
        EndWorker(worker, stdoutFile);
        LogLine("JVM " + std::to_string(pid) + ": ended, worker ended");
    }
    closesocket(connection);
    gLastSeen = GetTickCount64();
    --gSessions;
    return 0;
}

[[noreturn]] void Stop(const char *why)
{
    {
        Locked held(gWorkersLock);
        for (HANDLE worker : gWorkers) {
            TerminateProcess(worker, 0);
        }
    }
    LogLine(std::string("stopped: ") + why);
    ExitProcess(0);
}

DWORD WINAPI WatchPortFile(LPVOID)
{
    for (;;) {
        Sleep(250);
        if (GetFileAttributesA(gPortFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
            Stop("the port file is gone");
        }
        if (gSessions == 0 && GetTickCount64() - gLastSeen > kIdleLimitMs) {
            Stop("no JVM for 30 minutes");
        }
    }
}

int RunListener(const char *portFile)
{
    gPortFile = portFile;
    char directory[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
    if (length == 0 || length >= sizeof directory) {
        LogLine(CodeText("GetCurrentDirectoryA", GetLastError()));
        return 1;
    }
    gWorkDir = directory;
    int port = 0;
    SOCKET listener = ListenOnLoopback(port);
    if (listener == INVALID_SOCKET) {
        return 1;
    }
    // Written whole, then moved into place: a reader never sees half a port.
    std::string temporary = gPortFile + ".tmp";
    std::FILE *file = std::fopen(temporary.c_str(), "w");
    gListenerKey = NewKey();
    if (file == NULL || std::fprintf(file, "%d %s\n", port, gListenerKey.c_str()) < 0 ||
        std::fclose(file) != 0 ||
        !MoveFileExA(temporary.c_str(), gPortFile.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        LogLine("cannot write the port file " + gPortFile);
        return 1;
    }
    gLastSeen = GetTickCount64();
    StartThread(WatchPortFile, NULL);
    LogLine("listening on 127.0.0.1:" + std::to_string(port));
    for (;;) {
        SOCKET connection = AcceptOne(listener);
        if (connection == INVALID_SOCKET) {
            LogLine(CodeText("accept", static_cast<DWORD>(WSAGetLastError())));
            Stop("accept failed");
        }
        if (StartThread(ServeJvm, reinterpret_cast<void *>(connection)) == NULL) {
            LogLine(CodeText("CreateThread", GetLastError()));
            closesocket(connection);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        LogLine("WSAStartup failed");
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) {
        return RunListener(argv[2]);
    }
    if (argc == 5 && std::strcmp(argv[1], "worker") == 0) {
        return RunWorker(HandleArgument(argv[2]), HandleArgument(argv[3]), argv[4]);
    }
    std::fprintf(stderr,
                 "usage: ostrel_bridge_host.exe listen PORT_FILE\n"
                 "       ostrel_bridge_host.exe worker LISTENER PORT_PIPE STDOUT_FILE\n");
    return 2;
}

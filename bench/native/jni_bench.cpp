// pipe.Pipe's native half without a Java VM: loads libostrel.so (or, under
// Wine, ostrel.dll) by path and calls its exports with a JNIEnv of our own
// whose byte arrays are plain heap blocks. This shows what the library itself
// adds to the layer's calls, apart from what the VM adds, and it is the
// program to profile: no JIT, no GC, every instruction attributable.
//
//   jni_bench --library PATH --workload throughput|latency|scale|growth|percall|echo [...]
//
// echo: a message echoed over overlapped ends, each with its own completion
// port (overlapped_echo.h), through pipe.Overlapped's exports with direct
// buffers over the program's own memory, --size bytes.
#ifdef _WIN32
#include "windows_for_exports.h"
#else
#include <unistd.h>
#include <win32_constants.h>
#endif

#include <jni.h>

#include "library.h"
#include "overlapped_echo.h"
#include "workloads.h"

namespace {

// Windows' values as pipe.Pipe's callers pass them: Java ints.
constexpr jint kPipeAccessDuplex = static_cast<jint>(PIPE_ACCESS_DUPLEX);
constexpr jint kPipeTypeByte = static_cast<jint>(PIPE_TYPE_BYTE);
constexpr jint kGenericReadWrite = static_cast<jint>(GENERIC_READ | GENERIC_WRITE);
constexpr jint kOpenExisting = static_cast<jint>(OPEN_EXISTING);
constexpr jint kErrorPipeConnected = static_cast<jint>(ERROR_PIPE_CONNECTED);
constexpr jint kErrorPipeBusy = static_cast<jint>(ERROR_PIPE_BUSY);
constexpr jint kFileFlagOverlapped = static_cast<jint>(FILE_FLAG_OVERLAPPED);
constexpr jint kErrorIoPending = 997;
constexpr jint kInfinite = -1;

// A Java byte[] or String as this JNIEnv hands them out.
struct Array {
    jsize length;
    jsize capacity;
    jbyte data[1];
};
struct Text {
    const char *utf;
};
// A direct java.nio.ByteBuffer over memory the program owns.
struct Direct {
    void *address;
    jlong capacity;
};

Array *ArrayOf(jarray array)
{
    return reinterpret_cast<Array *>(array);
}

// The array that the reading thread has dropped, kept for its next read: a
// VM allocates from a heap it already holds, so the stand-in must not pay
// the C runtime's price for big blocks (under Wine, fresh pages each time).
thread_local Array *spare = nullptr;

jbyteArray JNICALL NewByteArray(JNIEnv *, jsize length)
{
    Array *array = spare;
    if (array != nullptr && array->capacity >= length) {
        spare = nullptr;
    } else {
        array = static_cast<Array *>(std::malloc(sizeof(Array) + static_cast<size_t>(length)));
        array->capacity = length;
    }
    array->length = length;
    // The VM hands out zeroed arrays: so do we.
    std::memset(array->data, 0, static_cast<size_t>(length));
    return reinterpret_cast<jbyteArray>(array);
}

// What the collector does for the Java caller once the array is dropped.
void DropArray(jbyteArray bytes)
{
    Array *array = ArrayOf(bytes);
    if (spare == nullptr) {
        spare = array;
    } else {
        std::free(array);
    }
}
void JNICALL SetByteArrayRegion(JNIEnv *, jbyteArray array, jsize start, jsize length,
                                const jbyte *from)
{
    std::memcpy(ArrayOf(array)->data + start, from, static_cast<size_t>(length));
}
void JNICALL GetByteArrayRegion(JNIEnv *, jbyteArray array, jsize start, jsize length, jbyte *to)
{
    std::memcpy(to, ArrayOf(array)->data + start, static_cast<size_t>(length));
}
jsize JNICALL GetArrayLength(JNIEnv *, jarray array)
{
    return ArrayOf(array)->length;
}
const char *JNICALL GetStringUTFChars(JNIEnv *, jstring string, jboolean *isCopy)
{
    if (isCopy != nullptr) {
        *isCopy = JNI_FALSE;
    }
    return reinterpret_cast<Text *>(string)->utf;
}
void JNICALL ReleaseStringUTFChars(JNIEnv *, jstring, const char *) {}
void *JNICALL GetDirectBufferAddress(JNIEnv *, jobject buffer)
{
    return reinterpret_cast<Direct *>(buffer)->address;
}
jlong JNICALL GetDirectBufferCapacity(JNIEnv *, jobject buffer)
{
    return reinterpret_cast<Direct *>(buffer)->capacity;
}

// The library's exports, and the JNIEnv the calls are made with.
struct Library : conformance::Exports {
    conformance::OverlappedExports overlapped{};
    JNINativeInterface_ table{};
    JNIEnv env{};

    explicit Library(const std::string &path)
    {
        std::string error;
        if (!conformance::LoadExports(path, *this, error) ||
            !conformance::LoadOverlappedExports(path, overlapped, error)) {
            bench::Die(path + ": " + error);
        }
        table.NewByteArray = &NewByteArray;
        table.SetByteArrayRegion = &SetByteArrayRegion;
        table.GetByteArrayRegion = &GetByteArrayRegion;
        table.GetArrayLength = &GetArrayLength;
        table.GetStringUTFChars = &GetStringUTFChars;
        table.ReleaseStringUTFChars = &ReleaseStringUTFChars;
        table.GetDirectBufferAddress = &GetDirectBufferAddress;
        table.GetDirectBufferCapacity = &GetDirectBufferCapacity;
        env.functions = &table;
    }
};

unsigned long ProcessId()
{
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

struct JniTransport {
    using End = jint;
    Library &lib;
    jint bufferSize;
    std::string devicePath;  // not empty: both ends are one handle to this device
    std::atomic<int> sequence{0};

    JNIEnv *Env() { return &lib.env; }

    std::string Failure() { return "error " + std::to_string(lib.GetLastError(Env(), nullptr)); }

    bool Open(End *server, End *client)
    {
        if (!devicePath.empty()) {
            Text path{devicePath.c_str()};
            *server = *client = lib.CreateFile(Env(), nullptr, reinterpret_cast<jstring>(&path),
                                               kGenericReadWrite, 0, 0, kOpenExisting, 0, 0);
            return *server != -1;
        }
        std::string name = "\\\\.\\pipe\\ostrel-bench-jni-" + std::to_string(ProcessId()) + "-" +
                           std::to_string(sequence++);
        Text text{name.c_str()};
        jstring jname = reinterpret_cast<jstring>(&text);
        *server = lib.CreateNamedPipe(Env(), nullptr, jname, kPipeAccessDuplex, kPipeTypeByte, 1,
                                      bufferSize, bufferSize, 0, 0);
        if (*server == -1) {
            std::fprintf(stderr, "CreateNamedPipe(%s): %s\n", name.c_str(), Failure().c_str());
            return false;
        }
        std::atomic<bool> connected{false};
        jint listening = *server;
        bench::Thread accept([&] {
            connected = lib.ConnectNamedPipe(Env(), nullptr, listening, 0) != 0 ||
                        lib.GetLastError(Env(), nullptr) == kErrorPipeConnected;
        });
        *client = -1;
        for (int attempt = 0; attempt < 100 && *client == -1; ++attempt) {
            *client = lib.CreateFile(Env(), nullptr, jname, kGenericReadWrite, 0, 0, kOpenExisting,
                                     0, 0);
            if (*client == -1 && lib.GetLastError(Env(), nullptr) == kErrorPipeBusy) {
                lib.WaitNamedPipe(Env(), nullptr, jname, 1000);
            } else if (*client == -1) {
                std::fprintf(stderr, "CreateFile(%s): %s\n", name.c_str(), Failure().c_str());
                break;
            }
        }
        if (*client == -1) {
            lib.CloseHandle(Env(), nullptr, *server);
            accept.Join();
            return false;
        }
        accept.Join();
        return connected;
    }
    long Read(End end, void *, long count)
    {
        jbyteArray bytes = lib.ReadFile(Env(), nullptr, end, static_cast<jint>(count));
        if (bytes == nullptr) {
            return -1;
        }
        long got = ArrayOf(bytes)->length;
        DropArray(bytes);
        return got;
    }
    long Write(End end, const void *buffer, long count)
    {
        // The writer's byte[], made once per size and reused, as a Java writer does.
        thread_local Array *array = nullptr;
        if (array == nullptr || array->length != count) {
            std::free(array);
            array = ArrayOf(NewByteArray(Env(), static_cast<jsize>(count)));
            std::memcpy(array->data, buffer, static_cast<size_t>(count));
        }
        return lib.WriteFile(Env(), nullptr, end, reinterpret_cast<jbyteArray>(array),
                             static_cast<jint>(count));
    }
    void Close(End end)
    {
        if (devicePath.empty()) {
            lib.CloseHandle(Env(), nullptr, end);
        }
    }
};

// Overlapped ends with their ports, through pipe.Overlapped's exports (and
// pipe.Pipe's, which open and close the handles), as the Java API calls them.
struct OverlappedJniCalls {
    using End = jint;
    using Port = jint;
    Library &lib;
    jint bufferSize;
    std::atomic<int> sequence{0};
    std::vector<std::unique_ptr<Direct>> buffers;

    JNIEnv *Env() { return &lib.env; }
    const conformance::OverlappedExports &Ov() { return lib.overlapped; }

    std::string Failure() { return "error " + std::to_string(Ov().GetLastError(Env(), nullptr)); }

    jobject View(void *address, size_t size)
    {
        buffers.emplace_back(new Direct{address, static_cast<jlong>(size)});
        return reinterpret_cast<jobject>(buffers.back().get());
    }

    // The server's connect is under way when the client opens, as a server's would be.
    bool OpenPair(End *server, End *client)
    {
        std::string name = "\\\\.\\pipe\\ostrel-bench-jni-overlapped-" +
                           std::to_string(ProcessId()) + "-" + std::to_string(sequence++);
        Text text{name.c_str()};
        jstring jname = reinterpret_cast<jstring>(&text);
        *server = lib.CreateNamedPipe(Env(), nullptr, jname,
                                      kPipeAccessDuplex | kFileFlagOverlapped, kPipeTypeByte, 1,
                                      bufferSize, bufferSize, 0, 0);
        if (*server == -1) {
            return false;
        }
        bench::Block record(0);
        jobject connect = View(record.memory, record.size);
        jint event = Ov().CreateEvent(Env(), nullptr, JNI_TRUE, JNI_FALSE);
        if (event == 0) {
            return false;
        }
        int64_t eventField = event;  // a handle sign-extended, as in a HANDLE
        std::memcpy(record.At(24), &eventField, sizeof eventField);
        jint connected = Ov().ConnectNamedPipe(Env(), nullptr, *server, connect, 0);
        jint error = connected != 0 ? 0 : Ov().GetLastError(Env(), nullptr);
        *client = lib.CreateFile(Env(), nullptr, jname, kGenericReadWrite, 0, 0, kOpenExisting,
                                 kFileFlagOverlapped, 0);
        if (*client == -1) {
            jint why = Ov().GetLastError(Env(), nullptr);
            lib.CloseHandle(Env(), nullptr, *server);  // ends the connect, which must be over first
            if (error == kErrorIoPending) {
                Ov().WaitForSingleObject(Env(), nullptr, event, kInfinite);
            }
            lib.CloseHandle(Env(), nullptr, event);
            Ov().SetLastError(Env(), nullptr, why);
            return false;
        }
        if (error == kErrorIoPending) {
            connected = Ov().GetOverlappedResult(Env(), nullptr, *server, connect, 0, JNI_TRUE) >=
                        0;
        } else {
            connected = connected != 0 || error == kErrorPipeConnected;
        }
        lib.CloseHandle(Env(), nullptr, event);
        return connected != 0;
    }
    bool Associate(End end, Port *port)
    {
        *port = Ov().CreateIoCompletionPort(Env(), nullptr, -1, 0, 0, 1);
        return *port != 0 && Ov().CreateIoCompletionPort(Env(), nullptr, end, *port, 1, 0) == *port;
    }
    void Wrap(bench::Block &block) { block.object = View(block.memory, block.size); }
    bool Start(End end, bench::Block &block, bool read, size_t data, long count, size_t record)
    {
        jobject buffer = static_cast<jobject>(block.object);
        jint done = read
                        ? Ov().ReadFile(Env(), nullptr, end, buffer, static_cast<jint>(data),
                                        static_cast<jint>(count), buffer, static_cast<jint>(record))
                        : Ov().WriteFile(Env(), nullptr, end, buffer, static_cast<jint>(data),
                                         static_cast<jint>(count), buffer,
                                         static_cast<jint>(record));
        return done != 0 || Ov().GetLastError(Env(), nullptr) == kErrorIoPending;
    }
    long Take(Port port, bench::Block &block, size_t entries, long count)
    {
        return Ov().GetQueuedCompletionStatusEx(Env(), nullptr, port,
                                                static_cast<jobject>(block.object),
                                                static_cast<jint>(entries),
                                                static_cast<jint>(count), kInfinite);
    }
    void Close(End end) { lib.CloseHandle(Env(), nullptr, end); }
    void ClosePort(Port port) { lib.CloseHandle(Env(), nullptr, port); }
};

void PerCall(Library &lib, const bench::Args &args, const bench::Timing &timing)
{
    const long long batch = 1000;
    std::string list = args.Get("ops", "getlasterror,pair16");
    if (list.find("getlasterror") != std::string::npos) {
        volatile jint sink = 0;
        bench::TimeCalls("percall/getlasterror", timing, batch, [&] {
            jint sum = 0;
            for (long long i = 0; i < batch; ++i) {
                sum += lib.GetLastError(&lib.env, nullptr);
            }
            sink = sink + sum;
        });
    }
    if (list.find("pair16") == std::string::npos) {
        return;
    }
    JniTransport device{lib, 0, args.Get("device", "/dev/zero")};
    jint server, client;
    if (!device.Open(&server, &client)) {
        bench::Die("opening the device: " + device.Failure());
    }
    char buffer[16] = {0};
    bench::TimeCalls("percall/pair16", timing, batch, [&] {
        for (long long i = 0; i < batch; ++i) {
            if (device.Write(client, buffer, 16) != 16 || device.Read(server, buffer, 16) != 16) {
                bench::Die("WriteFile and ReadFile on the device: " + device.Failure());
            }
        }
    });
    lib.CloseHandle(&lib.env, nullptr, server);
}

}  // namespace

int main(int argc, char **argv)
{
    bench::Args args(argc, argv);
    bench::Timing timing(args);
    Library lib(args.Get("library", ""));
    if (args.Get("workload", "") == "percall") {
        PerCall(lib, args, timing);
        return 0;
    }
    if (args.Get("workload", "") == "echo") {
        OverlappedJniCalls calls{lib, static_cast<jint>(args.Num("pipe-buffer", 65536)), {}, {}};
        bench::OverlappedEcho(calls, static_cast<long>(args.Num("size", 65536)), timing);
        return 0;
    }
    JniTransport transport{lib, static_cast<jint>(args.Num("pipe-buffer", 65536)),
                           args.Get("target", "pipe") == "device" ? "/dev/zero" : ""};
    if (!bench::RunStreaming(transport, args, timing)) {
        bench::Die("unknown --workload " + args.Get("workload", ""));
    }
    return 0;
}

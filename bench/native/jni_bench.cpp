// pipe.Pipe's native half without a Java VM: loads libostrel.so (or, under
// Wine, ostrel.dll) by path and calls its exports with a JNIEnv of our own
// whose byte arrays are plain heap blocks. This shows what the library itself
// adds to the layer's calls, apart from what the VM adds, and it is the
// program to profile: no JIT, no GC, every instruction attributable.
//
//   jni_bench --library PATH --workload throughput|latency|scale|growth|percall [...]
#ifdef _WIN32
#include "windows_for_exports.h"
#else
#include <unistd.h>
#include <win32_constants.h>
#endif

#include <jni.h>

#include "library.h"
#include "workloads.h"

namespace {

// Windows' values as pipe.Pipe's callers pass them: Java ints.
constexpr jint kPipeAccessDuplex = static_cast<jint>(PIPE_ACCESS_DUPLEX);
constexpr jint kPipeTypeByte = static_cast<jint>(PIPE_TYPE_BYTE);
constexpr jint kGenericReadWrite = static_cast<jint>(GENERIC_READ | GENERIC_WRITE);
constexpr jint kOpenExisting = static_cast<jint>(OPEN_EXISTING);
constexpr jint kErrorPipeConnected = static_cast<jint>(ERROR_PIPE_CONNECTED);
constexpr jint kErrorPipeBusy = static_cast<jint>(ERROR_PIPE_BUSY);

// A Java byte[] or String as this JNIEnv hands them out.
struct Array {
    jsize length;
    jsize capacity;
    jbyte data[1];
};
struct Text {
    const char *utf;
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

// The library's exports, and the JNIEnv the calls are made with.
struct Library : conformance::Exports {
    JNINativeInterface_ table{};
    JNIEnv env{};

    explicit Library(const std::string &path)
    {
        std::string error;
        if (!conformance::LoadExports(path, *this, error)) {
            bench::Die(path + ": " + error);
        }
        table.NewByteArray = &NewByteArray;
        table.SetByteArrayRegion = &SetByteArrayRegion;
        table.GetByteArrayRegion = &GetByteArrayRegion;
        table.GetArrayLength = &GetArrayLength;
        table.GetStringUTFChars = &GetStringUTFChars;
        table.ReleaseStringUTFChars = &ReleaseStringUTFChars;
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
    JniTransport transport{lib, static_cast<jint>(args.Num("pipe-buffer", 65536)),
                           args.Get("target", "pipe") == "device" ? "/dev/zero" : ""};
    if (!bench::RunStreaming(transport, args, timing)) {
        bench::Die("unknown --workload " + args.Get("workload", ""));
    }
    return 0;
}

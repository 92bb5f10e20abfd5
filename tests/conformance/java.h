// One Java thread calling pipe.Pipe: it holds the thread's JNIEnv, makes the
// Java strings and arrays that a Java caller would pass, calls the library's
// exports, and records each call and its result. After every failure value it
// calls GetLastError at once, as a Java caller must, and records that too.
#ifndef OSTREL_CONFORMANCE_JAVA_H
#define OSTREL_CONFORMANCE_JAVA_H

#include <jni.h>

#include <memory>
#include <optional>
#include <string>

#include "library.h"
#include "record.h"

namespace conformance {

// A handle value and the name by which the record shows it: handle values
// themselves differ from system to system.
struct Handle {
    jint value;
    std::string name;
};

// A name as the call gets it and as the record shows it: a pipe's name is
// unique to the run so that runs at the same time don't meet, and a file's
// may hold the run's directory.
struct PipeName {
    std::string full;
    std::string shown;
};
PipeName UniquePipeName(const std::string &scenario);

// How the record shows an error text: its lead-in and the shape of the
// system's text, not the system's words.
std::string ErrorTextForm(jint errorCode, const std::string &text);

// How the record shows the bytes a read returns or a write passes: as they
// are, or, for long ones, by their count alone.
enum class Shown { Bytes, Length };

// Where a failure's code goes: on a line of its own, the GetLastError call
// that follows, or at the end of the failed call's line ("-> -1 error 5"),
// so that every line holds one call and all it answered.
enum class ErrorLines { Separate, Folded };

// Told around each call on a handle that could wait for a peer. The random
// sequences make only calls that should return at once; one that does not is
// released (its handle closed) so that the run goes on.
class CallWatch {
public:
    virtual void Started(jint handle, const std::string &call) = 0;
    // Whether the call had to be released.
    virtual bool Finished() = 0;

protected:
    ~CallWatch() = default;
};

class JavaThread {
public:
    JavaThread(const Exports &exports, ThreadLines &lines,
               ErrorLines errorLines = ErrorLines::Separate, CallWatch *watch = nullptr);
    ~JavaThread();
    JavaThread(const JavaThread &) = delete;
    JavaThread &operator=(const JavaThread &) = delete;

    Handle CreateNamedPipe(const std::string &handleName, const PipeName &name, jint openMode,
                           jint pipeMode, jint maxInstances, jint outBufferSize, jint inBufferSize,
                           jint defaultTimeOut);
    jint ConnectNamedPipe(const Handle &handle);
    // ConnectNamedPipe where the client may open before the call or during
    // it: a 1, or a 0 with 535, both meaning connected, as one line.
    jint ConnectNamedPipeRacingClient(const Handle &handle);
    jint GetLastError();
    // GetLastError where only `code` means something, as 234 after a read
    // that filled its buffer from a message: any other value is what some
    // earlier call left, which the record shows as "not CODE".
    jint GetLastErrorIs(jint code);
    jint CloseHandle(const Handle &handle);
    std::optional<std::string> ReadFile(const Handle &handle, jint bytesToRead,
                                        Shown shown = Shown::Bytes);
    jint WriteFile(const Handle &handle, const std::string &data, Shown shown = Shown::Bytes);
    jint FlushFileBuffers(const Handle &handle);
    jint DisconnectNamedPipe(const Handle &handle);
    Handle CreateFile(const std::string &handleName, const std::string &fileName,
                      jint desiredAccess, jint shareMode, jint creationDisposition,
                      jint flagsAndAttributes);
    Handle CreateFile(const std::string &handleName, const PipeName &name, jint desiredAccess,
                      jint shareMode, jint creationDisposition, jint flagsAndAttributes);
    Handle CreateFile(const std::string &handleName, const PipeName &pipe, jint desiredAccess);
    jint WaitNamedPipe(const PipeName &name, jint timeOut);
    // Records the form of the error text (see ErrorTextForm).
    void FormatMessage(jint errorCode);
    // Records only whether the text starts with its lead-in, "Failed with
    // error N: ", for codes whose system text may differ or be missing.
    void FormatMessageLeadIn(jint errorCode);
    void Print(const std::string &message);

    // Records a line of the scenario's own, such as what it concluded.
    void Note(const std::string &line);

private:
    void Add(const std::string &line);
    jint BoolResult(const std::string &call, jint result);
    Handle HandleResult(const std::string &handleName, const std::string &call, jint result);
    void Failed(const std::string &call, const std::string &result);
    void Watch(const Handle &handle, const std::string &call);
    bool Released(const std::string &call);

    const Exports &exports_;
    ThreadLines &lines_;
    ErrorLines errorLines_;
    CallWatch *watch_;
    struct Jvm;
    std::unique_ptr<Jvm> jvm_;
};

}  // namespace conformance

#endif

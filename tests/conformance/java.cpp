/*
 * Plays the Java caller: passes arguments through a fake JVM to the library's exported functions
 * and writes each call with its answer as a line of the record. A method builds the call's text,
 * starts the watch if the call may block, makes the call, and ends the watch before it looks at
 * the result. Results then pass through shared helpers, which ask for the error code after a
 * failure, and reach Add(), which also reports what the call did wrong to the JVM. Values that
 * change from run to run, such as handle numbers and process ids, stay out of the lines so that
 * records can be compared.
 */
#include "java.h"

#include <vector>

#include "fake_jni.h"
#include "host.h"

namespace conformance {

// The full name carries the process id, so that runs side by side do not meet on one pipe; the
// shown name leaves it out. For process 42 and scenario "echo" they are \\.\pipe\ostrel-42-echo
// and pipe:echo.
PipeName UniquePipeName(const std::string &scenario)
{
    return {"\\\\.\\pipe\\ostrel-" + std::to_string(CurrentProcessId()) + "-" + scenario,
            "pipe:" + scenario};
}

// The log comes first because jni is constructed from it and must be destroyed before it.
struct JavaThread::Jvm {
    ostrel::fake::CallLog log;
    ostrel::fake::FakeJni jni{log};
};

JavaThread::JavaThread(const Exports &exports, ThreadLines &lines, ErrorLines errorLines,
                       CallWatch *watch)
    : exports_(exports), lines_(lines), errorLines_(errorLines), watch_(watch), jvm_(new Jvm)
{
}

JavaThread::~JavaThread() = default;

namespace {

std::string TextOf(jint value)
{
    return std::to_string(value);
}

// Without Shown::Bytes only the size is recorded, as in "3 bytes", so differences in content do
// not show in the line.
std::string ShownAs(const std::string &data, Shown shown)
{
    return shown == Shown::Bytes ? Quoted(data) : std::to_string(data.size()) + " bytes";
}

std::string Joined(const std::vector<std::string> &parts)
{
    std::string text;
    for (const std::string &part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// What every text of FormatMessage starts with.
std::string LeadInOf(jint errorCode)
{
    return "Failed with error " + TextOf(errorCode) + ": ";
}

std::string CallText(const char *method, const std::vector<std::string> &arguments)
{
    return std::string(method) + "(" + Joined(arguments) + ")";
}

}  // namespace

// The system's words differ from system to system and language to language;
// the form doesn't: the lead-in with the code, then the system's text, which
// ends in a line break (CRLF on Windows).
std::string ErrorTextForm(jint errorCode, const std::string &text)
{
    std::string leadIn = LeadInOf(errorCode);
    // A text shorter than the lead-in simply compares unequal here, and is then recorded whole.
    if (text.compare(0, leadIn.size(), leadIn) != 0) {
        return Quoted(text) + " (no lead-in)";
    }
    std::string systemText = text.substr(leadIn.size());
    std::string form = Quoted(leadIn);
    std::string ending;
    // CRLF is tested first, since such a text also ends in LF and would otherwise be taken for
    // that.
    if (systemText.size() >= 2 && systemText.compare(systemText.size() - 2, 2, "\r\n") == 0) {
        ending = "CRLF";
    } else if (!systemText.empty() && systemText.back() == '\n') {
        ending = "LF";
    }
    // What is left without the line break: a system text of just CRLF has size 2, less 2 is 0, and
    // is recorded as "no text".
    std::size_t words = systemText.size() - (ending == "CRLF" ? 2 : ending.empty() ? 0 : 1);
    form += words == 0 ? " + no text" : " + text";
    form += ending.empty() ? ", no line break at the end" : " + " + ending;
    return form;
}

// Adds a line that belongs to no call, so the JVM's state is not checked.
void JavaThread::Note(const std::string &line)
{
    lines_.Add(line);
}

// Records a call's line, then whatever the call did wrong to the JVM: a
// misuse of its services, characters never given back, a pending exception.
void JavaThread::Add(const std::string &line)
{
    lines_.Add(line);
    ostrel::fake::FakeJni &jni = jvm_->jni;
    for (const std::string &violation : jvm_->log.Violations()) {
        lines_.Add("JVM misused: " + violation);
    }
    if (jni.CharsOutstanding() != 0) {
        lines_.Add("JVM misused: characters not released: " +
                   std::to_string(jni.CharsOutstanding()));
    }
    if (!jni.PendingException().empty()) {
        // Cleared once recorded, or the next call would run with the exception pending and be
        // blamed for it.
        lines_.Add("JVM exception pending: " + jni.PendingException());
        jni.ClearException();
    }
    // Empties the log so that the next line reports only its own call's violations.
    jvm_->log.Clear();
}

// A failure value: the Java caller asks for the code before anything else.
void JavaThread::Failed(const std::string &call, const std::string &result)
{
    // Folded puts the code on the call's own line, as in "CloseHandle(h1) -> 0 error 6"; otherwise
    // GetLastError() gets a line to itself. The export is called directly here because the method
    // of that name would add its own line.
    if (errorLines_ == ErrorLines::Folded) {
        ostrel::fake::FakeJni &jni = jvm_->jni;
        jint code = exports_.GetLastError(jni.Env(), jni.SomeClass());
        Add(call + " -> " + result + " error " + TextOf(code));
    } else {
        Add(call + " -> " + result);
        GetLastError();
    }
}

// Belongs immediately before the native call, with Released() right after it. Without a watch both
// do nothing and the call may block for as long as it likes.
void JavaThread::Watch(const Handle &handle, const std::string &call)
{
    if (watch_ != nullptr) {
        watch_->Started(handle.value, call);
    }
}

// After a watched call: whether it waited and had to be released, which the
// record then shows in place of what it answered.
bool JavaThread::Released(const std::string &call)
{
    // Finished() has to run after every watched call, even one that answered in time, because it
    // ends the watch as well as telling whether the release ran.
    if (watch_ == nullptr || !watch_->Finished()) {
        return false;
    }
    Add(call + " -> blocked");
    return true;
}

// Takes 0 as failure and records any other value as it is, so a call that answers with something
// other than 1 shows up.
jint JavaThread::BoolResult(const std::string &call, jint result)
{
    if (result == 0) {
        Failed(call, "0");
    } else {
        Add(call + " -> " + TextOf(result));
    }
    return result;
}

// The handle's number is left out, as it may differ between runs. After a failure the returned
// Handle still holds -1 and its name, so that a scenario can go on and record calls made with it.
Handle JavaThread::HandleResult(const std::string &handleName, const std::string &call, jint result)
{
    if (result == -1) {
        Failed(call, "-1");
    } else {
        Add(handleName + " = " + call + " -> handle");
    }
    return {result, handleName};
}

Handle JavaThread::CreateNamedPipe(const std::string &handleName, const PipeName &name,
                                   jint openMode, jint pipeMode, jint maxInstances,
                                   jint outBufferSize, jint inBufferSize, jint defaultTimeOut)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    // The library gets the full name, while the line below gets the shown one. The closing 0 is
    // passed and recorded alike.
    jint result = exports_.CreateNamedPipe(jni.Env(), jni.SomeClass(), jni.NewString(name.full),
                                           openMode, pipeMode, maxInstances, outBufferSize,
                                           inBufferSize, defaultTimeOut, 0);
    return HandleResult(handleName,
                        CallText("CreateNamedPipe",
                                 {name.shown, TextOf(openMode), TextOf(pipeMode),
                                  TextOf(maxInstances), TextOf(outBufferSize), TextOf(inBufferSize),
                                  TextOf(defaultTimeOut), "0"}),
                        result);
}

jint JavaThread::ConnectNamedPipe(const Handle &handle)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    std::string call = CallText("ConnectNamedPipe", {handle.name, "0"});
    Watch(handle, call);
    jint result = exports_.ConnectNamedPipe(jni.Env(), jni.SomeClass(), handle.value, 0);
    // A released call is already recorded as blocked, so BoolResult() must not add a second line.
    // The caller gets 0, as for a failure.
    return Released(call) ? 0 : BoolResult(call, result);
}

// For a client that may connect before or during the call. Windows answers 1 if the client comes
// during the call and 0 with error 535 if it was there first, so both are recorded as one line.
// The returned value may still be 0 then, and does not by itself mean failure. The call is not
// watched.
jint JavaThread::ConnectNamedPipeRacingClient(const Handle &handle)
{
    constexpr jint kErrorPipeConnected = 535;
    ostrel::fake::FakeJni &jni = jvm_->jni;
    std::string call = CallText("ConnectNamedPipe", {handle.name, "0"});
    jint result = exports_.ConnectNamedPipe(jni.Env(), jni.SomeClass(), handle.value, 0);
    if (result == 0) {
        jint code = exports_.GetLastError(jni.Env(), jni.SomeClass());
        if (code != kErrorPipeConnected) {
            // Any other code is a real failure, written on two lines whatever errorLines_ says.
            Add(call + " -> 0");
            Add("GetLastError() -> " + TextOf(code));
            return result;
        }
    }
    Add(call + " -> connected (1, or 0 with 535)");
    return result;
}

jint JavaThread::GetLastError()
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    jint code = exports_.GetLastError(jni.Env(), jni.SomeClass());
    Add("GetLastError() -> " + TextOf(code));
    return code;
}

// For a code that may vary: the line says only whether it was the expected one, as in "not 5",
// while the caller gets the actual code.
jint JavaThread::GetLastErrorIs(jint code)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    jint lastError = exports_.GetLastError(jni.Env(), jni.SomeClass());
    Add("GetLastError() -> " + std::string(lastError == code ? "" : "not ") + TextOf(code));
    return lastError;
}

// The caller's Handle keeps its value, so a scenario can use it again after closing to record how
// a closed handle is answered.
jint JavaThread::CloseHandle(const Handle &handle)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    return BoolResult(CallText("CloseHandle", {handle.name}),
                      exports_.CloseHandle(jni.Env(), jni.SomeClass(), handle.value));
}

// Returns nothing both for a failed and for a released call. An empty array is a success and gives
// an empty string, so callers should test the optional and not its length.
std::optional<std::string> JavaThread::ReadFile(const Handle &handle, jint bytesToRead, Shown shown)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    std::string call = CallText("ReadFile", {handle.name, TextOf(bytesToRead)});
    Watch(handle, call);
    jbyteArray array = exports_.ReadFile(jni.Env(), jni.SomeClass(), handle.value, bytesToRead);
    // Comes before the null test: a released call may well give null, and would otherwise be
    // recorded as an ordinary failure with an error code.
    if (Released(call)) {
        return std::nullopt;
    }
    if (array == nullptr) {
        Failed(call, "null");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes = jni.ArrayBytes(array);
    std::string data(bytes.begin(), bytes.end());
    Add(call + " -> " + ShownAs(data, shown));
    return data;
}

jint JavaThread::WriteFile(const Handle &handle, const std::string &data, Shown shown)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    jint length = static_cast<jint>(data.size());
    jbyteArray array = jni.NewByteArray(std::vector<std::uint8_t>(data.begin(), data.end()));
    // The length is shown next to the data because it is an argument of its own, as in
    // "WriteFile(h1, 3 bytes, 3)".
    std::string call = CallText("WriteFile", {handle.name, ShownAs(data, shown), TextOf(length)});
    Watch(handle, call);
    jint written = exports_.WriteFile(jni.Env(), jni.SomeClass(), handle.value, array, length);
    if (Released(call)) {
        return -1;
    }
    // Failure is -1 here and not 0, since 0 is a proper count for an empty write.
    if (written == -1) {
        Failed(call, "-1");
    } else {
        Add(call + " -> " + TextOf(written));
    }
    return written;
}

jint JavaThread::FlushFileBuffers(const Handle &handle)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    std::string call = CallText("FlushFileBuffers", {handle.name});
    // Watched because flushing a pipe waits until the other end has read everything.
    Watch(handle, call);
    jint result = exports_.FlushFileBuffers(jni.Env(), jni.SomeClass(), handle.value);
    return Released(call) ? 0 : BoolResult(call, result);
}

jint JavaThread::DisconnectNamedPipe(const Handle &handle)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    return BoolResult(CallText("DisconnectNamedPipe", {handle.name}),
                      exports_.DisconnectNamedPipe(jni.Env(), jni.SomeClass(), handle.value));
}

// For names that are the same in every run: the name goes into the record quoted, as it was
// passed. The overload for pipes records the shown name instead.
Handle JavaThread::CreateFile(const std::string &handleName, const std::string &fileName,
                              jint desiredAccess, jint shareMode, jint creationDisposition,
                              jint flagsAndAttributes)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    jint result = exports_.CreateFile(jni.Env(), jni.SomeClass(), jni.NewString(fileName),
                                      desiredAccess, shareMode, 0, creationDisposition,
                                      flagsAndAttributes, 0);
    return HandleResult(handleName,
                        CallText("CreateFile",
                                 {Quoted(fileName), TextOf(desiredAccess), TextOf(shareMode), "0",
                                  TextOf(creationDisposition), TextOf(flagsAndAttributes), "0"}),
                        result);
}

Handle JavaThread::CreateFile(const std::string &handleName, const PipeName &name,
                              jint desiredAccess, jint shareMode, jint creationDisposition,
                              jint flagsAndAttributes)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    jint result = exports_.CreateFile(jni.Env(), jni.SomeClass(), jni.NewString(name.full),
                                      desiredAccess, shareMode, 0, creationDisposition,
                                      flagsAndAttributes, 0);
    return HandleResult(handleName,
                        CallText("CreateFile",
                                 {name.shown, TextOf(desiredAccess), TextOf(shareMode), "0",
                                  TextOf(creationDisposition), TextOf(flagsAndAttributes), "0"}),
                        result);
}

// The plain way for a client to open a pipe: no sharing, no flags, and only if the pipe exists.
Handle JavaThread::CreateFile(const std::string &handleName, const PipeName &pipe,
                              jint desiredAccess)
{
    constexpr jint kOpenExisting = 3;
    return CreateFile(handleName, pipe, desiredAccess, 0, kOpenExisting, 0);
}

// Not watched, as a watch needs a handle and this call has only a name; its time-out is what
// bounds the wait.
jint JavaThread::WaitNamedPipe(const PipeName &name, jint timeOut)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    return BoolResult(CallText("WaitNamedPipe", {name.shown, TextOf(timeOut)}),
                      exports_.WaitNamedPipe(jni.Env(), jni.SomeClass(), jni.NewString(name.full),
                                             timeOut));
}

void JavaThread::FormatMessage(jint errorCode)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    jstring text = exports_.FormatMessage(jni.Env(), jni.SomeClass(), errorCode);
    std::string call = CallText("FormatMessage", {TextOf(errorCode)});
    // A null answer is recorded as such, apart from an empty text, which ErrorTextForm() would
    // show as lacking the lead-in.
    std::string form = text == nullptr ? "null" : ErrorTextForm(errorCode, jni.StringBytes(text));
    Add(call + " -> " + form);
}

// Looks no further than the lead-in, so systems that differ in whether a text or a line break
// follows still give the same line.
void JavaThread::FormatMessageLeadIn(jint errorCode)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    jstring text = exports_.FormatMessage(jni.Env(), jni.SomeClass(), errorCode);
    std::string call = CallText("FormatMessage", {TextOf(errorCode)});
    if (text == nullptr) {
        Add(call + " -> null");
        return;
    }
    std::string leadIn = LeadInOf(errorCode);
    std::string bytes = jni.StringBytes(text);
    bool ledIn = bytes.compare(0, leadIn.size(), leadIn) == 0;
    Add(call + " -> " + (ledIn ? Quoted(leadIn) + " + ..." : Quoted(bytes) + " (no lead-in)"));
}

void JavaThread::Print(const std::string &message)
{
    ostrel::fake::FakeJni &jni = jvm_->jni;
    exports_.Print(jni.Env(), jni.SomeClass(), jni.NewString(message));
    // Print gives no result, so the line shows only that the call came back; the printed text
    // itself is not checked here.
    Add(CallText("Print", {Quoted(message)}));
}

}  // namespace conformance

// CreateNamedPipe, CreateFile and WaitNamedPipe: a borrowed name, one system
// call, the name given back, the system's result handed on.
#include "native_method_fixture.h"

namespace ostrel::unit {
namespace {

// The three methods behind one shape, with the other arguments plain.
struct NameMethod {
    const char *systemCall;
    // What Java gets when the call fails, is refused or is never made: -1 where a handle would
    // come back, 0 where a BOOL would. The handle test below also uses the -1 to pick out the
    // methods that return handles.
    jint failureValue;
    std::uint64_t systemFailure;  // what the system returns on failure
    jint (*call)(JNIEnv *env, jclass cls, jstring name);
};

const NameMethod kNameMethods[] = {
    {"CreateNamedPipeA", -1, 0xFFFFFFFFFFFFFFFFull,
     [](JNIEnv *env, jclass cls, jstring name) {
         // The last argument, the security attributes, has to be 0 here. A nonzero value is
         // refused before the name is borrowed, and the borrow checks would then find no calls to
         // look at.
         return Java_pipe_Pipe_CreateNamedPipe(env, cls, name, 3, 0, 1, 512, 512, 0, 0);
     }},
    {"CreateFileA", -1, 0xFFFFFFFFFFFFFFFFull,
     [](JNIEnv *env, jclass cls, jstring name) {
         return Java_pipe_Pipe_CreateFile(env, cls, name, 0, 0, 0, 3, 0, 0);
     }},
    {"WaitNamedPipeA", 0, 0,
     [](JNIEnv *env, jclass cls, jstring name) {
         return Java_pipe_Pipe_WaitNamedPipe(env, cls, name, 0);
     }},
};

class OpenByNameTest : public NativeMethodTest {
protected:
    // The borrow, the call and the release, in that order, with the pointer
    // that the VM lent reaching the system and coming back to the VM.
    void ExpectBorrowedAround(const NameMethod &method, jstring name, const std::string &text)
    {
        // The list has to match the whole log, so an added call, a second borrow or a release
        // ahead of the system call fails here.
        EXPECT_THAT(Calls(),
                    ElementsAre("GetStringUTFChars", method.systemCall, "ReleaseStringUTFChars"));
        Call borrow = Only("GetStringUTFChars");
        EXPECT_THAT(borrow.args, ElementsAre(fake::AddressOf(name), 0u)) << "no isCopy asked";
        Call system = Only(method.systemCall);
        // Guards the index below against an empty list. A failed ASSERT leaves only this helper;
        // the calling test goes on.
        ASSERT_FALSE(system.args.empty());
        EXPECT_EQ(system.args[0], borrow.result);
        EXPECT_EQ(system.text, text);
        EXPECT_THAT(Only("ReleaseStringUTFChars").args,
                    ElementsAre(fake::AddressOf(name), borrow.result));
    }
};

TEST_F(OpenByNameTest, GivesTheNameBackAfterSuccessAndAfterFailure)
{
    for (const NameMethod &method : kNameMethods) {
        for (bool fails : {false, true}) {
            SCOPED_TRACE(std::string(method.systemCall) + (fails ? " failing" : " succeeding"));
            // The reset comes before the reply is scripted, so that the log holds one case's calls
            // and a failure scripted for one round does not answer the next.
            ResetDoubles();
            jstring name = jni_.NewString("\\\\.\\pipe\\ostrel");
            if (fails) {
                SharedKernel32()
                    .On(method.systemCall)
                    .Returns(method.systemFailure)
                    .SetsLastError(2);
            }

            jint result = method.call(env_, cls_, name);

            ExpectBorrowedAround(method, name, "\\\\.\\pipe\\ostrel");
            if (fails) {
                EXPECT_EQ(result, method.failureValue);
                EXPECT_EQ(LastError(), 2u) << "the release must leave the call's code";
            } else {
                // No reply is scripted on this path, so the check relies on the double's default
                // result being neither the invalid handle nor, for WaitNamedPipe, 0.
                EXPECT_NE(result, method.failureValue);
            }
        }
    }
}

TEST_F(OpenByNameTest, PassesModifiedUtf8Unconverted)
{
    // U+00E9 as two bytes, U+0000 as the JVM's two-byte form, U+20AC as three.
    const std::string name = "\\\\.\\pipe\\caf\xC3\xA9\xC0\x80\xE2\x82\xAC";
    for (const NameMethod &method : kNameMethods) {
        SCOPED_TRACE(method.systemCall);
        ResetDoubles();
        jstring string = jni_.NewString(name);

        // The name is 19 bytes: 12 of ASCII, then C3 A9, C0 80 and E2 82 AC. Since U+0000 travels
        // as C0 80, no zero byte cuts the text short, and a conversion to another code page would
        // change the bytes compared below.
        method.call(env_, cls_, string);

        ExpectBorrowedAround(method, string, name);
    }
}

TEST_F(OpenByNameTest, NoCharactersMeansNoSystemCallNoReleaseAndNoCodeOfItsOwn)
{
    for (const NameMethod &method : kNameMethods) {
        SCOPED_TRACE(method.systemCall);
        ResetDoubles();
        jni_.fail.stringChars = true;

        EXPECT_EQ(method.call(env_, cls_, jni_.NewString("name")), method.failureValue);

        // No characters were lent, so there is nothing to give back; a release here would hand the
        // VM a null pointer.
        EXPECT_THAT(Calls(), ElementsAre("GetStringUTFChars"));
        EXPECT_EQ(LastError(), kPrimedCode);
        EXPECT_EQ(jni_.PendingException(), "java/lang/OutOfMemoryError")
            << "the VM's exception stays pending for the caller";
        // Cleared so that the next round's check can be met only by an exception raised in that
        // round.
        jni_.ClearException();
    }
}

// The VM's string service crashes on a null reference.
TEST_F(OpenByNameTest, NullNameIsRefusedBeforeTheVmIsAsked)
{
    for (const NameMethod &method : kNameMethods) {
        SCOPED_TRACE(method.systemCall);
        ResetDoubles();

        EXPECT_EQ(method.call(env_, cls_, nullptr), method.failureValue);

        // Unlike the case of missing characters, no VM exception tells the caller what happened,
        // so the method sets a code itself.
        EXPECT_THAT(Calls(), ElementsAre("SetLastError"));
        EXPECT_EQ(LastError(), kInvalidParameter);
    }
}

TEST_F(OpenByNameTest, CreateNamedPipePassesEveryWordWithItsThirtyTwoBits)
{
    jstring name = jni_.NewString("\\\\.\\pipe\\p");

    // PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_WRITE_THROUGH has
    // the top bit set; -1 sizes and time-outs arrive as all 32 bits.
    Java_pipe_Pipe_CreateNamedPipe(env_, cls_, name, static_cast<jint>(0xC0000003u), 6, 255, -1,
                                   INT_MIN, static_cast<jint>(0x80000001u), 0);

    Call call = Only("CreateNamedPipeA");
    // Recorded arguments are 64 bits wide and each DWORD is expected zero-extended: -1 shows as
    // 0xFFFFFFFF, not as sixteen Fs, and INT_MIN as 0x80000000.
    EXPECT_THAT(call.args, ElementsAre(Only("GetStringUTFChars").result, 0xC0000003u, 6u, 255u,
                                       0xFFFFFFFFu, 0x80000000u, 0x80000001u, 0u));
}

TEST_F(OpenByNameTest, CreateFilePassesWordsUnchangedAndWidensTheTemplate)
{
    for (const Widening &templateFile : kHandleWidenings) {
        SCOPED_TRACE(templateFile.java);
        ResetDoubles();
        jstring name = jni_.NewString("C:\\data.bin");

        // GENERIC_READ | GENERIC_WRITE and FILE_FLAG_WRITE_THROUGH are negative in Java.
        Java_pipe_Pipe_CreateFile(env_, cls_, name, static_cast<jint>(0xC0000000u), 3, 0, 2,
                                  static_cast<jint>(0x80000080u), templateFile.java);

        // Only the template is a handle, so it alone is expected at its 64-bit value; the words
        // before it stay within 32 bits.
        EXPECT_THAT(Only("CreateFileA").args,
                    ElementsAre(Only("GetStringUTFChars").result, 0xC0000000u, 3u, 0u, 2u,
                                0x80000080u, templateFile.system));
    }
}

TEST_F(OpenByNameTest, CreateFileWithTemplateZeroPassesNoTemplate)
{
    Java_pipe_Pipe_CreateFile(env_, cls_, jni_.NewString("f"), 0, 0, 0, 3, 0, 0);

    // Index 6 is the seventh and last argument of CreateFileA, the template handle. Unlike [],
    // at() throws if the list is shorter.
    EXPECT_EQ(Only("CreateFileA").args.at(6), 0u);
}

TEST_F(OpenByNameTest, WaitNamedPipePassesTheTimeOutsBits)
{
    const struct {
        jint timeOut;
        std::uint64_t system;
    } cases[] = {
        {-1, 0xFFFFFFFFu},  // NMPWAIT_WAIT_FOREVER
        {0, 0},             // NMPWAIT_USE_DEFAULT_WAIT
        {1, 1},
        {INT_MIN, 0x80000000u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeOut);
        ResetDoubles();

        Java_pipe_Pipe_WaitNamedPipe(env_, cls_, jni_.NewString("\\\\.\\pipe\\p"), c.timeOut);

        EXPECT_THAT(Only("WaitNamedPipeA").args,
                    ElementsAre(Only("GetStringUTFChars").result, c.system));
    }
}

TEST_F(OpenByNameTest, WaitNamedPipeHandsTheSystemsBoolBackUnchanged)
{
    for (const BoolResult &c : kBoolResults) {
        SCOPED_TRACE(c.system);
        ResetDoubles();
        SharedKernel32().On("WaitNamedPipeA").Returns(c.system);

        // A BOOL is true for any nonzero value, so the expectation comes from the table instead of
        // being a fixed 1.
        EXPECT_EQ(Java_pipe_Pipe_WaitNamedPipe(env_, cls_, jni_.NewString("\\\\.\\pipe\\p"), 5),
                  c.java);
    }
}

// A returned handle is narrowed to its low 32 bits with no test; only the
// invalid handle has to come out as -1.
TEST_F(OpenByNameTest, ReturnedHandlesKeepTheirLowThirtyTwoBits)
{
    // The cut is made at bit 32 whatever lies above it: 0x44 and 0x100000044 both give 0x44, and
    // 0x123456789A gives 0x3456789A. When bit 31 is set the int is negative, so 0x80000000 gives
    // INT_MIN.
    const struct {
        std::uint64_t system;
        jint java;
    } cases[] = {
        {0xFFFFFFFFFFFFFFFFull, -1},      {0x0000000000000044ull, 0x44},
        {0x000000007FFFFFFFull, INT_MAX}, {0x0000000080000000ull, INT_MIN},
        {0x0000000100000044ull, 0x44},    {0x000000123456789Aull, 0x3456789A},
        {0xFFFFFFFF80000000ull, INT_MIN},
    };
    for (const NameMethod &method : kNameMethods) {
        if (method.failureValue != -1) {
            continue;  // WaitNamedPipe returns a BOOL, not a handle
        }
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(method.systemCall) + " returning " + std::to_string(c.system));
            ResetDoubles();
            SharedKernel32().On(method.systemCall).Returns(c.system);

            EXPECT_EQ(method.call(env_, cls_, jni_.NewString("n")), c.java);
        }
    }
}

TEST_F(OpenByNameTest, NonzeroSecurityAttributesAreRefusedWithoutASystemCall)
{
    const struct {
        const char *method;
        jint (*call)(JNIEnv *, jclass, jstring, jint);
    } methods[] = {
        {"CreateNamedPipe",
         [](JNIEnv *env, jclass cls, jstring name, jint securityAttributes) {
             return Java_pipe_Pipe_CreateNamedPipe(env, cls, name, 3, 0, 1, 0, 0, 0,
                                                   securityAttributes);
         }},
        {"CreateFile",
         [](JNIEnv *env, jclass cls, jstring name, jint securityAttributes) {
             return Java_pipe_Pipe_CreateFile(env, cls, name, 0, 0, securityAttributes, 3, 0, 0);
         }},
    };
    for (const auto &method : methods) {
        // The values differ in where their bits lie. 0x10000 has an empty low half and INT_MIN has
        // only the top bit, so a test of the low bits or of the sign alone would let one of them
        // through.
        for (jint securityAttributes : {1, -1, 0x10000, INT_MIN}) {
            SCOPED_TRACE(std::string(method.method) + " with " +
                         std::to_string(securityAttributes));
            ResetDoubles();

            EXPECT_EQ(method.call(env_, cls_, jni_.NewString("n"), securityAttributes), -1);

            // GetStringUTFChars is absent too: the attributes are checked before the name is
            // borrowed, which leaves nothing to release on this path.
            EXPECT_THAT(Calls(), ElementsAre("SetLastError"));
            EXPECT_EQ(LastError(), kInvalidParameter);
        }
    }
}

}  // namespace
}  // namespace ostrel::unit

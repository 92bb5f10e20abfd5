// CreateNamedPipe, CreateFile and WaitNamedPipe: a borrowed name, one system
// call, the name given back, the system's result handed on.
#include "native_method_fixture.h"

namespace ostrel::unit {
namespace {

// The three methods behind one shape, with the other arguments plain.
struct NameMethod {
    const char *systemCall;
    jint failureValue;
    std::uint64_t systemFailure; // what the system returns on failure
    jint (*call)(JNIEnv *env, jclass cls, jstring name);
};

const NameMethod kNameMethods[] = {
    {"CreateNamedPipeA", -1, 0xFFFFFFFFFFFFFFFFull,
     [](JNIEnv *env, jclass cls, jstring name) {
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
    void expectBorrowedAround(const NameMethod &method, jstring name, const std::string &text)
    {
        EXPECT_THAT(calls(), ElementsAre("GetStringUTFChars", method.systemCall,
                                         "ReleaseStringUTFChars"));
        Call borrow = only("GetStringUTFChars");
        EXPECT_THAT(borrow.args, ElementsAre(fake::addressOf(name), 0u)) << "no isCopy asked";
        Call system = only(method.systemCall);
        ASSERT_FALSE(system.args.empty());
        EXPECT_EQ(system.args[0], borrow.result);
        EXPECT_EQ(system.text, text);
        EXPECT_THAT(only("ReleaseStringUTFChars").args,
                    ElementsAre(fake::addressOf(name), borrow.result));
    }
};

TEST_F(OpenByNameTest, GivesTheNameBackAfterSuccessAndAfterFailure)
{
    for (const NameMethod &method : kNameMethods) {
        for (bool fails : {false, true}) {
            SCOPED_TRACE(std::string(method.systemCall) + (fails ? " failing" : " succeeding"));
            resetDoubles();
            jstring name = jni.newString("\\\\.\\pipe\\ostrel");
            if (fails) {
                kernel32().on(method.systemCall).returns(method.systemFailure).setsLastError(2);
            }

            jint result = method.call(env, cls, name);

            expectBorrowedAround(method, name, "\\\\.\\pipe\\ostrel");
            if (fails) {
                EXPECT_EQ(result, method.failureValue);
                EXPECT_EQ(lastError(), 2u) << "the release must leave the call's code";
            } else {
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
        resetDoubles();
        jstring string = jni.newString(name);

        method.call(env, cls, string);

        expectBorrowedAround(method, string, name);
    }
}

TEST_F(OpenByNameTest, NoCharactersMeansNoSystemCallNoReleaseAndNoCodeOfItsOwn)
{
    for (const NameMethod &method : kNameMethods) {
        SCOPED_TRACE(method.systemCall);
        resetDoubles();
        jni.fail.stringChars = true;

        EXPECT_EQ(method.call(env, cls, jni.newString("name")), method.failureValue);

        EXPECT_THAT(calls(), ElementsAre("GetStringUTFChars"));
        EXPECT_EQ(lastError(), kPrimedCode);
        EXPECT_EQ(jni.pendingException(), "java/lang/OutOfMemoryError")
            << "the VM's exception stays pending for the caller";
        jni.clearException();
    }
}

// The VM's string service crashes on a null reference.
TEST_F(OpenByNameTest, NullNameIsRefusedBeforeTheVmIsAsked)
{
    for (const NameMethod &method : kNameMethods) {
        SCOPED_TRACE(method.systemCall);
        resetDoubles();

        EXPECT_EQ(method.call(env, cls, nullptr), method.failureValue);

        EXPECT_THAT(calls(), ElementsAre("SetLastError"));
        EXPECT_EQ(lastError(), kInvalidParameter);
    }
}

TEST_F(OpenByNameTest, CreateNamedPipePassesEveryWordWithItsThirtyTwoBits)
{
    jstring name = jni.newString("\\\\.\\pipe\\p");

    // PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_WRITE_THROUGH has
    // the top bit set; -1 sizes and time-outs arrive as all 32 bits.
    Java_pipe_Pipe_CreateNamedPipe(env, cls, name, static_cast<jint>(0xC0000003u), 6, 255, -1,
                                   INT_MIN, static_cast<jint>(0x80000001u), 0);

    Call call = only("CreateNamedPipeA");
    EXPECT_THAT(call.args, ElementsAre(only("GetStringUTFChars").result, 0xC0000003u, 6u, 255u,
                                       0xFFFFFFFFu, 0x80000000u, 0x80000001u, 0u));
}

TEST_F(OpenByNameTest, CreateFilePassesWordsUnchangedAndWidensTheTemplate)
{
    for (const Widening &templateFile : kHandleWidenings) {
        SCOPED_TRACE(templateFile.java);
        resetDoubles();
        jstring name = jni.newString("C:\\data.bin");

        // GENERIC_READ | GENERIC_WRITE and FILE_FLAG_WRITE_THROUGH are negative in Java.
        Java_pipe_Pipe_CreateFile(env, cls, name, static_cast<jint>(0xC0000000u), 3, 0, 2,
                                  static_cast<jint>(0x80000080u), templateFile.java);

        EXPECT_THAT(only("CreateFileA").args,
                    ElementsAre(only("GetStringUTFChars").result, 0xC0000000u, 3u, 0u, 2u,
                                0x80000080u, templateFile.system));
    }
}

TEST_F(OpenByNameTest, CreateFileWithTemplateZeroPassesNoTemplate)
{
    Java_pipe_Pipe_CreateFile(env, cls, jni.newString("f"), 0, 0, 0, 3, 0, 0);

    EXPECT_EQ(only("CreateFileA").args.at(6), 0u);
}

TEST_F(OpenByNameTest, WaitNamedPipePassesTheTimeOutsBits)
{
    const struct {
        jint timeOut;
        std::uint64_t system;
    } cases[] = {
        {-1, 0xFFFFFFFFu}, // NMPWAIT_WAIT_FOREVER
        {0, 0},            // NMPWAIT_USE_DEFAULT_WAIT
        {1, 1},
        {INT_MIN, 0x80000000u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeOut);
        resetDoubles();

        Java_pipe_Pipe_WaitNamedPipe(env, cls, jni.newString("\\\\.\\pipe\\p"), c.timeOut);

        EXPECT_THAT(only("WaitNamedPipeA").args,
                    ElementsAre(only("GetStringUTFChars").result, c.system));
    }
}

TEST_F(OpenByNameTest, WaitNamedPipeHandsTheSystemsBoolBackUnchanged)
{
    for (const BoolResult &c : kBoolResults) {
        SCOPED_TRACE(c.system);
        resetDoubles();
        kernel32().on("WaitNamedPipeA").returns(c.system);

        EXPECT_EQ(Java_pipe_Pipe_WaitNamedPipe(env, cls, jni.newString("\\\\.\\pipe\\p"), 5),
                  c.java);
    }
}

// A returned handle is narrowed to its low 32 bits with no test; only the
// invalid handle has to come out as -1.
TEST_F(OpenByNameTest, ReturnedHandlesKeepTheirLowThirtyTwoBits)
{
    const struct {
        std::uint64_t system;
        jint java;
    } cases[] = {
        {0xFFFFFFFFFFFFFFFFull, -1},
        {0x0000000000000044ull, 0x44},
        {0x000000007FFFFFFFull, INT_MAX},
        {0x0000000080000000ull, INT_MIN},
        {0x0000000100000044ull, 0x44},
        {0x000000123456789Aull, 0x3456789A},
        {0xFFFFFFFF80000000ull, INT_MIN},
    };
    for (const NameMethod &method : kNameMethods) {
        if (method.failureValue != -1) {
            continue; // WaitNamedPipe returns a BOOL, not a handle
        }
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(method.systemCall) + " returning " + std::to_string(c.system));
            resetDoubles();
            kernel32().on(method.systemCall).returns(c.system);

            EXPECT_EQ(method.call(env, cls, jni.newString("n")), c.java);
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
        for (jint securityAttributes : {1, -1, 0x10000, INT_MIN}) {
            SCOPED_TRACE(std::string(method.method) + " with " + std::to_string(securityAttributes));
            resetDoubles();

            EXPECT_EQ(method.call(env, cls, jni.newString("n"), securityAttributes), -1);

            EXPECT_THAT(calls(), ElementsAre("SetLastError"));
            EXPECT_EQ(lastError(), kInvalidParameter);
        }
    }
}

} // namespace
} // namespace ostrel::unit

// The methods that hand one handle to one system call and its BOOL back:
// ConnectNamedPipe, DisconnectNamedPipe, FlushFileBuffers, CloseHandle; and
// GetLastError.
#include "native_method_fixture.h"

namespace ostrel::unit {
namespace {

// Pairs a method with the name of the system call it wraps. The one string serves to script the
// double and to match its log, so it must be spelled as the log spells it.
struct HandleMethod {
    const char *systemCall;
    jint (*call)(JNIEnv *env, jclass cls, jint handle);
};

// ConnectNamedPipe takes one argument more than the other methods. Fixing it at 0 gives the
// signature HandleMethod::call needs, and any other value would be refused before the system call.
jint ConnectWithoutOverlapped(JNIEnv *env, jclass cls, jint handle)
{
    return Java_pipe_Pipe_ConnectNamedPipe(env, cls, handle, 0);
}

const HandleMethod kHandleMethods[] = {
    {"ConnectNamedPipe", &ConnectWithoutOverlapped},
    {"DisconnectNamedPipe", &Java_pipe_Pipe_DisconnectNamedPipe},
    {"FlushFileBuffers", &Java_pipe_Pipe_FlushFileBuffers},
    {"CloseHandle", &Java_pipe_Pipe_CloseHandle},
};

class PassThroughTest : public NativeMethodTest {};

TEST_F(PassThroughTest, WidensTheHandleBySignExtensionAndMakesOnlyTheSystemCall)
{
    for (const HandleMethod &method : kHandleMethods) {
        for (const Widening &handle : kHandleWidenings) {
            SCOPED_TRACE(std::string(method.systemCall) + " with handle " +
                         std::to_string(handle.java));
            // Each round starts from an empty log; otherwise the exact match on Calls() would also
            // see the calls of earlier rounds.
            ResetDoubles();

            method.call(env_, cls_, handle.java);

            EXPECT_THAT(Calls(), ElementsAre(method.systemCall));
            Call call = Only(method.systemCall);
            // Guards the index below: a failed ASSERT leaves the test at once, skipping the
            // remaining handles and methods.
            ASSERT_FALSE(call.args.empty());
            // Sign extension matters for negative handles: on a 64-bit system a jint of -1 must
            // arrive with all 64 bits set, where zero extension would give 0xFFFFFFFF.
            EXPECT_EQ(call.args[0], handle.system);
        }
    }
}

TEST_F(PassThroughTest, ConnectPassesNoOverlappedRecordForZero)
{
    Java_pipe_Pipe_ConnectNamedPipe(env_, cls_, 7, 0);

    EXPECT_THAT(Only("ConnectNamedPipe").args, ElementsAre(7u, shape::kNoOverlapped));
}

// A Java int is never a real address; handing one on would let Java code
// point the system at any memory.
TEST_F(PassThroughTest, ConnectRefusesANonzeroOverlappedWithoutASystemCall)
{
    // Values of both signs, so a check for only positive or only negative ones would not pass.
    for (jint overlapped : {1, -1, 0x1000, INT_MIN}) {
        SCOPED_TRACE(overlapped);
        ResetDoubles();

        EXPECT_EQ(Java_pipe_Pipe_ConnectNamedPipe(env_, cls_, 7, overlapped), 0);

        EXPECT_THAT(Calls(), ElementsAre("SetLastError"));
        EXPECT_EQ(LastError(), kInvalidParameter);
    }
}

TEST_F(PassThroughTest, HandsTheSystemsBoolBackUnchanged)
{
    for (const HandleMethod &method : kHandleMethods) {
        for (const BoolResult &result : kBoolResults) {
            SCOPED_TRACE(std::string(method.systemCall) + " returning " +
                         std::to_string(result.system));
            ResetDoubles();
            SharedKernel32().On(method.systemCall).Returns(result.system);

            EXPECT_EQ(method.call(env_, cls_, 3), result.java);
        }
    }
}

TEST_F(PassThroughTest, FailureLeavesTheSystemCallsCodeInPlace)
{
    // The last code has its top bit set, so it would be negative as a jint; it must still come
    // through as the same DWORD.
    const DWORD codes[] = {6, 109, 233, 535, 0x80000005u};
    for (const HandleMethod &method : kHandleMethods) {
        for (DWORD code : codes) {
            SCOPED_TRACE(std::string(method.systemCall) + " failing with " + std::to_string(code));
            ResetDoubles();
            SharedKernel32().On(method.systemCall).Returns(FALSE).SetsLastError(code);

            EXPECT_EQ(method.call(env_, cls_, 3), 0);

            EXPECT_EQ(LastError(), code);
            // The exact match also rules out a SetLastError by the method: the code seen above is
            // the one the system call left.
            EXPECT_THAT(Calls(), ElementsAre(method.systemCall));
        }
    }
}

TEST_F(PassThroughTest, GetLastErrorReturnsTheCodesThirtyTwoBits)
{
    // The 32 bits are kept and only their reading changes: 0x80000000 comes back as INT_MIN and
    // 0xFFFFFFFF as -1, while codes below 0x80000000 keep their value.
    const struct {
        DWORD code;
        jint java;
    } cases[] = {
        {0, 0}, {5, 5}, {kPrimedCode, 0x0BADC0DE}, {0x80000000u, INT_MIN}, {0xFFFFFFFFu, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        ResetDoubles();
        SharedKernel32().PrimeLastError(c.code);

        EXPECT_EQ(Java_pipe_Pipe_GetLastError(env_, cls_), c.java);

        EXPECT_THAT(Calls(), ElementsAre("GetLastError"));
        EXPECT_EQ(LastError(), c.code) << "reading the code must not change it";
    }
}

}  // namespace
}  // namespace ostrel::unit

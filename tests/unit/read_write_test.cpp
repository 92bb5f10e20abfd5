// ReadFile and WriteFile: one system transfer through a scratch block that
// lives for the call.
#include "native_method_fixture.h"

namespace ostrel::unit {
namespace {

constexpr DWORD kNotEnoughMemory = 8;
constexpr DWORD kMoreData = 234;
constexpr DWORD kIoPending = 997;

// The scratch block of one transfer: asked for with LMEM_ZEROINIT and the
// count, handed to the system's read or write, freed once.
class TransferMethodTest : public NativeMethodTest {
protected:
    explicit TransferMethodTest(const char *transfer) : transfer_(transfer) {}

    void ExpectScratchBlockFor(jint count)
    {
        Call alloc = Only("LocalAlloc");
        EXPECT_THAT(alloc.args,
                    ElementsAreArray(shape::ScratchBlock(static_cast<std::uint64_t>(count))));
        EXPECT_EQ(Only(transfer_).args.at(1), alloc.result);
        EXPECT_THAT(Only("LocalFree").args, ElementsAre(alloc.result));
    }

private:
    const char *transfer_;
};

// What ReadFile and WriteFile do alike: the same arguments to the system, the
// same reading of its BOOL, the same refusal without a scratch block.
struct Transfer {
    const char *call;  // the system call the method wraps, and the method's name
    // The VM calls the method makes before it asks for the block.
    std::vector<std::string> checks;
    // Moves `count` bytes on `handle` through the method: the number it
    // reports moved, or -1 for a failure (null for ReadFile).
    jint (*move)(fake::FakeJni &jni, jclass cls, jint handle, jint count);
    // Scripts the system call: `result` as its BOOL, `count` bytes moved.
    void (*script)(std::uint64_t result, DWORD count);
    // The largest count asked of it here: any for a read, at most the array's
    // length for a write.
    jint largeCount;
};

const Transfer kTransfers[] = {
    {"ReadFile",
     {},
     [](fake::FakeJni &jni, jclass cls, jint handle, jint count) {
         jbyteArray bytes = Java_pipe_Pipe_ReadFile(jni.Env(), cls, handle, count);
         return bytes == nullptr ? -1 : static_cast<jint>(jni.ArrayBytes(bytes).size());
     },
     [](std::uint64_t result, DWORD count) {
         SharedKernel32().On("ReadFile").Returns(result).StoresBytes(std::string(count, 'r'));
     },
     INT_MAX},
    {"WriteFile",
     {"GetArrayLength"},
     [](fake::FakeJni &jni, jclass cls, jint handle, jint count) {
         jbyteArray data = jni.NewByteArray(
             std::vector<std::uint8_t>(static_cast<std::size_t>(count), 'w'));
         return Java_pipe_Pipe_WriteFile(jni.Env(), cls, handle, data, count);
     },
     [](std::uint64_t result, DWORD count) {
         SharedKernel32().On("WriteFile").Returns(result).StoresCount(count);
     },
     3},
};

class EitherTransferTest : public ::testing::WithParamInterface<Transfer>,
                           public TransferMethodTest {
protected:
    EitherTransferTest() : TransferMethodTest(GetParam().call) {}

    jint Move(jint handle, jint count) { return GetParam().move(jni_, cls_, handle, count); }
};

INSTANTIATE_TEST_SUITE_P(Transfers, EitherTransferTest, ::testing::ValuesIn(kTransfers),
                         [](const ::testing::TestParamInfo<Transfer> &info) {
                             return std::string(info.param.call);
                         });

TEST_P(EitherTransferTest, PassesTheWidenedHandleTheBlockTheCountAndAZeroedCounter)
{
    for (const Widening &handle : kHandleWidenings) {
        SCOPED_TRACE(handle.java);
        ResetDoubles();
        GetParam().script(TRUE, 64);

        EXPECT_EQ(Move(handle.java, 64), 64);

        Call transfer = Only(GetParam().call);
        EXPECT_EQ(transfer.args.at(0), handle.system);
        EXPECT_EQ(transfer.args.at(2), 64u);
        EXPECT_NE(transfer.args.at(3), 0u) << "a count to fill";
        EXPECT_EQ(transfer.atEntry, shape::kOutAtEntry) << "the count starts at 0";
        EXPECT_EQ(transfer.args.at(4), shape::kNoOverlapped);
        ExpectScratchBlockFor(64);
    }
}

TEST_P(EitherTransferTest, AnyNonzeroBoolIsASuccess)
{
    for (std::uint64_t success : {1u, 2u, 256u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(success);
        ResetDoubles();
        GetParam().script(success, 2);

        EXPECT_EQ(Move(9, 2), 2);
    }
}

TEST_P(EitherTransferTest, NoScratchBlockMeansAFailureWithLocalAllocsCode)
{
    SharedKernel32().On("LocalAlloc").Returns(0).SetsLastError(kNotEnoughMemory);
    jint count = GetParam().largeCount;

    EXPECT_EQ(Move(9, count), -1);

    std::vector<std::string> expected = GetParam().checks;
    expected.push_back("LocalAlloc");
    EXPECT_THAT(Calls(), ElementsAreArray(expected));
    EXPECT_THAT(Only("LocalAlloc").args,
                ElementsAreArray(shape::ScratchBlock(static_cast<std::uint64_t>(count))));
    EXPECT_EQ(LastError(), kNotEnoughMemory);
}

class ReadFileTest : public TransferMethodTest {
protected:
    ReadFileTest() : TransferMethodTest("ReadFile") {}
};

TEST_F(ReadFileTest, ReturnsExactlyTheBytesTheReadDelivered)
{
    const struct {
        const char *what;
        jint bytesToRead;
        std::string delivered;
    } cases[] = {
        {"fewer than asked", 16, "hello"},
        {"as many as asked", 5, "hello"},
        {"none", 16, ""},
        {"a read of 0", 0, ""},
        {"bytes with the top bit and NULs", 8, std::string("\xFF\x00\x80\x7F", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDoubles();
        SharedKernel32().On("ReadFile").StoresBytes(c.delivered);

        jbyteArray bytes = Java_pipe_Pipe_ReadFile(env_, cls_, 9, c.bytesToRead);

        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(jni_.ArrayBytes(bytes), BytesOf(c.delivered));
        EXPECT_THAT(Calls(), ElementsAre("LocalAlloc", "ReadFile", "NewByteArray",
                                         "SetByteArrayRegion", "LocalFree"));
        Call make = Only("NewByteArray");
        EXPECT_THAT(make.args, ElementsAre(c.delivered.size()));
        EXPECT_THAT(Only("SetByteArrayRegion").args,
                    ElementsAre(make.result, 0u, c.delivered.size(), Only("LocalAlloc").result));
        ExpectScratchBlockFor(c.bytesToRead);
    }
}

// Bytes the system stored before it reported the failure never reach Java.
TEST_F(ReadFileTest, FailedReadReturnsNullFreesTheBlockAndKeepsTheCode)
{
    for (DWORD code : {109u, 6u, 233u, 995u, 0x80000001u}) {
        SCOPED_TRACE(code);
        ResetDoubles();
        SharedKernel32().On("ReadFile").Returns(FALSE).StoresBytes("abc").SetsLastError(code);

        EXPECT_EQ(Java_pipe_Pipe_ReadFile(env_, cls_, 9, 16), nullptr);

        EXPECT_EQ(jni_.Log().Count("NewByteArray"), 0u);
        EXPECT_EQ(jni_.Log().Count("SetByteArrayRegion"), 0u);
        ExpectScratchBlockFor(16);
        EXPECT_EQ(LastError(), code);
    }
}

// A message-mode read of a longer message delivers its start and fails with
// ERROR_MORE_DATA; those bytes can't be read again, so they are returned.
TEST_F(ReadFileTest, MoreDataReturnsTheDeliveredBytesAndLeavesTheCodeAfterTheVmCalls)
{
    SharedKernel32().On("ReadFile").Returns(FALSE).StoresBytes("abcd").SetsLastError(kMoreData);
    // A VM may make system calls of its own while it serves.
    jni_.duringService = [](const char *) { SharedKernel32().PrimeLastError(0); };

    jbyteArray bytes = Java_pipe_Pipe_ReadFile(env_, cls_, 9, 4);

    EXPECT_EQ(jni_.ArrayBytes(bytes), BytesOf("abcd"));
    EXPECT_EQ(LastError(), kMoreData);
    // The code is set again once the VM and LocalFree have had their turn.
    EXPECT_THAT(Calls(), ElementsAre("LocalAlloc", "ReadFile", "GetLastError", "NewByteArray",
                                     "SetByteArrayRegion", "LocalFree", "SetLastError"));
    EXPECT_THAT(Only("SetLastError").args, ElementsAre(kMoreData));
    ExpectScratchBlockFor(4);
}

TEST_F(ReadFileTest, MoreDataWithNoArrayReturnsNullWithTheCodeAndTheVmsException)
{
    SharedKernel32().On("ReadFile").Returns(FALSE).StoresBytes("abcd").SetsLastError(kMoreData);
    jni_.fail.newArray = true;

    EXPECT_EQ(Java_pipe_Pipe_ReadFile(env_, cls_, 9, 4), nullptr);

    EXPECT_EQ(jni_.Log().Count("SetByteArrayRegion"), 0u);
    EXPECT_EQ(LastError(), kMoreData);
    EXPECT_EQ(jni_.PendingException(), "java/lang/OutOfMemoryError");
    jni_.ClearException();
}

TEST_F(ReadFileTest, NoArrayMeansNullAndNoCopyWithTheVmsExceptionPending)
{
    SharedKernel32().On("ReadFile").StoresBytes("abc");
    jni_.fail.newArray = true;

    EXPECT_EQ(Java_pipe_Pipe_ReadFile(env_, cls_, 9, 16), nullptr);

    EXPECT_THAT(Calls(), ElementsAre("LocalAlloc", "ReadFile", "NewByteArray", "LocalFree"));
    EXPECT_EQ(jni_.PendingException(), "java/lang/OutOfMemoryError");
    jni_.ClearException();
    ExpectScratchBlockFor(16);
}

TEST_F(ReadFileTest, NegativeCountIsRefusedBeforeAnyAllocation)
{
    for (jint bytesToRead : {-1, INT_MIN}) {
        SCOPED_TRACE(bytesToRead);
        ResetDoubles();

        EXPECT_EQ(Java_pipe_Pipe_ReadFile(env_, cls_, 9, bytesToRead), nullptr);

        EXPECT_THAT(Calls(), ElementsAre("SetLastError"));
        EXPECT_EQ(LastError(), kInvalidParameter);
    }
}

class WriteFileTest : public TransferMethodTest {
protected:
    WriteFileTest() : TransferMethodTest("WriteFile") {}
};

TEST_F(WriteFileTest, CopiesTheArraysBytesIntoTheBlockBeforeTheWrite)
{
    jbyteArray data = jni_.NewByteArray(BytesOf("hello"));

    EXPECT_EQ(Java_pipe_Pipe_WriteFile(env_, cls_, 9, data, 5), 5);

    EXPECT_THAT(Calls(), ElementsAre("GetArrayLength", "LocalAlloc", "GetByteArrayRegion",
                                     "WriteFile", "LocalFree"));
    EXPECT_THAT(Only("GetByteArrayRegion").args,
                ElementsAre(fake::AddressOf(data), 0u, 5u, Only("LocalAlloc").result));
    ExpectScratchBlockFor(5);
}

TEST_F(WriteFileTest, SendsTheFirstBytesAndReturnsTheSystemsCount)
{
    const struct {
        const char *what;
        std::string data;
        jint bytesToWrite;
        std::optional<DWORD> systemCount;  // unset: the system writes them all
        jint result;
    } cases[] = {
        {"all of it", "hello", 5, std::nullopt, 5},
        {"the first bytes only", "hello world", 5, std::nullopt, 5},
        {"nothing", "hello", 0, std::nullopt, 0},
        {"from an empty array", "", 0, std::nullopt, 0},
        {"a short write", "hello", 5, 3u, 3},
        {"bytes with the top bit and NULs", std::string("\xFF\x00\x80", 3), 3, std::nullopt, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDoubles();
        jbyteArray data = jni_.NewByteArray(BytesOf(c.data));
        if (c.systemCount) {
            SharedKernel32().On("WriteFile").StoresCount(*c.systemCount);
        }

        EXPECT_EQ(Java_pipe_Pipe_WriteFile(env_, cls_, 9, data, c.bytesToWrite), c.result);

        EXPECT_EQ(Only("WriteFile").bytes,
                  BytesOf(c.data.substr(0, static_cast<std::size_t>(c.bytesToWrite))));
        EXPECT_EQ(jni_.ArrayBytes(data), BytesOf(c.data)) << "data is never changed";
        EXPECT_EQ(jni_.Log().Count("GetLastError"), 0u) << "success reads no code";
        ExpectScratchBlockFor(c.bytesToWrite);
    }
}

// The block is freed between the write and the reading of its code; the code
// must survive that, and survive the method's own read.
TEST_F(WriteFileTest, FailedWriteReturnsMinusOneWithTheWritesCodeInPlace)
{
    for (DWORD code : {232u, 109u, 5u, 0x80000001u}) {
        SCOPED_TRACE(code);
        ResetDoubles();
        SharedKernel32().On("WriteFile").Returns(FALSE).SetsLastError(code);

        EXPECT_EQ(Java_pipe_Pipe_WriteFile(env_, cls_, 9, jni_.NewByteArray(BytesOf("abc")), 3),
                  -1);

        EXPECT_THAT(Calls(), ElementsAre("GetArrayLength", "LocalAlloc", "GetByteArrayRegion",
                                         "WriteFile", "LocalFree", "GetLastError"));
        EXPECT_EQ(Only("GetLastError").result, code);
        EXPECT_EQ(LastError(), code);
        ExpectScratchBlockFor(3);
    }
}

TEST_F(WriteFileTest, IoPendingCountsAsSuccessWithTheSystemsCount)
{
    for (DWORD count : {0u, 7u}) {
        SCOPED_TRACE(count);
        ResetDoubles();
        SharedKernel32()
            .On("WriteFile")
            .Returns(FALSE)
            .SetsLastError(kIoPending)
            .StoresCount(count);

        EXPECT_EQ(Java_pipe_Pipe_WriteFile(env_, cls_, 9, jni_.NewByteArray(BytesOf("abcdefgh")),
                                           8),
                  static_cast<jint>(count));

        EXPECT_EQ(LastError(), kIoPending);
        ExpectScratchBlockFor(8);
    }
}

// The system would otherwise be sent bytes the caller never gave.
TEST_F(WriteFileTest, BadCountsAndNullDataAreRefusedBeforeAnyAllocation)
{
    const struct {
        const char *what;
        bool nullData;
        jint bytesToWrite;
        std::vector<std::string> calls;
    } cases[] = {
        {"null data", true, 0, {"SetLastError"}},
        {"a count of -1", false, -1, {"SetLastError"}},
        {"the most negative count", false, INT_MIN, {"SetLastError"}},
        {"one byte beyond the array", false, 4, {"GetArrayLength", "SetLastError"}},
        {"far beyond the array", false, INT_MAX, {"GetArrayLength", "SetLastError"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDoubles();
        jbyteArray data = c.nullData ? nullptr : jni_.NewByteArray(BytesOf("abc"));

        EXPECT_EQ(Java_pipe_Pipe_WriteFile(env_, cls_, 9, data, c.bytesToWrite), -1);

        EXPECT_THAT(Calls(), ElementsAreArray(c.calls));
        EXPECT_EQ(LastError(), kInvalidParameter);
    }
}

}  // namespace
}  // namespace ostrel::unit

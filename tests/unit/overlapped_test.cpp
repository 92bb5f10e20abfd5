// pipe.Overlapped: each method's exact system call, the conversions of its
// arguments and result, and its refusals before any system call.
#include <cstring>

#include "pipe_Overlapped.h"
#include "native_method_fixture.h"

namespace ostrel::unit {
namespace {

constexpr DWORD kMoreData = 234;
constexpr DWORD kIoPending = 997;
// Used in two roles: as the word WaitForSingleObject returns, and as the last-error code after
// GetQueuedCompletionStatusEx fails.
constexpr DWORD kWaitTimeout = 258;

// Native memory as a direct buffer gives it: the test's own, lent to the
// kernel32 double so that a transfer into it is not taken for a stray pointer.
class OverlappedTest : public NativeMethodTest {
protected:
    void SetUp() override
    {
        // The base goes first, because Lend needs the VM and kernel32 doubles ready for use.
        NativeMethodTest::SetUp();
        Lend();
    }

    // For tables: each case starts from nothing, with the memory lent again.
    void ResetCase()
    {
        // Tests script their replies after this call, not before it. buffer_ is a new object
        // afterwards, so a copy of it taken earlier should not be used in the case that follows.
        ResetDoubles();
        Lend();
    }

    void Lend()
    {
        // Zeroed so that bytes stored by an earlier case cannot satisfy a check in this one.
        std::memset(memory_, 0, sizeof memory_);
        SharedKernel32().LendMemory(memory_, sizeof memory_);
        buffer_ = jni_.NewDirectBuffer(memory_, kCapacity);
    }

    // The address the system should see for an offset into buffer_, in the integer form the log
    // keeps: At(64) is the address of memory_[64].
    std::uint64_t At(std::size_t offset) const { return fake::AddressOf(memory_ + offset); }

    // The names of the system calls made, the VM's left out.
    std::vector<std::string> SystemCalls() const
    {
        std::vector<std::string> names;
        for (const std::string &name : Calls()) {
            // rfind with position 0 is a prefix test. Both words are needed: "Get" alone would
            // also drop system calls such as GetOverlappedResult and GetLastError, which have to
            // stay in the list.
            if (name.rfind("Get", 0) == 0 && name.find("Direct") != std::string::npos) {
                continue;
            }
            // These VM calls are matched by their full names. A VM call that is not listed, such
            // as GetStringUTFChars, stays in the result and fails a test that expects system calls
            // only.
            if (name == "GetArrayLength" || name == "SetIntArrayRegion" ||
                name == "GetStringLength" || name == "GetStringRegion") {
                continue;
            }
            names.push_back(name);
        }
        return names;
    }

    // A refusal sets the invalid-parameter code and makes no other system call, though the VM may
    // have been asked about the buffer or string first. The returned value is left to each test,
    // since some methods refuse with 0 and others with -1.
    void ExpectRefused()
    {
        EXPECT_THAT(SystemCalls(), ElementsAre("SetLastError"));
        EXPECT_EQ(LastError(), kInvalidParameter);
    }

    static constexpr jlong kCapacity = 256;
    // With the base on a 16-byte boundary, an offset is aligned to 8 exactly when its address is.
    // The misaligned cases can therefore be written as offsets such as 4 or 6.
    alignas(16) unsigned char memory_[kCapacity];
    jobject buffer_ = nullptr;
};

// Methods that take a handle and pass it, with words of their own, to one
// system call that returns a BOOL; the word each passes is fixed here.
struct HandleCall {
    const char *systemCall;
    jint (*call)(JNIEnv *env, jclass cls, jint handle);
    std::vector<std::uint64_t> restOfArgs;  // after the handle, unless pointers
};

const HandleCall kHandleCalls[] = {
    {"SetEvent", &Java_pipe_Overlapped_SetEvent, {}},
    {"ResetEvent", &Java_pipe_Overlapped_ResetEvent, {}},
    {"SetFileCompletionNotificationModes",
     [](JNIEnv *env, jclass cls, jint handle) {
         return Java_pipe_Overlapped_SetFileCompletionNotificationModes(env, cls, handle, 3);
     },
     {3u}},
    {"CancelIoEx",
     [](JNIEnv *env, jclass cls, jint handle) {
         // No record and offset 0 is the accepted way to name no single operation; the system then
         // gets a null pointer, the 0 in the expected list.
         return Java_pipe_Overlapped_CancelIoEx(env, cls, handle, nullptr, 0);
     },
     {0u}},
    {"PostQueuedCompletionStatus",
     [](JNIEnv *env, jclass cls, jint handle) {
         // Three different values, so that a byte count, key or record passed in another's place
         // shows.
         return Java_pipe_Overlapped_PostQueuedCompletionStatus(env, cls, handle, 7, 9, 0);
     },
     {7u, 9u, 0u}},
};

TEST_F(OverlappedTest, HandleCallsWidenTheHandleAndHandTheBoolBack)
{
    for (const HandleCall &method : kHandleCalls) {
        for (const Widening &handle : kHandleWidenings) {
            SCOPED_TRACE(std::string(method.systemCall) + " with " + std::to_string(handle.java));
            ResetCase();

            method.call(env_, cls_, handle.java);

            // Calls rather than SystemCalls: with no buffer or string to look at, these methods
            // are expected to make no VM call either.
            EXPECT_THAT(Calls(), ElementsAre(method.systemCall));
            std::vector<std::uint64_t> expected = {handle.system};
            expected.insert(expected.end(), method.restOfArgs.begin(), method.restOfArgs.end());
            EXPECT_EQ(Only(method.systemCall).args, expected);
        }
        for (const BoolResult &result : kBoolResults) {
            SCOPED_TRACE(std::string(method.systemCall) + " returning " +
                         std::to_string(result.system));
            ResetCase();
            // The code is scripted for successful results as well, so the check below also shows
            // that a method does not clear or replace it after success.
            SharedKernel32().On(method.systemCall).Returns(result.system).SetsLastError(6);

            EXPECT_EQ(method.call(env_, cls_, 4), result.java);
            EXPECT_EQ(LastError(), 6u) << "the system's code stays";
        }
    }
}

TEST_F(OverlappedTest, CreateIoCompletionPortPassesHandlesKeyAndCountWithTheirBits)
{
    // The two handles are sign-extended and the thread count is not: INT_MIN becomes
    // 0xFFFFFFFF80000000 and -2 becomes 0xFFFFFFFFFFFFFFFE, while a count of -1 stays 0xFFFFFFFF.
    // The key is a jlong already and keeps all 64 bits.
    const struct {
        jint file;
        jint existing;
        jlong key;
        jint threads;
        std::vector<std::uint64_t> system;
    } cases[] = {
        {-1, 0, 0, 0, {0xFFFFFFFFFFFFFFFFull, 0, 0, 0}},
        {8,
         12,
         static_cast<jlong>(0xFEDCBA9876543210ull),
         -1,
         {8, 12, 0xFEDCBA9876543210ull, 0xFFFFFFFFu}},
        {INT_MIN, -2, -1, 4, {0xFFFFFFFF80000000ull, 0xFFFFFFFFFFFFFFFEull, ~0ull, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ResetCase();

        Java_pipe_Overlapped_CreateIoCompletionPort(env_, cls_, c.file, c.existing, c.key,
                                                    c.threads);

        EXPECT_THAT(Calls(), ElementsAre("CreateIoCompletionPort"));
        EXPECT_EQ(Only("CreateIoCompletionPort").args, c.system);
    }
}

// A port or event handle comes back as its low 32 bits; NULL, the failure, as 0.
TEST_F(OverlappedTest, ReturnedPortAndEventHandlesKeepTheirLowThirtyTwoBits)
{
    // 0x100000048 loses bit 32 and gives 0x48. 0xFFFFFFFF80000000 gives INT_MIN, which sign
    // extension turns back into the same handle when Java passes it in again.
    const struct {
        std::uint64_t system;
        jint java;
    } cases[] = {{0, 0}, {0x44, 0x44}, {0x100000048ull, 0x48}, {0xFFFFFFFF80000000ull, INT_MIN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.system);
        ResetCase();
        SharedKernel32().On("CreateIoCompletionPort").Returns(c.system);
        SharedKernel32().On("CreateEventA").Returns(c.system);

        EXPECT_EQ(Java_pipe_Overlapped_CreateIoCompletionPort(env_, cls_, -1, 0, 0, 0), c.java);
        EXPECT_EQ(Java_pipe_Overlapped_CreateEvent(env_, cls_, JNI_TRUE, JNI_FALSE), c.java);
    }
}

TEST_F(OverlappedTest, CreateEventPassesItsTwoFlagsAndNoAttributesOrName)
{
    // All four pairs are tried, because the mixed ones are what tell the two flags apart if they
    // were passed in each other's place. The braces give both list elements the type jboolean,
    // which the loop needs.
    for (jboolean manual : {jboolean{JNI_FALSE}, jboolean{JNI_TRUE}}) {
        for (jboolean initial : {jboolean{JNI_FALSE}, jboolean{JNI_TRUE}}) {
            SCOPED_TRACE(std::to_string(manual) + std::to_string(initial));
            ResetCase();

            Java_pipe_Overlapped_CreateEvent(env_, cls_, manual, initial);

            EXPECT_THAT(Only("CreateEventA").args,
                        ElementsAre(0u, manual ? 1u : 0u, initial ? 1u : 0u, 0u));
        }
    }
}

TEST_F(OverlappedTest, WaitForSingleObjectPassesTheTimeOutAndReturnsTheWordUnchanged)
{
    // The result is a status word, not a BOOL, so 0 here means the object was signalled. The
    // failure word 0xFFFFFFFF reads as -1 in Java, and the time-out -1 reaches the system as
    // 0xFFFFFFFF.
    const struct {
        jint milliseconds;
        std::uint64_t system;
        std::uint64_t result;
        jint java;
    } cases[] = {
        {0, 0, 0, 0},
        {-1, 0xFFFFFFFFu, kWaitTimeout, 258},
        {INT_MIN, 0x80000000u, 0xFFFFFFFFu, -1},
        {5, 5, 0x80, 0x80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.milliseconds);
        ResetCase();
        SharedKernel32().On("WaitForSingleObject").Returns(c.result);

        EXPECT_EQ(Java_pipe_Overlapped_WaitForSingleObject(env_, cls_, -2, c.milliseconds), c.java);

        EXPECT_THAT(Only("WaitForSingleObject").args, ElementsAre(0xFFFFFFFFFFFFFFFEull, c.system));
    }
}

TEST_F(OverlappedTest, GetQueuedCompletionStatusExTakesEntriesAtTheOffsetAndCountsThem)
{
    OVERLAPPED_ENTRY entry{};
    entry.lpCompletionKey = 0xABCDEF0123456789ull;
    entry.dwNumberOfBytesTransferred = 16;
    // Three entries for a request of six, so the returned 3 can only be the count the system
    // stored, not the size asked for or the BOOL.
    SharedKernel32().On("GetQueuedCompletionStatusEx").StoresEntries({entry, entry, entry});

    // The region fits exactly: an entry takes 32 bytes on 64-bit Windows, and 64 + 6 * 32 is 256,
    // the buffer's capacity.
    EXPECT_EQ(Java_pipe_Overlapped_GetQueuedCompletionStatusEx(env_, cls_, 0x30, buffer_, 64, 6,
                                                               -1),
              3);

    Call call = Only("GetQueuedCompletionStatusEx");
    ASSERT_EQ(call.args.size(), 6u);
    EXPECT_EQ(call.args[0], 0x30u);
    EXPECT_EQ(call.args[1], At(64));
    EXPECT_EQ(call.args[2], 6u);
    EXPECT_NE(call.args[3], 0u) << "a count to fill";
    // atEntry is the word found behind the pointer when the call came in, so the count is expected
    // to start at 0.
    EXPECT_EQ(call.atEntry, 0u);
    EXPECT_EQ(call.args[4], 0xFFFFFFFFu) << "INFINITE";
    EXPECT_EQ(call.args[5], 0u) << "never alertable";
    std::uint64_t key;
    // The third entry starts at 64 + 2 * 32 = 128, and the key is the first member of an entry, so
    // it is copied from the entry's start.
    std::memcpy(&key, memory_ + 64 + 2 * sizeof(OVERLAPPED_ENTRY), sizeof key);
    EXPECT_EQ(key, 0xABCDEF0123456789ull) << "the third entry where the caller looks";
}

TEST_F(OverlappedTest, GetQueuedCompletionStatusExFailsWithMinusOneAndTheCode)
{
    // FALSE has to become -1, because the method returns a count on success. The code is left for
    // the caller to read; a time-out arrives this way too.
    SharedKernel32().On("GetQueuedCompletionStatusEx").Returns(FALSE).SetsLastError(kWaitTimeout);

    EXPECT_EQ(Java_pipe_Overlapped_GetQueuedCompletionStatusEx(env_, cls_, 0x30, buffer_, 0, 1, 0),
              -1);

    EXPECT_EQ(LastError(), kWaitTimeout);
    EXPECT_THAT(SystemCalls(), ElementsAre("GetQueuedCompletionStatusEx"));
}

// The regions a method may hand the system: inside the buffer's capacity, in
// native memory, aligned where a record is. Everything else is refused.
TEST_F(OverlappedTest, GetQueuedCompletionStatusExRefusesEntriesOutsideTheBuffer)
{
    // With 256 bytes and 32 to an entry, nine entries need 288, and eight from offset 8 end at
    // 264. INT_MAX entries multiplied as an int would wrap to -32 and seem to fit, so the size has
    // to be worked out in a wider type. A count of 0 is refused here, while a transfer of length 0
    // is accepted.
    const struct {
        const char *why;
        bool heap;
        jint offset;
        jint count;
    } cases[] = {
        {"a heap buffer", true, 0, 1},
        {"a negative offset", false, -8, 1},
        {"a negative count", false, 0, -1},
        {"no entry to take", false, 0, 0},
        {"more entries than fit", false, 0, 9},
        {"the last entry past the end", false, 8, 8},
        {"a misaligned offset", false, 4, 1},
        {"a count whose size overflows an int", false, 0, INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ResetCase();
        jobject entries = c.heap ? jni_.NewHeapBuffer() : buffer_;

        EXPECT_EQ(Java_pipe_Overlapped_GetQueuedCompletionStatusEx(env_, cls_, 0x30, entries,
                                                                   c.offset, c.count, 0),
                  -1);

        ExpectRefused();
    }
    // The null buffer has its own case, as the table can choose only between a heap buffer and the
    // lent one.
    ResetCase();
    EXPECT_EQ(Java_pipe_Overlapped_GetQueuedCompletionStatusEx(env_, cls_, 0x30, nullptr, 0, 1, 0),
              -1);
    ExpectRefused();
}

TEST_F(OverlappedTest, PostQueuedCompletionStatusPassesTheKeyAndOverlappedWithAllBits)
{
    // The record is a jlong here, not a buffer with an offset, so it is handed on as given with no
    // check of range or alignment. The byte count -1 arrives as 0xFFFFFFFF.
    Java_pipe_Overlapped_PostQueuedCompletionStatus(env_, cls_, 0x30, -1,
                                                    static_cast<jlong>(0x8000000000000001ull),
                                                    static_cast<jlong>(0xFFFF800012345678ull));

    EXPECT_THAT(Only("PostQueuedCompletionStatus").args,
                ElementsAre(0x30u, 0xFFFFFFFFu, 0x8000000000000001ull, 0xFFFF800012345678ull));
}

// ReadFile and WriteFile alike: the region, the record, no count pointer.
struct OverlappedTransfer {
    const char *call;
    jint (*move)(JNIEnv *env, jclass cls, jint handle, jobject buffer, jint offset, jint length,
                 jobject overlapped, jint overlappedOffset);
};

const OverlappedTransfer kTransfers[] = {
    {"ReadFile", &Java_pipe_Overlapped_ReadFile},
    {"WriteFile", &Java_pipe_Overlapped_WriteFile},
};

TEST_F(OverlappedTest, TransfersPassTheRegionTheRecordAndNoCount)
{
    for (const OverlappedTransfer &transfer : kTransfers) {
        for (const Widening &handle : kHandleWidenings) {
            SCOPED_TRACE(std::string(transfer.call) + " on " + std::to_string(handle.java));
            ResetCase();
            // The usual start of an overlapped transfer: the system says FALSE with the pending
            // code. The method returns 0 and must leave that code alone, since it is all that
            // tells a started transfer from a failed one.
            SharedKernel32().On(transfer.call).Returns(FALSE).SetsLastError(kIoPending);

            // The record takes bytes 8 to 39 and the data bytes 40 to 139. They touch without
            // sharing a byte, which is allowed.
            EXPECT_EQ(transfer.move(env_, cls_, handle.java, buffer_, 40, 100, buffer_, 8), 0);

            EXPECT_THAT(SystemCalls(), ElementsAre(transfer.call));
            EXPECT_THAT(Only(transfer.call).args,
                        ElementsAre(handle.system, At(40), 100u, 0u, At(8)));
            EXPECT_EQ(LastError(), kIoPending);
        }
        for (const BoolResult &result : kBoolResults) {
            SCOPED_TRACE(std::string(transfer.call) + " returning " +
                         std::to_string(result.system));
            ResetCase();
            SharedKernel32().On(transfer.call).Returns(result.system);

            // A length of 0 passes as long as there is a data buffer and the offset lies inside
            // it.
            EXPECT_EQ(transfer.move(env_, cls_, 4, buffer_, 32, 0, buffer_, 0), result.java);
        }
    }
}

TEST_F(OverlappedTest, TransfersRefuseRegionsAndRecordsTheCallerDoesNotOwn)
{
    alignas(8) unsigned char other[64];
    SharedKernel32().LendMemory(other, sizeof other);
    // A record takes 32 bytes, so one at 232 would end at 264, past the 256 there are; data at 200
    // with length 57 would end at 257. INT_MAX + INT_MAX as an int would wrap to -2 and look
    // small. Data from 60 with length 5 uses byte 64, the record's first. The first row shows that
    // even a length of 0 needs a data buffer.
    const struct {
        const char *why;
        int data;  // 0 the buffer, 1 none, 2 a heap buffer
        jint offset;
        jint length;
        int record;  // as data
        jint recordOffset;
    } cases[] = {
        {"no data buffer", 1, 0, 0, 0, 0},
        {"a heap data buffer", 2, 0, 8, 0, 64},
        {"a negative offset", 0, -1, 8, 0, 64},
        {"a negative length", 0, 64, -1, 0, 0},
        {"data past the end", 0, 200, 57, 0, 0},
        {"a sum that overflows an int", 0, INT_MAX, INT_MAX, 0, 0},
        {"no record", 0, 64, 8, 1, 0},
        {"a heap record", 0, 64, 8, 2, 0},
        {"a negative record offset", 0, 64, 8, 0, -8},
        {"a record past the end", 0, 0, 8, 0, 232},
        {"a misaligned record", 0, 64, 8, 0, 4},
        {"data over the record", 0, 0, 16, 0, 8},
        {"a record inside the data", 0, 0, 200, 0, 64},
        {"data ending in the record", 0, 60, 5, 0, 64},
    };
    for (const OverlappedTransfer &transfer : kTransfers) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(transfer.call) + ": " + c.why);
            ResetCase();
            jobject heap = jni_.NewHeapBuffer();
            jobject data = c.data == 0 ? buffer_ : c.data == 1 ? nullptr : heap;
            jobject record = c.record == 0 ? buffer_ : c.record == 1 ? nullptr : heap;

            EXPECT_EQ(transfer.move(env_, cls_, 4, data, c.offset, c.length, record,
                                    c.recordOffset),
                      0);

            // A refused transfer returns the same 0 as a pending one, so the code is what
            // separates them: invalid parameter here, 997 for a transfer under way.
            ExpectRefused();
        }
    }
    // A record just after the data, and one in another buffer, are the caller's.
    ResetCase();
    // Lent again because ResetCase has dropped the loan made at the top of the test.
    SharedKernel32().LendMemory(other, sizeof other);
    EXPECT_NE(Java_pipe_Overlapped_ReadFile(env_, cls_, 4, buffer_, 0, 64, buffer_, 64), 0);
    // The data fills all 256 bytes of one buffer, and the record at offset 32 of the other ends
    // exactly at its 64. Offset 32 also lies between 0 and 256, so overlap has to be judged by
    // address, not by comparing offsets.
    EXPECT_NE(Java_pipe_Overlapped_WriteFile(env_, cls_, 4, buffer_, 0, 256,
                                             jni_.NewDirectBuffer(other, sizeof other), 32),
              0);
}

TEST_F(OverlappedTest, ConnectNamedPipePassesTheRecordAndRefusesOneNotOwned)
{
    // 535 is the system's way of saying that a client connected before the call. The method does
    // not turn it into success: Java gets 0 and reads the code.
    SharedKernel32().On("ConnectNamedPipe").Returns(FALSE).SetsLastError(535);

    // 224 is the last offset that holds a record, as 224 + 32 is 256.
    EXPECT_EQ(Java_pipe_Overlapped_ConnectNamedPipe(env_, cls_, -2, buffer_, 224), 0);

    EXPECT_THAT(Only("ConnectNamedPipe").args, ElementsAre(0xFFFFFFFFFFFFFFFEull, At(224)));
    EXPECT_EQ(LastError(), 535u);

    // Below the buffer, off the 8-byte boundary, ending at 264, and so large that adding the
    // record's size would overflow an int.
    for (jint offset : {-8, 4, 232, INT_MAX}) {
        SCOPED_TRACE(offset);
        ResetCase();
        EXPECT_EQ(Java_pipe_Overlapped_ConnectNamedPipe(env_, cls_, 4, buffer_, offset), 0);
        ExpectRefused();
    }
    ResetCase();
    EXPECT_EQ(Java_pipe_Overlapped_ConnectNamedPipe(env_, cls_, 4, nullptr, 0), 0);
    ExpectRefused();
}

TEST_F(OverlappedTest, GetOverlappedResultReturnsTheCountOrMinusOne)
{
    // Any nonzero BOOL counts as success, so 2 with a count of 0 gives 0 and not -1. On FALSE the
    // stored count is dropped even when bytes did arrive: 64 bytes with the more-data code still
    // give -1, and the caller learns the reason from the code alone.
    const struct {
        std::uint64_t result;
        DWORD count;
        DWORD code;
        jint java;
    } cases[] = {
        {TRUE, 16, 0, 16},          {2, 0, 0, 0}, {FALSE, 7, 996, -1},  // ERROR_IO_INCOMPLETE
        {FALSE, 64, kMoreData, -1},                                     // the region is full
        {FALSE, 0, 995, -1},                                            // ERROR_OPERATION_ABORTED
    };
    for (jboolean wait : {jboolean{JNI_FALSE}, jboolean{JNI_TRUE}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.result) + " " + std::to_string(c.code));
            ResetCase();
            // Kept as a reference so that a code is added only to the rows that have one. In the
            // others the primed code must still be there afterwards, which shows that success does
            // not touch it.
            fake::Reply &reply =
                SharedKernel32().On("GetOverlappedResult").Returns(c.result).StoresCount(c.count);
            if (c.code != 0) {
                reply.SetsLastError(c.code);
            }

            EXPECT_EQ(Java_pipe_Overlapped_GetOverlappedResult(env_, cls_, 12, buffer_, 32, wait),
                      c.java);

            Call call = Only("GetOverlappedResult");
            ASSERT_EQ(call.args.size(), 4u);
            EXPECT_EQ(call.args[0], 12u);
            EXPECT_EQ(call.args[1], At(32));
            EXPECT_NE(call.args[2], 0u);
            EXPECT_EQ(call.atEntry, 0u);
            EXPECT_EQ(call.args[3], wait ? 1u : 0u);
            EXPECT_EQ(LastError(), c.code != 0 ? c.code : kPrimedCode);
        }
    }
    ResetCase();
    // Offset 3 is misaligned. The refusal comes before the system call, so asking to wait makes no
    // difference.
    EXPECT_EQ(Java_pipe_Overlapped_GetOverlappedResult(env_, cls_, 12, buffer_, 3, JNI_TRUE), -1);
    ExpectRefused();
}

TEST_F(OverlappedTest, CancelIoExNamesOneRecordOrNone)
{
    Java_pipe_Overlapped_CancelIoEx(env_, cls_, 12, buffer_, 96);
    EXPECT_THAT(Only("CancelIoEx").args, ElementsAre(12u, At(96)));

    // An offset has meaning only with a record. Without one, 0 is accepted and stands for no
    // single operation, but 8 is refused instead of being ignored. A record at 240 would end at
    // 272.
    const struct {
        const char *why;
        bool record;
        jint offset;
    } refused[] = {{"an offset without a record", false, 8},
                   {"a misaligned record", true, 6},
                   {"a record past the end", true, 240}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        ResetCase();
        EXPECT_EQ(Java_pipe_Overlapped_CancelIoEx(env_, cls_, 12, c.record ? buffer_ : nullptr,
                                                  c.offset),
                  0);
        ExpectRefused();
    }
}

TEST_F(OverlappedTest, CompletionModesPassAsAByteAndWiderValuesAreRefused)
{
    for (jint flags : {0, 1, 2, 3, 255}) {
        SCOPED_TRACE(flags);
        ResetCase();
        Java_pipe_Overlapped_SetFileCompletionNotificationModes(env_, cls_, 4, flags);
        EXPECT_THAT(Only("SetFileCompletionNotificationModes").args,
                    ElementsAre(4u, static_cast<std::uint64_t>(flags)));
    }
    // The system takes the flags as one byte. Cut to a byte, 256 would become 0, 0x101 would
    // become 1 and -1 would become 255, each a different request from the one made, so these are
    // refused instead.
    for (jint flags : {-1, 256, 0x101, INT_MIN}) {
        SCOPED_TRACE(flags);
        ResetCase();
        EXPECT_EQ(Java_pipe_Overlapped_SetFileCompletionNotificationModes(env_, cls_, 4, flags), 0);
        ExpectRefused();
    }
}

TEST_F(OverlappedTest, SetNamedPipeHandleStatePassesTheModeByAddressAndNoCollection)
{
    for (jint mode : {0, 2, static_cast<jint>(0x80000002u)}) {
        SCOPED_TRACE(mode);
        ResetCase();

        Java_pipe_Overlapped_SetNamedPipeHandleState(env_, cls_, -1, mode);

        Call call = Only("SetNamedPipeHandleState");
        ASSERT_EQ(call.args.size(), 4u);
        EXPECT_EQ(call.args[0], 0xFFFFFFFFFFFFFFFFull);
        // The system reads the mode through a pointer, and a null pointer would mean leaving the
        // mode as it is. Mode 0 therefore still needs an address, with the value checked behind it
        // below.
        EXPECT_NE(call.args[1], 0u);
        EXPECT_EQ(call.atEntry, static_cast<std::uint32_t>(mode));
        EXPECT_EQ(call.args[2], 0u);
        EXPECT_EQ(call.args[3], 0u);
    }
}

TEST_F(OverlappedTest, PeekNamedPipeCopiesBytesAndHandsTheCountsOnOnlyOnSuccess)
{
    // One element more than the three the method fills, to show that the fourth is left alone.
    jintArray counts = jni_.NewIntArray(4);
    SharedKernel32().On("PeekNamedPipe").StoresBytes("abc").StoresAvailable(0x80000000u, 12);

    EXPECT_EQ(Java_pipe_Overlapped_PeekNamedPipe(env_, cls_, 8, buffer_, 16, 3, counts), 1);

    Call call = Only("PeekNamedPipe");
    ASSERT_EQ(call.args.size(), 6u);
    EXPECT_EQ(call.args[1], At(16));
    EXPECT_EQ(call.args[2], 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(memory_) + 16, 3), "abc");
    // In order: bytes copied, bytes available in the pipe, bytes left in the message. The
    // available count 0x80000000 keeps its bits and so reads as INT_MIN.
    EXPECT_THAT(jni_.ArrayInts(counts), ElementsAre(3, INT_MIN, 12, 0));

    ResetCase();
    counts = jni_.NewIntArray(3);
    // Counts are scripted for the failing call too, so the zeros found below show that the method
    // did not pass them on.
    SharedKernel32().On("PeekNamedPipe").Returns(FALSE).SetsLastError(109).StoresAvailable(5, 5);
    // No buffer with length 0 is accepted and asks for the counts alone; the system then gets a
    // null pointer and a size of 0.
    EXPECT_EQ(Java_pipe_Overlapped_PeekNamedPipe(env_, cls_, 8, nullptr, 0, 0, counts), 0);
    EXPECT_THAT(Only("PeekNamedPipe").args.at(1), 0u);
    EXPECT_THAT(Only("PeekNamedPipe").args.at(2), 0u);
    EXPECT_THAT(jni_.ArrayInts(counts), ElementsAre(0, 0, 0)) << "untouched on failure";
    EXPECT_EQ(SharedLog().Count("SetIntArrayRegion"), 0u);
    EXPECT_EQ(LastError(), 109u);

    // The counts array is checked before the pipe is touched: it must exist and hold at least
    // three elements. 250 + 7 is 257, one byte past the end.
    const struct {
        const char *why;
        int counts;  // elements, or -1 for none
        bool data;
        jint offset;
        jint length;
    } refused[] = {
        {"no counts", -1, false, 0, 0},
        {"too few counts", 2, false, 0, 0},
        {"a length without a buffer", 3, false, 0, 4},
        {"a region past the end", 3, true, 250, 7},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        ResetCase();
        jintArray array = c.counts < 0 ? nullptr : jni_.NewIntArray(c.counts);
        EXPECT_EQ(Java_pipe_Overlapped_PeekNamedPipe(env_, cls_, 8, c.data ? buffer_ : nullptr,
                                                     c.offset, c.length, array),
                  0);
        ExpectRefused();
    }
}

TEST_F(OverlappedTest, ProcessIdsComeBackWithTheirThirtyTwoBitsOrZero)
{
    using Method = jint (*)(JNIEnv *, jclass, jint);
    const struct {
        const char *call;
        Method method;
    } methods[] = {{"GetNamedPipeClientProcessId",
                    &Java_pipe_Overlapped_GetNamedPipeClientProcessId},
                   {"GetNamedPipeServerProcessId",
                    &Java_pipe_Overlapped_GetNamedPipeServerProcessId}};
    for (const auto &m : methods) {
        SCOPED_TRACE(m.call);
        ResetCase();
        // 0xFFFFFFFC does not fit a positive int, so Java sees its bits as -4. A negative result
        // is an id, not a failure.
        SharedKernel32().On(m.call).StoresCount(0xFFFFFFFCu);
        EXPECT_EQ(m.method(env_, cls_, -2), -4);
        EXPECT_EQ(Only(m.call).args.at(0), 0xFFFFFFFFFFFFFFFEull);
        EXPECT_NE(Only(m.call).args.at(1), 0u);

        ResetCase();
        // A value is stored although the call fails. The method has to go by the BOOL and return
        // 0, not the 1234 left in its variable.
        SharedKernel32().On(m.call).Returns(FALSE).StoresCount(1234).SetsLastError(6);
        EXPECT_EQ(m.method(env_, cls_, 4), 0);
        EXPECT_EQ(LastError(), 6u);
    }
}

// The wide calls: the string's UTF-16 units as they are, ended with one NUL.
struct WideCall {
    const char *call;
    jint (*open)(JNIEnv *env, jclass cls, jstring name);
    // What Java gets on a refusal as well as on a system failure: -1 for the two that return
    // handles, 0 for the BOOL.
    jint failure;
};

const WideCall kWideCalls[] = {
    {"CreateNamedPipeW",
     [](JNIEnv *env, jclass cls, jstring name) {
         return Java_pipe_Overlapped_CreateNamedPipeW(env, cls, name, 0x40000003, 4, 1, 0, 0, 0, 0);
     },
     -1},
    {"CreateFileW",
     [](JNIEnv *env, jclass cls, jstring name) {
         return Java_pipe_Overlapped_CreateFileW(env, cls, name, static_cast<jint>(0xC0000000u), 0,
                                                 0, 3, 0x40000000, 0);
     },
     -1},
    {"WaitNamedPipeW",
     [](JNIEnv *env, jclass cls, jstring name) {
         return Java_pipe_Overlapped_WaitNamedPipeW(env, cls, name, -1);
     },
     0},
};

TEST_F(OverlappedTest, WideCallsPassTheStringsUtf16EndedWithANul)
{
    const std::u16string names[] = {
        u"\\\\.\\pipe\\caf\u00e9",
        u"\\\\.\\pipe\\\U0001F600",  // a surrogate pair stays two units
        u"",
    };
    for (const WideCall &wide : kWideCalls) {
        for (const std::u16string &name : names) {
            SCOPED_TRACE(wide.call);
            ResetCase();

            wide.open(env_, cls_, jni_.NewWideString(name));

            // The VM's string calls are left out of this list. GetStringLength and GetStringRegion
            // copy the units out, so unlike the borrowed names of the A forms there is nothing to
            // give back.
            EXPECT_THAT(SystemCalls(), ElementsAre(wide.call));
            // The double reads up to a NUL, so equality also shows that the terminator stands
            // right after the last unit. For the empty name that NUL is all there is.
            EXPECT_EQ(Only(wide.call).wideText, name) << "up to the first NUL";
        }
    }
}

TEST_F(OverlappedTest, WideCallsPassTheirWordsAsTheAFormsDo)
{
    jstring name = jni_.NewWideString(u"\\\\.\\pipe\\p");
    Java_pipe_Overlapped_CreateNamedPipeW(env_, cls_, name, static_cast<jint>(0xC0000003u), 6, 255,
                                          -1, INT_MIN, 7, 0);
    Java_pipe_Overlapped_CreateFileW(env_, cls_, name, static_cast<jint>(0xC0000000u), 3, 0, 2,
                                     0x40000080, -2);
    Java_pipe_Overlapped_WaitNamedPipeW(env_, cls_, name, INT_MIN);

    // The address of the method's own copy of the name cannot be known beforehand, so it is taken
    // from the call and compared with itself. This leaves the other arguments as what is tested;
    // the text has its own test above.
    std::uint64_t pipeName = Only("CreateNamedPipeW").args.at(0);
    EXPECT_THAT(Only("CreateNamedPipeW").args,
                ElementsAre(pipeName, 0xC0000003u, 6u, 255u, 0xFFFFFFFFu, 0x80000000u, 7u, 0u));
    std::uint64_t fileName = Only("CreateFileW").args.at(0);
    EXPECT_THAT(Only("CreateFileW").args,
                ElementsAre(fileName, 0xC0000000u, 3u, 0u, 2u, 0x40000080u, 0xFFFFFFFFFFFFFFFEull));
    EXPECT_EQ(Only("WaitNamedPipeW").args.at(1), 0x80000000u);
}

TEST_F(OverlappedTest, WideCallsRefuseANullStringOrOneHoldingANul)
{
    for (const WideCall &wide : kWideCalls) {
        SCOPED_TRACE(wide.call);
        ResetCase();
        EXPECT_EQ(wide.open(env_, cls_, nullptr), wide.failure);
        ExpectRefused();

        ResetCase();
        // The length 12 is needed because a string built from the pointer alone would stop at the
        // NUL after ten units. The system would stop there too and open a name ending in "a", so
        // the whole string is refused.
        EXPECT_EQ(wide.open(env_, cls_,
                            jni_.NewWideString(std::u16string(u"\\\\.\\pipe\\a\0b", 12))),
                  wide.failure);
        ExpectRefused();
    }
    ResetCase();
    // Nonzero security attributes are refused as in the A forms: 8 is the last argument here, and
    // -1 is the third word after the name in the CreateFileW call below.
    EXPECT_EQ(Java_pipe_Overlapped_CreateNamedPipeW(env_, cls_, jni_.NewWideString(u"p"), 3, 0, 1,
                                                    0, 0, 0, 8),
              -1);
    ExpectRefused();
    ResetCase();
    EXPECT_EQ(Java_pipe_Overlapped_CreateFileW(env_, cls_, jni_.NewWideString(u"f"), 0, 0, -1, 3, 0,
                                               0),
              -1);
    ExpectRefused();
}

TEST_F(OverlappedTest, WideCallsReturnHandlesAndBoolsAsTheSystemGives)
{
    // The three replies can be scripted together because each is tied to its call's name. 256 is a
    // true BOOL whose low byte is 0, so passing it through a byte would turn success into failure.
    SharedKernel32().On("CreateNamedPipeW").Returns(0x100000050ull);
    SharedKernel32().On("CreateFileW").Returns(0xFFFFFFFFFFFFFFFFull).SetsLastError(2);
    SharedKernel32().On("WaitNamedPipeW").Returns(256);

    // The indexes follow the order of kWideCalls: pipe, file, wait.
    EXPECT_EQ(kWideCalls[0].open(env_, cls_, jni_.NewWideString(u"a")), 0x50);
    EXPECT_EQ(kWideCalls[1].open(env_, cls_, jni_.NewWideString(u"b")), -1);
    EXPECT_EQ(LastError(), 2u);
    EXPECT_EQ(kWideCalls[2].open(env_, cls_, jni_.NewWideString(u"c")), 256);
}

TEST_F(OverlappedTest, LastErrorReadsAndSetsTheThreadsCode)
{
    Java_pipe_Overlapped_SetLastError(env_, cls_, INT_MIN);
    EXPECT_EQ(LastError(), 0x80000000u);
    EXPECT_EQ(Java_pipe_Overlapped_GetLastError(env_, cls_), INT_MIN);
    // The fixture's own LastError leaves no entry in the log, so these two are the calls the
    // methods made.
    EXPECT_THAT(Calls(), ElementsAre("SetLastError", "GetLastError"));
}

TEST_F(OverlappedTest, GetDirectBufferAddressGivesTheAddressOrZero)
{
    // The address comes back as a signed jlong, so it is made unsigned before it is compared.
    EXPECT_EQ(static_cast<std::uint64_t>(
                  Java_pipe_Overlapped_GetDirectBufferAddress(env_, cls_, buffer_)),
              At(0));
    EXPECT_THAT(SystemCalls(), IsEmpty());

    // 0 means there is no address, and the invalid-parameter code goes with it. The cast gives
    // both list elements the type jobject, which the loop needs.
    for (jobject none : {static_cast<jobject>(nullptr), jni_.NewHeapBuffer()}) {
        ResetCase();
        EXPECT_EQ(Java_pipe_Overlapped_GetDirectBufferAddress(env_, cls_, none), 0);
        ExpectRefused();
    }
}

}  // namespace
}  // namespace ostrel::unit

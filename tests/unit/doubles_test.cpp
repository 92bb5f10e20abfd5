// The doubles catch the faults the other tests rely on them to catch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <strsafe.h>

#include <cstring>
#include <thread>

#include "fake_jni.h"
#include "fake_kernel32.h"

namespace ostrel::unit {
namespace {

using fake::SharedKernel32;
using fake::SharedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// These tests provoke violations on purpose, so TearDown does not check for them as
// NativeMethodTest does. The log and the kernel32 double are shared between tests, hence the
// clearing in SetUp.
class DoublesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SharedLog().Clear();
        SharedKernel32().Reset();
    }
    void TearDown() override { SharedKernel32().Reset(); }

    fake::FakeJni jni_;
    // Must stay declared after jni_, from which it is initialized.
    JNIEnv *env_ = jni_.Env();
};

TEST_F(DoublesTest, ReleasedCharactersArePoisoned)
{
    jstring string = jni_.NewString("name");
    const char *chars = env_->GetStringUTFChars(string, nullptr);
    ASSERT_STREQ(chars, "name");
    env_->ReleaseStringUTFChars(string, chars);

    EXPECT_EQ(jni_.CharsOutstanding(), 0u);
    EXPECT_THAT(SharedLog().Violations(), IsEmpty());
#if !defined(__SANITIZE_ADDRESS__)
    // Under ASan the read itself is reported instead.
    EXPECT_EQ(static_cast<unsigned char>(chars[0]), fake::kReleasedPoison);
#endif
}

// The first release names the wrong string but still counts as a release, so the second, with the
// right string, is reported as a repeat. The third pointer never came from the fake.
TEST_F(DoublesTest, MismatchedReleasesAreViolations)
{
    jstring first = jni_.NewString("first");
    jstring second = jni_.NewString("second");
    const char *chars = env_->GetStringUTFChars(first, nullptr);
    env_->ReleaseStringUTFChars(second, chars);
    env_->ReleaseStringUTFChars(first, chars);
    char stranger[] = "stranger";
    env_->ReleaseStringUTFChars(first, stranger);

    std::vector<std::string> violations = SharedLog().Violations();
    // Stops the test before the indexing below if the count is wrong.
    ASSERT_EQ(violations.size(), 3u);
    EXPECT_THAT(violations[0], HasSubstr("belongs to string"));
    EXPECT_THAT(violations[1], HasSubstr("released twice"));
    EXPECT_THAT(violations[2], HasSubstr("not handed out"));
}

// The failed NewByteArray only leaves the exception; the violation comes from the next service
// called while it is pending.
TEST_F(DoublesTest, ServicesCalledWithAnExceptionPendingAreViolations)
{
    jni_.fail.newArray = true;
    jbyteArray array = env_->NewByteArray(4);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(jni_.PendingException(), "java/lang/OutOfMemoryError");

    env_->NewStringUTF("after");

    EXPECT_THAT(SharedLog().Violations(),
                ElementsAre(HasSubstr("NewStringUTF called with java/lang/OutOfMemoryError")));
}

TEST_F(DoublesTest, RegionsOutsideTheArrayRaiseAsAJvmDoes)
{
    jbyteArray array = jni_.NewByteArray({1, 2, 3});
    jbyte buffer[4] = {};
    // Four elements from index 0 run past an array of three, and not even the three that exist may
    // be copied.
    env_->GetByteArrayRegion(array, 0, 4, buffer);

    EXPECT_EQ(jni_.PendingException(), "java/lang/ArrayIndexOutOfBoundsException");
    EXPECT_EQ(buffer[0], 0) << "nothing copied";
}

TEST_F(DoublesTest, UnservedJniEntriesTrap)
{
    // The death test runs the call in a child process, so the trap does not end the test program.
    EXPECT_DEATH(env_->ExceptionClear(), "unexpected call of JNI function table slot 17");
}

TEST_F(DoublesTest, BoundedFormatterNeverWritesPastItsCapacity)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);

    // A capacity of 5 holds four characters and the NUL, so "abc-42" is cut to "abc-" and
    // buffer[5], the first byte beyond, keeps its filler.
    HRESULT status = StringCchPrintfA(buffer, 5, "%s-%d", "abc", 42);

    EXPECT_EQ(status, STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buffer, "abc-");
    EXPECT_EQ(buffer[5], '#');
    EXPECT_EQ(StringCchPrintfA(buffer, 0, "x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 'a') << "a capacity of 0 writes nothing";
    EXPECT_EQ(StringCchPrintfA(buffer, sizeof buffer, "%d%%", -7), S_OK);
    EXPECT_STREQ(buffer, "-7%");
}

TEST_F(DoublesTest, LocalFreeKeepsTheCodeAndCatchesADoubleFree)
{
    HLOCAL block = LocalAlloc(LMEM_ZEROINIT, 16);
    ASSERT_NE(block, nullptr);
    SetLastError(232);

    // LocalFree returns null on success and the block itself on failure; the code 232 must outlast
    // both calls.
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(LocalFree(block), block);

    EXPECT_EQ(GetLastError(), 232u);
    EXPECT_THAT(SharedLog().Violations(), ElementsAre(HasSubstr("not a live local block")));
}

// The new thread starts with code 0, not this thread's 5, and the 109 it sets stays its own.
TEST_F(DoublesTest, TheLastErrorCodeBelongsToTheThread)
{
    SetLastError(5);
    DWORD seenThere = 0;
    std::thread other([&seenThere] {
        seenThere = GetLastError();
        SetLastError(109);
    });
    // The join comes first so that seenThere is written before it is read.
    other.join();

    EXPECT_EQ(seenThere, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
}  // namespace ostrel::unit

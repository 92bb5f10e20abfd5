// FormatMessage (a code's text from the system, formatted into a Java String)
// and Print (the echo line on standard output).
#include "native_method_fixture.h"

#include <strsafe.h>

#include <cstdio>

namespace ostrel::unit {
namespace {

constexpr DWORD kMessageNotFound = 317;

// Each test scripts the FormatMessageA double, calls the method and reads the log; leaks,
// violations and stray exceptions are caught by the base class's TearDown.
class FormatMessageTest : public NativeMethodTest {
protected:
    // A null result becomes a readable mismatch instead of reaching StringBytes.
    std::string TextOf(jstring string) { return string ? jni_.StringBytes(string) : "<null>"; }
};

TEST_F(FormatMessageTest, MakesTheErrorTextFromTheSystemsText)
{
    // The code travels in two forms: the system gets its 32 bits unsigned and not sign-extended to
    // 64, while the text shows it signed. So -1 is looked up as 0xFFFFFFFF and printed as -1.
    const struct {
        const char *what;
        jint errorCode;
        std::uint64_t messageId;
        std::string systemText;
        std::string errorText;
    } cases[] = {
        {"code 0", 0, 0, "The operation completed successfully.\r\n",
         "Failed with error 0: The operation completed successfully.\r\n"},
        {"a code with the top bit set", INT_MIN, 0x80000000u, "Top bit.\r\n",
         "Failed with error -2147483648: Top bit.\r\n"},
        {"code -1", -1, 0xFFFFFFFFu, "All bits.\r\n", "Failed with error -1: All bits.\r\n"},
        {"percent signs copied, not read as a format", 5, 5, "100% of %s and %d and %%\r\n",
         "Failed with error 5: 100% of %s and %d and %%\r\n"},
        {"an empty system text", 109, 109, "", "Failed with error 109: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only expects a single call of a name, so the log of the case before must be gone.
        ResetDoubles();
        SharedKernel32().On("FormatMessageA").StoresText(c.systemText);

        jstring text = Java_pipe_Pipe_FormatMessage(env_, cls_, c.errorCode);

        EXPECT_EQ(TextOf(text), c.errorText);
        Call lookup = Only("FormatMessageA");
        // The code's bits, a pointer to fill that starts null, and the rest as the table has it.
        EXPECT_EQ(lookup.args.at(0), shape::kMessageFlags);
        EXPECT_EQ(lookup.args.at(1), shape::kMessageSource);
        EXPECT_EQ(lookup.args.at(2), c.messageId);
        EXPECT_EQ(lookup.args.at(3), shape::kMessageLanguage);
        // This is the address of the pointer that FormatMessageA fills in. Its value is not
        // predictable, so the test asks only that there is one; atEntry holds what it pointed to
        // when the call began.
        EXPECT_NE(lookup.args.at(4), 0u);
        EXPECT_EQ(lookup.atEntry, shape::kOutAtEntry) << "the text pointer starts null";
        EXPECT_EQ(lookup.args.at(5), shape::kMessageMinimumSize);
        EXPECT_EQ(lookup.args.at(6), shape::kMessageInserts);
    }
}

// Follows each address from call to call: the system text goes to lstrlenA, its length sizes the
// display block, and that block goes through LocalSize and StringCchPrintfA to NewStringUTF. Both
// frees must come after NewStringUTF, which reads the display block.
TEST_F(FormatMessageTest, MeasuresAllocatesFormatsThenFreesBothBlocksAfterTheString)
{
    const std::string systemText = "The pipe has been ended.\r\n";
    SharedKernel32().On("FormatMessageA").StoresText(systemText);

    jstring text = Java_pipe_Pipe_FormatMessage(env_, cls_, 109);

    EXPECT_THAT(Calls(), ElementsAre("FormatMessageA", "lstrlenA", "LocalAlloc", "LocalSize",
                                     "StringCchPrintfA", "NewStringUTF", "LocalFree", "LocalFree"));
    // Entry 1 is lstrlenA by the order just checked; its argument is where the test learns the
    // system text's address.
    std::vector<Call> all = SharedLog().Calls();
    const std::uint64_t systemTextAt = all.at(1).args.at(0);
    EXPECT_EQ(all.at(1).text, systemText) << "lstrlenA measures the system text";
    const std::uint64_t length = systemText.size();
    // The text has 26 characters, so the request is 26 + 40 = 66 bytes.
    EXPECT_THAT(Only("LocalAlloc").args, ElementsAreArray(shape::DisplayBlock(length)));
    const std::uint64_t display = Only("LocalAlloc").result;
    EXPECT_THAT(Only("LocalSize").args, ElementsAre(display));

    Call format = Only("StringCchPrintfA");
    EXPECT_EQ(format.format, shape::kDisplayFormat);
    // The arguments are the buffer, capacity, format, code and text. The format is compared as
    // text above, so args[2], its address, is left out.
    ASSERT_EQ(format.args.size(), 5u);
    EXPECT_EQ(format.args[0], display);
    EXPECT_EQ(format.args[1], Only("LocalSize").result);
    EXPECT_EQ(format.args[3], fake::Signed32(109));
    EXPECT_EQ(format.args[4], systemTextAt) << "the system text fills the %s slot";

    EXPECT_THAT(Only("NewStringUTF").args, ElementsAre(display));
    EXPECT_EQ(Only("NewStringUTF").result, fake::AddressOf(text));
    // There are two calls, so Only cannot be used; either order of freeing is accepted.
    std::vector<Call> frees = SharedLog().CallsNamed("LocalFree");
    ASSERT_EQ(frees.size(), 2u);
    EXPECT_THAT((std::vector<std::uint64_t>{frees[0].args.at(0), frees[1].args.at(0)}),
                ::testing::UnorderedElementsAre(display, systemTextAt));
}

// The capacity is the block's real size, which may exceed the request.
TEST_F(FormatMessageTest, FormatsWithTheCapacityThatLocalSizeReports)
{
    SharedKernel32().On("FormatMessageA").StoresText("Access is denied.\r\n");
    // The request is for 19 + 40 = 59 bytes, so a capacity of 4096 can only have come from
    // LocalSize.
    SharedKernel32().On("LocalAlloc").HasSize(4096);

    jstring text = Java_pipe_Pipe_FormatMessage(env_, cls_, 5);

    EXPECT_EQ(TextOf(text), "Failed with error 5: Access is denied.\r\n");
    EXPECT_EQ(Only("LocalSize").result, 4096u);
    EXPECT_EQ(Only("StringCchPrintfA").args.at(1), 4096u);
}

// The longest fixed part, the most negative code's, fits the spare room
// with the text's full length, when the block is exactly the size asked for.
TEST_F(FormatMessageTest, TheMostNegativeCodeNeverCutsTheText)
{
    // The fixed part for INT_MIN takes 31 characters and the NUL one more, so 232 bytes are needed
    // of the 240 requested.
    const std::string systemText(200, 'x');
    SharedKernel32().On("FormatMessageA").StoresText(systemText);

    jstring text = Java_pipe_Pipe_FormatMessage(env_, cls_, INT_MIN);

    EXPECT_EQ(TextOf(text), "Failed with error -2147483648: " + systemText);
    // S_OK is the formatter's own word that nothing was cut.
    EXPECT_EQ(Only("StringCchPrintfA").result, fake::Signed32(S_OK));
}

// With nothing stored, the method still measures, gets an empty text and asks for the 40 spare
// bytes alone. Only also proves that LocalFree ran just once.
TEST_F(FormatMessageTest, NoSystemTextLeavesTheSlotEmptyAndFreesOnlyTheDisplayBlock)
{
    SharedKernel32().On("FormatMessageA").Returns(0).SetsLastError(kMessageNotFound);

    jstring text = Java_pipe_Pipe_FormatMessage(env_, cls_, 74565);

    EXPECT_EQ(TextOf(text), "Failed with error 74565: ");
    EXPECT_EQ(Only("lstrlenA").text, "");
    EXPECT_THAT(Only("LocalAlloc").args, ElementsAreArray(shape::DisplayBlock(0)));
    EXPECT_THAT(Only("LocalFree").args, ElementsAre(Only("LocalAlloc").result));
}

// The sequence ends at the failed allocation apart from one free. The log here does not show which
// block that was; TearDown's count of live blocks does.
TEST_F(FormatMessageTest, NoDisplayBlockMeansNullAndTheSystemTextIsStillFreed)
{
    SharedKernel32().On("FormatMessageA").StoresText("Not enough memory.\r\n");
    SharedKernel32().On("LocalAlloc").Returns(0).SetsLastError(8);

    EXPECT_EQ(Java_pipe_Pipe_FormatMessage(env_, cls_, 8), nullptr);

    EXPECT_THAT(Calls(), ElementsAre("FormatMessageA", "lstrlenA", "LocalAlloc", "LocalFree"));
}

// The failed NewStringUTF leaves an exception pending, and the method must still free both blocks
// before it returns.
TEST_F(FormatMessageTest, NoStringFromTheVmIsReturnedAsNullWithBothBlocksFreed)
{
    SharedKernel32().On("FormatMessageA").StoresText("Text.\r\n");
    jni_.fail.newString = true;

    EXPECT_EQ(Java_pipe_Pipe_FormatMessage(env_, cls_, 1), nullptr);

    EXPECT_THAT(Calls(), ElementsAre("FormatMessageA", "lstrlenA", "LocalAlloc", "LocalSize",
                                     "StringCchPrintfA", "NewStringUTF", "LocalFree", "LocalFree"));
    EXPECT_EQ(jni_.PendingException(), "java/lang/OutOfMemoryError");
    // TearDown fails on a pending exception, so an expected one is cleared here.
    jni_.ClearException();
}

class PrintMethodTest : public NativeMethodTest {
protected:
    // Returns what Print wrote to standard output. Googletest allows one capture of it at a time,
    // so calls must not be nested.
    std::string Printed(jstring message)
    {
        ::testing::internal::CaptureStdout();
        Java_pipe_Pipe_Print(env_, cls_, message);
        // The method doesn't flush, by design; the capture needs the bytes.
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(PrintMethodTest, WritesOneEchoLineWhileTheCharactersAreBorrowed)
{
    // The backslash case holds a backslash and the letter n as two characters, and both must come
    // out unchanged. The bytes C0 80 are modified UTF-8's form of U+0000, so they do not end the
    // string early.
    const struct {
        const char *what;
        std::string message;
        std::string line;
    } cases[] = {
        {"plain text", "hello", "Native: hello\n"},
        {"an empty string", "", "Native: \n"},
        {"percent signs and backslashes once each", "100% %s %d \\n \\",
         "Native: 100% %s %d \\n \\\n"},
        {"a line feed inside", "one\ntwo", "Native: one\ntwo\n"},
        {"modified UTF-8 unconverted", "caf\xC3\xA9 \xC0\x80", "Native: caf\xC3\xA9 \xC0\x80\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetDoubles();
        // NewString is the fake's own helper and leaves no entry in the log, so the calls listed
        // below are the method's alone.
        jstring message = jni_.NewString(c.message);

        // Characters used after their release would print as 0xDD poison.
        EXPECT_EQ(Printed(message), c.line);

        EXPECT_THAT(Calls(), ElementsAre("GetStringUTFChars", "ReleaseStringUTFChars"));
        Call borrow = Only("GetStringUTFChars");
        // The 0 is a null isCopy pointer: the method does not ask whether it got a copy.
        EXPECT_THAT(borrow.args, ElementsAre(fake::AddressOf(message), 0u));
        EXPECT_THAT(Only("ReleaseStringUTFChars").args,
                    ElementsAre(fake::AddressOf(message), borrow.result));
        // A successful Print leaves the last-error code alone.
        EXPECT_EQ(LastError(), kPrimedCode);
    }
}

// Nothing was borrowed, so a release here would itself be a fault.
TEST_F(PrintMethodTest, NoCharactersPrintsNothingAndReleasesNothing)
{
    jni_.fail.stringChars = true;

    EXPECT_EQ(Printed(jni_.NewString("lost")), "");

    EXPECT_THAT(Calls(), ElementsAre("GetStringUTFChars"));
    EXPECT_EQ(jni_.PendingException(), "java/lang/OutOfMemoryError");
    jni_.ClearException();
}

// The null is caught before any JNI call, and the method reports it through the last-error code
// without raising an exception.
TEST_F(PrintMethodTest, NullMessagePrintsNothingAndAsksTheVmNothing)
{
    EXPECT_EQ(Printed(nullptr), "");

    EXPECT_THAT(Calls(), ElementsAre("SetLastError"));
    EXPECT_EQ(LastError(), kInvalidParameter);
}

}  // namespace
}  // namespace ostrel::unit

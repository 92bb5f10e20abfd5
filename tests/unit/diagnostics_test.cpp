// FormatMessage (a code's text from the system, formatted into a Java String)
// and Print (the echo line on standard output).
#include "native_method_fixture.h"

#include <strsafe.h>

#include <cstdio>

namespace ostrel::unit {
namespace {

constexpr DWORD kMessageNotFound = 317;

class FormatMessageTest : public NativeMethodTest {
protected:
    std::string textOf(jstring string) { return string ? jni.stringBytes(string) : "<null>"; }
};

TEST_F(FormatMessageTest, MakesTheErrorTextFromTheSystemsText)
{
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
        resetDoubles();
        kernel32().on("FormatMessageA").storesText(c.systemText);

        jstring text = Java_pipe_Pipe_FormatMessage(env, cls, c.errorCode);

        EXPECT_EQ(textOf(text), c.errorText);
        Call lookup = only("FormatMessageA");
        // The code's bits, a pointer to fill that starts null, and the rest as the table has it.
        EXPECT_EQ(lookup.args.at(0), shape::kMessageFlags);
        EXPECT_EQ(lookup.args.at(1), shape::kMessageSource);
        EXPECT_EQ(lookup.args.at(2), c.messageId);
        EXPECT_EQ(lookup.args.at(3), shape::kMessageLanguage);
        EXPECT_NE(lookup.args.at(4), 0u);
        EXPECT_EQ(lookup.atEntry, shape::kOutAtEntry) << "the text pointer starts null";
        EXPECT_EQ(lookup.args.at(5), shape::kMessageMinimumSize);
        EXPECT_EQ(lookup.args.at(6), shape::kMessageInserts);
    }
}

TEST_F(FormatMessageTest, MeasuresAllocatesFormatsThenFreesBothBlocksAfterTheString)
{
    const std::string systemText = "The pipe has been ended.\r\n";
    kernel32().on("FormatMessageA").storesText(systemText);

    jstring text = Java_pipe_Pipe_FormatMessage(env, cls, 109);

    EXPECT_THAT(calls(), ElementsAre("FormatMessageA", "lstrlenA", "LocalAlloc", "LocalSize",
                                     "StringCchPrintfA", "NewStringUTF", "LocalFree",
                                     "LocalFree"));
    std::vector<Call> all = sharedLog().calls();
    const std::uint64_t systemTextAt = all.at(1).args.at(0);
    EXPECT_EQ(all.at(1).text, systemText) << "lstrlenA measures the system text";
    const std::uint64_t length = systemText.size();
    EXPECT_THAT(only("LocalAlloc").args, ElementsAreArray(shape::DisplayBlock(length)));
    const std::uint64_t display = only("LocalAlloc").result;
    EXPECT_THAT(only("LocalSize").args, ElementsAre(display));

    Call format = only("StringCchPrintfA");
    EXPECT_EQ(format.format, shape::kDisplayFormat);
    ASSERT_EQ(format.args.size(), 5u);
    EXPECT_EQ(format.args[0], display);
    EXPECT_EQ(format.args[1], only("LocalSize").result);
    EXPECT_EQ(format.args[3], fake::signed32(109));
    EXPECT_EQ(format.args[4], systemTextAt) << "the system text fills the %s slot";

    EXPECT_THAT(only("NewStringUTF").args, ElementsAre(display));
    EXPECT_EQ(only("NewStringUTF").result, fake::addressOf(text));
    std::vector<Call> frees = sharedLog().callsNamed("LocalFree");
    ASSERT_EQ(frees.size(), 2u);
    EXPECT_THAT((std::vector<std::uint64_t>{frees[0].args.at(0), frees[1].args.at(0)}),
                ::testing::UnorderedElementsAre(display, systemTextAt));
}

// The capacity is the block's real size, which may exceed the request.
TEST_F(FormatMessageTest, FormatsWithTheCapacityThatLocalSizeReports)
{
    kernel32().on("FormatMessageA").storesText("Access is denied.\r\n");
    kernel32().on("LocalAlloc").hasSize(4096);

    jstring text = Java_pipe_Pipe_FormatMessage(env, cls, 5);

    EXPECT_EQ(textOf(text), "Failed with error 5: Access is denied.\r\n");
    EXPECT_EQ(only("LocalSize").result, 4096u);
    EXPECT_EQ(only("StringCchPrintfA").args.at(1), 4096u);
}

// The longest fixed part, the most negative code's, fits the spare room
// with the text's full length, when the block is exactly the size asked for.
TEST_F(FormatMessageTest, TheMostNegativeCodeNeverCutsTheText)
{
    const std::string systemText(200, 'x');
    kernel32().on("FormatMessageA").storesText(systemText);

    jstring text = Java_pipe_Pipe_FormatMessage(env, cls, INT_MIN);

    EXPECT_EQ(textOf(text), "Failed with error -2147483648: " + systemText);
    EXPECT_EQ(only("StringCchPrintfA").result, fake::signed32(S_OK));
}

TEST_F(FormatMessageTest, NoSystemTextLeavesTheSlotEmptyAndFreesOnlyTheDisplayBlock)
{
    kernel32().on("FormatMessageA").returns(0).setsLastError(kMessageNotFound);

    jstring text = Java_pipe_Pipe_FormatMessage(env, cls, 74565);

    EXPECT_EQ(textOf(text), "Failed with error 74565: ");
    EXPECT_EQ(only("lstrlenA").text, "");
    EXPECT_THAT(only("LocalAlloc").args, ElementsAreArray(shape::DisplayBlock(0)));
    EXPECT_THAT(only("LocalFree").args, ElementsAre(only("LocalAlloc").result));
}

TEST_F(FormatMessageTest, NoDisplayBlockMeansNullAndTheSystemTextIsStillFreed)
{
    kernel32().on("FormatMessageA").storesText("Not enough memory.\r\n");
    kernel32().on("LocalAlloc").returns(0).setsLastError(8);

    EXPECT_EQ(Java_pipe_Pipe_FormatMessage(env, cls, 8), nullptr);

    EXPECT_THAT(calls(), ElementsAre("FormatMessageA", "lstrlenA", "LocalAlloc", "LocalFree"));
}

TEST_F(FormatMessageTest, NoStringFromTheVmIsReturnedAsNullWithBothBlocksFreed)
{
    kernel32().on("FormatMessageA").storesText("Text.\r\n");
    jni.fail.newString = true;

    EXPECT_EQ(Java_pipe_Pipe_FormatMessage(env, cls, 1), nullptr);

    EXPECT_THAT(calls(), ElementsAre("FormatMessageA", "lstrlenA", "LocalAlloc", "LocalSize",
                                     "StringCchPrintfA", "NewStringUTF", "LocalFree",
                                     "LocalFree"));
    EXPECT_EQ(jni.pendingException(), "java/lang/OutOfMemoryError");
    jni.clearException();
}

class PrintMethodTest : public NativeMethodTest {
protected:
    std::string printed(jstring message)
    {
        ::testing::internal::CaptureStdout();
        Java_pipe_Pipe_Print(env, cls, message);
        // The method doesn't flush, by design; the capture needs the bytes.
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(PrintMethodTest, WritesOneEchoLineWhileTheCharactersAreBorrowed)
{
    const struct {
        const char *what;
        std::string message;
        std::string line;
    } cases[] = {
        {"plain text", "hello", "Native: hello\n"},
        {"an empty string", "", "Native: \n"},
        {"percent signs and backslashes once each", "100% %s %d \\n \\", "Native: 100% %s %d \\n \\\n"},
        {"a line feed inside", "one\ntwo", "Native: one\ntwo\n"},
        {"modified UTF-8 unconverted", "caf\xC3\xA9 \xC0\x80", "Native: caf\xC3\xA9 \xC0\x80\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        resetDoubles();
        jstring message = jni.newString(c.message);

        // Characters used after their release would print as 0xDD poison.
        EXPECT_EQ(printed(message), c.line);

        EXPECT_THAT(calls(), ElementsAre("GetStringUTFChars", "ReleaseStringUTFChars"));
        Call borrow = only("GetStringUTFChars");
        EXPECT_THAT(borrow.args, ElementsAre(fake::addressOf(message), 0u));
        EXPECT_THAT(only("ReleaseStringUTFChars").args,
                    ElementsAre(fake::addressOf(message), borrow.result));
        EXPECT_EQ(lastError(), kPrimedCode);
    }
}

TEST_F(PrintMethodTest, NoCharactersPrintsNothingAndReleasesNothing)
{
    jni.fail.stringChars = true;

    EXPECT_EQ(printed(jni.newString("lost")), "");

    EXPECT_THAT(calls(), ElementsAre("GetStringUTFChars"));
    EXPECT_EQ(jni.pendingException(), "java/lang/OutOfMemoryError");
    jni.clearException();
}

TEST_F(PrintMethodTest, NullMessagePrintsNothingAndAsksTheVmNothing)
{
    EXPECT_EQ(printed(nullptr), "");

    EXPECT_THAT(calls(), ElementsAre("SetLastError"));
    EXPECT_EQ(lastError(), kInvalidParameter);
}

} // namespace
} // namespace ostrel::unit

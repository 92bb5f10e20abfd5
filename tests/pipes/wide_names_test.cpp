// The W calls: a name's UTF-16 text meets the pipe or file that the A calls
// name with the same text in UTF-8; a name that is no text is refused.
#include <sys/stat.h>

#include <string>

#include "pipe_fixture.h"

namespace {

using WideNamesTest = PipeTest;

// Turns each char into one UTF-16 unit without decoding, which is right for ASCII only. Text
// beyond ASCII has to come from u"" literals, as the two bytes of an e-acute would become two
// units.
std::u16string Wide(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Borrows the string's own buffer, so the pointer holds only while text lives unchanged. The cast
// relies on WCHAR being a 16-bit unit.
const WCHAR *Units(const std::u16string &text)
{
    return reinterpret_cast<const WCHAR *>(text.c_str());
}

TEST_F(WideNamesTest, APipeMadeByOneFormIsFoundByTheOther)
{
    const struct {
        std::u16string wide;
        std::string utf8;
    } names[] = {
        {u"plain", "plain"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},  // a surrogate pair: one 4-byte character
    };
    for (const auto &name : names) {
        SCOPED_TRACE(name.utf8);
        std::u16string wide = Wide(Name("")) + name.wide;
        std::string utf8 = Name("") + name.utf8;

        // Allows 2 instances, since the A call below adds the second under the same name.
        Handle byWide(
            CreateNamedPipeW(Units(wide), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2, 0, 0, 0, NULL));
        ASSERT_TRUE(byWide.Valid()) << GetLastError();
        EXPECT_TRUE(WaitNamedPipeA(utf8.c_str(), 1000));
        // Takes the only instance there is so far and keeps it, so the W wait and open further
        // down can be met only by byUtf8.
        Handle client = Client(utf8);
        EXPECT_TRUE(client.Valid()) << GetLastError();

        // A second instance of the same pipe, by the A name, for the W client.
        Handle byUtf8 = Server(utf8, PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
        ASSERT_TRUE(byUtf8.Valid()) << GetLastError();
        EXPECT_TRUE(WaitNamedPipeW(Units(wide), 1000));
        Handle wideClient(CreateFileW(Units(wide), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                      OPEN_EXISTING, 0, NULL));
        EXPECT_TRUE(wideClient.Valid()) << GetLastError();
    }
}

TEST_F(WideNamesTest, AFileGetsTheUtf8FormOfItsName)
{
    // The name mixes a unit that becomes 2 bytes in UTF-8 with a surrogate pair that becomes 4.
    // CREATE_NEW fails on an existing file, so the one found afterwards was made by this call.
    std::u16string wide = Wide(Path("")) + u"na\u00efve-\U0001F600";
    Handle file(CreateFileW(Units(wide), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    ASSERT_TRUE(file.Valid()) << GetLastError();
    EXPECT_TRUE(Exists("na\xc3\xafve-\xf0\x9f\x98\x80"));
}

TEST_F(WideNamesTest, ANameWithAnUnpairedSurrogateIsRefused)
{
    // A high surrogate at the end, a high one followed by an ordinary letter, and a low one with
    // no high before it.
    const std::u16string bad[] = {
        Wide(Name("")) + u'\xD800',
        Wide(Name("")) + u'\xD800' + u"x",
        Wide(Name("")) + u'\xDC00',
    };
    for (const std::u16string &name : bad) {
        // The pass before left ERROR_INVALID_NAME behind; clearing it shows that the create call
        // sets the error itself.
        SetLastError(0);
        EXPECT_EQ(CreateNamedPipeW(Units(name), PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_EQ(CreateFileW(Units(name), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_FALSE(WaitNamedPipeW(Units(name), 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
}

TEST_F(WideNamesTest, ANullNameAnswersAsTheACallDoes)
{
    EXPECT_EQ(CreateNamedPipeW(NULL, PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, NULL),
              INVALID_HANDLE_VALUE);
    // Saved before the A call can overwrite it. The two errors are compared with each other, not
    // with a fixed code, so the W form has to follow whatever the A form answers.
    DWORD wideError = GetLastError();
    EXPECT_EQ(CreateNamedPipeA(NULL, PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, NULL),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(wideError, GetLastError());
}

}  // namespace

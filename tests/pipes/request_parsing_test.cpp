// What the server makes of a request's bytes as they come in, however they
// are cut and whatever a hostile client puts in them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pipe_protocol.h"

namespace {

using ostrel::ParsedRequest;
using ostrel::ParseRequest;
using ostrel::Request;
using ostrel::RequestProgress;

// Lays out a request as it goes on the wire: the header's raw bytes, then the name. nameLength is
// given apart from name, so a header can promise more than follows: 5 with "hel" leaves 2 bytes
// owing. keep cuts the result anywhere, even inside the header.
std::string Bytes(uint32_t magic, uint16_t version, uint16_t kind, uint32_t nameLength,
                  const std::string &name, size_t keep = std::string::npos)
{
    Request header = {magic, version, kind, ostrel::kWantsRead, nameLength};
    std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
    bytes += name;
    return bytes.substr(0, keep);
}

// missing is compared only for Incomplete and name only for Whole; other rows fill them with 0 and
// nullptr. A Whole row needs a non-null name, because the comparison reads it as text.
struct ParseCase {
    const char *what;
    std::string bytes;
    RequestProgress progress;
    size_t missing;    // Incomplete
    const char *name;  // Whole
};

TEST(RequestParsing, EachPrefixAndEachFaultIsToldApart)
{
    constexpr uint32_t kMagic = ostrel::kMagic;
    constexpr uint16_t kVersion = ostrel::kVersion;
    constexpr uint32_t kMax = ostrel::kMaxWireNameLength;
    // missing is counted in two stages: with 10 bytes in, only the rest of the header is asked
    // for, since the name's length is not known yet. Length and version are judged without waiting
    // for the name: kMax + 1 is Malformed on the header alone, and another version is reported
    // with 2 of 5 name bytes still out. A wrong magic outranks a wrong version.
    const ParseCase cases[] = {
        {"nothing yet", "", RequestProgress::Incomplete, sizeof(Request), nullptr},
        {"part of the header", Bytes(kMagic, kVersion, 1, 5, "hello", 10),
         RequestProgress::Incomplete, sizeof(Request) - 10, nullptr},
        {"the header alone", Bytes(kMagic, kVersion, 1, 5, ""), RequestProgress::Incomplete, 5,
         nullptr},
        {"part of the name", Bytes(kMagic, kVersion, 1, 5, "hel"), RequestProgress::Incomplete, 2,
         nullptr},
        {"the whole request", Bytes(kMagic, kVersion, 1, 5, "hello"), RequestProgress::Whole, 0,
         "hello"},
        {"an empty name", Bytes(kMagic, kVersion, 2, 0, ""), RequestProgress::Whole, 0, ""},
        {"the longest name, still to come", Bytes(kMagic, kVersion, 1, kMax, ""),
         RequestProgress::Incomplete, kMax, nullptr},
        {"a name past the longest", Bytes(kMagic, kVersion, 1, kMax + 1, ""),
         RequestProgress::Malformed, 0, nullptr},
        {"a name length near 4 GiB", Bytes(kMagic, kVersion, 1, 0xFFFFFFFFu, ""),
         RequestProgress::Malformed, 0, nullptr},
        {"another magic", Bytes(kMagic ^ 1, kVersion, 1, 5, "hello"), RequestProgress::Malformed, 0,
         nullptr},
        {"another magic and version", Bytes(kMagic ^ 1, kVersion + 1, 1, 5, "hello"),
         RequestProgress::Malformed, 0, nullptr},
        {"another version", Bytes(kMagic, kVersion - 1, 1, 5, "hel"), RequestProgress::OtherVersion,
         0, nullptr},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.what);
        ParsedRequest parsed = ParseRequest(c.bytes);
        ASSERT_EQ(parsed.progress, c.progress);
        if (c.progress == RequestProgress::Incomplete) {
            EXPECT_EQ(parsed.missing, c.missing);
        }
        if (c.progress == RequestProgress::Whole) {
            EXPECT_EQ(parsed.name, c.name);
        }
        if (c.progress == RequestProgress::Whole || c.progress == RequestProgress::OtherVersion) {
            Request header;
            // Rows with either progress must hold a complete header, or this copy would run past
            // the string.
            std::memcpy(&header, c.bytes.data(), sizeof header);
            EXPECT_EQ(parsed.header.kind, header.kind);  // what the reply answers
        }
    }
}

// Fed as it trickles in, a byte at a time, a request asks for no byte past
// its end: what follows it on the socket is the connection's.
TEST(RequestParsing, ATrickledRequestNeverAsksPastItsEnd)
{
    std::string whole = Bytes(ostrel::kMagic, ostrel::kVersion, 1, 7, "a-name!");
    std::string soFar;
    // Parses before it appends, so the loop sees the prefixes of 0 to size - 1 bytes; the whole
    // request is parsed after it.
    for (size_t i = 0; i < whole.size(); ++i) {
        ParsedRequest parsed = ParseRequest(soFar);
        ASSERT_EQ(parsed.progress, RequestProgress::Incomplete) << i;
        // A caller that reads exactly the missing bytes would make no headway on 0.
        ASSERT_GE(parsed.missing, 1u);
        // With the header and 3 of the 7 name bytes in, at most 4 more may be asked for.
        ASSERT_LE(soFar.size() + parsed.missing, whole.size()) << i;
        soFar += whole[i];
    }
    ParsedRequest parsed = ParseRequest(soFar);
    EXPECT_EQ(parsed.progress, RequestProgress::Whole);
    EXPECT_EQ(parsed.name, "a-name!");
}

}  // namespace

// The bridge's frames: what one side writes the other reads back, and a
// payload that lies about itself is refused rather than read past.
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> payload_of(const bridge::Writer &writer)
{
    std::vector<std::uint8_t> frame = writer.frame();
    return std::vector<std::uint8_t>(frame.begin() + 4, frame.end());
}

TEST(BridgeProtocolTest, ValuesComeBackAsWritten)
{
    std::string bytes("a\0b\xff", 4);
    bridge::Writer writer;
    writer.integer(-1).integer(0x7fffffff).blob(std::nullopt).bytes("").bytes(bytes);
    writer.integer64(-2).integer64(INT64_C(0x0123456789abcdef));
    std::vector<std::uint8_t> frame = writer.frame();
    std::uint8_t header[4] = {frame[0], frame[1], frame[2], frame[3]};
    ASSERT_EQ(frame.size() - 4, bridge::payload_length(header));

    std::vector<std::uint8_t> payload = payload_of(writer);
    bridge::Reader reader(payload);
    std::int32_t minus_one = 0;
    std::int32_t largest = 0;
    bridge::Blob null_blob = std::string("not null");
    bridge::Blob empty;
    std::string read_bytes;
    ASSERT_TRUE(reader.integer(minus_one));
    ASSERT_TRUE(reader.integer(largest));
    ASSERT_TRUE(reader.blob(null_blob));
    ASSERT_TRUE(reader.blob(empty));
    ASSERT_TRUE(reader.bytes(read_bytes));
    std::int64_t minus_two = 0;
    std::int64_t wide = 0;
    ASSERT_TRUE(reader.integer64(minus_two));
    ASSERT_TRUE(reader.integer64(wide));
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(-2, minus_two);
    EXPECT_EQ(INT64_C(0x0123456789abcdef), wide);
    EXPECT_EQ(-1, minus_one);
    EXPECT_EQ(0x7fffffff, largest);
    EXPECT_FALSE(null_blob.has_value());
    EXPECT_EQ(std::string(), empty);
    EXPECT_EQ(bytes, read_bytes);
}

TEST(BridgeProtocolTest, APayloadThatLiesIsRefused)
{
    std::vector<std::uint8_t> sound = payload_of(bridge::Writer().integer(7).bytes("four"));
    struct Case {
        const char *what;
        std::vector<std::uint8_t> payload;
    };
    std::vector<std::uint8_t> short_bytes(sound.begin(), sound.end() - 1);
    std::vector<std::uint8_t> short_integer(sound.begin(), sound.begin() + 3);
    std::vector<std::uint8_t> long_length = sound;
    long_length[6] = 5;  // the length of "four", told as five
    std::vector<std::uint8_t> huge_length = sound;
    huge_length[9] = 0xff;  // the top byte of that length
    std::vector<std::uint8_t> wrong_tag = sound;
    wrong_tag[0] = 'b';
    std::vector<std::uint8_t> left_over = sound;
    left_over.push_back(0);
    for (const Case &bad : std::vector<Case>{{"bytes cut short", short_bytes},
                                            {"an integer cut short", short_integer},
                                            {"a length past the end", long_length},
                                            {"a length of gigabytes", huge_length},
                                            {"bytes where an integer belongs", wrong_tag},
                                            {"a byte left over", left_over}}) {
        bridge::Reader reader(bad.payload);
        std::int32_t integer = 0;
        std::string bytes;
        bool read = reader.integer(integer) && reader.bytes(bytes);
        EXPECT_FALSE(read && reader.finished()) << bad.what;
    }
}

TEST(BridgeProtocolTest, AnIntAndALongAreNotTakenForEachOther)
{
    std::vector<std::uint8_t> one_long = payload_of(bridge::Writer().integer64(7));
    std::vector<std::uint8_t> one_int = payload_of(bridge::Writer().integer(7));
    std::vector<std::uint8_t> long_cut_short(one_long.begin(), one_long.end() - 1);
    std::int64_t wide = 0;
    std::int32_t narrow = 0;
    bridge::Reader int_as_long(one_int);
    EXPECT_FALSE(int_as_long.integer64(wide));
    bridge::Reader long_as_int(one_long);
    EXPECT_FALSE(long_as_int.integer(narrow) && long_as_int.finished());
    bridge::Reader short_long(long_cut_short);
    EXPECT_FALSE(short_long.integer64(wide));
    bridge::Reader sound(one_long);
    EXPECT_TRUE(sound.integer64(wide) && sound.finished());
    EXPECT_EQ(7, wide);
}

TEST(BridgeProtocolTest, AFrameBeyondTheLimitIsRefused)
{
    auto header_of = [](std::uint32_t length) {
        return std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    };
    for (std::uint32_t length : {0u, bridge::kMaxPayload}) {
        std::vector<std::uint8_t> bytes = header_of(length);
        std::uint8_t header[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
        EXPECT_EQ(length, bridge::payload_length(header));
    }
    for (std::uint32_t length : {bridge::kMaxPayload + 1, 0xffffffffu}) {
        std::vector<std::uint8_t> bytes = header_of(length);
        std::uint8_t header[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
        EXPECT_FALSE(bridge::payload_length(header).has_value()) << length;
    }
}

}  // namespace

// The bridge's frames: what one side writes the other reads back, and a
// payload that lies about itself is refused rather than read past.
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> PayloadOf(const bridge::Writer &writer)
{
    // Reader expects the payload alone, so the four length bytes in front are dropped.
    std::vector<std::uint8_t> frame = writer.Frame();
    return std::vector<std::uint8_t>(frame.begin() + 4, frame.end());
}

TEST(BridgeProtocolTest, ValuesComeBackAsWritten)
{
    // The explicit size keeps the bytes after the embedded zero; without it the string would end
    // at "a".
    std::string bytes("a\0b\xff", 4);
    bridge::Writer writer;
    writer.Integer(-1).Integer(0x7fffffff).NullableBytes(std::nullopt).Bytes("").Bytes(bytes);
    writer.Integer64(-2).Integer64(INT64_C(0x0123456789abcdef));
    std::vector<std::uint8_t> frame = writer.Frame();
    std::uint8_t header[4] = {frame[0], frame[1], frame[2], frame[3]};
    ASSERT_EQ(frame.size() - 4, bridge::PayloadLength(header));

    // Reader keeps a reference to the payload, not a copy, so the vector needs a name and must
    // outlive the reader.
    std::vector<std::uint8_t> payload = PayloadOf(writer);
    bridge::Reader reader(payload);
    std::int32_t minusOne = 0;
    std::int32_t largest = 0;
    // Both blobs start as the opposite of what they should become: this one must be reset to null,
    // and the next must change from null to a present, empty string.
    bridge::Blob nullBlob = std::string("not null");
    bridge::Blob empty;
    std::string readBytes;
    ASSERT_TRUE(reader.Integer(minusOne));
    ASSERT_TRUE(reader.Integer(largest));
    ASSERT_TRUE(reader.NullableBytes(nullBlob));
    ASSERT_TRUE(reader.NullableBytes(empty));
    ASSERT_TRUE(reader.Bytes(readBytes));
    std::int64_t minusTwo = 0;
    std::int64_t wide = 0;
    ASSERT_TRUE(reader.Integer64(minusTwo));
    ASSERT_TRUE(reader.Integer64(wide));
    EXPECT_TRUE(reader.Finished());
    EXPECT_EQ(-2, minusTwo);
    EXPECT_EQ(INT64_C(0x0123456789abcdef), wide);
    EXPECT_EQ(-1, minusOne);
    EXPECT_EQ(0x7fffffff, largest);
    EXPECT_FALSE(nullBlob.has_value());
    // An absent Blob compares unequal to any string, so this also shows that empty bytes do not
    // come back as null.
    EXPECT_EQ(std::string(), empty);
    EXPECT_EQ(bytes, readBytes);
}

TEST(BridgeProtocolTest, APayloadThatLiesIsRefused)
{
    // Fourteen bytes: 'i' at 0, the 7 at 1 to 4, 'b' at 5, the length 4 at 6 to 9, and "four" at
    // 10 to 13. The offsets patched below rely on this layout.
    std::vector<std::uint8_t> sound = PayloadOf(bridge::Writer().Integer(7).Bytes("four"));
    struct Case {
        const char *what;
        std::vector<std::uint8_t> payload;
    };
    // The length still says four, but three bytes follow it.
    std::vector<std::uint8_t> shortBytes(sound.begin(), sound.end() - 1);
    // The tag and two of the integer's four bytes.
    std::vector<std::uint8_t> shortInteger(sound.begin(), sound.begin() + 3);
    std::vector<std::uint8_t> longLength = sound;
    longLength[6] = 5;  // the length of "four", told as five
    std::vector<std::uint8_t> hugeLength = sound;
    // The length becomes 0xff000004, which must be refused by comparison with the bytes left, not
    // by trying to copy that many.
    hugeLength[9] = 0xff;  // the top byte of that length
    std::vector<std::uint8_t> wrongTag = sound;
    wrongTag[0] = 'b';
    // Both reads succeed on this payload; only Finished notices the extra byte.
    std::vector<std::uint8_t> leftOver = sound;
    leftOver.push_back(0);
    for (const Case &bad : std::vector<Case>{{"bytes cut short", shortBytes},
                                             {"an integer cut short", shortInteger},
                                             {"a length past the end", longLength},
                                             {"a length of gigabytes", hugeLength},
                                             {"bytes where an integer belongs", wrongTag},
                                             {"a byte left over", leftOver}}) {
        bridge::Reader reader(bad.payload);
        std::int32_t integer = 0;
        std::string bytes;
        bool read = reader.Integer(integer) && reader.Bytes(bytes);
        EXPECT_FALSE(read && reader.Finished()) << bad.what;
    }
}

TEST(BridgeProtocolTest, AnIntAndALongAreNotTakenForEachOther)
{
    std::vector<std::uint8_t> oneLong = PayloadOf(bridge::Writer().Integer64(7));
    std::vector<std::uint8_t> oneInt = PayloadOf(bridge::Writer().Integer(7));
    // Eight of the nine bytes: the low half reads whole, and the high half is one byte short.
    std::vector<std::uint8_t> longCutShort(oneLong.begin(), oneLong.end() - 1);
    // A failed Integer64 leaves its argument alone, so the 7 expected at the end can come only
    // from the sound payload.
    std::int64_t wide = 0;
    std::int32_t narrow = 0;
    bridge::Reader intAsLong(oneInt);
    EXPECT_FALSE(intAsLong.Integer64(wide));
    bridge::Reader longAsInt(oneLong);
    EXPECT_FALSE(longAsInt.Integer(narrow) && longAsInt.Finished());
    bridge::Reader shortLong(longCutShort);
    EXPECT_FALSE(shortLong.Integer64(wide));
    bridge::Reader sound(oneLong);
    EXPECT_TRUE(sound.Integer64(wide) && sound.Finished());
    EXPECT_EQ(7, wide);
}

TEST(BridgeProtocolTest, AFrameBeyondTheLimitIsRefused)
{
    auto headerOf = [](std::uint32_t length) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(length),
                                         static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length >> 16),
                                         static_cast<std::uint8_t>(length >> 24)};
    };
    // Both ends of the accepted range: an empty payload is a valid frame, and the limit itself is
    // included.
    for (std::uint32_t length : {0u, bridge::kMaxPayload}) {
        std::vector<std::uint8_t> bytes = headerOf(length);
        std::uint8_t header[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
        EXPECT_EQ(length, bridge::PayloadLength(header));
    }
    // The first length past the limit, and the largest that four bytes can hold.
    for (std::uint32_t length : {bridge::kMaxPayload + 1, 0xffffffffu}) {
        std::vector<std::uint8_t> bytes = headerOf(length);
        std::uint8_t header[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
        EXPECT_FALSE(bridge::PayloadLength(header).has_value()) << length;
    }
}

}  // namespace

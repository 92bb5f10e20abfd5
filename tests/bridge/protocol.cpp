/*
 * Turns values into tagged, little-endian payload bytes and back again. Writer appends each value
 * to one growing buffer, and Frame copies that buffer behind its length; Reader walks a payload
 * with an offset that moves only past bytes already checked. Once a check fails, ok_ stays false
 * and later reads fail too, so a caller can chain reads and test the result at the end.
 * PayloadLength decodes the prefix before there is a payload to read.
 */
#include "protocol.h"

namespace bridge {

namespace {

constexpr std::uint8_t kIntegerTag = 'i';
constexpr std::uint8_t kLongTag = 'l';
constexpr std::uint8_t kNullTag = 'n';
constexpr std::uint8_t kBytesTag = 'b';

}  // namespace

void Writer::U32(std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        payload_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void Writer::U64(std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8) {
        payload_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

Writer &Writer::Integer64(std::int64_t value)
{
    payload_.push_back(kLongTag);
    U64(static_cast<std::uint64_t>(value));
    return *this;
}

Writer &Writer::Integer(std::int32_t value)
{
    payload_.push_back(kIntegerTag);
    U32(static_cast<std::uint32_t>(value));
    return *this;
}

Writer &Writer::NullableBytes(const Blob &value)
{
    if (!value) {
        payload_.push_back(kNullTag);
        return *this;
    }
    payload_.push_back(kBytesTag);
    U32(static_cast<std::uint32_t>(value->size()));
    payload_.insert(payload_.end(), value->begin(), value->end());
    return *this;
}

std::vector<std::uint8_t> Writer::Frame() const
{
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + payload_.size());
    auto length = static_cast<std::uint32_t>(payload_.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    frame.insert(frame.end(), payload_.begin(), payload_.end());
    return frame;
}

bool Reader::Tag(std::uint8_t expected)
{
    if (!ok_ || offset_ >= payload_.size() || payload_[offset_] != expected) {
        ok_ = false;
        return false;
    }
    ++offset_;
    return true;
}

bool Reader::U32(std::uint32_t &value)
{
    // offset_ never passes the payload's size, so the subtraction cannot wrap below zero.
    if (!ok_ || payload_.size() - offset_ < 4) {
        ok_ = false;
        return false;
    }
    value = 0;
    for (int byte = 0; byte < 4; ++byte) {
        value |= static_cast<std::uint32_t>(payload_[offset_ + static_cast<std::size_t>(byte)])
                 << (8 * byte);
    }
    offset_ += 4;
    return true;
}

bool Reader::Integer(std::int32_t &value)
{
    std::uint32_t bits = 0;
    if (!Tag(kIntegerTag) || !U32(bits)) {
        return false;
    }
    value = static_cast<std::int32_t>(bits);
    return true;
}

bool Reader::Integer64(std::int64_t &value)
{
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (!Tag(kLongTag) || !U32(low) || !U32(high)) {
        return false;
    }
    // U64 wrote the low byte first, so the first half read is the low one: 0x89abcdef, then
    // 0x01234567, give 0x0123456789abcdef.
    value = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    return true;
}

bool Reader::NullableBytes(Blob &value)
{
    // The null tag is peeked at here rather than tried with Tag, whose mismatch would fail the
    // reader for good and leave a 'b' value unreadable.
    if (ok_ && offset_ < payload_.size() && payload_[offset_] == kNullTag) {
        ++offset_;
        value.reset();
        return true;
    }
    std::string bytesRead;
    if (!Bytes(bytesRead)) {
        return false;
    }
    value = std::move(bytesRead);
    return true;
}

bool Reader::Bytes(std::string &value)
{
    std::uint32_t length = 0;
    if (!Tag(kBytesTag) || !U32(length)) {
        return false;
    }
    // The length is compared with what is left before the copy, so a false length of gigabytes
    // allocates nothing.
    if (payload_.size() - offset_ < length) {
        ok_ = false;
        return false;
    }
    auto first = payload_.begin() + static_cast<std::ptrdiff_t>(offset_);
    value.assign(first, first + static_cast<std::ptrdiff_t>(length));
    offset_ += length;
    return true;
}

std::optional<std::uint32_t> PayloadLength(const std::uint8_t (&header)[4])
{
    std::uint32_t length = 0;
    for (int byte = 0; byte < 4; ++byte) {
        length |= static_cast<std::uint32_t>(header[byte]) << (8 * byte);
    }
    // A length equal to kMaxPayload still passes. Refusing here lets a caller size its buffer from
    // the result, as the length comes straight from the peer.
    if (length > kMaxPayload) {
        return std::nullopt;
    }
    return length;
}

}  // namespace bridge

/*
 * Encodes and decodes the wire format. Writer appends big-endian integers and length-prefixed
 * strings, lists and rows to a payload, and Reader reads them back in the same order with bounds
 * checks. encodeFrame wraps a payload in its 6-byte header, and FrameDecoder cuts frames back out
 * of a byte stream. Errors travel as payloads too, through encodeError and decodeError. Malformed
 * input raises protocolError, a DbError of kind Damaged.
 */
#include "dbserver/remote/Protocol.h"

namespace dbserver::remote {

DbError protocolError(const std::string& what) {
    return DbError("protocol error: " + what, DbErrorKind::Damaged);
}

Writer& Writer::u8(std::uint8_t value) {
    bytes_ += static_cast<char>(value);
    return *this;
}
Writer& Writer::u16(std::uint16_t value) {
    // Big-endian by composing halves: u16(0x1234) appends 0x12 and then 0x34, and u32 and u64
    // split down to bytes the same way.
    return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value));
}
Writer& Writer::u32(std::uint32_t value) {
    return u16(static_cast<std::uint16_t>(value >> 16)).u16(static_cast<std::uint16_t>(value));
}
Writer& Writer::u64(std::uint64_t value) {
    return u32(static_cast<std::uint32_t>(value >> 32)).u32(static_cast<std::uint32_t>(value));
}
Writer& Writer::str(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes_ += value;
    return *this;
}
// One flag byte: 0 for NULL, or 1 followed by the length-prefixed string.
Writer& Writer::optStr(const std::optional<std::string>& value) {
    u8(value ? 1 : 0);
    return value ? str(*value) : *this;
}
Writer& Writer::strings(const std::vector<std::string>& values) {
    u32(static_cast<std::uint32_t>(values.size()));
    for (const auto& value : values)
        str(value);
    return *this;
}
Writer& Writer::row(const Row& values) {
    u32(static_cast<std::uint32_t>(values.size()));
    for (const auto& value : values)
        optStr(value);
    return *this;
}

std::string_view Reader::take(size_t size) {
    // Written as a subtraction because at_ never passes bytes_.size(), so the test cannot overflow
    // the way at_ + size could.
    if (size > bytes_.size() - at_) throw protocolError("a message ends early");
    const auto part = std::string_view(bytes_).substr(at_, size);
    at_ += size;
    return part;
}
std::uint8_t Reader::u8() {
    return static_cast<std::uint8_t>(take(1)[0]);
}
std::uint16_t Reader::u16() {
    // The high byte goes into a variable first: the operands of | may be evaluated in either
    // order, so two reads in one expression could swap.
    const auto high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
}
std::uint32_t Reader::u32() {
    const std::uint32_t high = u16();
    return high << 16 | u16();
}
std::uint64_t Reader::u64() {
    const std::uint64_t high = u32();
    return high << 32 | u32();
}
std::string Reader::str() {
    return std::string(take(u32()));
}
std::optional<std::string> Reader::optStr() {
    switch (u8()) {
    case 0:
        return std::nullopt;
    case 1:
        return str();
    default:
        throw protocolError("a value is neither text nor NULL");
    }
}
std::vector<std::string> Reader::strings() {
    const std::uint32_t count = u32();
    // Each item takes at least its 4-byte length: a count beyond that is a lie, not a reason to allocate.
    if (count > (bytes_.size() - at_) / 4) throw protocolError("a list is longer than its message");
    std::vector<std::string> values;
    values.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        values.push_back(str());
    return values;
}
Row Reader::row() {
    const std::uint32_t count = u32();
    // Each value takes at least its 1-byte flag, so a count above the bytes left cannot be honest
    // and is refused before reserve.
    if (count > bytes_.size() - at_) throw protocolError("a row is longer than its message");
    Row values;
    values.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        values.push_back(optStr());
    return values;
}
void Reader::finish() const {
    if (at_ != bytes_.size()) throw protocolError("a message has bytes left over");
}

std::string encodeFrame(MessageType type, std::string_view payload) {
    if (payload.size() > kMaxPayload) throw protocolError("a message is too long to send");
    Writer header;
    header.u32(static_cast<std::uint32_t>(payload.size())).u16(static_cast<std::uint16_t>(type));
    std::string bytes = header.take();
    bytes += payload;
    return bytes;
}

void FrameDecoder::feed(std::string_view bytes) {
    // When earlier next() calls consumed everything, the buffer starts afresh instead of growing
    // behind spent bytes.
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    buffer_ += bytes;
}

std::optional<Frame> FrameDecoder::next() {
    const std::string_view rest = std::string_view(buffer_).substr(consumed_);
    if (rest.size() < kHeaderSize) return std::nullopt;
    Reader header(std::string(rest.substr(0, kHeaderSize)));
    const std::uint32_t length = header.u32();
    const std::uint16_t type = header.u16();
    // The header is checked as soon as it is in, so a bad length or type is refused without first
    // waiting for its payload.
    if (length > kMaxPayload)
        throw protocolError("a message of " + std::to_string(length) + " bytes is over the limit of " +
                            std::to_string(kMaxPayload));
    if (type == 0 || type > static_cast<std::uint16_t>(MessageType::Last))
        throw protocolError("unknown message type " + std::to_string(type));
    if (rest.size() < kHeaderSize + length) return std::nullopt;
    Frame frame{static_cast<MessageType>(type), std::string(rest.substr(kHeaderSize, length))};
    consumed_ += kHeaderSize + length;
    // Keep the buffer from growing with every frame read out of it.
    if (consumed_ > (1u << 20) && consumed_ * 2 > buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    return frame;
}

size_t FrameDecoder::wanted() const {
    const size_t have = buffer_.size() - consumed_;
    // With 4 header bytes held this returns 2. With a header announcing 100 bytes and 50 of them
    // held, it returns 56.
    if (have < kHeaderSize) return kHeaderSize - have;
    Reader header(buffer_.substr(consumed_, kHeaderSize));
    const size_t total = kHeaderSize + header.u32();
    // A whole frame is already buffered, so 1 is returned, as the header promises.
    return total > have ? total - have : 1;
}

std::optional<std::pair<MessageType, size_t>> FrameDecoder::partial() const {
    const size_t have = buffer_.size() - consumed_;
    if (have < kHeaderSize) return std::nullopt;
    Reader header(buffer_.substr(consumed_, kHeaderSize));
    const std::uint32_t length = header.u32();
    const std::uint16_t type = header.u16();
    if (length > kMaxPayload || type == 0 || type > static_cast<std::uint16_t>(MessageType::Last) ||
        have >= kHeaderSize + length)
        return std::nullopt; // next() refuses it, or returns it whole
    return std::pair{static_cast<MessageType>(type), static_cast<size_t>(length)};
}

std::string FrameDecoder::takePartial() {
    // Meant for after partial() reported a frame: everything after its header is the payload so
    // far. The buffer is emptied because the caller reads the rest itself.
    std::string received = buffer_.substr(consumed_ + kHeaderSize);
    buffer_.clear();
    consumed_ = 0;
    return received;
}

std::string encodeError(const DbError& error) {
    return Writer().u8(static_cast<std::uint8_t>(error.kind())).str(error.what()).take();
}

DbError decodeError(std::string_view payload) {
    Reader reader{std::string(payload)};
    const auto kind = reader.u8();
    std::string message = reader.str();
    reader.finish();
    // A kind number beyond Unreachable becomes a plain DbError, with its message kept.
    if (kind > static_cast<std::uint8_t>(DbErrorKind::Unreachable)) return DbError(message);
    return DbError(message, static_cast<DbErrorKind>(kind));
}

} // namespace dbserver::remote

/*
 * Converts an Id to and from 64 lower-case hex digits, two per byte, high nibble first.
 */
#include "repo/Id.h"

namespace repo {

std::string Id::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

// Upper-case digits and any length other than 64 give nothing; byte 0xa7 is written as 'a' then
// '7' by hex() and read back here to 0xa7.
std::optional<Id> Id::fromHex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Id id;
    for (size_t i = 0; i < id.bytes.size(); ++i) {
        const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
}

} // namespace repo

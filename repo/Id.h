#pragma once
// Names of things stored in a repository: 32 bytes, shown as 64 lower-case hex digits.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace repo {

struct Id {
    std::array<std::uint8_t, 32> bytes{};

    std::string hex() const;
    std::string shortHex() const { return hex().substr(0, 8); }
    // Nothing when the text is not 64 hex digits.
    static std::optional<Id> fromHex(std::string_view text);
    // The first 8 bytes as a big-endian number, for compact references to a blob.
    std::uint64_t prefix() const {
        std::uint64_t value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return __builtin_bswap64(value);
    }
    // Ordered as the bytes are, the first 8 compared as one number: ids differ there almost always.
    std::strong_ordering operator<=>(const Id& other) const {
        if (const auto a = prefix(), b = other.prefix(); a != b) return a <=> b;
        return std::memcmp(bytes.data(), other.bytes.data(), bytes.size()) <=> 0;
    }
    bool operator==(const Id& other) const {
        return std::memcmp(bytes.data(), other.bytes.data(), bytes.size()) == 0;
    }
};

struct IdHash {
    size_t operator()(const Id& id) const { return static_cast<size_t>(id.prefix()); }
};

} // namespace repo

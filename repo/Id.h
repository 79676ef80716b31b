#pragma once
// Names of things stored in a repository: 32 bytes, shown as 64 lower-case hex digits.
#include <array>
#include <compare>
#include <cstdint>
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
    // The first 8 bytes, for compact references to a blob.
    std::uint64_t prefix() const;
    auto operator<=>(const Id&) const = default;
};

struct IdHash {
    size_t operator()(const Id& id) const { return static_cast<size_t>(id.prefix()); }
};

} // namespace repo

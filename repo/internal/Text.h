/*
 * Reads and writes the line-based text objects. parse checks the header line and maps each later
 * "name value" line; field and number fetch and check single entries; hex and unhex turn binary
 * values into lowercase hex text and back.
 */
#pragma once
// The plain objects (config, keys, locks) are lines of "name value"; this reads and writes them.
#include "repo/Error.h"

#include <map>
#include <string>
#include <vector>

namespace repo::text {

using Fields = std::map<std::string, std::string>;

// Each byte becomes one char and back, so any byte value passes through unchanged.
inline std::string fromBytes(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}
inline std::vector<std::uint8_t> toBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The first line must be `header`; each later line is a name, one blank and a value.
inline Fields parse(const std::string& content, const std::string& header, const std::string& what) {
    Fields fields;
    size_t at = 0;
    bool first = true;
    // A trailing newline moves `at` past the end and ends the loop, so it yields no empty last
    // line.
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != header) throw RepoError(ErrorKind::Damaged, what + " is not a " + header + " object");
            first = false;
            continue;
        }
        const size_t blank = line.find(' ');
        // Lines with no blank are skipped; for a repeated name, emplace keeps the first value.
        if (blank == std::string::npos) continue;
        fields.emplace(line.substr(0, blank), line.substr(blank + 1));
    }
    // Empty content never reaches the header check, so it is reported here.
    if (first) throw RepoError(ErrorKind::Damaged, what + " is empty");
    return fields;
}

inline const std::string& field(const Fields& fields, const std::string& name, const std::string& what) {
    const auto found = fields.find(name);
    if (found == fields.end()) throw RepoError(ErrorKind::Damaged, what + " lacks its " + name + " line");
    return found->second;
}

inline std::uint64_t number(const Fields& fields, const std::string& name, const std::string& what) {
    const std::string& value = field(fields, name, what);
    // At most 19 digits keeps the value below 10^19, which fits in 64 bits, so stoull cannot
    // overflow; signs, blanks and an empty value are refused.
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        throw RepoError(ErrorKind::Damaged, what + ": " + name + " is not a number");
    return std::stoull(value);
}

inline std::string hex(const std::uint8_t* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::vector<std::uint8_t> unhex(const std::string& text, const std::string& what) {
    std::vector<std::uint8_t> out;
    // Only lowercase digits are accepted, matching what hex writes; "0a" gives one byte of 10.
    const auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw RepoError(ErrorKind::Damaged, what + " holds a value that is not hex");
    };
    if (text.size() % 2) throw RepoError(ErrorKind::Damaged, what + " holds a value that is not hex");
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

} // namespace repo::text

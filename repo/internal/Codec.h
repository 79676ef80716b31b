/*
 * Writer appends numbers, bytes, ids and length-prefixed text to a growing vector; Reader walks a
 * span with a cursor and turns any overrun or malformed number into a Damaged error named by what.
 * The two mirror each other, so a Reader must call the same kinds of read in the same order the
 * Writer wrote them, and end() confirms that nothing was left over.
 */
#pragma once
// The binary encoding of the repository's objects: unsigned LEB128 numbers, length-prefixed strings and
// fixed 32-byte ids. A reader refuses (ErrorKind::Damaged) to run past the end of what it reads.
#include "repo/Error.h"
#include "repo/Id.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace repo::codec {

class Writer {
  public:
    // Seven bits per byte, low group first, with the high bit set while more follow: 300 becomes
    // 0xAC then 0x02, and 0 becomes a single 0x00.
    void number(std::uint64_t value) {
        do {
            const auto low = static_cast<std::uint8_t>(value & 0x7f);
            value >>= 7;
            bytes_.push_back(value ? (low | 0x80) : low);
        } while (value);
    }
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void id(const Id& value) { bytes_.insert(bytes_.end(), value.bytes.begin(), value.bytes.end()); }
    void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void text(const std::string& value) {
        number(value.size());
        bytes_.insert(bytes_.end(), value.begin(), value.end());
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

class Reader {
  public:
    Reader(std::span<const std::uint8_t> data, std::string what) : data_(data), what_(std::move(what)) {}
    std::uint64_t number() {
        std::uint64_t value = 0;
        // Ten bytes at most (shifts 0 through 63); a tenth byte that still has its high bit set is
        // refused.
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return value;
        }
        damaged();
    }
    // A count of items that each take at least `itemSize` bytes: refused when the rest cannot hold them.
    size_t count(size_t itemSize = 1) {
        const std::uint64_t n = number();
        // Dividing instead of multiplying cannot overflow, and an itemSize of 0 counts as 1. With
        // 100 bytes left, count(33) accepts at most 3.
        if (n > left() / std::max<size_t>(itemSize, 1)) damaged();
        return static_cast<size_t>(n);
    }
    std::uint8_t byte() {
        need(1);
        return data_[at_++];
    }
    Id id() {
        need(32);
        Id value;
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), 32, value.bytes.begin());
        at_ += 32;
        return value;
    }
    std::string text() {
        const size_t n = count();
        // count() has already checked that n bytes remain, so the copy stays inside data_.
        std::string value(reinterpret_cast<const char*>(data_.data()) + at_, n);
        at_ += n;
        return value;
    }
    std::span<const std::uint8_t> raw(size_t n) {
        need(n);
        const auto part = data_.subspan(at_, n);
        at_ += n;
        return part;
    }
    size_t left() const { return data_.size() - at_; }
    void end() {
        if (left() != 0) damaged();
    }
    [[noreturn]] void damaged() const {
        throw RepoError(ErrorKind::Damaged, what_ + " is damaged: it does not parse");
    }

  private:
    void need(size_t n) const {
        if (left() < n) damaged();
    }
    std::span<const std::uint8_t> data_;
    size_t at_ = 0;
    std::string what_;
};

} // namespace repo::codec

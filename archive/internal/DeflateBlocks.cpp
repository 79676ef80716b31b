#include "archive/internal/DeflateBlocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace archive::engine {
namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads words as little-endian");

[[noreturn]] void malformed(const char* what) {
    throw std::runtime_error(std::string("a compressed chunk does not read back: ") + what);
}

// Deflate's bits, least significant first. Past the end it reads zeros, counted, so that a stream cut short
// is found at its end instead of by a bounds check on every read.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes)
        : begin_(bytes.data()), at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // At least 56 bits held after this.
    void refill() {
        if (end_ - at_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at_, 8);
            held_ |= word << count_;
            at_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        for (; count_ <= 56; count_ += 8) {
            if (at_ < end_) {
                held_ |= std::uint64_t{*at_++} << count_;
            } else if (++pastEnd_ > 16) {
                malformed("it ends inside a block");
            }
        }
    }
    std::uint32_t peek(unsigned bits) const {
        return static_cast<std::uint32_t>(held_ & ((1ull << bits) - 1));
    }
    void drop(unsigned bits) {
        held_ >>= bits;
        count_ -= bits;
    }
    std::uint32_t take(unsigned bits) {
        const std::uint32_t value = peek(bits);
        drop(bits);
        return value;
    }
    // Bits read so far, those past the end included.
    size_t position() const { return (static_cast<size_t>(at_ - begin_) + pastEnd_) * 8 - count_; }
    size_t size() const { return static_cast<size_t>(end_ - begin_) * 8; }
    void alignToByte() { drop(count_ & 7); } // what was read is whole bytes less the bits held
    // Goes on at a byte boundary `bytes` after the current one (a stored block's data).
    void skipBytes(size_t bytes) {
        const size_t from = (position() + 7) / 8;
        if (from > static_cast<size_t>(end_ - begin_) || bytes > static_cast<size_t>(end_ - begin_) - from)
            malformed("a stored block runs past the end");
        at_ = begin_ + from + bytes;
        held_ = 0;
        count_ = 0;
        pastEnd_ = 0;
    }

  private:
    const std::uint8_t *begin_, *at_, *end_;
    std::uint64_t held_ = 0;
    unsigned count_ = 0;
    size_t pastEnd_ = 0;
};

constexpr std::array<std::uint8_t, 288> kLiteralExtra = [] {
    std::array<std::uint8_t, 288> extra{};
    for (unsigned s = 265; s < 285; ++s)
        extra[s] = static_cast<std::uint8_t>((s - 261) / 4); // lengths 11 and up take extra bits
    return extra;
}();
constexpr std::array<std::uint8_t, 32> kDistanceExtra = [] {
    std::array<std::uint8_t, 32> extra{};
    for (unsigned s = 4; s < 30; ++s)
        extra[s] = static_cast<std::uint8_t>(s / 2 - 1); // distances 5 and up take extra bits
    return extra;
}();
constexpr std::array<std::uint8_t, 19> kNoExtra{};

// A canonical Huffman code whose symbols may be followed by extra bits: a code up to `kFastBits` long and
// its extra bits are read in one table look-up, a longer one bit by bit.
template <unsigned kFastBits, size_t kSymbols> class Code {
  public:
    // `oneCodeMayStandAlone`: a code of a single one-bit code (a block with one distance) is valid though it
    // leaves the other unused; no other code may leave codes unused, nor may the code lengths' own code.
    Code(const std::array<std::uint8_t, kSymbols>& extra, bool oneCodeMayStandAlone)
        : extra_(extra), oneCodeMayStandAlone_(oneCodeMayStandAlone) {}

    void build(const std::uint8_t* lengths, unsigned symbols) {
        counts_.fill(0);
        for (unsigned s = 0; s < symbols; ++s)
            ++counts_[lengths[s]];
        counts_[0] = 0;
        int left = 1; // codes still free at the current length
        for (unsigned length = 1; length <= 15; ++length) {
            left = 2 * left - counts_[length];
            if (left < 0) malformed("a code has more codes than its lengths allow");
        }
        const bool empty = left == 1 << 15, alone = counts_[1] == 1 && left == 1 << 14;
        if (left > 0 && !empty && !(alone && oneCodeMayStandAlone_)) malformed("a code leaves codes unused");
        std::array<std::uint16_t, 16> offsets{};
        for (unsigned length = 1; length < 15; ++length)
            offsets[length + 1] = offsets[length] + counts_[length];
        const std::array<std::uint16_t, 16> firstOfLength = offsets;
        for (unsigned s = 0; s < symbols; ++s)
            if (lengths[s]) sorted_[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);

        // The table for codes up to each length, doubled to the next: the shorter codes' entries repeat in
        // both halves, and the next length's codes, in canonical order, go in at their reversed bits.
        fast_[0] = 0;
        for (unsigned length = 1, code = 0; length <= kFastBits; ++length) {
            std::memcpy(&fast_[1u << (length - 1)], &fast_[0], sizeof(fast_[0]) << (length - 1));
            for (unsigned i = 0; i < counts_[length]; ++i, ++code) {
                const unsigned symbol = sorted_[firstOfLength[length] + i];
                fast_[reverse(code, length)] =
                    static_cast<std::uint16_t>(symbol << 5 | (length + extra_[symbol]));
            }
            code <<= 1;
        }
    }
    // Reads a symbol and its extra bits (which it drops); needs 15 bits and the extra ones held.
    unsigned decode(BitReader& bits) const {
        if (const std::uint16_t entry = fast_[bits.peek(kFastBits)]) {
            bits.drop(entry & 31);
            return entry >> 5;
        }
        // Canonical decoding: the code's value against the first code of each length.
        int code = 0, first = 0, index = 0;
        for (unsigned length = 1; length <= 15; ++length) {
            code |= static_cast<int>(bits.take(1));
            const int count = counts_[length];
            if (code - count < first) {
                const unsigned symbol = sorted_[index + (code - first)];
                bits.drop(extra_[symbol]);
                return symbol;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        malformed("a code that stands for no symbol");
    }

  private:
    static unsigned reverse(unsigned code, unsigned length) {
        static constexpr auto kReversedBytes = [] {
            std::array<std::uint8_t, 256> reversed{};
            for (unsigned b = 0; b < 256; ++b)
                for (unsigned i = 0; i < 8; ++i)
                    reversed[b] |= static_cast<std::uint8_t>(((b >> i) & 1) << (7 - i));
            return reversed;
        }();
        return (unsigned{kReversedBytes[code & 0xFF]} << 8 | kReversedBytes[code >> 8]) >> (16 - length);
    }
    const std::array<std::uint8_t, kSymbols>& extra_;
    bool oneCodeMayStandAlone_;
    std::array<std::uint16_t, 1u << kFastBits> fast_{}; // symbol << 5 | bits to drop; 0 for longer codes
    std::array<std::uint16_t, 16> counts_{};
    std::array<std::uint16_t, kSymbols> sorted_{};
};

struct LiteralCode : Code<12, 288> {
    LiteralCode() : Code(kLiteralExtra, true) {}
};
struct DistanceCode : Code<10, 32> {
    DistanceCode() : Code(kDistanceExtra, true) {}
};

// Reads a Huffman-coded block's symbols up to its end-of-block code.
void skipCodedBlock(BitReader& bits, const LiteralCode& literals, const DistanceCode& distances) {
    BitReader in = bits; // a copy the compiler can keep in registers
    for (;;) {
        in.refill(); // a length and a distance with their extra bits take at most 48 bits
        const unsigned symbol = literals.decode(in);
        if (symbol < 256) continue;
        if (symbol == 256) break;
        if (symbol > 285) malformed("a length code out of range");
        if (distances.decode(in) >= 30) malformed("a distance code out of range");
    }
    bits = in;
}

struct FixedCodes {
    LiteralCode literals;
    DistanceCode distances;
    FixedCodes() {
        std::array<std::uint8_t, 288> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        literals.build(lengths.data(), 288);
        lengths.fill(5);
        distances.build(lengths.data(), 32);
    }
};

// The codes a dynamic block's header describes.
void readDynamicCodes(BitReader& bits, LiteralCode& literals, DistanceCode& distances) {
    bits.refill();
    const unsigned literalCount = bits.take(5) + 257, distanceCount = bits.take(5) + 1,
                   lengthCodeCount = bits.take(4) + 4;
    if (literalCount > 286 || distanceCount > 30) malformed("too many codes in a block header");
    static constexpr std::array<std::uint8_t, 19> kOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> lengthCodeLengths{};
    for (unsigned i = 0; i < lengthCodeCount; ++i) {
        bits.refill();
        lengthCodeLengths[kOrder[i]] = static_cast<std::uint8_t>(bits.take(3));
    }
    Code<7, 19> lengthCode(kNoExtra, false);
    lengthCode.build(lengthCodeLengths.data(), 19);

    std::array<std::uint8_t, 286 + 30> lengths{};
    const unsigned total = literalCount + distanceCount;
    for (unsigned n = 0; n < total;) {
        bits.refill();
        const unsigned symbol = lengthCode.decode(bits);
        if (symbol < 16) {
            lengths[n++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        unsigned repeat;
        if (symbol == 16) {
            if (n == 0) malformed("a repeat with nothing before it");
            value = lengths[n - 1];
            repeat = 3 + bits.take(2);
        } else {
            repeat = symbol == 17 ? 3 + bits.take(3) : 11 + bits.take(7);
        }
        if (repeat > total - n) malformed("code lengths run past their count");
        std::fill_n(lengths.begin() + n, repeat, value);
        n += repeat;
    }
    if (lengths[256] == 0) malformed("a block without an end-of-block code");
    literals.build(lengths.data(), literalCount);
    distances.build(lengths.data() + literalCount, distanceCount);
}

} // namespace

StreamEnds findStreamEnds(std::span<const std::uint8_t> stream) {
    static const FixedCodes fixed;
    LiteralCode literals;
    DistanceCode distances;
    BitReader bits(stream);
    for (;;) {
        const size_t start = bits.position();
        bits.refill();
        const bool final = bits.take(1) != 0;
        switch (bits.take(2)) {
        case 0: {
            bits.alignToByte();
            bits.refill();
            const std::uint32_t length = bits.take(16), check = bits.take(16);
            if ((length ^ check) != 0xFFFF) malformed("a stored block's length and its complement differ");
            bits.skipBytes(length);
            break;
        }
        case 1:
            skipCodedBlock(bits, fixed.literals, fixed.distances);
            break;
        case 2:
            readDynamicCodes(bits, literals, distances);
            skipCodedBlock(bits, literals, distances);
            break;
        default:
            malformed("a block of an unknown type");
        }
        if (bits.position() > bits.size()) malformed("it ends inside a block");
        if (final) return {start, bits.position()};
    }
}

} // namespace archive::engine

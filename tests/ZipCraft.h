#pragma once
// Zip files made byte by byte for the reader's tests: any field can hold what no zip tool would write.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct CraftedEntry {
    std::string name{}; // the bytes as stored
    std::string data{}; // the plain bytes, stored as they are (method 0) unless `stored` is given
    std::optional<std::string> stored{};
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t madeBy = (3 << 8) | 20; // Unix
    std::uint32_t attributes = 0100644u << 16;
    std::string centralExtra{};
    // The directory's view, when it differs from what is written.
    std::optional<std::uint64_t> offset{}; // where the directory says the local header is
    std::optional<std::uint64_t> compressedSize{};
    bool withLocal = true; // false: only a directory entry, at `offset`

    std::string storedBytes() const { return stored ? *stored : data; }
    std::uint32_t crc() const {
        return static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const unsigned char*>(data.data()), static_cast<uInt>(data.size())));
    }
};

// A raw deflate stream of `parts` as zlib makes it, flushed with `flush` after each part but the last: the
// stream's bytes of each part.
inline std::vector<std::string> deflatedParts(const std::vector<std::string>& parts, int level, int flush,
                                              int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
        throw std::runtime_error("zlib cannot start");
    std::vector<std::string> out;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string bytes(deflateBound(&z, static_cast<uLong>(parts[i].size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
        z.avail_in = static_cast<uInt>(parts[i].size());
        z.next_out = reinterpret_cast<Bytef*>(bytes.data());
        z.avail_out = static_cast<uInt>(bytes.size());
        if (deflate(&z, i + 1 == parts.size() ? Z_FINISH : flush) == Z_STREAM_ERROR)
            throw std::runtime_error("zlib failed");
        bytes.resize(bytes.size() - z.avail_out);
        out.push_back(std::move(bytes));
    }
    deflateEnd(&z);
    return out;
}

// A raw deflate stream of `data`, flushed with `flush` every `every` bytes.
inline std::string deflated(const std::string& data, int level, int flush, size_t every,
                            int strategy = Z_DEFAULT_STRATEGY) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < data.size() || at == 0; at += every)
        parts.push_back(data.substr(at, every));
    std::string stream;
    for (const auto& part : deflatedParts(parts, level, flush, strategy))
        stream += part;
    return stream;
}

inline void put16(std::string& out, std::uint64_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint64_t value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}
inline void put64(std::string& out, std::uint64_t value) {
    put32(out, value & 0xFFFFFFFF);
    put32(out, value >> 32);
}

// An extra field: its id, its length and its bytes.
inline std::string extraField(std::uint16_t id, const std::string& data) {
    std::string out;
    put16(out, id);
    put16(out, data.size());
    return out + data;
}

// Info-ZIP's Unicode path field for the name as stored.
inline std::string unicodePathField(const std::string& stored, const std::string& utf8) {
    std::string data(1, '\1');
    put32(data,
          crc32(0, reinterpret_cast<const unsigned char*>(stored.data()), static_cast<uInt>(stored.size())));
    return extraField(0x7075, data + utf8);
}

inline std::string localHeader(const CraftedEntry& entry) {
    std::string out;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, 0);      // time
    put16(out, 0x5821); // 2024-01-01
    put32(out, entry.crc());
    put32(out, entry.storedBytes().size());
    put32(out, entry.data.size());
    put16(out, entry.name.size());
    put16(out, 0);
    return out + entry.name;
}

struct CraftedZip {
    std::vector<CraftedEntry> entries{};
    std::uint16_t disk = 0, directoryDisk = 0;
    bool zip64 = false; // sizes and offsets in ZIP64 fields, and a ZIP64 end record
    std::optional<std::uint64_t> directoryOffset{}, count{};

    std::string bytes() const {
        std::string body, directory;
        std::vector<std::uint64_t> offsets;
        for (const auto& entry : entries) {
            offsets.push_back(body.size());
            if (entry.withLocal) body += localHeader(entry) + entry.storedBytes();
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const CraftedEntry& entry = entries[i];
            const std::uint64_t offset = entry.offset.value_or(offsets[i]);
            const std::uint64_t compressed = entry.compressedSize.value_or(entry.storedBytes().size());
            std::string extra = entry.centralExtra;
            if (zip64) {
                std::string sizes;
                put64(sizes, entry.data.size());
                put64(sizes, compressed);
                put64(sizes, offset);
                extra = extraField(0x0001, sizes) + extra;
            }
            put32(directory, 0x02014b50);
            put16(directory, entry.madeBy);
            put16(directory, zip64 ? 45 : 20);
            put16(directory, entry.flags);
            put16(directory, entry.method);
            put16(directory, 0);
            put16(directory, 0x5821);
            put32(directory, entry.crc());
            put32(directory, zip64 ? 0xFFFFFFFF : compressed);
            put32(directory, zip64 ? 0xFFFFFFFF : entry.data.size());
            put16(directory, entry.name.size());
            put16(directory, extra.size());
            put16(directory, 0);    // comment
            put16(directory, disk); // the disk the entry starts on
            put16(directory, 0);
            put32(directory, entry.attributes);
            put32(directory, zip64 ? 0xFFFFFFFF : offset);
            directory += entry.name + extra;
        }
        const std::uint64_t directoryAt = directoryOffset.value_or(body.size());
        const std::uint64_t entryCount = count.value_or(entries.size());
        std::string end;
        if (zip64) {
            const std::uint64_t recordAt = body.size() + directory.size();
            put32(end, 0x06064b50);
            put64(end, 44);
            put16(end, (3 << 8) | 45);
            put16(end, 45);
            put32(end, disk);
            put32(end, directoryDisk);
            put64(end, entryCount);
            put64(end, entryCount);
            put64(end, directory.size());
            put64(end, directoryAt);
            put32(end, 0x07064b50);
            put32(end, 0);
            put64(end, recordAt);
            put32(end, 1);
        }
        put32(end, 0x06054b50);
        put16(end, disk);
        put16(end, directoryDisk);
        put16(end, zip64 ? 0xFFFF : entryCount);
        put16(end, zip64 ? 0xFFFF : entryCount);
        put32(end, zip64 ? 0xFFFFFFFF : directory.size());
        put32(end, zip64 ? 0xFFFFFFFF : directoryAt);
        put16(end, 0);
        return body + directory + end;
    }
};

} // namespace testsupport

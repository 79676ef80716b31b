/*
 * Encodes and decodes the index, snapshot and page-map objects with codec::Writer and Reader, each
 * starting with a version number that version() checks. Each decoder reads fields in exactly the
 * order its encoder writes them and bounds every count by the bytes left through Reader::count. It
 * rejects values past the header's limits as Damaged and ends with in.end(), so trailing bytes are
 * refused too.
 */
#include "repo/internal/Format.h"

namespace repo::format {
namespace {

constexpr std::uint64_t kIndexVersion = 1, kSnapshotVersion = 1, kMapVersion = 1;
enum : std::uint8_t { kFullMap = 0, kChangeMap = 1 };

void version(codec::Reader& in, std::uint64_t known, const std::string& what) {
    const std::uint64_t found = in.number();
    if (found != known)
        throw RepoError(ErrorKind::Damaged, what + " has format version " + std::to_string(found) +
                                                ", which this program does not read (it reads " +
                                                std::to_string(known) + ")");
}

} // namespace

std::vector<std::uint8_t> encodeIndex(const std::vector<IndexPack>& packs) {
    codec::Writer out;
    out.number(kIndexVersion);
    out.number(packs.size());
    for (const auto& pack : packs) {
        out.id(pack.pack);
        out.number(pack.blobs.size());
        for (const auto& blob : pack.blobs) {
            out.id(blob.id);
            out.byte(static_cast<std::uint8_t>(blob.type));
            out.byte(blob.depth);
            // The base prefix is written as eight bytes, most significant first, and only for
            // entries that have a base.
            if (blob.depth > 0)
                for (int shift = 56; shift >= 0; shift -= 8)
                    out.byte(static_cast<std::uint8_t>(blob.basePrefix >> shift));
            out.number(blob.offset);
            out.number(blob.length);
        }
    }
    return std::move(out.bytes());
}

std::vector<IndexPack> decodeIndex(std::span<const std::uint8_t> data, const std::string& what) {
    codec::Reader in(data, what);
    version(in, kIndexVersion, what);
    // A pack takes at least 33 bytes: its id and a one-byte blob count.
    std::vector<IndexPack> packs(in.count(33));
    for (auto& pack : packs) {
        pack.pack = in.id();
        // A blob takes at least 36 bytes: its id, type and depth, and one byte each for offset and
        // length.
        pack.blobs.resize(in.count(36));
        for (auto& blob : pack.blobs) {
            blob.id = in.id();
            const std::uint8_t type = in.byte();
            if (type > static_cast<std::uint8_t>(BlobType::Map)) in.damaged();
            blob.type = static_cast<BlobType>(type);
            blob.depth = in.byte();
            if (blob.depth > kMaxChainDepth) in.damaged();
            if (blob.depth > 0)
                for (int i = 0; i < 8; ++i)
                    blob.basePrefix = blob.basePrefix << 8 | in.byte();
            blob.offset = in.number();
            const std::uint64_t length = in.number();
            if (length > (std::uint64_t{1} << 31)) in.damaged();
            blob.length = static_cast<std::uint32_t>(length);
        }
    }
    in.end();
    return packs;
}

std::vector<std::uint8_t> encodeSnapshot(const Snapshot& s) {
    codec::Writer out;
    out.number(kSnapshotVersion);
    // A negative time is written as its two's-complement 64-bit value, ten bytes long, and
    // decodeSnapshot casts it back.
    out.number(static_cast<std::uint64_t>(s.time));
    out.number(s.nanos);
    out.text(s.host);
    out.text(s.user);
    out.text(s.tag);
    out.number(s.paths.size());
    for (const auto& path : s.paths)
        out.text(path);
    out.byte(s.parent ? 1 : 0);
    if (s.parent) out.id(*s.parent);
    out.number(s.size);
    out.number(s.added);
    out.number(s.files.size());
    for (const auto& f : s.files) {
        out.text(f.name);
        out.number(f.size);
        out.raw(f.hash);
        out.number(f.pageSize);
        // A nonzero page size marks a page file described by a map; zero marks a file stored as a
        // list of chunk ids.
        if (f.pageSize) {
            out.id(f.map);
            out.number(f.mapDepth);
        } else {
            out.number(f.chunks.size());
            for (const auto& chunk : f.chunks)
                out.id(chunk);
        }
    }
    return std::move(out.bytes());
}

Snapshot decodeSnapshot(std::span<const std::uint8_t> data, const std::string& what) {
    codec::Reader in(data, what);
    version(in, kSnapshotVersion, what);
    Snapshot s;
    s.time = static_cast<std::int64_t>(in.number());
    s.nanos = static_cast<std::uint32_t>(in.number());
    s.host = in.text();
    s.user = in.text();
    s.tag = in.text();
    s.paths.resize(in.count());
    for (auto& path : s.paths)
        path = in.text();
    // Any nonzero flag byte means a parent id follows.
    if (in.byte()) s.parent = in.id();
    s.size = in.number();
    s.added = in.number();
    // A file takes at least 19 bytes: one each for the name length, the size and the page size,
    // plus the 16-byte hash.
    s.files.resize(in.count(19));
    for (auto& f : s.files) {
        f.name = in.text();
        f.size = in.number();
        const auto hash = in.raw(16);
        std::copy(hash.begin(), hash.end(), f.hash.begin());
        const std::uint64_t pageSize = in.number();
        if (pageSize > kMaxPageSize) in.damaged();
        f.pageSize = static_cast<std::uint32_t>(pageSize);
        if (f.pageSize) {
            f.map = in.id();
            f.mapDepth = static_cast<std::uint32_t>(in.number());
        } else {
            f.chunks.resize(in.count(32));
            for (auto& chunk : f.chunks)
                chunk = in.id();
        }
    }
    in.end();
    return s;
}

std::vector<std::uint8_t> encodeMap(const PageMap& map) {
    codec::Writer out;
    out.number(kMapVersion);
    out.byte(map.parent ? kChangeMap : kFullMap);
    if (map.parent) out.id(*map.parent);
    out.number(map.pageCount);
    if (map.parent) {
        out.number(map.changes.size());
        std::uint64_t previous = 0;
        // Each position is written as its distance from the previous one: positions 3, 4 and 10
        // become 3, 1 and 6.
        for (const auto& [position, blob] : map.changes) {
            out.number(position - previous); // ascending positions: small gaps
            previous = position;
            out.id(blob);
        }
    } else {
        // A full map writes no separate count; the pageCount already written tells the reader how
        // many ids follow.
        for (const auto& page : map.pages)
            out.id(page);
    }
    return std::move(out.bytes());
}

PageMap decodeMap(std::span<const std::uint8_t> data, const std::string& what) {
    codec::Reader in(data, what);
    version(in, kMapVersion, what);
    PageMap map;
    const std::uint8_t kind = in.byte();
    if (kind == kChangeMap) {
        map.parent = in.id();
    } else if (kind != kFullMap) {
        in.damaged();
    }
    map.pageCount = in.number();
    if (map.pageCount > kMaxMapBytes / 32) in.damaged(); // no file of a terabyte and more
    if (map.parent) {
        // A change takes at least 33 bytes: a one-byte gap and an id.
        map.changes.resize(in.count(33));
        std::uint64_t position = 0;
        for (size_t i = 0; i < map.changes.size(); ++i) {
            const std::uint64_t gap = in.number();
            // Only the first gap may be zero (a change at page 0), so positions strictly ascend
            // and none repeats.
            if (i > 0 && gap == 0) in.damaged();
            position += gap;
            // Every changed position must lie inside the map's page count.
            if (position >= map.pageCount) in.damaged();
            map.changes[i] = {position, in.id()};
        }
    } else {
        // This is checked against the bytes left before resizing, so a large pageCount cannot
        // force a large allocation.
        if (map.pageCount > in.left() / 32) in.damaged();
        map.pages.resize(static_cast<size_t>(map.pageCount));
        for (auto& page : map.pages)
            page = in.id();
    }
    in.end();
    return map;
}

} // namespace repo::format

#pragma once
// The binary forms of the repository's encrypted objects (index, snapshot, page map, blob payload). Each is
// versioned by its first number; docs/REPOSITORY.md describes them byte by byte.
#include "repo/Snapshot.h"
#include "repo/internal/Codec.h"

#include <cstdint>
#include <span>
#include <vector>

namespace repo::format {

inline constexpr std::uint32_t kRepositoryVersion = 1;
inline constexpr std::uint32_t kMaxChainDepth = 15; // every 16th version of a page or map is stored whole
inline constexpr size_t kMaxPageSize = 65536;
inline constexpr size_t kMaxMapBytes = size_t{1} << 30;

enum class BlobType : std::uint8_t { Page = 0, Chunk = 1, Map = 2 };

struct IndexEntry {
    Id id;
    BlobType type = BlobType::Page;
    std::uint8_t depth = 0;       // 0: stands alone; n: compressed against a base of depth n-1
    std::uint64_t basePrefix = 0; // the base's first 8 bytes, when depth > 0
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

struct IndexPack {
    Id pack;
    std::vector<IndexEntry> blobs;
};

std::vector<std::uint8_t> encodeIndex(const std::vector<IndexPack>& packs);
std::vector<IndexPack> decodeIndex(std::span<const std::uint8_t> data, const std::string& what);

std::vector<std::uint8_t> encodeSnapshot(const Snapshot& snapshot);
Snapshot decodeSnapshot(std::span<const std::uint8_t> data, const std::string& what);

// A page map: every page's blob (full), or the pages that differ from a parent map (change).
struct PageMap {
    std::optional<Id> parent;
    std::uint64_t pageCount = 0;
    std::vector<Id> pages;                             // full
    std::vector<std::pair<std::uint64_t, Id>> changes; // change: position and blob, ascending
};
std::vector<std::uint8_t> encodeMap(const PageMap& map);
PageMap decodeMap(std::span<const std::uint8_t> data, const std::string& what);

// A blob's plaintext before sealing is one zstd frame: on its own when its index entry has depth 0, else
// against the content of its base, the blob one level down whose id starts with the entry's base prefix.

} // namespace repo::format

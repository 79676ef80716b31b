#pragma once
// A generation: the files of one backup, each either a page file (a SQLite file split at its page size, its
// pages named in a page map) or a list of content-defined chunks.
#include "repo/Id.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace repo {

struct FileEntry {
    std::string name; // relative to the folder that was backed up
    std::uint64_t size = 0;
    std::array<std::uint8_t, 16> hash{}; // XXH3-128 of the whole file, checked on restore
    std::uint32_t pageSize = 0;          // 0: the file is stored as chunks
    Id map;                              // page files: the page map blob
    std::uint32_t mapDepth = 0;          // how many change maps lie between `map` and a full map
    std::vector<Id> chunks;              // other files
};

struct Snapshot {
    Id id;                   // the name of its object, not stored inside it
    std::int64_t time = 0;   // seconds since 1970, UTC
    std::uint32_t nanos = 0; // and the nanoseconds after it, which order two backups of one second
    std::string host, user, tag;
    std::vector<std::string> paths;
    std::optional<Id> parent;
    std::uint64_t size = 0;  // the files' bytes
    std::uint64_t added = 0; // bytes this backup added to the repository
    std::vector<FileEntry> files;
};

} // namespace repo

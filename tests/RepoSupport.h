#pragma once
// Image folders for the repository's tests: page files in SQLite's layout (the header's page size at offset
// 16) and other files, changed a little from night to night as a company database is.
#include "tests/TestSupport.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace testsupport {

using Image = std::map<std::string, std::string>; // file name -> bytes

// A page file of `pages` pages: a SQLite header on page 1, the rest rows of text that compress as rows do.
inline std::string pageFile(size_t pages, std::uint32_t pageSize, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string file;
    while (file.size() < pages * pageSize)
        file += "row " + std::to_string(random() % 1000000) + " customer " + std::to_string(random() % 5000) +
                " amount " + std::to_string(random() % 100000) + ";";
    file.resize(pages * pageSize);
    file.replace(0, 16, std::string("SQLite format 3\0", 16));
    const std::uint32_t stored = pageSize == 65536 ? 1 : pageSize;
    file[16] = static_cast<char>(stored >> 8);
    file[17] = static_cast<char>(stored & 0xff);
    return file;
}

inline Image firstNight(std::uint32_t seed = 1) {
    return {{"abc.ADD", pageFile(6, 4096, seed)},
            {"CUSTOMER.tbl", pageFile(120, 4096, seed + 1)},
            {"LEDGER.tbl", pageFile(40, 8192, seed + 2)},
            {"abc.ADD.manifest",
             "backup image manifest 1\ndictionary abc.ADD\ntime " + std::to_string(seed) + "\n"}};
}

// The next night: a few bytes changed in about a third of the pages, sometimes a page more, a new manifest.
inline void nextNight(Image& image, std::uint32_t night) {
    std::mt19937 random(night * 7919);
    for (auto& [name, bytes] : image) {
        if (name.ends_with(".manifest")) {
            bytes += "night " + std::to_string(night) + "\n";
            continue;
        }
        const size_t pageSize = name == "LEDGER.tbl" ? 8192 : 4096;
        char mark[8];
        std::snprintf(mark, sizeof mark, "n%05u", night % 100000);
        for (size_t page = 1; page < bytes.size() / pageSize; ++page)
            if (random() % 3 == 0) bytes.replace(page * pageSize + random() % (pageSize - 8), 6, mark);
        if (random() % 2)
            bytes += pageFile(1, static_cast<std::uint32_t>(pageSize), night).substr(0, pageSize);
    }
}

inline void writeImage(const std::filesystem::path& folder, const Image& image) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : image)
        writeFile(folder / name, bytes);
}

} // namespace testsupport

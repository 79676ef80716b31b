#pragma once
// The zip file's directory as the program reads it itself, before libzip opens the file: the end record, the
// ZIP64 locator and record, every central header and every local header. It refuses what libzip would
// take on trust: entries whose data overlap (a zip bomb expands one block into many entries), data outside
// the file or inside the directory, a split (multi-disk) zip and an encrypted directory. It also decodes
// the entries' names as other zip tools do.
#include "archive/internal/Outcome.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace archive::engine {

struct CentralEntry {
    std::string name;         // UTF-8
    std::uint16_t madeBy = 0; // the host system in the high byte, the zip version in the low one
    std::uint16_t flags = 0;  // the general purpose bits
    std::uint16_t method = 0; // the compression method; for WinZip AES entries the one under the encryption
    int aesStrength = 0;      // 1, 2, 3 for AES-128, -192, -256; 0 when not WinZip AES
    std::uint32_t externalAttributes = 0;
    std::uint64_t compressedSize = 0, size = 0;
    std::uint64_t localOffset = 0; // where the local header starts
    std::uint64_t dataOffset = 0;  // where the data starts, past the local header

    // Marked as a folder: by a trailing "/", by the DOS folder attribute, or by a Unix folder mode.
    bool isFolder() const;
    bool isSymlink() const;
    // The Unix mode, when a Unix system made the entry and stored one.
    std::optional<mode_t> unixMode() const;
    // The encryption, in words: "none", "ZipCrypto", "AES-256", ...
    std::string encryption() const;
};

// Reads and checks the directory of the zip file `file`, open as `fd` and `size` bytes long. Entries keep
// the directory's order, which is libzip's index order.
Outcome readCentralDirectory(int fd, const std::filesystem::path& file, std::uint64_t size,
                             std::vector<CentralEntry>& entries);

// A compression method's name: "Deflate", "BZip2", "LZMA", "PPMd", ... or "method 77".
std::string methodName(std::uint16_t method);

// An entry name as stored: UTF-8 when the zip says so (general purpose bit 11), else code page 437.
std::string decodeName(std::string_view stored, bool utf8);

} // namespace archive::engine

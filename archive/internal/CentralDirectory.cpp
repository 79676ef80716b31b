/*
 * Reads a zip file's central directory into CentralEntry records and checks it before anything
 * uses them. readCentralDirectory calls readEnd to find the end record and any ZIP64 end record.
 * It then streams the directory through DirectoryBytes and parses each header with readCentral.
 * After that it reads every local header to find where the data starts, and rejects entries whose
 * byte spans overlap or whose names repeat. Each failure is an Outcome carrying a result code and
 * a sentence about the archive; a default Outcome means success. Split archives and archives with
 * an encrypted directory are refused as unsupported.
 */
#include "archive/internal/CentralDirectory.h"

#include "fsutil/Io.h"
#include "fsutil/Utf.h"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace archive::engine {

namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kArchiveExtraDataSignature = 0x08064b50; // precedes an encrypted directory
// Fixed byte sizes of the end record, the ZIP64 locator, the ZIP64 end record, the central header
// and the local header; each is followed by its variable-length parts.
constexpr size_t kEndSize = 22, kLocatorSize = 20, kZip64EndSize = 56, kCentralSize = 46, kLocalSize = 30;
// Bits of an entry's general-purpose flags word: the name is UTF-8, local headers are masked,
// strong encryption is used.
constexpr std::uint16_t kUtf8Flag = 0x0800, kMaskedHeadersFlag = 0x2000, kStrongEncryptionFlag = 0x0040;
constexpr std::uint16_t kAesMethod = 99;
// Host numbers, taken from the high byte of madeBy, for which unixMode reads a Unix mode from the
// upper 16 bits of the external attributes.
constexpr unsigned kUnixHost = 3, kOsXHost = 19;

// Little-endian readers built on each other; for example, bytes 50 4B 05 06 give le32 0x06054b50,
// the end signature.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Code page 437 from 0x80 on, as Unicode.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool validUtf8(std::string_view text) {
    // Valid exactly when the round trip gives back the same bytes; a lone byte 0xE9 does not
    // survive it, so "caf\xE9" is rejected.
    return fsutil::toUtf8(fsutil::toUtf16(text)) == text; // invalid bytes come back as U+FFFD
}

Outcome damagedDirectory(const std::string& what) {
    return {result::DamagedArchive, "the archive's directory is damaged: " + what};
}
Outcome splitArchive() {
    return {result::UnsupportedArchive, "it is one part of a split zip file (spread over several files or "
                                        "disks); join the parts into one zip file first"};
}
Outcome encryptedDirectory() {
    return {result::UnsupportedArchive, "its directory is encrypted (PKWARE central directory encryption)"};
}

// Reads exactly `size` bytes at `offset`; false at the file's end, with `error` set when the device failed.
bool readExactly(int fd, std::uint64_t offset, std::uint8_t* into, size_t size, int& error) {
    // Loops because pread may return fewer bytes than asked. A negative return is taken as a
    // negated errno. A zero return is the file's end and leaves error untouched, so callers start
    // error at 0 to tell the two cases apart.
    for (size_t done = 0; done < size;) {
        const ssize_t n = fsutil::io::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) error = static_cast<int>(-n);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The directory's bytes in order, through a window of the file, so that a large directory is never held
// whole.
class DirectoryBytes {
  public:
    // The window starts empty; next_ is the file offset of the first directory byte not yet read
    // into it, and end_ is where the directory stops.
    DirectoryBytes(int fd, std::uint64_t begin, std::uint64_t end) : fd_(fd), next_(begin), end_(end) {}

    // The next `size` bytes, or null when the directory ends first or the device fails (error()).
    const std::uint8_t* take(size_t size) {
        // Refills only when the request runs past the buffered bytes. It drops the bytes already
        // taken, then reads enough to hold at least kWindow bytes, or size if that is larger,
        // capped by what is left of the directory.
        if (at_ + size > window_.size()) {
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(at_));
            at_ = 0;
            const size_t wanted = std::max(size, kWindow) - window_.size();
            const size_t more = static_cast<size_t>(std::min<std::uint64_t>(wanted, end_ - next_));
            const size_t had = window_.size();
            window_.resize(had + more);
            if (!readExactly(fd_, next_, window_.data() + had, more, error_)) {
                window_.resize(had);
                return nullptr;
            }
            next_ += more;
            // The directory ended before size bytes were available; error_ stays 0 here, which
            // callers read as truncation rather than a device failure.
            if (window_.size() < size) return nullptr;
        }
        const std::uint8_t* bytes = window_.data() + at_;
        at_ += size;
        return bytes;
    }
    int error() const { return error_; }

  private:
    // 1 MiB. The largest central header is 46 + 3 × 65535 = 196651 bytes, so any single take fits
    // in one refill.
    static constexpr size_t kWindow = 1 << 20; // more than the largest central header
    int fd_;
    std::uint64_t next_, end_;
    std::vector<std::uint8_t> window_;
    size_t at_ = 0;
    int error_ = 0;
};

struct EndRecord {
    std::uint64_t at = 0; // where it starts
    std::uint64_t count = 0, directoryOffset = 0, directorySize = 0;
    // For a plain archive this is the end record's offset; when a ZIP64 record exists it is that
    // record's offset, because the directory comes before it.
    std::uint64_t directoryLimit = 0; // where the directory must end: the ZIP64 record or the end record
};

// Finds the end record (the last one whose comment reaches the file's end; else the last that fits) and the
// ZIP64 record it may point to.
Outcome readEnd(int fd, const fs::path& file, std::uint64_t size, EndRecord& end) {
    const auto notZip = Outcome(result::NotAZipFile,
                                file.string() + " has no end-of-directory record: it is not a zip file, or "
                                                "its end is cut off");
    if (size < kEndSize) return notZip;
    // The comment length is 16 bits, so the record starts within the last 22 + 65535 bytes. A
    // 100-byte file is read whole.
    const auto tailSize = static_cast<size_t>(std::min<std::uint64_t>(size, kEndSize + 0xFFFF));
    const std::uint64_t tailAt = size - tailSize;
    std::vector<std::uint8_t> tail(tailSize);
    int error = 0;
    if (!readExactly(fd, tailAt, tail.data(), tailSize, error))
        return systemFailure(error ? error : EIO, "read", file, result::CannotReadFile);
    std::optional<size_t> exact, fitting;
    // Scans backwards from the last position a record could start. It stops at the first record
    // whose comment ends exactly at the file's end, and remembers the first (highest) record whose
    // comment ends earlier as a fallback.
    for (size_t i = tailSize - kEndSize + 1; i-- > 0 && !exact;) {
        if (le32(&tail[i]) != kEndSignature) continue;
        const size_t reach = i + kEndSize + le16(&tail[i + 20]);
        if (reach == tailSize)
            exact = i;
        else if (reach < tailSize && !fitting)
            fitting = i;
    }
    if (!exact && !fitting) return notZip;
    const std::uint8_t* record = &tail[exact ? *exact : *fitting];
    end.at = tailAt + static_cast<std::uint64_t>(record - tail.data());
    // This disk's number, the directory's disk, the entries on this disk and the total entries;
    // all must describe a single-disk archive unless ZIP64 takes over.
    const std::uint16_t disk = le16(record + 4), directoryDisk = le16(record + 6);
    const std::uint16_t here = le16(record + 8), total = le16(record + 10);
    end.count = total;
    end.directorySize = le32(record + 12);
    end.directoryOffset = le32(record + 16);
    end.directoryLimit = end.at;

    std::uint8_t locator[kLocatorSize];
    // A ZIP64 locator, if present, sits immediately before the end record. A read failure here
    // leaves error set, and the first else-if branch reports it.
    if (end.at >= kLocatorSize && readExactly(fd, end.at - kLocatorSize, locator, kLocatorSize, error) &&
        le32(locator) == kZip64LocatorSignature) {
        const std::uint32_t recordDisk = le32(locator + 4), disks = le32(locator + 16);
        const std::uint64_t recordAt = le64(locator + 8);
        // The ZIP64 record must be on disk 0 and the archive must span at most one disk.
        if (recordDisk != 0 || disks > 1) return splitArchive();
        const std::uint64_t locatorAt = end.at - kLocatorSize;
        std::uint8_t zip64[kZip64EndSize];
        // The ZIP64 record must fit wholly between its stated offset and the locator.
        if (recordAt > locatorAt || locatorAt - recordAt < kZip64EndSize ||
            !readExactly(fd, recordAt, zip64, kZip64EndSize, error) || le32(zip64) != kZip64EndSignature) {
            if (error) return systemFailure(error, "read", file, result::CannotReadFile);
            return damagedDirectory("its ZIP64 end record is missing");
        }
        // Version 6.2 is needed to read a directory that is encrypted.
        if ((le16(zip64 + 14) & 0xFF) >= 62) return encryptedDirectory();
        // Both disk numbers in the ZIP64 record must be 0, and the entries on this disk must equal
        // the total.
        if (le32(zip64 + 16) != 0 || le32(zip64 + 20) != 0 || le64(zip64 + 24) != le64(zip64 + 32))
            return splitArchive();
        end.count = le64(zip64 + 32);
        end.directorySize = le64(zip64 + 40);
        end.directoryOffset = le64(zip64 + 48);
        end.directoryLimit = recordAt;
    } else if (error) {
        return systemFailure(error, "read", file, result::CannotReadFile);
    } else if (disk != 0 || directoryDisk != 0 || here != total) {
        return splitArchive();
    }
    // Written as a subtraction so that a huge offset plus size cannot wrap. With limit 1000,
    // offset 900 and size 200, 200 > 100 marks the directory as damaged.
    if (end.directoryOffset > end.directoryLimit ||
        end.directorySize > end.directoryLimit - end.directoryOffset)
        return damagedDirectory("it does not lie inside the file, before its end record");
    // Every central header takes at least 46 bytes, so 460 directory bytes hold at most 10
    // entries. This stops a forged count from driving the read loop far beyond the data.
    if (end.count > end.directorySize / kCentralSize)
        return damagedDirectory("it claims " + std::to_string(end.count) + " entries, more than its " +
                                std::to_string(end.directorySize) + " bytes can hold");
    return {};
}

// Reads one central header's fields that the program uses; false when its ZIP64 field lacks a value that
// the header defers to it.
bool readCentral(const std::uint8_t* header, const std::uint8_t* rest, CentralEntry& entry, bool& otherDisk,
                 bool& falseUtf8) {
    entry.madeBy = le16(header + 4);
    entry.flags = le16(header + 8);
    entry.method = le16(header + 10);
    entry.compressedSize = le32(header + 20);
    entry.size = le32(header + 24);
    const std::uint16_t nameSize = le16(header + 28), extraSize = le16(header + 30);
    std::uint32_t diskStart = le16(header + 34);
    entry.externalAttributes = le32(header + 38);
    entry.localOffset = le32(header + 42);
    const std::string_view stored(reinterpret_cast<const char*>(rest), nameSize);
    std::optional<std::string> unicodeName;
    // A saturated value (0xFFFFFFFF, or 0xFFFF for the disk) means the real value is stored in the
    // ZIP64 extra field.
    const bool needsZip64 = entry.size == 0xFFFFFFFF || entry.compressedSize == 0xFFFFFFFF ||
                            entry.localOffset == 0xFFFFFFFF || diskStart == 0xFFFF;
    // It stays false while fields are deferred and no 0x0001 field has been found, so a missing
    // ZIP64 field makes the header fail.
    bool zip64Whole = !needsZip64;
    const std::uint8_t* extra = rest + nameSize;
    for (size_t at = 0; at + 4 <= extraSize;) {
        const std::uint16_t id = le16(extra + at), length = le16(extra + at + 2);
        const std::uint8_t* data = extra + at + 4;
        if (at + 4 + length > extraSize) break; // a torn last field, as some writers pad: ignored
        at += 4 + size_t{length};
        // The values come packed in the order size, compressed size, offset, disk. If only the
        // compressed size and offset are saturated, the field holds 16 bytes: compressed size at 0
        // and offset at 8.
        if (id == 0x0001 && needsZip64) {
            // Only the fields the header saturated are here, in this order.
            size_t used = 0;
            zip64Whole = true;
            const auto take64 = [&](std::uint64_t& field) {
                if (used + 8 > length) return false;
                field = le64(data + used);
                used += 8;
                return true;
            };
            if (entry.size == 0xFFFFFFFF) zip64Whole &= take64(entry.size);
            if (entry.compressedSize == 0xFFFFFFFF) zip64Whole &= take64(entry.compressedSize);
            if (entry.localOffset == 0xFFFFFFFF) zip64Whole &= take64(entry.localOffset);
            if (diskStart == 0xFFFF) {
                zip64Whole &= used + 4 <= length;
                if (zip64Whole) diskStart = le32(data + used);
            }
        } else if (id == 0x9901 && length >= 7 && entry.method == kAesMethod) {
            // Only for entries stored with the AES method: byte 4 gives the strength and bytes 5–6
            // the real compression method, which replaces 99. An entry without this field keeps
            // method 99.
            entry.aesStrength = data[4];
            entry.method = le16(data + 5);
        } else if (id == 0x7075 && length >= 5 && data[0] == 1) {
            // Info-ZIP's Unicode path: valid while it belongs to the name as stored beside it.
            const auto crc = static_cast<std::uint32_t>(crc32(0, rest, nameSize));
            const std::string_view name(reinterpret_cast<const char*>(data + 5), length - 5u);
            if (le32(data + 1) == crc && validUtf8(name)) unicodeName = std::string(name);
        }
    }
    // Uses the disk number after the ZIP64 field may have replaced the 16-bit one.
    otherDisk = diskStart != 0;
    entry.name = unicodeName ? *unicodeName : decodeName(stored, entry.flags & kUtf8Flag);
    // Checks the stored bytes even when a Unicode path replaced the name, so a false UTF-8 flag
    // still fails the entry.
    falseUtf8 = (entry.flags & kUtf8Flag) && !validUtf8(stored);
    return zip64Whole;
}

} // namespace

bool CentralEntry::isFolder() const {
    // A trailing slash or backslash decides first. Next comes a Unix mode that has file-type bits;
    // a mode with only permission bits falls through to the DOS folder attribute.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
    if (const auto mode = unixMode(); mode && (*mode & S_IFMT) != 0) return S_ISDIR(*mode);
    return (externalAttributes & 0x10) != 0; // the DOS folder attribute
}

bool CentralEntry::isSymlink() const {
    const auto mode = unixMode();
    return mode && S_ISLNK(*mode);
}

std::optional<mode_t> CentralEntry::unixMode() const {
    // For example, madeBy 0x031E gives host 3, and external attributes 0x41ED0000 give mode 0x41ED
    // (octal 040755), a directory.
    const unsigned host = madeBy >> 8;
    const mode_t mode = externalAttributes >> 16;
    if ((host != kUnixHost && host != kOsXHost) || mode == 0) return std::nullopt;
    return mode;
}

std::string CentralEntry::encryption() const {
    // Bit 0 of the flags marks the entry as encrypted at all.
    if (!(flags & 1)) return "none";
    if (flags & kStrongEncryptionFlag) return "PKWARE strong encryption";
    switch (aesStrength) {
    case 1:
        return "AES-128";
    case 2:
        return "AES-192";
    case 3:
        return "AES-256";
    default:
        // With no strength from the AES field, an entry that still has method 99 had no usable AES
        // field; any other encrypted entry is taken as ZipCrypto.
        return method == kAesMethod ? "AES of an unknown strength" : "ZipCrypto";
    }
}

std::string methodName(std::uint16_t method) {
    // Methods 20 and 93 both map to Zstandard. Numbers not listed print as "method N", for example
    // "method 7".
    switch (method) {
    case 0:
        return "Store";
    case 1:
        return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5:
        return "Reduce";
    case 6:
        return "Implode";
    case 8:
        return "Deflate";
    case 9:
        return "Deflate64";
    case 10:
        return "PKWARE DCL Implode";
    case 12:
        return "BZip2";
    case 14:
        return "LZMA";
    case 16:
        return "IBM z/OS CMPSC";
    case 18:
        return "IBM TERSE";
    case 19:
        return "IBM LZ77";
    case 20:
    case 93:
        return "Zstandard";
    case 94:
        return "MP3";
    case 95:
        return "XZ";
    case 96:
        return "JPEG";
    case 97:
        return "WavPack";
    case 98:
        return "PPMd";
    case kAesMethod:
        return "AES without its AES field";
    default:
        return "method " + std::to_string(method);
    }
}

std::string decodeName(std::string_view stored, bool utf8) {
    // Bytes marked as UTF-8 that are not are a writer's mistake: they are read as code page 437 then.
    if (utf8 && validUtf8(stored)) return std::string(stored);
    // Bytes below 0x80 map to themselves; higher bytes index the table at byte − 0x80, so 0x81
    // uses kCp437High[1].
    std::u16string text;
    for (const char c : stored) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 0x80 ? static_cast<char16_t>(byte) : kCp437High[byte - 0x80];
    }
    return fsutil::toUtf8(text);
}

Outcome readCentralDirectory(int fd, const fs::path& file, std::uint64_t size,
                             std::vector<CentralEntry>& entries) {
    // Cleared first. On failure the vector keeps only the entries read before the failing one, and
    // in the second pass their data offsets may be unset.
    entries.clear();
    EndRecord end;
    if (Outcome found = readEnd(fd, file, size, end); !found.ok()) return found;

    DirectoryBytes directory(fd, end.directoryOffset, end.directoryOffset + end.directorySize);
    for (std::uint64_t i = 0; i < end.count; ++i) {
        const std::uint8_t* header = directory.take(kCentralSize);
        // An archive-extra-data record in place of the first header means the directory that
        // follows is encrypted.
        if (header && le32(header) == kArchiveExtraDataSignature && i == 0) return encryptedDirectory();
        if (header && le32(header) != kCentralSignature)
            return damagedDirectory("the header of its entry " + std::to_string(i + 1) + " is missing");
        // The variable part holds the name, extra field and comment, whose lengths sit at offsets
        // 28, 30 and 32 of the header.
        const std::uint8_t* rest =
            header ? directory.take(size_t{le16(header + 28)} + le16(header + 30) + le16(header + 32))
                   : nullptr;
        // A null pointer is either a device failure, reported as a read failure, or a directory
        // that ends too soon, reported as damage.
        if (!rest) {
            if (directory.error())
                return systemFailure(directory.error(), "read", file, result::CannotReadFile);
            return damagedDirectory("it ends inside the header of its entry " + std::to_string(i + 1));
        }
        CentralEntry entry;
        bool otherDisk = false, falseUtf8 = false;
        const bool whole = readCentral(header, rest, entry, otherDisk, falseUtf8);
        if (otherDisk) return splitArchive();
        if (entry.flags & kMaskedHeadersFlag) return encryptedDirectory();
        if (falseUtf8)
            return damagedDirectory("the name of the entry " + entry.name +
                                    " (read as code page 437) is marked as UTF-8 but is not");
        if (!whole) return damagedDirectory("the ZIP64 sizes of the entry " + entry.name + " are missing");
        entries.push_back(std::move(entry));
    }

    // Each entry's local header and data lie before the directory, apart from every other entry's.
    struct Span {
        std::uint64_t begin, end;
        size_t entry;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        CentralEntry& entry = entries[i];
        // Each local header and its data must lie before the directory starts.
        const std::uint64_t limit = end.directoryOffset;
        std::uint8_t local[kLocalSize];
        int error = 0;
        if (entry.localOffset > limit || limit - entry.localOffset < kLocalSize)
            return damagedDirectory("the local header of the entry " + entry.name +
                                    " would lie inside the directory or past the end of the file");
        if (!readExactly(fd, entry.localOffset, local, kLocalSize, error))
            return systemFailure(error ? error : EIO, "read", file, result::CannotReadFile);
        if (le32(local) != kLocalSignature)
            return damagedDirectory("the entry " + entry.name + " has no local header at offset " +
                                    std::to_string(entry.localOffset));
        if (le16(local + 6) & kMaskedHeadersFlag) return encryptedDirectory();
        // Uses the local header's own name and extra lengths, which may differ from the central
        // ones. A local header at 0 with an 8-byte name and no extra field puts the data at 38.
        entry.dataOffset = entry.localOffset + kLocalSize + le16(local + 26) + le16(local + 28);
        if (entry.dataOffset > limit || entry.compressedSize > limit - entry.dataOffset)
            return damagedDirectory("the data of the entry " + entry.name +
                                    " would reach into the directory or past the end of the file");
        spans.push_back({entry.localOffset, entry.dataOffset + entry.compressedSize, i});
    }
    // Sorted by start, with ties broken by entry index. Comparing neighbours is enough: if spans j
    // < k overlap, span j + 1 starts no later than k, so it begins before j ends and overlaps j.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return std::tie(a.begin, a.entry) < std::tie(b.begin, b.entry);
    });
    for (size_t k = 1; k < spans.size(); ++k)
        if (spans[k].begin < spans[k - 1].end)
            return {result::DamagedArchive,
                    "the entries " + entries[spans[k - 1].entry].name + " and " +
                        entries[spans[k].entry].name +
                        " overlap: their data share bytes of the file, as in a zip bomb"};

    // The views point into the entries' names, which stay in place because entries is not resized
    // after this point. Names compare byte for byte after decoding, so "A" and "a" count as
    // different.
    std::set<std::string_view> names;
    for (const auto& entry : entries)
        if (!names.insert(entry.name).second)
            return {result::DuplicateName, "the zip file holds two entries named " + entry.name};
    return {};
}

} // namespace archive::engine

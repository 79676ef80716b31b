/*
 * Writes and reads the text manifest kept beside a backup image's dictionary, and hashes files
 * with 128-bit XXH3. text and parse share one line format: a header line, then tab-separated
 * dictionary, time and file records, where a file record holds hash, size and name. Hasher wraps
 * an XXH3 streaming state. streamFile hashes a file while handing each piece read to a callback,
 * after first reporting the file's size; hashFile only hashes.
 */
#include "dbserver/internal/Manifest.h"

#include "dbserver/DbError.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace dbserver::manifest {

namespace fs = std::filesystem;

// parse requires the first line to equal this text exactly.
constexpr const char* kHeader = "backup image manifest 1";

std::string fileName(const std::string& dictionaryName) {
    return dictionaryName + ".manifest";
}

// A file record reads "file", hash, decimal size and name, with a tab between each, in the order
// parse expects.
std::string text(const Manifest& manifest) {
    std::string out =
        std::string(kHeader) + "\ndictionary\t" + manifest.dictionary + "\ntime\t" + manifest.time + "\n";
    for (const auto& file : manifest.files)
        out += "file\t" + file.hash + "\t" + std::to_string(file.size) + "\t" + file.name + "\n";
    return out;
}

// With no manifest, the result is nullopt. A manifest that exists but cannot be parsed throws from
// parse.
std::optional<Manifest> readBeside(const fs::path& dictionaryFile) {
    const fs::path path =
        fsutil::resolveNative(dictionaryFile.parent_path() / fileName(dictionaryFile.filename().string()));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), path.string());
}

// A repeated dictionary or time line overrides the earlier one, and any other line refuses the
// whole text. The size must be 1 to 19 digits, so stoull always fits: the largest,
// 9999999999999999999, is below 2^64.
Manifest parse(const std::string& text, const std::string& shownName) {
    std::istringstream in(text);
    std::string line;
    const auto refuse = [&](const std::string& why) {
        return DbError("the manifest " + shownName + " cannot be read: " + why);
    };
    // An empty text fails here too, because getline reads nothing.
    if (!std::getline(in, line) || line != kHeader)
        throw refuse("it does not start with \"" + std::string(kHeader) + "\"");
    Manifest manifest;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, '\t');)
            fields.push_back(field);
        if (fields.size() == 2 && fields[0] == "dictionary") {
            manifest.dictionary = fields[1];
        } else if (fields.size() == 2 && fields[0] == "time") {
            manifest.time = fields[1];
        } else if (fields.size() == 4 && fields[0] == "file" && fields[1].size() == 32 &&
                   fields[2].find_first_not_of("0123456789") == std::string::npos && !fields[2].empty() &&
                   fields[2].size() < 20) {
            // The fields go into the struct in the order name, size, hash.
            manifest.files.push_back({fields[3], std::stoull(fields[2]), fields[1]});
        } else {
            throw refuse("the line \"" + line + "\" is not a manifest record");
        }
    }
    return manifest;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r gives UTC. The result, such as "YYYY-MM-DDTHH:MM:SSZ", is 20 characters and fits
    // the 32-byte buffer.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The XXH3 state lives behind a unique_ptr, and this struct's destructor frees it.
struct Hasher::State {
    XXH3_state_t* xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
    // XXH3_createState returns null when it cannot allocate.
    if (!state_->xxh) throw std::bad_alloc();
    XXH3_128bits_reset(state_->xxh);
}
Hasher::~Hasher() = default;

void Hasher::update(const void* data, size_t size) {
    XXH3_128bits_update(state_->xxh, data, size);
}

// Reading the digest does not end the stream. The text is 32 hex digits, the high 64 bits and then
// the low 64 bits, 16 digits each, plus a NUL byte: the 33 bytes of the buffer, and the 32 that
// parse requires of a hash.
std::string Hasher::hex() const {
    const XXH128_hash_t hash = XXH3_128bits_digest(state_->xxh);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                  static_cast<unsigned long long>(hash.low64));
    return text;
}

// The size comes from fstat once, before any read, and exactly that many bytes are read. If the
// file grows, the extra bytes are ignored; if it shrinks, the call throws. start receives the size
// before the first piece. A piece's bytes are only valid during its call.
std::string streamFile(const fs::path& file, size_t pieceSize,
                       const std::function<void(std::uint64_t)>& start,
                       const std::function<void(const char*, size_t)>& piece) {
    const auto cannotRead = [&](int error) {
        return DbError("cannot read " + file.string() + ": " + std::strerror(error), DbErrorKind::Io);
    };
    const fsutil::Fd fd = fsutil::io::openForReading(file);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) throw cannotRead(errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    start(size);
    Hasher hasher;
    std::vector<char> buffer(pieceSize);
    for (std::uint64_t done = 0; done < size;) {
        // Each read asks for at most the bytes still due: with 1 MiB pieces, a 2.5 MiB file is
        // read as 1, 1 and 0.5 MiB.
        const ssize_t n =
            fsutil::io::read(fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), size - done));
        // fsutil::io::read reports failure as a negated errno.
        if (n < 0) throw cannotRead(static_cast<int>(-n));
        if (n == 0) throw DbError("the file " + file.string() + " shrank while it was read", DbErrorKind::Io);
        hasher.update(buffer.data(), static_cast<size_t>(n));
        piece(buffer.data(), static_cast<size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    return hasher.hex();
}

// Reads until end of file in 1 MiB pieces, with no size fixed in advance. The same contents give
// the same hex as streamFile.
std::string hashFile(const fs::path& file) {
    const fsutil::Fd fd = fsutil::io::openForReading(file);
    if (!fd) throw DbError("cannot read " + file.string() + ": " + std::strerror(errno));
    Hasher hasher;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = fsutil::io::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) throw DbError("cannot read " + file.string() + ": " + std::strerror(static_cast<int>(-n)));
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<size_t>(n));
    }
    return hasher.hex();
}

} // namespace dbserver::manifest

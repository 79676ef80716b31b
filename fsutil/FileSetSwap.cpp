/*
 * Replaces or removes a set of files in one folder so that, after a crash, they are either all old
 * or all new. New files are written into a staging folder beside them as new.N. commit() writes a
 * checksummed journal, moves each target aside into old/N, moves each new file in, and then writes
 * a COMMITTED mark. finish() afterwards sends the old files to a kept folder or deletes them.
 * recover() runs on staging folders left behind: it finishes the ones with the mark, rolls back
 * the ones with only a journal, and removes the rest. FileTreeSwap spreads paths over one
 * FileSetSwap per subfolder, and lockFolder() runs recover() before it hands out a lock.
 */
#include "fsutil/FileSetSwap.h"

#include "fsutil/Paths.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace fsutil {
namespace {

// A staging folder is this prefix plus 6 letters or digits. The journal is capped at 4 << 20 bytes
// (4,194,304) and at 100000 entries.
constexpr std::string_view kStagingPrefix = "TEMP_SWAP.";
constexpr size_t kStagingSuffixLength = 6;
constexpr const char* kJournal = "JOURNAL";
constexpr const char* kCommitted = "COMMITTED";
constexpr const char* kJournalHeader = "swap 2";
constexpr size_t kMaxJournalSize = 4 << 20;
constexpr size_t kMaxEntries = 100000;

// Index N is an item's position in items_. Its new file waits at staging/new.N, and whatever stood
// at its target moves to staging/old/N.
std::string newName(size_t index) {
    return "new." + std::to_string(index);
}
fs::path newFile(const fs::path& staging, size_t index) {
    return staging / newName(index);
}
fs::path oldFile(const fs::path& staging, size_t index) {
    return staging / "old" / std::to_string(index);
}

// lstat is used so that a link is seen as a link rather than as what it points to.
std::optional<struct stat> look(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}
bool present(const fs::path& path) {
    return look(path).has_value();
}
bool isRegularFile(const fs::path& path) {
    const auto info = look(path);
    return info && S_ISREG(info->st_mode);
}
bool isRealFolder(const fs::path& path) {
    const auto info = look(path);
    return info && S_ISDIR(info->st_mode);
}

// A leftover that fails a check: reported, never replayed.
[[noreturn]] void untrusted(const fs::path& staging, const std::string& why) {
    // Every check on a leftover ends here, and the leftover is left untouched on disk.
    throw std::system_error(EPERM, std::generic_category(),
                            "the staging folder " + staging.string() + " was left alone: " + why +
                                "; check it and remove it by hand");
}

// The result is 16 zero-padded hex digits of XXH3-64; the 17th byte holds the terminator.
std::string checksum(std::string_view text) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(text.data(), text.size())));
    return hex;
}

struct Journal {
    struct Entry {
        size_t index;
        std::string name;
        bool replacement;
    };
    std::optional<std::string> keep;
    std::vector<Entry> entries;

    // The format is a header line, an optional keep line, one tab-separated place or retire line
    // per entry, and a final sum line over all the text before it.
    std::string text() const {
        std::string out = std::string(kJournalHeader) + "\n";
        if (keep) out += "keep\t" + *keep + "\n";
        for (const auto& e : entries)
            out += std::string(e.replacement ? "place" : "retire") + "\t" + std::to_string(e.index) + "\t" +
                   e.name + "\n";
        return out + "sum\t" + checksum(out) + "\n";
    }

    // The journal of a staging folder, every line checked; throws through untrusted() on the first flaw.
    static Journal read(const fs::path& staging) {
        // The journal must be a regular file owned by the effective user and within the size cap
        // before it is opened.
        const fs::path file = staging / kJournal;
        const auto info = look(file);
        if (!info || !S_ISREG(info->st_mode)) untrusted(staging, "its journal is not a plain file");
        if (info->st_uid != ::geteuid()) untrusted(staging, "its journal belongs to another user");
        if (static_cast<size_t>(info->st_size) > kMaxJournalSize)
            untrusted(staging, "its journal is too large");
        std::string text;
        {
            // O_NOFOLLOW keeps a link put in place after the lstat from being followed.
            const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) untrusted(staging, "its journal cannot be read");
            char buffer[1 << 16];
            for (ssize_t n; (n = io::read(fd.get(), buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<size_t>(n));
        }
        // The last "sum\t" marks the sum line. The substring drops the 4-byte tag and the final
        // newline, so "sum\t0123456789abcdef\n" compares its 16 digits with the checksum of
        // everything before it.
        const size_t sumAt = text.rfind("sum\t");
        if (sumAt == std::string::npos || text.back() != '\n' ||
            text.substr(sumAt + 4, text.size() - sumAt - 5) !=
                checksum(std::string_view(text).substr(0, sumAt)))
            untrusted(staging, "its journal fails its checksum");
        Journal journal;
        std::istringstream lines(text.substr(0, sumAt));
        std::string line;
        if (!std::getline(lines, line) || line != kJournalHeader)
            untrusted(staging, "its journal is of an unknown kind");
        std::set<size_t> indexes;
        std::set<std::string> names;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::stringstream stream(line);
            for (std::string field; std::getline(stream, field, '\t');)
                fields.push_back(field);
            // Only one keep line is taken; a second one falls through to the entry check and is
            // refused.
            if (fields.size() == 2 && fields[0] == "keep" && !journal.keep && isPlainName(fields[1]) &&
                !FileSetSwap::isStagingName(fields[1])) {
                journal.keep = fields[1];
                continue;
            }
            size_t index = 0;
            // The index must print back to its own text, so "007" (which parses as 7) and "+1" are
            // refused. Indexes and names must each be unique.
            const bool valid =
                fields.size() == 3 && (fields[0] == "place" || fields[0] == "retire") &&
                std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), index).ec ==
                    std::errc() &&
                std::to_string(index) == fields[1] && index < kMaxEntries && indexes.insert(index).second &&
                isPlainName(fields[2]) && !FileSetSwap::isStagingName(fields[2]) &&
                names.insert(fields[2]).second;
            if (!valid)
                untrusted(staging, "its journal holds the line \"" + line + "\", which is not a plain entry");
            journal.entries.push_back({index, fields[2], fields[0] == "place"});
        }
        return journal;
    }
};

// Moves a regular file by a rename; a link or a folder where a file should be is never moved.
void moveFile(const fs::path& staging, const fs::path& from, const fs::path& to) {
    if (!isRegularFile(from)) untrusted(staging, from.string() + " is not a plain file");
    io::renameOrThrow(from, to);
}

// Puts back what a swap moved: placed files return to the staging folder, old ones to their places.
void rollBack(const fs::path& folder, const fs::path& staging, const Journal& journal) {
    // Entries are undone in reverse order. A placed file, whose new.N is gone while its target
    // exists, goes back to staging; then old/N returns to its target.
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
        const fs::path target = folder / it->name;
        if (it->replacement && !present(newFile(staging, it->index)) && present(target))
            moveFile(staging, target, newFile(staging, it->index));
        if (present(oldFile(staging, it->index))) moveFile(staging, oldFile(staging, it->index), target);
    }
    // The restored names are synced before the staging folder, and with it the journal, is
    // removed.
    io::syncFolderOrThrow(folder);
    if (const int error = io::removeTree(staging); error != 0) io::fail(error, "cannot remove", staging);
}

// After the mark: the old files, under their own names again, go to the kept folder or away, and the
// staging folder goes. Each step can be run again after a crash.
void finish(const fs::path& folder, const fs::path& staging, const Journal& journal) {
    if (journal.keep) {
        const fs::path kept = staging / "kept";
        // A kept folder may already exist from a finish() that crashed part way, and it is reused.
        bool any = isRealFolder(kept);
        for (const auto& entry : journal.entries) {
            // Entries whose old file has already moved, or never existed, are skipped, which is
            // what lets finish() run again.
            if (!present(oldFile(staging, entry.index))) continue;
            if (!any) {
                if (const int error = io::makeFolder(kept); error != 0) io::fail(error, "cannot make", kept);
                any = true;
            }
            moveFile(staging, oldFile(staging, entry.index), kept / entry.name);
        }
        if (any) {
            // An existing folder of the keep name is replaced whole by the new kept folder.
            const fs::path keep = folder / *journal.keep;
            if (const int error = io::removeTree(keep); error != 0) io::fail(error, "cannot remove", keep);
            io::renameOrThrow(kept, keep);
        }
    }
    // Without a keep folder, the old files go with the staging folder.
    if (const int error = io::removeTree(staging); error != 0) io::fail(error, "cannot remove", staging);
    io::syncFolderOrThrow(folder);
}

void requirePlainTarget(const fs::path& folder, const std::string& name) {
    const auto info = look(folder / name);
    // A missing target is fine. A link or a folder is refused so that the rename neither replaces
    // a link nor fails on a folder.
    if (!info) return;
    if (S_ISLNK(info->st_mode)) io::fail(ELOOP, "a link stands where a file goes:", folder / name);
    if (S_ISDIR(info->st_mode)) io::fail(EISDIR, "a folder stands where a file goes:", folder / name);
}

void requirePlainName(const std::string& name) {
    if (!isPlainName(name) || FileSetSwap::isStagingName(name))
        throw std::invalid_argument("'" + name + "' is not a plain file name");
}

fs::path makeStagingFolder(const fs::path& folder) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(kStagingPrefix);
        for (size_t i = 0; i < kStagingSuffixLength; ++i)
            name += kLetters[random() % (sizeof kLetters - 1)];
        const fs::path staging = folder / name;
        const int error = io::makeFolder(staging);
        if (error == 0) return staging;
        if (error != EEXIST) io::fail(error, "cannot make a staging folder in", folder);
    }
    io::fail(EEXIST, "cannot make a staging folder in", folder);
}

} // namespace

bool isPlainName(std::string_view name) {
    // The needle is built with an explicit length of 3 so that NUL is searched for as well.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool FileSetSwap::isStagingName(std::string_view name) {
    // This matches any name starting "TEMP_SWAP", which is wider than isOwnStagingName(), and such
    // names are refused as file names.
    return fsutil::wildcardMatch("TEMP_SWAP*", name);
}

bool FileSetSwap::isOwnStagingName(std::string_view name) {
    // Only the exact prefix followed by 6 letters or digits counts, so recover() never touches
    // other names that match the pattern.
    if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + kStagingSuffixLength)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kStagingPrefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

FileSetSwap::FileSetSwap(const CheckedPath& folder) : folder_(folder.native()) {
    staging_ = makeStagingFolder(folder_);
    // The staging folder is locked at once, so recover() in another process skips it while this
    // swap lives.
    lock_ = FileLock::tryLock(staging_, true);
}

FileSetSwap::~FileSetSwap() {
    if (committed_) return;
    // An uncommitted swap discards its staging folder along with the staged files.
    io::removeTree(staging_);
}

fs::path FileSetSwap::stage(const std::string& name) {
    requirePlainName(name);
    items_.push_back({name, true});
    // The caller writes the new file at this path before commit().
    return newFile(staging_, items_.size() - 1);
}

void FileSetSwap::retire(const std::string& name) {
    requirePlainName(name);
    items_.push_back({name, false});
}

void FileSetSwap::keepReplacedIn(const std::string& folderName) {
    requirePlainName(folderName);
    keep_ = folderName;
}

// The journal and a folder sync come before any rename, so a crash after the first move always
// finds a journal to roll back by. The COMMITTED mark is written only after both folders are
// synced; once it exists, recover() finishes instead of rolling back.
void FileSetSwap::commit() {
    Journal journal;
    journal.keep = keep_;
    std::set<std::string> names;
    for (size_t i = 0; i < items_.size(); ++i) {
        // A name may appear once, and a retire is dropped when no regular file is there.
        if (!names.insert(items_[i].name).second)
            throw std::invalid_argument("'" + items_[i].name + "' is swapped twice");
        if (items_[i].replacement)
            requirePlainTarget(folder_, items_[i].name);
        else if (!isRegularFile(folder_ / items_[i].name))
            continue; // nothing there to retire
        journal.entries.push_back({i, items_[i].name, items_[i].replacement});
    }
    if (const int error = io::makeFolder(staging_ / "old"); error != 0)
        io::fail(error, "cannot make", staging_ / "old");
    io::writeFileWhole(staging_ / kJournal, journal.text());
    io::syncFolderOrThrow(folder_); // the staging folder's name lasts before the first file moves
    try {
        // Retired files first, then each replaced file aside and its new one in.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& entry : journal.entries) {
                // Pass 0 moves retired files aside; pass 1 moves each replaced file aside and then
                // puts its new file in.
                if (entry.replacement != (pass == 1)) continue;
                const fs::path target = folder_ / entry.name;
                if (present(target)) io::renameOrThrow(target, oldFile(staging_, entry.index));
                if (entry.replacement) io::renameOrThrow(newFile(staging_, entry.index), target);
            }
        io::syncFolderOrThrow(folder_);
        io::syncFolderOrThrow(staging_ / "old");
        io::writeFileWhole(staging_ / kCommitted, "committed\n");
    } catch (...) {
        rollBack(folder_, staging_, journal);
        // rollBack() has already removed the staging folder, so the destructor must not.
        committed_ = true; // nothing left to remove
        throw;
    }
    committed_ = true;
    // The swap is done; what is left to tidy, recover() tidies if it cannot be done now.
    try {
        // Errors are swallowed because the swap has already taken effect; a later recover()
        // completes the tidying.
        finish(folder_, staging_, journal);
    } catch (const std::exception&) {
    }
}

void FileSetSwap::recover(const CheckedPath& checkedFolder) {
    const fs::path& folder = checkedFolder.native();
    std::error_code ec;
    std::vector<fs::path> found;
    // Only names this program makes are its leftovers; anything else is not its to touch.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (isOwnStagingName(it->path().filename().string())) found.push_back(it->path());
    // A staging folder must be a real folder owned by the effective user before it is locked.
    for (const fs::path& staging : found) {
        const auto info = look(staging);
        if (!info || !S_ISDIR(info->st_mode)) untrusted(staging, "it is not a plain folder");
        if (info->st_uid != ::geteuid()) untrusted(staging, "it belongs to another user");
        const FileLock lock = FileLock::tryLock(staging, true);
        if (!lock) continue; // its swap is still running
        if (present(staging / kCommitted)) {
            if (!isRegularFile(staging / kCommitted))
                untrusted(staging, "its commit mark is not a plain file");
            finish(folder, staging, Journal::read(staging));
        } else if (present(staging / kJournal)) {
            rollBack(folder, staging, Journal::read(staging));
        } else if (const int error = io::removeTree(staging); error != 0) {
            io::fail(error, "cannot remove", staging);
        }
    }
}

FileSetSwap& FileTreeSwap::swapFor(const std::string& relativePath, std::string& name) {
    // The path is split at its last '/'. For example, "a/b/f.db" gives the subfolder "a/b" and the
    // name "f.db", and "f.db" gives "" (the folder itself).
    const size_t slash = relativePath.rfind('/');
    const std::string subfolder = slash == std::string::npos ? "" : relativePath.substr(0, slash);
    name = relativePath.substr(slash == std::string::npos ? 0 : slash + 1);
    // One FileSetSwap serves each subfolder, reused for later paths in it.
    for (auto& [known, swap] : swaps_)
        if (known == subfolder) return *swap;
    fs::path at = folder_.native();
    for (size_t start = 0; !subfolder.empty() && start <= subfolder.size();) {
        const size_t end = std::min(subfolder.find('/', start), subfolder.size());
        const std::string part = subfolder.substr(start, end - start);
        requirePlainName(part);
        at /= part;
        start = end + 1;
        // Each level is created if missing, and any existing link or file at that place is
        // refused.
        if (const int error = io::makeFolder(at); error != 0 && error != EEXIST)
            io::fail(error, "cannot make the folder", at);
        if (!isRealFolder(at)) io::fail(ENOTDIR, "a link or a file stands where a folder goes:", at);
    }
    swaps_.emplace_back(subfolder, std::make_unique<FileSetSwap>(CheckedPath::ofNative(at)));
    return *swaps_.back().second;
}

fs::path FileTreeSwap::stage(const std::string& relativePath) {
    std::string name;
    FileSetSwap& swap = swapFor(relativePath, name);
    return swap.stage(name);
}

void FileTreeSwap::retire(const std::string& relativePath) {
    std::string name;
    swapFor(relativePath, name).retire(name);
}

void FileTreeSwap::commit() {
    // A stable sort by length commits shallower subfolders first, and ties keep their order of
    // first use. Each subfolder commits on its own, so if one throws, the ones before it stay
    // committed.
    std::stable_sort(swaps_.begin(), swaps_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    for (auto& [subfolder, swap] : swaps_)
        swap->commit();
}

FileLock lockFolder(const CheckedPath& folder, bool exclusive) {
    // An exclusive request tries once. A shared request retries 40 times 25 ms apart, about 1 s,
    // and takes a plain shared lock when the exclusive one is busy. Whoever gets the exclusive
    // lock recovers leftovers first, and a shared request keeps it only if share() succeeds.
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (FileLock lock = FileLock::tryLock(folder.native(), true)) {
            FileSetSwap::recover(folder);
            if (exclusive || lock.share()) return lock;
        } else if (!exclusive) {
            if (FileLock shared = FileLock::tryLock(folder.native(), false)) return shared;
        }
        if (exclusive) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
}

void removeStaleFiles(const fs::path& folder, const std::function<bool(std::string_view)>& isOurs) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isOurs(it->path().filename().string()) || !isRegularFile(it->path())) continue;
        try {
            // A file is removed only when an exclusive lock on it can be taken, so a file another
            // holder has locked stays.
            if (FileLock::tryLock(it->path(), true)) io::remove(it->path());
        } catch (const std::system_error&) {
            // gone meanwhile, or not ours to open
        }
    }
}

} // namespace fsutil

/*
 * Implements the zip component over libzip and the archive engine. A fixed settings table gives
 * each setting its id, name, starting value and kind, and SetProperty checks each new value
 * against it before storing. ZipFiles selects files through FilesToProcess and the filters, holds
 * their folders shared, writes the zip to a temporary file, reads it back whole, and only then
 * renames it onto the target. UnzipFiles and TestZipFile share one read path. These three run
 * under an OperationScope, so a call made while one runs returns Busy. Each result and its detail
 * are kept for DescribeResult.
 */
#include "archive/TZipControl.h"

#include "archive/internal/Outcome.h"
#include "archive/internal/ZipEngine.h"
#include "archive/internal/ZipFile.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"
#include "fsutil/TempFile.h"
#include "fsutil/Utf.h"

#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

namespace archive {
namespace {

namespace fs = std::filesystem;

// One row of the settings table. The kind held in stored is the only variant alternative that
// SetProperty accepts for this setting, and a readOnly row refuses every write.
struct Setting {
    int id;
    std::string_view name;
    ZipValue stored; // the value a new component starts from
    bool readOnly = false;
};

// A new component's date filters span these days, so a file modified before 1900 is left out until
// MinDateToProcess is lowered.
const ZipDate kMinDate{1900, 1, 1};
const ZipDate kMaxDate{9999, 12, 31};

// Built once on first use. Lookups scan it in order, and every id and every name appears once.
const std::vector<Setting>& settings() {
    using namespace dispid;
    static const std::vector<Setting> table = {
        {ZipFilename, "ZipFilename", u""},
        {SplitSize, "SplitSize", 0},
        {SpanMultipleDisks, "SpanMultipleDisks", 2},
        {UseTempFile, "UseTempFile", true},
        {TempFolder, "TempFolder", u""},
        {BasePath, "BasePath", u""},
        {PreservePaths, "PreservePaths", true},
        {ProcessSubfolders, "ProcessSubfolders", false},
        {UnzipToFolder, "UnzipToFolder", u""},
        {FilesToProcess, "FilesToProcess", u""},
        {FilesToExclude, "FilesToExclude", u""},
        {MinDateToProcess, "MinDateToProcess", kMinDate},
        {MaxDateToProcess, "MaxDateToProcess", kMaxDate},
        {MinSizeToProcess, "MinSizeToProcess", 0},
        {MaxSizeToProcess, "MaxSizeToProcess", 0},
        {RequiredFileAttributes, "RequiredFileAttributes", 0},
        {ExcludedFileAttributes, "ExcludedFileAttributes", 24},
        {SkipIfExisting, "SkipIfExisting", false},
        {SkipIfNotExisting, "SkipIfNotExisting", false},
        {SkipIfOlderDate, "SkipIfOlderDate", false},
        {SkipIfOlderVersion, "SkipIfOlderVersion", false},
        {CompressionLevel, "CompressionLevel", 6},
        {ExtraHeaders, "ExtraHeaders", 10},
        {EncryptionPassword, "EncryptionPassword", u""},
        {ZipOpenedFiles, "ZipOpenedFiles", false},
        {BackgroundProcessing, "BackgroundProcessing", false},
        {SfxBinaryModule, "SfxBinaryModule", u""},
        {SfxDefaultPassword, "SfxDefaultPassword", u""},
        {SfxDefaultUnzipToFolder, "SfxDefaultUnzipToFolder", u""},
        {SfxExistingFileBehavior, "SfxExistingFileBehavior", 0},
        {SfxReadmeFile, "SfxReadmeFile", u""},
        {SfxExecuteAfter, "SfxExecuteAfter", u""},
        {SfxInstallMode, "SfxInstallMode", false},
        {SfxProgramGroup, "SfxProgramGroup", u""},
        {SfxProgramGroupItems, "SfxProgramGroupItems", u""},
        {SfxExtensionsToAssociate, "SfxExtensionsToAssociate", u""},
        {SfxIconFilename, "SfxIconFilename", u""},
        {ActiveOperation, "ActiveOperation", 0, true},
    };
    return table;
}

// Throws for an id missing from the table; SetProperty and GetProperty both rely on this to reject
// unknown ids.
const Setting& settingById(int id) {
    for (const auto& setting : settings())
        if (setting.id == id) return setting;
    throw ZipError("Unknown zip setting id " + std::to_string(id));
}

// February allows 29 days in any year, so 1999-02-29 passes. Years 1 to 9999 are accepted even
// though the stored minimum is 1900.
bool validDate(const ZipDate& date) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return date.year >= 1 && date.year <= 9999 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
           date.day <= days[date.month - 1];
}

// Why a value cannot be taken, or empty when it can.
std::string refusal(const Setting& setting, const ZipValue& value) {
    using namespace dispid;
    // The checks run in order: read-only, then kind, then the setting's own range. Because the
    // kind is checked first, number is non-null in every numeric case below.
    if (setting.readOnly) return "it is read-only";
    if (value.index() != setting.stored.index()) return "the value is of the wrong kind";
    const auto* number = std::get_if<std::int32_t>(&value);
    switch (setting.id) {
    case CompressionLevel:
        // For example, 10 is refused and 0 is taken.
        return *number < 0 || *number > 9 ? "the level must be 0 to 9" : "";
    case SplitSize:
        // Only 0, meaning one unsplit zip file, is taken.
        return *number != 0 ? "splitting a zip file into parts is not supported" : "";
    case SpanMultipleDisks:
        return *number < 0 || *number > 2 ? "the value must be 0, 1 or 2" : "";
    case MinSizeToProcess:
    case MaxSizeToProcess:
    case ExtraHeaders:
    case SfxExistingFileBehavior:
        return *number < 0 ? "the value must not be negative" : "";
    case RequiredFileAttributes:
    case ExcludedFileAttributes:
        // Any value from 0 to 0xFFFF is taken, such as the stored 24; -1 and 65536 are not.
        return *number < 0 || *number > 0xFFFF ? "not a set of file attributes" : "";
    case MinDateToProcess:
    case MaxDateToProcess:
        return validDate(std::get<ZipDate>(value)) ? "" : "not a calendar day";
    case SfxBinaryModule:
        // Only an empty module name is taken.
        return std::get<std::u16string>(value).empty() ? "" : "self-extracting zip files are not supported";
    case BackgroundProcessing:
        // Only false is taken.
        return std::get<bool>(value) ? "operations always run on the calling thread" : "";
    default:
        // A setting with no rule here takes any value of its kind.
        return "";
    }
}

// Windows-style file attributes of a file found on disk.
std::int32_t attributesOf(const fs::directory_entry& entry) {
    // A directory starts at 16 and any other entry at 32. Then 1 is added when this process cannot
    // write the path, and 2 for a dot-name, so a writable .profile gives 34.
    constexpr std::int32_t readOnly = 1, hidden = 2, directory = 16, archiveBit = 32;
    std::int32_t attributes = entry.is_directory() ? directory : archiveBit;
    if (::access(entry.path().c_str(), W_OK) != 0) attributes |= readOnly;
    if (entry.path().filename().string().starts_with('.')) attributes |= hidden;
    return attributes;
}

// The local calendar day of a modification time, so the date filters follow this machine's time
// zone.
ZipDate dayOf(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// "*.*" and "name.*" also match names without a dot, as the program's users expect of a mask.
bool maskMatches(std::string_view mask, std::string_view name) {
    // For example, "data.*" matches "data" through the second test, which retries the mask without
    // its ".*".
    if (fsutil::wildcardMatch(mask, name)) return true;
    return mask.ends_with(".*") && name.find('.') == std::string_view::npos &&
           fsutil::wildcardMatch(mask.substr(0, mask.size() - 2), name);
}

// Both ';' and '|' separate items, and empty items are dropped, so "a;;b|" gives "a" and "b".
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t end; (end = list.find_first_of(";|", start)) != std::string::npos; start = end + 1)
        if (end > start) items.push_back(list.substr(start, end - start));
    if (start < list.size()) items.push_back(list.substr(start));
    return items;
}

// A swap's staging folder, which a killed backup, restore or extraction leaves behind.
bool isStagingFolder(std::string_view name) {
    return fsutil::wildcardMatch("TEMP_SWAP*", name);
}

// A temporary file a killed run of the program left: a half-written zip, or an old extraction's part file.
bool isLeftover(std::string_view name) {
    return engine::isZipTempName(name) || fsutil::wildcardMatch("TEMP_*.part", name);
}

// Runs an operation's body; what it throws becomes the operation's result, never the caller's problem.
template <typename Body> engine::Outcome guarded(Body&& body, std::int32_t otherwise) {
    // bad_alloc is caught before std::exception, which it derives from. A system error is mapped
    // from its value through codeForError, with otherwise passed along. Any other exception
    // becomes otherwise, with its message as the detail.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return {result::OutOfMemory, ""};
    } catch (const std::system_error& error) {
        return {engine::codeForError(error.code().value(), otherwise), error.what()};
    } catch (const std::exception& error) {
        return {otherwise, error.what()};
    }
}

// Resets ActiveOperation when the operation ends, however it ends.
class OperationScope {
  public:
    // Clears the abort flag, so a request left over from an earlier operation cannot cancel this
    // one.
    OperationScope(std::int32_t& active, std::atomic<bool>& abort, std::int32_t operation) : active_(active) {
        active_ = operation;
        abort = false;
    }
    // Runs on return and on exception alike, so Busy is reported only while an operation is on the
    // stack.
    ~OperationScope() { active_ = zoNone; }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

  private:
    std::int32_t& active_;
};

} // namespace

// Fills values_ with every id in the table, so the at() calls in the accessors find every listed
// setting.
TZipControl::TZipControl() {
    for (const auto& setting : settings())
        values_[setting.id] = setting.stored;
}

TZipControl::~TZipControl() = default;

// The match ignores case, so "zipfilename" finds 100.
int TZipControl::idOf(std::string_view name) const {
    for (const auto& setting : settings())
        if (fsutil::equalsIgnoringCase(setting.name, name)) return setting.id;
    throw ZipError("Unknown zip setting " + std::string(name));
}

void TZipControl::SetProperty(int dispId, const ZipValue& value) {
    const Setting& setting = settingById(dispId);
    const std::string why = refusal(setting, value);
    if (!why.empty())
        throw ZipError("The zip setting " + std::string(setting.name) + " cannot take this value: " + why);
    // A refused value throws before this point and leaves the stored value unchanged.
    values_[dispId] = value;
}

void TZipControl::SetProperty(std::string_view name, const ZipValue& value) {
    SetProperty(idOf(name), value);
}

ZipValue TZipControl::GetProperty(int dispId) const {
    // ActiveOperation is answered from the live field; values_ keeps the table's 0 for it.
    if (dispId == dispid::ActiveOperation) return activeOperation_;
    // Called only for its throw on an unknown id.
    settingById(dispId);
    return values_.at(dispId);
}

ZipValue TZipControl::GetProperty(std::string_view name) const {
    return GetProperty(idOf(name));
}

// flag, number and text assume the setting's kind; SetProperty's kind check keeps values_ of that
// kind.
bool TZipControl::flag(int id) const {
    return std::get<bool>(values_.at(id));
}
std::int32_t TZipControl::number(int id) const {
    return std::get<std::int32_t>(values_.at(id));
}
std::string TZipControl::text(int id) const {
    return fsutil::toUtf8(std::get<std::u16string>(values_.at(id)));
}
std::u16string TZipControl::ZipFilename() const {
    return std::get<std::u16string>(values_.at(dispid::ZipFilename));
}

// Both are kept so that DescribeResult adds the detail only when asked about this same code.
std::int32_t TZipControl::finish(const engine::Outcome& outcome) {
    lastDetail_ = outcome.detail;
    return lastResult_ = outcome.code;
}

void TZipControl::raiseStatus(const std::string& name, std::uint64_t size, std::uint64_t compressedSize,
                              std::uint64_t processed, bool completed) {
    // Completed files are counted even when no handler is set.
    if (completed) ++filesProcessed_;
    if (!OnFileStatus) return;
    // The event carries 32-bit sizes, so anything above INT32_MAX is reported as INT32_MAX.
    const auto clamp32 = [](std::uint64_t v) {
        return static_cast<std::int32_t>(std::min<std::uint64_t>(v, INT32_MAX));
    };
    // For example, 300 of 1200 bytes gives 25. An empty file shows 0 until it is completed, then
    // 100.
    const auto percent =
        static_cast<std::int16_t>(size == 0 ? (completed ? 100 : 0) : processed * 100 / size);
    // The ratio is the percent saved: 1000 bytes packed to 250 gives 75. A file that grew, or an
    // empty one, gives 0.
    const auto ratio = static_cast<std::int16_t>(
        size == 0 || compressedSize >= size ? 0 : 100 - static_cast<int>(compressedSize * 100 / size));
    try {
        OnFileStatus(*this, fsutil::toUtf16(name), clamp32(size), clamp32(compressedSize), clamp32(processed),
                     percent, ratio, completed);
    } catch (...) {
        // A failing handler must not break the archive being written or read.
    }
}

void TZipControl::raiseProgress(std::uint64_t done, std::uint64_t total) {
    if (!OnProgress) return;
    // A total of 0 counts as 100%, and done is capped at total.
    const int percent =
        total == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total);
    const auto now = std::chrono::steady_clock::now();
    // An event is skipped only when the percent is unchanged and less than 250 ms have passed.
    // Setting lastPercent_ to -1 before an operation lets its first event through.
    if (percent == lastPercent_ && now - lastProgress_ < std::chrono::milliseconds(250)) return;
    lastPercent_ = percent;
    lastProgress_ = now;
    try {
        OnProgress(*this, std::min(done, total), total);
    } catch (...) {
        // As with the status event: the operation goes on.
    }
}

std::int32_t TZipControl::ZipFiles() {
    // Returns Busy without calling finish, so the running operation's recorded result stays.
    if (activeOperation_ != zoNone) return result::Busy;
    OperationScope scope(activeOperation_, abortRequested_, zoZip);
    // CannotReadFile stands for any unclassified exception while packing.
    return finish(guarded([this] { return zipFiles(); }, result::CannotReadFile));
}

engine::Outcome TZipControl::zipFiles() {
    // FilesToProcess: a folder and a mask after its last separator.
    std::string selection = text(dispid::FilesToProcess);
    std::replace(selection.begin(), selection.end(), '\\', '/');
    const size_t cut = selection.rfind('/');
    const std::string mask = cut == std::string::npos ? selection : selection.substr(cut + 1);
    const fs::path folder = fsutil::resolve(cut == std::string::npos ? "." : selection.substr(0, cut + 1));
    if (mask.empty()) return {result::NothingSelected, "the files to process name no file mask"};
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {result::FolderNotFound, folder.string()};

    const auto excluded = splitList(text(dispid::FilesToExclude));
    const ZipDate minDate = std::get<ZipDate>(values_[dispid::MinDateToProcess]);
    const ZipDate maxDate = std::get<ZipDate>(values_[dispid::MaxDateToProcess]);
    const auto minSize = static_cast<std::uint64_t>(number(dispid::MinSizeToProcess));
    // A maximum of 0 means there is no upper limit.
    const auto maxSize = static_cast<std::uint64_t>(number(dispid::MaxSizeToProcess));
    const std::int32_t required = number(dispid::RequiredFileAttributes);
    const std::int32_t refused = number(dispid::ExcludedFileAttributes);
    const fs::path zipPath = fsutil::resolve(text(dispid::ZipFilename));
    const std::string basePath = text(dispid::BasePath);
    // With no BasePath, entry names are made relative to the selected folder.
    const fs::path base = basePath.empty() ? folder : fsutil::resolve(basePath);

    // Each folder whose files are packed is held shared for the whole read, so that a backup or restore
    // cannot swap its files meanwhile and the zip never mixes two versions; taking it also finishes or undoes
    // what a killed swap left there.
    std::vector<fsutil::FileLock> locks;
    // A null lock means another holder has the folder, which gives FolderInUse. Each lock taken
    // stays in locks until the sources have been read.
    const auto lockShared = [&](const fs::path& held) -> engine::Outcome {
        fsutil::FileLock lock;
        try {
            lock = fsutil::lockFolder(fsutil::CheckedPath::ofNative(held), false);
        } catch (
            const std::system_error& error) { // the folder cannot be opened, or holds a leftover it refuses
            return {result::CannotReadFile, error.what()};
        }
        if (!lock) return {result::FolderInUse, held.string()};
        locks.push_back(std::move(lock));
        return {};
    };
    if (engine::Outcome locked = lockShared(folder); !locked.ok()) return locked;

    std::vector<engine::SourceFile> files;
    std::error_code listed;
    std::optional<fs::path> misnamed; // a name the zip would mark as UTF-8 that is not
    // A file must pass every test in order: regular file, mask, not a leftover, no exclusion
    // pattern, attributes, size, day, and not the target zip itself.
    auto consider = [&](const fs::directory_entry& entry) {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored)) return;
        const std::string name = entry.path().filename().string();
        if (!maskMatches(mask, name) || isLeftover(name)) return;
        for (const auto& pattern : excluded)
            if (maskMatches(pattern, name)) return;
        const std::int32_t attributes = attributesOf(entry);
        // Every bit of required must be set and no bit of refused; a required of 0 accepts any
        // attributes.
        if ((attributes & required) != required || (attributes & refused) != 0) return;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0) return;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size < minSize || (maxSize != 0 && size > maxSize)) return;
        const ZipDate day = dayOf(info.st_mtime);
        if (day < minDate || day > maxDate) return;
        if (fs::equivalent(entry.path(), zipPath, ignored)) return; // never the zip being replaced
        std::string entryName = name;
        if (flag(dispid::PreservePaths)) {
            // For example, with base /a the file /a/b/c.dbf becomes "b/c.dbf". A file outside
            // base, whose relative path starts with "..", keeps its bare name.
            const fs::path relative = entry.path().lexically_relative(base);
            entryName =
                relative.empty() || relative.string().starts_with("..") ? name : relative.generic_string();
        }
        // A round trip through UTF-16 changes a name that is not valid UTF-8. Only the first such
        // path is kept for the message.
        if (fsutil::toUtf8(fsutil::toUtf16(entryName)) != entryName && !misnamed) misnamed = entry.path();
        files.push_back({entry.path(), entryName, size, info.st_mtime, info.st_mode});
    };
    if (flag(dispid::ProcessSubfolders)) {
        for (fs::recursive_directory_iterator it(folder, listed), end; !listed && it != end;
             it.increment(listed)) {
            std::error_code ignored;
            // Each real subfolder is locked shared as the iterator reaches it, before its files
            // are considered.
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                // A swap's staging folder holds half a set of files: never a part of a backup.
                if (isStagingFolder(it->path().filename().string())) {
                    // Skips everything inside the staging folder.
                    it.disable_recursion_pending();
                    continue;
                }
                if (engine::Outcome locked = lockShared(it->path()); !locked.ok()) return locked;
            }
            consider(*it);
        }
    } else {
        for (fs::directory_iterator it(folder, listed), end; !listed && it != end; it.increment(listed))
            consider(*it);
    }
    // A folder that cannot be listed whole would make a zip that lacks files without saying so.
    if (listed)
        return engine::systemFailure(listed.value(), "list the folder", folder, result::CannotReadFile);
    // Checked before the name problems, so an empty selection is reported as NothingSelected.
    if (files.empty()) return {result::NothingSelected, "no file of " + folder.string() + " matches " + mask};
    if (misnamed)
        return {result::CannotReadFile,
                "the name of " + misnamed->string() +
                    " is not UTF-8, so no zip reader would give it back as it is; rename "
                    "the file"};
    // Two files under one name would make an archive whose extraction cannot be all or nothing.
    {
        // Keys are upper-cased, so "a.dbf" and "A.DBF" give DuplicateName.
        std::map<std::string, const engine::SourceFile*> names;
        for (const auto& file : files)
            if (const auto [at, fresh] = names.emplace(fsutil::toUpper(file.entryName), &file); !fresh)
                return {result::DuplicateName, at->second->path.string() + " and " + file.path.string() +
                                                   " would both be the entry " + file.entryName};
    }
    // Largest first, so that the workers start on the long jobs; names break ties for a stable order.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.size != b.size ? a.size > b.size : a.entryName < b.entryName;
    });

    // A bare file name puts the zip in the current folder.
    const fs::path zipFolder = zipPath.parent_path().empty() ? fs::path(".") : zipPath.parent_path();
    if (zipPath.filename().empty()) return {result::CannotCreateZip, "no zip file name was given"};
    if (!fs::is_directory(zipFolder, ec))
        return {result::CannotCreateZip, "the folder " + zipFolder.string() + " does not exist"};
    // With UseTempFile off, the old zip is removed first, so a failure after this leaves no zip
    // under that name.
    if (!flag(dispid::UseTempFile)) fs::remove(zipPath, ec);
    // A zip write that was killed left its temporary file.
    fsutil::removeStaleFiles(zipFolder, engine::isZipTempName);
    fsutil::TempFile temp(zipFolder / engine::zipTempName(zipPath.filename().string()));
    // Exclusive creation fails if the name already exists.
    fsutil::Fd tempFd = fsutil::io::createExclusive(temp.path());
    if (!tempFd) return engine::systemFailure(errno, "create", temp.path(), result::CannotCreateZip);
    const fsutil::FileLock tempLock = fsutil::FileLock::tryLock(temp.path(), true); // not stale while held

    engine::WriteOptions options;
    options.zipName = zipPath;
    options.limits = Limits;
    options.level = number(dispid::CompressionLevel);
    options.password = text(dispid::EncryptionPassword);
    options.abort = &abortRequested_;
    options.status = statusSink();
    // Writing is the first half of the work; reading the new zip back whole is the second.
    lastPercent_ = -1;
    // The total is doubled so that writing covers 0-50%: 50 of 100 bytes written is reported as 50
    // of 200.
    options.progress = [this](std::uint64_t done, std::uint64_t total) { raiseProgress(done, 2 * total); };
    if (engine::Outcome written = engine::writeZip(tempFd.get(), files, options); !written.ok())
        return written;
    // An abort seen after a successful write still gives Cancelled; the old zip is untouched.
    if (abortRequested_) return result::Cancelled;
    // The read-back reads only the temporary file, so the source folders are released here.
    locks.clear(); // the sources are read

    if (testHookBeforeVerify) testHookBeforeVerify(temp.path());
    engine::ReadOptions check;
    check.limits = Limits;
    check.password = options.password;
    check.abort = &abortRequested_;
    check.progress = [this](std::uint64_t done, std::uint64_t total) {
        // Reading back 50 of 100 bytes is reported as 150 of 200, or 75%.
        raiseProgress(total + done, 2 * total);
    };
    if (engine::Outcome verified = engine::readZip(temp.path(), check); !verified.ok()) {
        switch (verified.code) {
        case result::Cancelled:
        case result::DiskFull:
        case result::DeviceError:
        case result::OutOfMemory:
        case result::TooManyOpenFiles:
            return verified; // the machine failed the read-back, not the new zip
        default:
            // Any other failure of the read-back is reported as VerifyFailed, with the engine's
            // detail.
            return {result::VerifyFailed, verified.detail};
        }
    }
    // The new zip takes the target's name only after it has been read back whole.
    if (const int error = fsutil::io::rename(temp.path(), zipPath); error != 0)
        return engine::systemFailure(error, "rename the new zip file to", zipPath, result::CannotCreateZip);
    // Released only once the file is the zip.
    temp.release();
    // The zip is already in place at this point, yet the call still returns an error code.
    if (const int error = fsutil::io::syncFolder(zipFolder); error != 0)
        return {engine::codeForError(error, result::DeviceError),
                "the new zip file " + zipPath.string() +
                    " is in place, but its folder could not be flushed: " +
                    std::generic_category().message(error)};
    return {};
}

std::int32_t TZipControl::UnzipFiles() {
    return readZipFile(zoUnzip);
}

std::int32_t TZipControl::TestZipFile() {
    return readZipFile(zoTest);
}

std::function<void(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t, bool)>
TZipControl::statusSink() {
    return
        [this](const std::string& name, std::uint64_t size, std::uint64_t compressed, std::uint64_t processed,
               bool completed) { raiseStatus(name, size, compressed, processed, completed); };
}

// Shared by unzip and test. Only unzip sets progress, a target folder and the skip and replace
// options. The other path passes none of these.
std::int32_t TZipControl::readZipFile(std::int32_t operation) {
    if (activeOperation_ != zoNone) return result::Busy;
    OperationScope scope(activeOperation_, abortRequested_, operation);
    return finish(guarded(
        [&]() -> engine::Outcome {
            const std::string zipName = text(dispid::ZipFilename);
            if (zipName.empty()) return {result::ZipFileNotFound, "no zip file name was given"};
            engine::ReadOptions options;
            options.limits = Limits;
            options.password = text(dispid::EncryptionPassword);
            options.abort = &abortRequested_;
            options.status = statusSink();
            if (operation == zoUnzip) {
                lastPercent_ = -1;
                options.progress = [this](std::uint64_t done, std::uint64_t total) {
                    raiseProgress(done, total);
                };
                const std::string target = text(dispid::UnzipToFolder);
                // An empty UnzipToFolder extracts into the current folder.
                options.targetFolder = fsutil::resolve(target.empty() ? "." : target);
                options.preservePaths = flag(dispid::PreservePaths);
                options.skipIfExisting = flag(dispid::SkipIfExisting);
                options.skipIfNotExisting = flag(dispid::SkipIfNotExisting);
                options.skipIfOlderDate = flag(dispid::SkipIfOlderDate);
                // Replacing is taken from replaceExisting_, which the settings table does not
                // hold.
                options.replaceExisting = replaceExisting_;
            }
            return engine::readZip(fsutil::resolve(zipName), options);
        },
        operation == zoUnzip ? result::CannotWriteFile : result::CannotReadFile));
}

std::int32_t TZipControl::ListZipFile(std::vector<ZipEntryInfo>& entries) {
    // Refused while another operation runs. Its result is recorded through finish like the others.
    if (activeOperation_ != zoNone) return result::Busy;
    return finish(guarded(
        [&]() -> engine::Outcome {
            const std::string zipName = text(dispid::ZipFilename);
            if (zipName.empty()) return {result::ZipFileNotFound, "no zip file name was given"};
            return engine::listZip(fsutil::resolve(zipName), entries);
        },
        result::CannotReadFile));
}

void TZipControl::Abort() {
    // With nothing running, Abort does nothing.
    if (activeOperation_ != zoNone) abortRequested_ = true;
}

std::u16string TZipControl::DescribeResult(std::int32_t /*kind*/, std::int32_t code) const {
    // Each code's text alone, and with the detail of the last operation in place of "{}".
    struct Text {
        std::int32_t code;
        std::u16string_view alone, withDetail;
    };
    static constexpr Text texts[] = {
        {result::Success, u"The operation completed successfully.", u""},
        {result::NothingSelected,
         u"No file was selected: no file of the folder matches the files to process.",
         u"No file was selected: {}."},
        {result::CannotCreateZip, u"The zip file cannot be created: check the folder and its permissions.",
         u"The zip file cannot be created: {}."},
        {result::DiskFull, u"The disk is full: the file could not be written completely.",
         u"The disk is full: {}."},
        {result::WrongPassword, u"The password is wrong: the zip file cannot be decrypted with it.",
         u"The password is wrong: {}."},
        {result::DamagedArchive, u"The zip file is damaged or truncated.",
         u"The zip file is damaged or truncated: {}."},
        {result::NotAZipFile, u"The file is not a zip file.", u"The file is not a zip file: {}."},
        {result::Busy, u"The zip component is busy with another operation; try again when it has finished.",
         u""},
        {result::Cancelled, u"The operation was cancelled.", u""},
        {result::ZipFileNotFound, u"The zip file does not exist.", u"The zip file does not exist: {}."},
        {result::CannotReadFile, u"A file cannot be read.", u"A file cannot be read: {}."},
        {result::CannotWriteFile, u"A file cannot be written into the folder to extract into.",
         u"A file cannot be written: {}."},
        {result::UnsupportedEntry,
         u"The zip file uses a compression or encryption method that is not supported.",
         u"The zip file uses a method that is not supported: {}."},
        {result::PasswordRequired, u"The zip file is encrypted and no password was given.",
         u"The zip file is encrypted and no password was given: {}."},
        {result::VerifyFailed,
         u"The new zip file failed its verification and was removed; the old one is kept.",
         u"The new zip file failed its verification ({}); it was removed and the old one is kept."},
        {result::FolderNotFound, u"The folder of the files to process does not exist.",
         u"The folder of the files to process does not exist: {}."},
        {result::DuplicateName,
         u"Two files would have the same name: in the zip file, or in the folder to extract into.",
         u"Two files would have the same name: {}."},
        {result::UnsafeEntryName,
         u"The zip file holds entries whose names point outside the folder to extract into, or links; "
         u"nothing "
         u"was extracted.",
         u"The zip file holds an entry that cannot be extracted safely: {}; nothing was extracted."},
        {result::DeviceError,
         u"The disk reported an error while a file was read or written; no existing file was replaced.",
         u"The disk reported an error: {}."},
        {result::OutOfMemory,
         u"There was not enough memory for the operation; no existing file was replaced.",
         u"There was not enough memory for the operation ({}); no existing file was replaced."},
        {result::TargetExists,
         u"A file to extract already exists, and replacing existing files is turned off; nothing was "
         u"extracted.",
         u"{} already exists, and replacing existing files is turned off; nothing was extracted."},
        {result::FolderInUse,
         u"Nothing was done: the folder is in use by a backup, restore or extraction; try again when it has "
         u"finished.",
         u"Nothing was done: the folder {} is in use by a backup, restore or extraction; try again when it "
         u"has "
         u"finished."},
        {result::TooManyOpenFiles,
         u"Too many files are open: the program reached the system's limit of open files (ulimit -n); no "
         u"existing file was replaced.",
         u"Too many files are open ({}): the program reached the system's limit of open files (ulimit -n); "
         u"no "
         u"existing file was replaced."},
        {result::UnsupportedArchive, u"The zip file is of a kind that is not supported.",
         u"The zip file is of a kind that is not supported: {}."},
    };
    for (const auto& text : texts) {
        if (text.code != code) continue;
        // The detail is added only when code is the last result, that result has a detail, and the
        // code has a detailed text. Busy and Cancelled therefore always give their text alone.
        if (code != lastResult_ || lastDetail_.empty() || text.withDetail.empty())
            return std::u16string(text.alone);
        std::u16string described(text.withDetail);
        // Every non-empty detailed text holds one "{}". For example, code 9 with the detail
        // "/x.zip" gives "The zip file does not exist: /x.zip."
        const size_t at = described.find(u"{}");
        described.replace(at, 2, fsutil::toUtf16(lastDetail_));
        return described;
    }
    // A code missing from the table, such as 99, gives "Unknown zip result code 99."
    return u"Unknown zip result code " + fsutil::toUtf16(std::to_string(code)) + u".";
}

void TZipControl::CheckLibraries() {
    // A second argument of 1 asks whether the library can encrypt with AES-256, not only decrypt
    // it.
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1))
        throw ZipError("The zip library on this machine cannot write AES-256 encrypted zip files");
}

void TZipControl::ResetStatistics() {
    // Only the completed-file count kept by raiseStatus is reset.
    filesProcessed_ = 0;
}

void TZipControl::ClearLastResult() {
    // After this call, DescribeResult adds no detail until an operation finishes again.
    lastResult_ = result::Success;
    lastDetail_.clear();
}

} // namespace archive

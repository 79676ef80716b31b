#pragma once
// Replaces a set of files in one folder as a unit. The new files are written into a private staging folder
// inside that folder; commit() writes a journal, moves the old files aside and the new ones in, and marks
// the swap done. A process killed on the way leaves a state that recover() turns back into the old set
// (before the mark) or finishes (after it), so nobody reads a mix of old and new files for long.
//
// Nothing recovery finds on disk is trusted: the journal names files by plain names only (no folder, no
// "..") and carries a checksum, and recovery only moves regular files between the staging folder and the
// folder it lies in. A staging folder or journal that fails any check is left alone and reported.
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fsutil {

// True for a name that stays inside its folder: not empty, not "." or "..", no "/", "\" or NUL.
bool isPlainName(std::string_view name);

class FileSetSwap {
  public:
    // Throws std::system_error when the staging folder cannot be made.
    explicit FileSetSwap(const CheckedPath& folder);
    ~FileSetSwap(); // without a commit, everything staged is removed and the folder is as it was
    FileSetSwap(const FileSetSwap&) = delete;
    FileSetSwap& operator=(const FileSetSwap&) = delete;

    // Where to write the new file for `name`, a plain name in the folder. The caller writes it and flushes
    // it to the disk (fsync) before the commit. Throws std::invalid_argument for a name that is not plain.
    std::filesystem::path stage(const std::string& name);
    // An old file to move out of the way without a replacement.
    void retire(const std::string& name);
    // After the commit the replaced and retired files go to the folder of this plain name beside them,
    // replacing an earlier one there; without it they are deleted.
    void keepReplacedIn(const std::string& folderName);

    // Checks every target (no folder or link where a file goes), then swaps. Throws std::system_error; the
    // old files are then back in place.
    void commit();

    // Finishes or undoes what a killed process left in the folder; swaps still running are left alone.
    // Throws std::system_error naming a leftover that fails its checks, which is then left as it is.
    static void recover(const CheckedPath& folder);
    // True for a name like a staging folder's (TEMP_SWAP*, any case): never a file swapped in, never packed.
    static bool isStagingName(std::string_view name);
    // True for the name of a staging folder this program makes (TEMP_SWAP. and six letters or digits):
    // the only ones recovery looks into.
    static bool isOwnStagingName(std::string_view name);

    const std::filesystem::path& folder() const { return folder_; }

  private:
    struct Item {
        std::string name;
        bool replacement; // a staged file goes in its place
    };
    std::filesystem::path folder_, staging_;
    FileLock lock_;
    std::vector<Item> items_;
    std::optional<std::string> keep_;
    bool committed_ = false;
};

// Files of a folder and its subfolders replaced with one swap per folder, committed from the top down: an
// extraction that keeps the entries' folders. Each folder's swap is whole; a failure between two of them
// leaves the earlier ones done.
class FileTreeSwap {
  public:
    explicit FileTreeSwap(CheckedPath folder) : folder_(std::move(folder)) {}
    // As FileSetSwap::stage, for a path of plain names joined by "/"; missing subfolders are made now, and
    // a link or a file where a subfolder goes is refused (std::system_error).
    std::filesystem::path stage(const std::string& relativePath);
    void retire(const std::string& relativePath);
    void commit();

  private:
    FileSetSwap& swapFor(const std::string& relativePath, std::string& name);
    CheckedPath folder_;
    std::vector<std::pair<std::string, std::unique_ptr<FileSetSwap>>> swaps_; // by subfolder, in order made
};

// Every reader of a folder's files holds a shared lock on the folder while it reads, every writer of a set
// of them (a backup, a restore, an extraction) the exclusive one, so a reader never sees a swap halfway and
// two writers never mix. Whoever takes the exclusive lock first finishes or undoes what a killed swap left
// there. An empty lock when another holds it the other way (a shared one rides out another's recovery for
// a moment first); throws std::system_error when the folder cannot be opened or a leftover recovered.
FileLock lockFolder(const CheckedPath& folder, bool exclusive);

// Removes the program's own stale temporary files from a folder: those whose names `isOurs` accepts and
// that no running process holds locked.
void removeStaleFiles(const std::filesystem::path& folder,
                      const std::function<bool(std::string_view)>& isOurs);

} // namespace fsutil

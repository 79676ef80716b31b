#pragma once
// What the repository's commands do: back up image folders, restore a generation, compare two, forget
// generations by a keep policy, prune what no generation needs, and check the repository. Each takes the
// repository's lock for its run: exclusive to write, shared to read.
#include "repo/Repository.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace repo {

struct BackupRequest {
    std::vector<std::filesystem::path> paths; // folders (their files) or files
    std::string tag;                          // the company; the parent is the latest generation with it
};

struct BackupStats {
    Snapshot snapshot;
    std::uint64_t pagesSame = 0;  // as in the parent generation
    std::uint64_t pagesKnown = 0; // found in the repository elsewhere
    std::uint64_t pagesDelta = 0; // stored against their previous version
    std::uint64_t pagesWhole = 0; // stored on their own
    std::uint64_t chunksNew = 0;
};
BackupStats backup(Repository& repository, const BackupRequest& request);

// Where a restore writes. A durable target's files must outlast a power cut once the restore returns; a
// scratch folder is a fresh private one (refused unless empty) that lives only as long as its maker's call
// (an image the server restores from, and flushes its own copy of), so its files are written in place and
// never flushed.
enum class RestoreTarget { Durable, Scratch };
// Restores every file of a generation into `target` (made when missing), each checked against its hash.
// Into a durable target each is written beside its place, flushed, then all are renamed into place
// together; other files are left alone.
void restore(Repository& repository, const Snapshot& snapshot, const std::filesystem::path& target,
             RestoreTarget kind = RestoreTarget::Durable);

struct FileChange {
    std::string name;
    enum class Kind { Same, Added, Removed, Changed } kind = Kind::Same;
    std::uint64_t pagesChanged = 0, pages = 0; // page files: pages that differ, pages in the newer file
};
std::vector<FileChange> diff(Repository& repository, const Snapshot& older, const Snapshot& newer);

struct KeepPolicy {
    int last = 0, daily = 0, weekly = 0, monthly = 0;
    std::string tag{}; // only generations with this tag; all (each tag on its own) when empty
    bool empty() const { return last == 0 && daily == 0 && weekly == 0 && monthly == 0; }
};
struct ForgetPlan {
    std::vector<Snapshot> keep, remove;
};
// Which generations the policy keeps, in each tag's group on its own (local calendar days, ISO weeks and
// months: the newest generation of each of the last N that have one).
ForgetPlan planForget(std::vector<Snapshot> snapshots, const KeepPolicy& policy);
ForgetPlan forget(Repository& repository, const KeepPolicy& policy, bool dryRun);

struct PruneStats {
    size_t packsRemoved = 0, packsRepacked = 0, packsKept = 0, blobsRemoved = 0;
    std::uint64_t bytesBefore = 0, bytesAfter = 0;
};
// Removes the packs no generation needs and repacks those mostly unneeded. New packs and the new index are
// stored first, the old index objects removed next and the old packs last, so a run killed anywhere leaves
// every generation whole.
PruneStats prune(Repository& repository);

struct CheckReport {
    std::vector<std::string> problems; // damage: a generation may not restore
    std::vector<std::string> notes;    // harmless leftovers, such as packs of an interrupted run
    size_t snapshots = 0, packs = 0, packsRead = 0, blobs = 0;
};
// The structure: every index, snapshot and page map opens, and every blob a generation needs is indexed in a
// pack that is there. With readData every pack is read, hashed, and every blob in it decrypted and checked;
// a damaged pack is named with the generations it hurts.
CheckReport check(Repository& repository, bool readData);

} // namespace repo

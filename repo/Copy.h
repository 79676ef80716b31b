#pragma once
// Copying a repository to another place, typically an off-site target named by a URL: every object the
// target lacks is stored there, in an order that keeps the copy a whole repository at every moment (keys,
// the config, packs, index objects, snapshots). Nothing is ever deleted on the target, and an object is
// written once; the one exception is an object found cut short or different on the target (a store that
// keeps a cut upload), which is stored again. An object counts as there only when its size and its hash
// (or, for keys and the config, its bytes) match; docs/OFFSITE.md describes it.
#include "repo/Repository.h"
#include "transport/Open.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace repo {

struct CopyProgress {
    size_t objectsDone = 0, objects = 0;    // of the objects this run must store or read back
    std::uint64_t bytesSent = 0, bytes = 0; // of the bytes it expects to store
};

struct CopyOptions {
    size_t transfers = 4; // objects moved at a time
    // Where the objects found whole on each target are remembered between runs, so that a later run trusts
    // them without reading them back. Empty: every object already on the target is read back and hashed.
    std::filesystem::path journalFolder;
    // Called from the copying threads, one call at a time, as objects and bytes go.
    std::function<void(const CopyProgress&)> progress;
};

struct CopySummary {
    std::string target; // where, as the transport describes it: never with credentials
    size_t copied = 0;  // objects this run stored
    std::uint64_t bytesCopied = 0;
    size_t skipped = 0; // objects already on the target, whole
    std::uint64_t bytesSkipped = 0;
    size_t verified = 0; // of the skipped: read back and checked by this run
    size_t repaired = 0; // of the copied: they replaced an object that was cut short or different
    std::vector<std::string> warnings; // things that did not stop the copy (the journal could not be saved)
};

// Copies every object of the repository that `target` lacks. Holds a shared lock on the repository and one
// on the target (a prune there waits). Throws RepoError(Refused) when the target holds another repository,
// RepoError(Damaged) when an object of this repository does not match its name (nothing after it is
// copied), and TransportError when the target fails; an interrupted copy goes on from where it stopped.
CopySummary copy(Repository& repository, transport::Transport& target, const CopyOptions& options = {});

// The nightly run's off-site step: opens `url` with `credentials` (their files, retries, rate limit) and
// copies. Every error names the target, never a secret: a target that is down or refuses fails with a
// transport::TransportError whose kind says which (Unavailable, Denied, Full, Garbage, ...).
CopySummary copyTo(Repository& repository, const std::string& url, const transport::OpenOptions& credentials,
                   const CopyOptions& options = {});

} // namespace repo

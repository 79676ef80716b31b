/*
 * Copies a repository's stored objects to another transport, so that the target becomes or stays a
 * whole copy of it. Copier::run checks that the target is empty or holds this repository's config,
 * takes a lock on each side and lists what the target already has. It then copies phase by phase
 * in the order of kPhases, running each phase on several threads. Objects named by a hash are
 * verified against it, read back from the target when they already exist there; keys and the
 * config are checked against this repository's bytes. A Journal remembers the objects found whole,
 * so later runs skip them without reading them back.
 */
#include "repo/Copy.h"

#include "fsutil/Io.h"
#include "repo/internal/Crypto.h"
#include "repo/internal/Text.h"
#include "transport/LocalFolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace repo {
namespace {

using transport::TransportError;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kConfig = "config";
// In the order that keeps the target a whole repository: a snapshot is stored only after every index
// object, and an index object after every pack.
constexpr const char* kPhases[] = {"keys/", kConfig, "data/", "index/", "snapshots/"};
// add saves the journal at most about this often, so an interrupted copy keeps most of what it
// verified.
constexpr auto kJournalEvery = std::chrono::seconds(15);

// The id that an object's name says its bytes hash to: packs, index objects and snapshots. Nothing for keys
// and the config, which are checked byte for byte against this repository's.
std::optional<Id> nameHash(const std::string& name) {
    if (!name.starts_with("data/") && !name.starts_with("index/") && !name.starts_with("snapshots/"))
        return std::nullopt;
    // Whatever follows the last '/' must parse as a hex id; a name that does not gives nothing,
    // and run drops that object with a warning.
    return Id::fromHex(name.substr(name.rfind('/') + 1));
}

// Unlike nameHash, true for an object in a content-addressed folder even when the rest of its name
// is not a valid id.
bool contentAddressed(const std::string& name) {
    return name.starts_with("data/") || name.starts_with("index/") || name.starts_with("snapshots/");
}

// The objects found whole on one target, by name and size: a later run trusts them without reading them
// back. Kept in a file of the journal folder (written aside and renamed into place by the folder transport);
// a missing or unreadable journal only means more reading back.
class Journal {
  public:
    Journal(const std::filesystem::path& folder, const std::string& repositoryId, const std::string& target)
        : target_(target) {
        if (folder.empty()) return;
        // One journal file for each pair of repository and target: the repository id, then the
        // first 16 hex digits of the SHA-256 of the target's description.
        name_ = repositoryId + "-" + crypto::sha256(crypto::view(target)).hex().substr(0, 16);
        // Any failure to reach or read the journal leaves it empty; only a missing file goes
        // unreported, as on a first run.
        try {
            if (const int error = fsutil::io::makeFolders(folder); error != 0 && error != EEXIST)
                fsutil::io::fail(error, "cannot make the folder", folder);
            folder_ = std::make_unique<transport::LocalFolder>(folder);
            const std::string content = text::fromBytes(folder_->get(name_));
            load(content);
        } catch (const TransportError& error) {
            if (error.kind() != transport::ErrorKind::NotFound) problem_ = error.what();
        } catch (const std::exception& error) {
            problem_ = error.what();
        }
    }

    bool has(const std::string& name, std::uint64_t size) const {
        std::lock_guard hold(mutex_);
        const auto found = entries_.find(name);
        // Trusted only at the same size, so an object whose length changed on the target is read
        // back again.
        return found != entries_.end() && found->second == size;
    }

    void add(const std::string& name, std::uint64_t size) {
        std::lock_guard hold(mutex_);
        entries_[name] = size;
        dirty_ = true;
        // Saves at most once every kJournalEvery, under the same lock, so concurrent workers never
        // write the file at once.
        if (std::chrono::steady_clock::now() - saved_ > kJournalEvery) saveLocked();
    }

    // Forgets the objects the target no longer holds (removed there by a prune, or the target emptied).
    void keepOnly(const std::map<std::string, std::uint64_t>& present) {
        std::lock_guard hold(mutex_);
        // Drops entries for objects the target no longer lists, so an object stored again later
        // under that name is verified again.
        dirty_ |= std::erase_if(entries_, [&](const auto& entry) { return !present.count(entry.first); }) > 0;
    }

    // Why the journal could not be read or saved, or empty.
    std::string save() {
        std::lock_guard hold(mutex_);
        saveLocked();
        return problem_;
    }

  private:
    void load(const std::string& content) {
        // Content without the expected header is ignored as a whole, which leaves the journal
        // empty.
        if (!content.starts_with("backupctl copy journal\nversion 1\n")) return;
        // Starts after the second line; the target line is skipped, and every other line has the
        // form '<size> <name>'.
        for (size_t at = content.find('\n', content.find('\n') + 1) + 1; at < content.size();) {
            const size_t end = std::min(content.find('\n', at), content.size());
            const std::string line = content.substr(at, end - at);
            at = end + 1;
            const size_t blank = line.find(' ');
            // A line is kept only if its first blank follows 1 to 19 digits and nothing else:
            // '4096 data/ab' gives data/ab with size 4096; at most 19 digits keeps stoull within
            // 64 bits.
            if (line.starts_with("target ") || blank == std::string::npos || blank == 0 || blank > 19 ||
                line.find_first_not_of("0123456789") != blank)
                continue;
            entries_[line.substr(blank + 1)] = std::stoull(line.substr(0, blank));
        }
    }

    void saveLocked() {
        // The time is reset even when nothing is written, so a failing save is not retried on
        // every add.
        saved_ = std::chrono::steady_clock::now();
        if (!folder_ || !dirty_) return;
        std::string content = "backupctl copy journal\nversion 1\ntarget " + target_ + "\n";
        for (const auto& [name, size] : entries_)
            content += std::to_string(size) + " " + name + "\n";
        try {
            folder_->put(name_, text::toBytes(content));
            // Stays dirty on failure, so the next save tries again.
            dirty_ = false;
        } catch (const std::exception& error) {
            problem_ = std::string("the list of objects verified on the target could not be saved (the next "
                                   "copy reads them back instead): ") +
                       error.what();
        }
    }

    std::string target_, name_, problem_;
    std::unique_ptr<transport::LocalFolder> folder_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> entries_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point saved_ = std::chrono::steady_clock::now();
};

class Copier {
  public:
    Copier(Repository& repository, transport::Transport& target, const CopyOptions& options)
        : source_(repository.transport()), target_(target), options_(options),
          journal_(options.journalFolder, repository.id(), target.describe()) {
        summary_.target = target.describe();
    }

    CopySummary run(Repository& repository) {
        // Both locks are held for the whole run and checked before each phase and each object; the
        // target's lock is taken only after the configs are compared.
        const auto sourceLock = repository.lock(false, "copy");
        const Bytes config = source_.get(kConfig);
        std::optional<Bytes> targetConfig;
        try {
            targetConfig = target_.get(kConfig);
        } catch (const TransportError& error) {
            if (error.kind() != transport::ErrorKind::NotFound) throw;
        }
        // A target without a config counts as empty; one with a different config is refused before
        // anything is written.
        if (targetConfig && *targetConfig != config)
            throw RepoError(ErrorKind::Refused,
                            summary_.target + " holds another repository (" + idOf(*targetConfig) +
                                "), not this one (" + repository.id() +
                                "); copy into an empty target or a copy of this repository");
        const auto targetLock = Repository::lock(target_, false, "copy", repository.options());

        // The target is listed once, at the start; objects stored during the run are not added to
        // there_.
        for (const char* prefix : {"keys/", "data/", "index/", "snapshots/"})
            for (const auto& object : target_.list(prefix))
                there_[object.name] = object.size;
        // A present config counts as held at this repository's size, since its bytes were just
        // found equal.
        if (targetConfig) there_[kConfig] = config.size();
        journal_.keepOnly(there_);

        std::vector<std::vector<transport::ObjectInfo>> phases;
        for (const std::string prefix : kPhases) {
            auto objects = prefix == kConfig ? std::vector<transport::ObjectInfo>{{kConfig, config.size()}}
                                             : source_.list(prefix);
            std::erase_if(objects, [&](const transport::ObjectInfo& object) {
                // Keys and the config are not content-addressed and stay; a content-addressed name
                // that is not a hash is dropped with a warning, since nothing could verify it.
                if (!contentAddressed(object.name) || nameHash(object.name)) return false;
                summary_.warnings.push_back(
                    object.name + " in " + source_.describe() +
                    " is not named by its hash, as every object there is: not copied");
                return true;
            });
            std::sort(objects.begin(), objects.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
            for (const auto& object : objects) {
                if (known(object)) continue;
                ++progress_.objects;
                // Progress bytes count only objects that must be sent; an object of the right size
                // that still needs verifying counts as an object but adds no bytes.
                if (!hasSize(object)) progress_.bytes += object.size;
            }
            phases.push_back(std::move(objects));
        }

        try {
            for (const auto& objects : phases) {
                targetLock->check();
                sourceLock->check();
                // A phase starts only after every object of the previous one was stored, which
                // keeps the order kPhases describes.
                inParallel(objects, [&](const transport::ObjectInfo& object) {
                    targetLock->check();
                    sourceLock->check();
                    copyOne(object);
                });
            }
        } catch (...) {
            // Saves what was verified before the failure, so a later run does not read it back
            // again.
            journal_.save();
            throw;
        }
        if (const std::string problem = journal_.save(); !problem.empty())
            summary_.warnings.push_back(problem);
        return summary_;
    }

  private:
    static std::string idOf(const Bytes& config) {
        try {
            const auto fields = text::parse(text::fromBytes(config), "backupctl repository", "the config");
            return "id " + text::field(fields, "id", "the config");
        } catch (const RepoError&) {
            return "a config this program does not read";
        }
    }

    // Runs `work` on each object on up to options_.transfers threads; the first failure stops the rest from
    // starting new objects and is thrown once the running ones end.
    template <typename Work> void inParallel(const std::vector<transport::ObjectInfo>& objects, Work&& work) {
        std::atomic<size_t> next{0};
        std::exception_ptr failure;
        std::mutex failureMutex;
        const auto worker = [&] {
            // Each worker takes the next index; after a failure next is set to the end, so no
            // worker starts another object.
            for (size_t i; (i = next++) < objects.size();) {
                try {
                    if (fsutil::io::stopRequested())
                        throw RepoError(ErrorKind::Other, "the copy to " + summary_.target + " was stopped");
                    work(objects[i]);
                } catch (...) {
                    std::lock_guard hold(failureMutex);
                    if (!failure) failure = std::current_exception();
                    next = objects.size();
                }
            }
        };
        // At least 1 thread and no more than there are objects, counting the calling thread: 4
        // transfers and 2 objects start 1 extra thread.
        const size_t threads = std::clamp<size_t>(options_.transfers, 1, std::max<size_t>(objects.size(), 1));
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
        for (auto& thread : pool)
            thread.join();
        if (failure) std::rethrow_exception(failure);
    }

    // The object's bytes are what its name or this repository's copy says.
    bool whole(const std::string& name, const Bytes& bytes, const Bytes* expected) const {
        // A named object must hash to its name; a key or the config must equal this repository's
        // bytes, and without them it is not whole.
        if (const auto id = nameHash(name)) return crypto::sha256(bytes) == *id;
        return expected && bytes == *expected;
    }

    // An object of this repository, refused when it does not hash to its name: damage is not spread.
    Bytes readSource(const std::string& name) {
        Bytes bytes = source_.get(name);
        if (const auto id = nameHash(name); id && crypto::sha256(bytes) != *id)
            throw RepoError(ErrorKind::Damaged,
                            name + " in " + source_.describe() +
                                " does not match its name: it is damaged, and the copy to " +
                                summary_.target + " stopped before it (run check --read-data)");
        return bytes;
    }

    // The target held an object of that name and size when the run began.
    bool hasSize(const transport::ObjectInfo& object) const {
        const auto found = there_.find(object.name);
        return found != there_.end() && found->second == object.size;
    }

    // ... and it is known to be whole: found so by an earlier run, or the config compared at the start.
    bool known(const transport::ObjectInfo& object) const {
        // The config is known once its size matches, since run compared it byte for byte.
        return hasSize(object) && (object.name == kConfig || journal_.has(object.name, object.size));
    }

    void copyOne(const transport::ObjectInfo& object) {
        const std::string& name = object.name;
        if (known(object)) {
            std::lock_guard hold(mutex_);
            ++summary_.skipped;
            summary_.bytesSkipped += object.size;
            return;
        }
        std::optional<Bytes> source;
        // Keys and the config are read first, since only their bytes show whether the target's
        // copy is whole.
        if (!nameHash(name)) source = readSource(name); // keys and the config are checked against their bytes
        // Same name and size on the target: it is read back and, when whole, recorded rather than
        // sent again.
        if (hasSize(object) && isWholeOnTarget(name, source ? &*source : nullptr)) {
            journal_.add(name, object.size);
            finish(object.size, false, false);
            return;
        }
        if (!source) source = readSource(name);
        // An object the target already listed, at another size or not whole, is overwritten; any
        // other object is written once, so an object stored meanwhile by another writer is not
        // replaced blindly.
        bool replace = there_.count(name) > 0; // cut short, or different
        if (!replace) {
            try {
                store(name, *source, true);
            } catch (const TransportError& error) {
                // Stored meanwhile by another run, or by an attempt whose answer was lost.
                if (error.kind() != transport::ErrorKind::Exists) throw;
                // The object appeared after the listing: it is kept when it reads back whole, and
                // overwritten otherwise.
                if (isWholeOnTarget(name, &*source)) {
                    journal_.add(name, source->size());
                    finish(source->size(), false, false);
                    return;
                }
                replace = true;
            }
        }
        if (replace) {
            try {
                store(name, *source, false);
            } catch (const TransportError& error) {
                throw TransportError(error.kind(),
                                     name + " on " + summary_.target +
                                         " is cut short or differs from this repository's, and "
                                         "it could not be stored again: " +
                                         error.what() +
                                         "; remove it there with the admin credentials and copy "
                                         "again");
            }
        }
        // The size the target reports afterwards must equal the bytes sent, or the copy fails.
        const auto stored = target_.stat(name);
        if (!stored || stored->size != source->size())
            throw TransportError(transport::ErrorKind::Garbage,
                                 summary_.target + " took " + name + " (" + std::to_string(source->size()) +
                                     " bytes) but then holds " +
                                     (stored ? std::to_string(stored->size) + " bytes under that name"
                                             : "no object by that name"));
        journal_.add(name, source->size());
        // repaired counts objects that were overwritten because the target already held them.
        finish(source->size(), true, replace);
    }

    bool isWholeOnTarget(const std::string& name, const Bytes* expected) {
        try {
            return whole(name, target_.get(name), expected);
        } catch (const TransportError& error) {
            if (error.kind() == transport::ErrorKind::NotFound) return false;
            throw;
        }
    }

    // Puts the bytes, telling the progress as the transport takes them; a retry starts the count again.
    void store(const std::string& name, const Bytes& bytes, bool writeOnce) {
        std::uint64_t counted = 0;
        // The transport calls the factory once for each attempt; each call takes back the bytes
        // counted by the previous attempt and returns a reader that starts at offset 0.
        const transport::ReaderFactory reader = [&] {
            uncount(std::exchange(counted, 0));
            return [&, at = size_t{0}](std::uint8_t* into, size_t want) mutable {
                // Returns 0 once every byte has been handed over.
                const size_t n = std::min(want, bytes.size() - at);
                std::memcpy(into, bytes.data() + at, n);
                at += n;
                counted += n;
                sent(n);
                return n;
            };
        };
        target_.putStream(name, bytes.size(), reader, {.writeOnce = writeOnce});
    }

    void sent(std::uint64_t bytes) {
        std::lock_guard hold(mutex_);
        progress_.bytesSent += bytes;
        if (options_.progress) options_.progress(progress_);
    }

    void uncount(std::uint64_t bytes) {
        std::lock_guard hold(mutex_);
        // Never taken below 0, so the unsigned count cannot wrap around.
        progress_.bytesSent -= std::min(bytes, progress_.bytesSent);
    }

    void finish(std::uint64_t size, bool copied, bool repaired) {
        std::lock_guard hold(mutex_);
        ++progress_.objectsDone;
        if (copied) {
            ++summary_.copied;
            summary_.bytesCopied += size;
            summary_.repaired += repaired ? 1 : 0;
        } else {
            ++summary_.skipped;
            ++summary_.verified;
            summary_.bytesSkipped += size;
        }
        if (options_.progress) options_.progress(progress_);
    }

    transport::Transport& source_;
    transport::Transport& target_;
    const CopyOptions& options_;
    Journal journal_;
    std::map<std::string, std::uint64_t> there_; // the target's objects when the run began, with their sizes
    std::mutex mutex_;
    CopyProgress progress_;
    CopySummary summary_;
};

} // namespace

CopySummary copy(Repository& repository, transport::Transport& target, const CopyOptions& options) {
    return Copier(repository, target, options).run(repository);
}

CopySummary copyTo(Repository& repository, const std::string& url, const transport::OpenOptions& credentials,
                   const CopyOptions& options) {
    const auto target = transport::open(url, credentials);
    try {
        return copy(repository, *target, options);
    } catch (const TransportError& error) {
        // Every transport names itself in its messages; a failure from elsewhere gets the target's name.
        if (std::string(error.what()).find(target->describe()) != std::string::npos) throw;
        // Prefixed with the target's name, so the message says where the copy failed.
        throw TransportError(error.kind(), "copy to " + target->describe() + ": " + error.what());
    }
}

} // namespace repo

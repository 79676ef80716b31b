#pragma once
// A generations repository on any transport: immutable encrypted pack files of blobs (pages, page maps and
// chunks), index objects that say where each blob lies, one object per snapshot, key objects that wrap the
// master key under a password, a plain config, and lock objects kept fresh by a heartbeat. Every object is
// written once under a content-derived or random name; docs/REPOSITORY.md describes the layout.
#include "repo/Error.h"
#include "repo/KdfParams.h"
#include "repo/Snapshot.h"
#include "transport/Transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace repo {

class BlobStore;

struct OpenOptions {
    bool appendOnly = false;               // refuse to delete or rewrite even with an admin key
    std::chrono::seconds heartbeat{300};   // how often a held lock is renewed
    std::chrono::seconds staleAfter{1800}; // a lock not renewed for this long was left by a crashed run
    size_t packSize = 16 << 20;
};

struct KeyInfo {
    std::string id;
    bool admin = false;
    std::string host, user, created;
    bool current = false; // the key this repository was opened with
};

struct LockInfo {
    std::string id;
    bool exclusive = false;
    std::string host, user, command;
    long pid = 0;
    std::int64_t started = 0, heartbeat = 0;
    bool stale = false;
};

class Repository {
  public:
    // Makes a new repository: its config and a first key, an admin key, for the password. Refuses a
    // transport that already holds a config.
    static void init(transport::Transport& transport, const std::string& password, const KdfParams& kdf = {});
    // Throws RepoError: NotFound without a config, WrongPassword when no key opens with the password.
    static std::unique_ptr<Repository> open(transport::Transport& transport, const std::string& password,
                                            const OpenOptions& options = {});
    // Opens with the master key material that exportMasterKey() printed.
    static std::unique_ptr<Repository> openWithMasterKey(transport::Transport& transport,
                                                         const std::string& exported,
                                                         const OpenOptions& options = {});
    ~Repository();
    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;

    const std::string& id() const;
    // True when the key can delete and rewrite (forget, prune, key changes) and the repository was not opened
    // append-only.
    bool isAdmin() const;
    // Throws RepoError(Refused) naming `what` when the repository is append-only for this key.
    void requireAdmin(const std::string& what) const;
    transport::Transport& transport();
    const OpenOptions& options() const;

    std::vector<KeyInfo> keys();
    // A new key for `password`; an admin key only from an admin key. Returns the new key's id.
    std::string addKey(const std::string& password, bool admin, const KdfParams& kdf = {});
    // Removes a key by id or unique id prefix; never the last key, the last admin key, or the one in use.
    void removeKey(const std::string& idOrPrefix);
    // The master key material as text, for the office's safe.
    std::string exportMasterKey() const;

    // The repository's lock, held while the object lives and renewed by a heartbeat thread. An exclusive lock
    // conflicts with every other fresh lock, a shared one with fresh exclusive ones; a conflict throws
    // RepoError(Locked) naming who holds it and since when.
    class Lock {
      public:
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // Throws RepoError(Locked) when the heartbeat could not renew the lock for so long that another run
        // may have taken it as stale: the run must not go on writing.
        void check() const;

      private:
        friend class Repository;
        struct State;
        explicit Lock(std::unique_ptr<State> state);
        std::unique_ptr<State> state_;
    };
    [[nodiscard]] std::unique_ptr<Lock> lock(bool exclusive, const std::string& command);
    // The same lock on a transport that holds (or is to hold) a copy of a repository, without opening it.
    [[nodiscard]] static std::unique_ptr<Lock> lock(transport::Transport& transport, bool exclusive,
                                                    const std::string& command, const OpenOptions& options);
    std::vector<LockInfo> locks();
    // Removes stale locks (all locks with `all`); how many were removed.
    size_t removeLocks(bool all);

    // Every snapshot, oldest first.
    std::vector<Snapshot> snapshots();
    // A snapshot by id, unique id prefix, or "latest" (optionally the latest with `tag`).
    Snapshot findSnapshot(const std::string& idOrPrefix, const std::string& tag = "");
    // Stores a snapshot (after every blob it names is durable) and returns its id.
    Id saveSnapshot(Snapshot snapshot);
    void removeSnapshot(const Id& id);

    BlobStore& blobs();

  private:
    struct State;
    explicit Repository(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace repo

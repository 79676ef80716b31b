/*
 * Creates, opens and manages a repository stored on a transport. A plain config object holds the
 * repository id and a hash of the admin key, and key objects under keys/ hold the master keys
 * sealed under an Argon2id key derived from a password, with their text header bound in as
 * associated data. Opening finds the master keys, builds a BlobStore over them and loads its
 * index; snapshots are then sealed through that store and saved under the hash of their sealed
 * bytes. Locks are objects in locks/ that are written once and replaced by a heartbeat thread, and
 * every lock is checked against the others both before and after it is written.
 */
#include "repo/Repository.h"

#include "repo/internal/BlobStore.h"
#include "repo/internal/Text.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

namespace repo {
namespace {

using crypto::Key;

using transport::TransportError;

// Name of the config object at the transport root; readConfig reports a missing one as a missing
// repository.
constexpr const char* kConfig = "config";
// Format versions written into key and lock objects; parseKey rejects a key object of any other
// version, while locksIn does not read the lock version.
constexpr std::uint32_t kKeyVersion = 1, kLockVersion = 1;

// Seconds since the Unix epoch; heartbeats, lock staleness and key creation times are all measured
// in this unit.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Hex of a random Id-sized value; it names key and lock objects and becomes the repository id in
// init.
std::string randomName() {
    Id id;
    crypto::randomBytes(id.bytes.data(), id.bytes.size());
    return id.hex();
}

std::string hostName() {
    // The buffer is zeroed and one byte is held back, so the result stays terminated even when
    // gethostname truncates without a terminator.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string userName() {
    // Falls back to the numeric uid when the passwd database has no entry for it.
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return std::to_string(::getuid());
}

std::string utc(std::int64_t seconds) {
    const std::time_t time = seconds;
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    // The formatted text, four-digit year through the UTC suffix, is 23 characters, so 32 bytes
    // leaves room for the terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Copies key.size() bytes starting at offset at; the caller must ensure the vector holds them,
// which open does by checking for 96 or 128 bytes and openWithMasterKey by checking for 32.
Key keyFrom(const std::vector<std::uint8_t>& bytes, size_t at) {
    Key key;
    std::memcpy(key.data(), bytes.data() + at, key.size());
    return key;
}

// The config stores only this hex SHA-256 of the admin key, so open can tell a genuine admin key
// from a forged one without keeping the key itself in plain text.
std::string adminCheck(const Key& admin) {
    return crypto::sha256(admin).hex();
}

struct Config {
    std::string id;
    std::string adminCheck;
};

// A missing config becomes RepoError(NotFound); any other transport error is rethrown unchanged,
// so a network failure is not reported as an empty location.
Config readConfig(transport::Transport& transport) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = transport.get(kConfig);
    } catch (const TransportError& error) {
        if (error.kind() == transport::ErrorKind::NotFound)
            throw RepoError(repo::ErrorKind::NotFound, "there is no repository in " + transport.describe() +
                                                           " (it has no config object); make one with init");
        throw;
    }
    const std::string what = "the config of " + transport.describe();
    const auto fields = text::parse(text::fromBytes(bytes), "backupctl repository", what);
    const auto version = text::number(fields, "version", what);
    // A newer format is refused rather than misread, and version 0 counts as damage, so only
    // versions 1 through kRepositoryVersion are accepted.
    if (version > format::kRepositoryVersion)
        throw RepoError(repo::ErrorKind::Refused,
                        "the repository in " + transport.describe() + " has format version " +
                            std::to_string(version) + ", newer than this program reads (version " +
                            std::to_string(format::kRepositoryVersion) + "); use a newer backupctl");
    if (version < 1) throw RepoError(repo::ErrorKind::Damaged, what + " has format version 0");
    return {text::field(fields, "id", what), text::field(fields, "admin-check", what)};
}

// Concatenates encryption, page-MAC and chunker keys, then the admin key when admin is set; with
// 32-byte keys that gives 96 or 128 bytes, the two sizes open accepts. keys.admin is dereferenced,
// so admin must only be true when it holds a key.
std::vector<std::uint8_t> keyPayload(const MasterKeys& keys, bool admin) {
    std::vector<std::uint8_t> payload;
    for (const Key* key : {&keys.encryption, &keys.pageMac, &keys.chunkerSeed})
        payload.insert(payload.end(), key->begin(), key->end());
    if (admin) payload.insert(payload.end(), keys.admin->begin(), keys.admin->end());
    return payload;
}

// A fresh 16-byte salt is drawn for each key object. The header is built first because it is
// sealed as associated data, so changing any header line, host and created included, makes
// unsealing fail.
std::string keyObject(const MasterKeys& keys, const std::string& password, bool admin, const KdfParams& kdf) {
    std::uint8_t salt[16];
    crypto::randomBytes(salt, sizeof salt);
    std::string header = "backupctl key\nversion " + std::to_string(kKeyVersion) + "\nkdf argon2id\ntime " +
                         std::to_string(kdf.time) + "\nmemory " + std::to_string(kdf.memoryKiB) + "\nlanes " +
                         std::to_string(kdf.lanes) + "\nsalt " + text::hex(salt, sizeof salt) + "\nadmin " +
                         (admin ? "1" : "0") + "\nhost " + hostName() + "\nuser " + userName() +
                         "\ncreated " + utc(now()) + "\n";
    const Key wrapping = crypto::argon2id(password, {salt, sizeof salt}, kdf);
    const auto sealed = crypto::seal(wrapping, keyPayload(keys, admin), crypto::view(header));
    // The data line comes after the sealed header, which is where parseKey splits the object back
    // apart.
    return header + "data " + text::hex(sealed.data(), sealed.size()) + "\n";
}

struct ParsedKey {
    std::string header; // the authenticated part, up to the data line
    text::Fields fields;
    KdfParams kdf;
    std::vector<std::uint8_t> salt, sealed;
};

// The header is everything up to and including the newline before the first "\ndata ", exactly the
// text keyObject sealed; for example, content "h\ndata ab\n" gives the header "h\n".
ParsedKey parseKey(const std::string& content, const std::string& what) {
    ParsedKey key;
    const size_t data = content.find("\ndata ");
    if (data == std::string::npos) throw RepoError(repo::ErrorKind::Damaged, what + " has no data line");
    key.header = content.substr(0, data + 1);
    key.fields = text::parse(content, "backupctl key", what);
    if (text::number(key.fields, "version", what) != kKeyVersion)
        throw RepoError(repo::ErrorKind::Damaged, what + " has a key format this program does not read");
    if (text::field(key.fields, "kdf", what) != "argon2id")
        throw RepoError(repo::ErrorKind::Damaged, what + " names a key derivation other than argon2id");
    const auto time = text::number(key.fields, "time", what),
               memory = text::number(key.fields, "memory", what),
               lanes = text::number(key.fields, "lanes", what);
    // Bounds the Argon2id costs a key object can demand before any derivation runs. Memory must be
    // at least 8 KiB per lane, so 4 lanes need at least 32 KiB.
    if (time < 1 || time > crypto::kKdfLimits.time || lanes < 1 || lanes > crypto::kKdfLimits.lanes ||
        memory < 8 * lanes || memory > crypto::kKdfLimits.memoryKiB)
        throw RepoError(repo::ErrorKind::Damaged,
                        what + " asks for Argon2id costs out of bounds (time " + std::to_string(time) +
                            ", memory " + std::to_string(memory) + " KiB, lanes " + std::to_string(lanes) +
                            "; at most " + std::to_string(crypto::kKdfLimits.time) + ", " +
                            std::to_string(crypto::kKdfLimits.memoryKiB) + " KiB, " +
                            std::to_string(crypto::kKdfLimits.lanes) + ")");
    key.kdf = {static_cast<std::uint32_t>(time), static_cast<std::uint32_t>(memory),
               static_cast<std::uint32_t>(lanes)};
    key.salt = text::unhex(text::field(key.fields, "salt", what), what);
    key.sealed = text::unhex(text::field(key.fields, "data", what), what);
    // keyObject always writes 16 salt bytes; anything under 8 is treated as damage.
    if (key.salt.size() < 8) throw RepoError(repo::ErrorKind::Damaged, what + " has too short a salt");
    return key;
}

// The heartbeat age is clamped at 0 so that a holder whose clock runs ahead does not show a
// negative age.
std::string describeLock(const LockInfo& lock) {
    return std::string(lock.exclusive ? "exclusively " : "") + "by " + lock.command + " on host " +
           lock.host + " (user " + lock.user + ", process " + std::to_string(lock.pid) + ") since " +
           utc(lock.started) + ", renewed " +
           std::to_string(std::max<std::int64_t>(0, now() - lock.heartbeat)) + " s ago";
}

} // namespace

// The transport is held by reference and must outlive the repository; blobs is created in the
// constructor from keys, so keys must be complete before construction.
struct Repository::State {
    transport::Transport& transport;
    OpenOptions options;
    Config config;
    MasterKeys keys;
    bool admin = false;
    std::string keyName; // empty when opened with exported master key material
    std::unique_ptr<BlobStore> blobs;
};

Repository::Repository(std::unique_ptr<State> state) : state_(std::move(state)) {
    // Building the BlobStore and loading its index here means open and openWithMasterKey return
    // only after the index has loaded.
    state_->blobs = std::make_unique<BlobStore>(state_->transport, state_->keys, state_->options.packSize);
    state_->blobs->loadIndex();
}
Repository::~Repository() = default;

// Refuses when a config already exists or the password is empty, then draws four random keys, the
// admin key among them, so the first key written is an admin key.
void Repository::init(transport::Transport& transport, const std::string& password, const KdfParams& kdf) {
    if (transport.stat(kConfig))
        throw RepoError(repo::ErrorKind::Refused,
                        "there is a repository in " + transport.describe() + " already");
    if (password.empty()) throw RepoError(repo::ErrorKind::WrongPassword, "the password is empty");
    MasterKeys keys{crypto::randomKey(), crypto::randomKey(), crypto::randomKey(), crypto::randomKey()};
    // The key first: a config without a key would be a repository nobody can open.
    transport.put("keys/" + randomName(), text::toBytes(keyObject(keys, password, true, kdf)),
                  {.writeOnce = true});
    const std::string config = "backupctl repository\nversion " + std::to_string(format::kRepositoryVersion) +
                               "\nid " + randomName() + "\nadmin-check " + adminCheck(*keys.admin) + "\n";
    transport.put(kConfig, text::toBytes(config), {.writeOnce = true});
}

std::unique_ptr<Repository> Repository::open(transport::Transport& transport, const std::string& password,
                                             const OpenOptions& options) {
    // Tries every key object in listing order, running each one's Argon2id with its own costs.
    // Damaged objects are skipped but their reasons are kept; a failed unseal (wrong password or
    // altered header) is skipped silently; the first key that unseals wins.
    Config config = readConfig(transport);
    std::string refused;
    for (const auto& object : transport.list("keys/")) {
        const std::string what = "key object " + object.name;
        ParsedKey key;
        try {
            key = parseKey(text::fromBytes(transport.get(object.name)), what);
        } catch (const RepoError& error) {
            refused += std::string("; ") + error.what();
            continue;
        }
        const Key wrapping = crypto::argon2id(password, key.salt, key.kdf);
        const auto payload = crypto::unseal(wrapping, key.sealed, crypto::view(key.header));
        if (!payload) continue;
        // A key that unseals but holds neither 96 nor 128 bytes stops the open instead of trying
        // further keys.
        if (payload->size() != 96 && payload->size() != 128)
            throw RepoError(repo::ErrorKind::Damaged, what + " holds key material of the wrong size");
        auto state =
            std::unique_ptr<State>(new State{transport, options, config, {}, false, object.name, {}});
        state->keys = {keyFrom(*payload, 0), keyFrom(*payload, 32), keyFrom(*payload, 64), std::nullopt};
        // A 128-byte payload grants the admin key only when its hash matches the config's
        // admin-check; otherwise the key is used as a non-admin key.
        if (payload->size() == 128 && adminCheck(keyFrom(*payload, 96)) == config.adminCheck)
            state->keys.admin = keyFrom(*payload, 96);
        // Holding the admin key is not enough: with appendOnly set the run still cannot delete or
        // rewrite, which requireAdmin reports separately.
        state->admin = state->keys.admin && !options.appendOnly;
        return std::unique_ptr<Repository>(new Repository(std::move(state)));
    }
    // Damaged key objects are appended after "; " so the user can see why they did not count.
    throw RepoError(repo::ErrorKind::WrongPassword, "no key of the repository in " + transport.describe() +
                                                        " opens with this password" + refused);
}

// The exported text carries no authenticator, so after checking the repository id the material is
// tested by reading every snapshot; a Damaged failure there becomes WrongPassword, and other
// errors pass through.
std::unique_ptr<Repository> Repository::openWithMasterKey(transport::Transport& transport,
                                                          const std::string& exported,
                                                          const OpenOptions& options) {
    Config config = readConfig(transport);
    const std::string what = "the master key material";
    const auto fields = text::parse(exported, "backupctl master key", what);
    if (text::field(fields, "repository", what) != config.id)
        throw RepoError(repo::ErrorKind::WrongPassword,
                        "the master key material is that of another repository");
    // Each named field must decode from hex to exactly 32 bytes, or the whole material counts as
    // damaged.
    const auto key = [&](const std::string& name) {
        const auto bytes = text::unhex(text::field(fields, name, what), what);
        if (bytes.size() != 32)
            throw RepoError(repo::ErrorKind::Damaged, what + ": " + name + " is not 32 bytes");
        return keyFrom(bytes, 0);
    };
    auto state = std::unique_ptr<State>(new State{transport, options, config, {}, false, "", {}});
    state->keys = {key("encryption"), key("page-mac"), key("chunker"), std::nullopt};
    // The admin line is optional, and it is adopted only when its hash matches the config, just as
    // in open.
    if (fields.count("admin") && adminCheck(key("admin")) == config.adminCheck)
        state->keys.admin = key("admin");
    state->admin = state->keys.admin && !options.appendOnly;
    // Any snapshot must open under the encryption key, or the material is wrong.
    auto repository = std::unique_ptr<Repository>(new Repository(std::move(state)));
    try {
        repository->snapshots();
    } catch (const RepoError& error) {
        if (error.kind() == repo::ErrorKind::Damaged)
            throw RepoError(repo::ErrorKind::WrongPassword,
                            "the master key material does not open this repository");
        throw;
    }
    return repository;
}

const std::string& Repository::id() const {
    return state_->config.id;
}
bool Repository::isAdmin() const {
    return state_->admin;
}
// The message depends on why admin rights are missing: an admin key opened append-only, or a key
// that has no admin key at all.
void Repository::requireAdmin(const std::string& what) const {
    if (state_->admin) return;
    throw RepoError(repo::ErrorKind::Refused,
                    state_->keys.admin
                        ? what + " deletes or rewrites data, and the repository was opened append-only"
                        : what + " deletes or rewrites data, and this key is append-only: it needs "
                                 "the repository's admin password");
}
transport::Transport& Repository::transport() {
    return state_->transport;
}
const OpenOptions& Repository::options() const {
    return state_->options;
}
BlobStore& Repository::blobs() {
    return *state_->blobs;
}

// Lists key objects without unsealing them. The id drops the "keys/" prefix (5 characters), and
// admin, host, user and created come from the unverified header; an object that fails to parse
// shows host "(damaged)".
std::vector<KeyInfo> Repository::keys() {
    std::vector<KeyInfo> keys;
    for (const auto& object : state_->transport.list("keys/")) {
        KeyInfo info;
        info.id = object.name.substr(5);
        info.current = object.name == state_->keyName;
        try {
            const auto fields = text::parse(text::fromBytes(state_->transport.get(object.name)),
                                            "backupctl key", object.name);
            info.admin = fields.count("admin") && fields.at("admin") == "1";
            info.host = fields.count("host") ? fields.at("host") : "";
            info.user = fields.count("user") ? fields.at("user") : "";
            info.created = fields.count("created") ? fields.at("created") : "";
        } catch (const RepoError&) {
            info.host = "(damaged)";
        }
        keys.push_back(info);
    }
    return keys;
}

// Wraps the master keys this run holds under the new password. Any opener may add a non-admin key,
// whose payload is the 96-byte form, but an admin key needs requireAdmin.
std::string Repository::addKey(const std::string& password, bool admin, const KdfParams& kdf) {
    if (admin) requireAdmin("adding an admin key");
    if (password.empty()) throw RepoError(repo::ErrorKind::WrongPassword, "the new password is empty");
    const std::string name = randomName();
    state_->transport.put("keys/" + name, text::toBytes(keyObject(state_->keys, password, admin, kdf)),
                          {.writeOnce = true});
    return name;
}

// An empty prefix matches nothing and so reports NotFound. The checks run in this order:
// ambiguity, last key, key in use, last admin key. Admins are counted from header flags, so a
// damaged object counts as non-admin.
void Repository::removeKey(const std::string& idOrPrefix) {
    requireAdmin("key remove");
    const auto all = keys();
    std::vector<KeyInfo> matching;
    for (const auto& key : all)
        if (!idOrPrefix.empty() && key.id.starts_with(idOrPrefix)) matching.push_back(key);
    if (matching.empty()) throw RepoError(repo::ErrorKind::NotFound, "no key " + idOrPrefix);
    if (matching.size() > 1) throw RepoError(repo::ErrorKind::Other, idOrPrefix + " names more than one key");
    const KeyInfo& key = matching.front();
    if (all.size() == 1)
        throw RepoError(repo::ErrorKind::Refused, "key " + key.id + " is the last key: it stays");
    if (key.current)
        throw RepoError(repo::ErrorKind::Refused,
                        "key " + key.id +
                            " is the one this run opened the repository with; use another key to remove it");
    const auto admins = std::count_if(all.begin(), all.end(), [](const KeyInfo& k) { return k.admin; });
    if (key.admin && admins == 1)
        throw RepoError(repo::ErrorKind::Refused, "key " + key.id + " is the last admin key: it stays");
    state_->transport.remove("keys/" + key.id);
}

// The text format that openWithMasterKey parses. The admin line appears whenever the admin key is
// held, even when the repository was opened append-only.
std::string Repository::exportMasterKey() const {
    const auto hex = [](const Key& key) { return text::hex(key.data(), key.size()); };
    std::string out = "backupctl master key\nrepository " + state_->config.id + "\nencryption " +
                      hex(state_->keys.encryption) + "\npage-mac " + hex(state_->keys.pageMac) +
                      "\nchunker " + hex(state_->keys.chunkerSeed) + "\n";
    if (state_->keys.admin) out += "admin " + hex(*state_->keys.admin) + "\n";
    return out;
}

// ---- locks

struct Repository::Lock::State {
    // The mutex guards stop, failure, info and name. The heartbeat thread holds it while renewing,
    // and check and the destructor take it too.
    transport::Transport& transport;
    LockInfo info;
    // heartbeat is the renewal interval; staleAfter is the age at which other runs ignore the
    // lock, and check uses half of it as its limit.
    std::chrono::seconds heartbeat, staleAfter;
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::string failure; // why the last renewal failed, empty when it did not
    std::thread thread;

    State(transport::Transport& transport_, LockInfo info_, std::chrono::seconds heartbeat_,
          std::chrono::seconds staleAfter_)
        : transport(transport_), info(std::move(info_)), heartbeat(heartbeat_), staleAfter(staleAfter_) {}

    std::string content() const {
        return "backupctl lock\nversion " + std::to_string(kLockVersion) + "\nexclusive " +
               (info.exclusive ? "1" : "0") + "\nhost " + info.host + "\nuser " + info.user + "\npid " +
               std::to_string(info.pid) + "\ncommand " + info.command + "\nstarted " +
               std::to_string(info.started) + "\nheartbeat " + std::to_string(info.heartbeat) + "\n";
    }

    // A lock object is written once: renewing writes a fresh one, then removes the old.
    void renewNow() {
        // The new heartbeat is set before the write so that the fresh object carries it; on
        // failure the old time is restored, so check measures the delay from the last renewal
        // others can actually see.
        const std::int64_t last = std::exchange(info.heartbeat, now());
        const std::string fresh = "locks/" + randomName();
        try {
            transport.put(fresh, text::toBytes(content()), {.writeOnce = true});
        } catch (...) {
            info.heartbeat = last; // still the time of the last renewal that others can see
            throw;
        }
        try {
            // name switches to the fresh object only after its put succeeded, so the destructor
            // removes whichever object is current.
            transport.remove(std::exchange(name, fresh));
        } catch (const TransportError&) {
            // The fresh lock holds; the old one, left by credentials that cannot delete, turns stale.
        }
    }

    // wait_for with a predicate returns false on timeout while stop is unset, which triggers a
    // renewal, and true once stop is set, which ends the loop. The mutex is released while waiting
    // and held while renewing. Failures are recorded for check instead of ending the thread.
    void renewEvery() {
        std::unique_lock hold(mutex);
        while (!wake.wait_for(hold, heartbeat, [this] { return stop; })) {
            try {
                renewNow();
                failure.clear();
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
    }
};

Repository::Lock::Lock(std::unique_ptr<State> state) : state_(std::move(state)) {
    // The thread gets a raw pointer to State; this holds because the destructor joins the thread
    // before state_ is destroyed.
    state_->thread = std::thread([s = state_.get()] { s->renewEvery(); });
}

// stop is set under the mutex so the wait predicate cannot miss it, and the thread is joined
// before removal so that no renewal writes a new object after the current one is removed.
Repository::Lock::~Lock() {
    {
        std::lock_guard hold(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
    try {
        state_->transport.remove(state_->name);
    } catch (const std::exception&) {
        // A lock left behind turns stale and stops no one for long.
    }
}

void Repository::Lock::check() const {
    std::lock_guard hold(state_->mutex);
    // Throws only when the last renewal failed and the last visible heartbeat is more than half of
    // staleAfter old; with the defaults (1800 s and 300 s) that is past 900 s, after about three
    // failed renewals.
    if (!state_->failure.empty() && now() - state_->info.heartbeat > state_->staleAfter.count() / 2)
        throw RepoError(repo::ErrorKind::Locked, "the repository's lock could not be renewed since " +
                                                     utc(state_->info.heartbeat) + ": " + state_->failure);
}

namespace {

// Reads every lock object; the id drops "locks/" (6 characters). A lock that fails to parse counts
// as exclusive, but its heartbeat stays 0, so it is always stale by age and blocks no one.
std::vector<LockInfo> locksIn(transport::Transport& transport, std::chrono::seconds staleAfter) {
    std::vector<LockInfo> locks;
    const std::string here = hostName();
    for (const auto& object : transport.list("locks/")) {
        LockInfo info;
        info.id = object.name.substr(6);
        std::vector<std::uint8_t> bytes;
        try {
            bytes = transport.get(object.name);
        } catch (const TransportError& error) {
            // A renewal removes the old object after writing the new one, so objects that vanish
            // between list and get are expected.
            if (error.kind() == transport::ErrorKind::NotFound) continue; // renewed or released meanwhile
            throw;
        }
        try {
            const auto fields = text::parse(text::fromBytes(bytes), "backupctl lock", object.name);
            info.exclusive = text::field(fields, "exclusive", object.name) == "1";
            info.host = text::field(fields, "host", object.name);
            info.user = text::field(fields, "user", object.name);
            info.command = text::field(fields, "command", object.name);
            info.pid = static_cast<long>(text::number(fields, "pid", object.name));
            info.started = static_cast<std::int64_t>(text::number(fields, "started", object.name));
            info.heartbeat = static_cast<std::int64_t>(text::number(fields, "heartbeat", object.name));
        } catch (const RepoError&) {
            info.command = "(a damaged lock object)";
            info.exclusive = true;
        }
        // A lock is stale once its heartbeat is older than staleAfter, or when it comes from this
        // host and kill(pid, 0) reports ESRCH (no such process). EPERM means the process exists,
        // so that lock stays fresh.
        info.stale = now() - info.heartbeat > staleAfter.count() ||
                     (info.host == here && info.pid > 0 && ::kill(static_cast<pid_t>(info.pid), 0) != 0 &&
                      errno == ESRCH);
        locks.push_back(info);
    }
    return locks;
}

} // namespace

std::vector<LockInfo> Repository::locks() {
    return locksIn(state_->transport, state_->options.staleAfter);
}

std::unique_ptr<Repository::Lock> Repository::lock(bool exclusive, const std::string& command) {
    return lock(state_->transport, exclusive, command, state_->options);
}

// Checks for conflicts, writes its own object, then checks again while excluding its own id; an
// exclusive request conflicts with every fresh lock, a shared one only with fresh exclusive locks.
// The message gives staleAfter in whole minutes, so 1800 s becomes 30.
std::unique_ptr<Repository::Lock> Repository::lock(transport::Transport& transport, bool exclusive,
                                                   const std::string& command, const OpenOptions& options) {
    const auto conflict = [&](const std::string& own) {
        for (const auto& other : locksIn(transport, options.staleAfter))
            if (other.id != own && !other.stale && (exclusive || other.exclusive))
                throw RepoError(repo::ErrorKind::Locked,
                                "the repository in " + transport.describe() + " is locked " +
                                    describeLock(other) + "; a lock that is not renewed for " +
                                    std::to_string(options.staleAfter.count() / 60) +
                                    " min is taken as stale, and unlock --remove-all removes it at once");
    };
    conflict("");
    // The started and heartbeat times both begin at now and the id is left empty; content() does
    // not write the id, since the object's name carries it.
    auto state = std::make_unique<Lock::State>(transport,
                                               LockInfo{"", exclusive, hostName(), userName(), command,
                                                        static_cast<long>(::getpid()), now(), now(), false},
                                               options.heartbeat, options.staleAfter);
    state->name = "locks/" + randomName();
    transport.put(state->name, text::toBytes(state->content()), {.writeOnce = true});
    try {
        conflict(state->name.substr(6)); // two runs that locked at once both see each other and give way
    } catch (...) {
        try {
            transport.remove(state->name);
        } catch (const TransportError&) {
            // Credentials that cannot delete leave it behind, to turn stale; the conflict is the news.
        }
        throw;
    }
    // The heartbeat thread starts only here, after the second conflict check has passed.
    return std::unique_ptr<Lock>(new Lock(std::move(state)));
}

// Staleness comes from locksIn; with all set, even fresh locks are removed, this run's own
// included. A failed remove throws, and only completed removals are counted.
size_t Repository::removeLocks(bool all) {
    size_t removed = 0;
    for (const auto& lock : locks())
        if (all || lock.stale) {
            state_->transport.remove("locks/" + lock.id);
            ++removed;
        }
    return removed;
}

// ---- snapshots

std::vector<Snapshot> Repository::snapshots() {
    // Any snapshot that does not decode makes the whole listing throw, which openWithMasterKey
    // relies on to reject wrong material.
    std::vector<Snapshot> snapshots;
    for (const auto& object : state_->transport.list("snapshots/")) {
        const std::string what = "snapshot object " + object.name;
        // Strips "snapshots/" (10 characters); the remaining name must be a hex id.
        const auto id = Id::fromHex(object.name.substr(10));
        if (!id) throw RepoError(repo::ErrorKind::Damaged, what + " has a name that is not an id");
        Snapshot snapshot = format::decodeSnapshot(
            state_->blobs->unsealObject(state_->transport.get(object.name), what), what);
        snapshot.id = *id;
        snapshots.push_back(std::move(snapshot));
    }
    // Ordering by time, then nanos, then id gives a fixed oldest-first order even when two
    // snapshots share a timestamp.
    std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) {
        return std::tie(a.time, a.nanos, a.id) < std::tie(b.time, b.nanos, b.id);
    });
    return snapshots;
}

// "latest" scans from the newest end and returns the first one with a matching tag, or any when
// tag is empty. Otherwise a hex prefix must match exactly one id, and an empty prefix matches
// none.
Snapshot Repository::findSnapshot(const std::string& idOrPrefix, const std::string& tag) {
    auto all = snapshots();
    if (idOrPrefix == "latest") {
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (tag.empty() || it->tag == tag) return std::move(*it);
        throw RepoError(repo::ErrorKind::NotFound,
                        "the repository holds no generation" + (tag.empty() ? "" : " tagged " + tag));
    }
    // The pointers point into all, which is not changed after this point, so they stay valid until
    // the return.
    std::vector<Snapshot*> matching;
    for (auto& snapshot : all)
        if (!idOrPrefix.empty() && snapshot.id.hex().starts_with(idOrPrefix)) matching.push_back(&snapshot);
    if (matching.empty()) throw RepoError(repo::ErrorKind::NotFound, "no generation " + idOrPrefix);
    if (matching.size() > 1)
        throw RepoError(repo::ErrorKind::Other,
                        idOrPrefix + " names more than one generation; give more digits");
    return std::move(*matching.front());
}

// The id is the SHA-256 of the sealed bytes rather than of the plain snapshot, so the object's
// name is derived from its stored content.
Id Repository::saveSnapshot(Snapshot snapshot) {
    const auto sealed = state_->blobs->sealObject(format::encodeSnapshot(snapshot));
    const Id id = crypto::sha256(sealed);
    state_->transport.put("snapshots/" + id.hex(), sealed, {.writeOnce = true});
    return id;
}

// Needs admin rights; only the snapshot object is removed here.
void Repository::removeSnapshot(const Id& id) {
    requireAdmin("removing a generation");
    state_->transport.remove("snapshots/" + id.hex());
}

} // namespace repo

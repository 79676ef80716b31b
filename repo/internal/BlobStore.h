#pragma once
// Blobs in pack files: sealed one by one, appended to a pack buffer that is stored whole under the SHA-256
// of its bytes once it is full, and found again through the index objects. A page stored against its
// previous version names that base; reading it decodes the chain down to a blob that stands alone.
#include "repo/internal/Compress.h"
#include "repo/internal/Crypto.h"
#include "repo/internal/Format.h"
#include "transport/Transport.h"

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace repo {

struct MasterKeys {
    crypto::Key encryption{}, pageMac{}, chunkerSeed{};
    std::optional<crypto::Key> admin;
};

class BlobStore;

// Bytes read from a pack, from a multiple of the window size on, named by the pack's number in the index and
// that start.
struct PackWindow {
    std::pair<std::uint32_t, std::uint64_t> key{};
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// Reads and decodes blobs: one per thread, each with its own zstd context and buffers, through the windows
// on packs that the store shares among its readers, over the index of a BlobStore that does not change
// meanwhile.
class BlobReader {
  public:
    explicit BlobReader(BlobStore& store);
    // The blob's content, decoded through its chain of bases; throws RepoError(Damaged) naming the pack.
    // With `verify` the content is checked against its id; a restore checks whole files instead.
    std::vector<std::uint8_t> load(const Id& id, bool verify = true);
    // Decodes the blob's content into `out` without checking it against its id; its size. Throws
    // RepoError(Damaged) when it does not fit (a page in room for its file's page size cannot be too large).
    size_t loadInto(const Id& id, std::span<std::uint8_t> out);
    // The blob's sealed bytes as stored.
    std::vector<std::uint8_t> loadSealed(const Id& id);

  private:
    friend class BlobStore;
    using View = std::span<const std::uint8_t>;
    // The blob's content decoded at `level` of a chain, valid until that level is decoded again.
    View decode(const Id& id, int level, bool verify);
    // Opens the blob and decodes its chain; `decompress(frame, limit, prefix)` decodes the top frame and
    // gives its content, or nothing.
    template <typename Decompress>
    size_t decodeChain(const Id& id, int level, bool verify, Decompress&& decompress);

    BlobStore& store_;
    compress::Codec codec_;
    crypto::Sealer sealer_;
    // Each level of a chain decodes into buffers of its own, kept from blob to blob.
    std::array<std::vector<std::uint8_t>, format::kMaxChainDepth + 1> frames_, contents_;
    // The window the last read lay in, its pack and start, and the store's numbering of packs it was read in:
    // a page after page of one pack is read from it without the store's lock.
    PackWindow window_;
    std::uint64_t windowNumbering_ = 0;
    std::list<std::pair<Id, std::vector<std::uint8_t>>> maps_; // recently decoded page maps
};

class BlobStore {
  public:
    struct Location {
        std::uint32_t pack = 0; // into packs()
        format::BlobType type = format::BlobType::Page;
        std::uint8_t depth = 0;
        std::uint32_t length = 0;
        std::uint64_t offset = 0;
        std::uint64_t basePrefix = 0;
    };
    struct IndexObject {
        std::string name;
        std::vector<format::IndexPack> packs;
    };

    BlobStore(transport::Transport& transport, const MasterKeys& keys, size_t packSize);

    // Reads every index object; later calls read them again.
    void loadIndex();
    const std::vector<IndexObject>& indexObjects() const { return indexObjects_; }
    const std::vector<Id>& packs() const { return packs_; }
    const Location* find(const Id& id) const;
    // True for a blob in the pack being filled.
    static bool pending(const Location& location) { return location.pack == UINT32_MAX; }
    // The blobs that a delta at `location` may have been compressed against: those lower in the chain whose
    // id starts with its base prefix (almost always exactly one).
    std::vector<Id> basesOf(const Location& location) const;
    template <typename F> void forEach(F&& f) const {
        for (const auto& [id, location] : indexed_)
            if (!added_.count(id)) f(id, location);
        for (const auto& [id, location] : added_)
            f(id, location);
    }

    std::vector<std::uint8_t> load(const Id& id, bool verify = true) { return reader_.load(id, verify); }
    std::vector<std::uint8_t> loadSealed(const Id& id) { return reader_.loadSealed(id); }
    // Checks the sealed bytes of an index entry: they open under the key, and a blob that stands alone
    // decodes to content with its id.
    bool verifySealed(const format::IndexEntry& entry, std::span<const std::uint8_t> sealed);

    std::span<const std::uint8_t, 32> chunkerSeed() const {
        return std::span<const std::uint8_t, 32>(keys_.chunkerSeed);
    }
    Id contentId(std::span<const std::uint8_t> content) const {
        return crypto::hmacSha256(keys_.pageMac, content);
    }

    // Adds a blob unless the store has it; against `base` (whose content is `baseContent`) when given.
    // Returns the bytes added to the pack.
    size_t add(const Id& id, format::BlobType type, std::span<const std::uint8_t> content,
               const std::optional<Id>& base = std::nullopt, std::span<const std::uint8_t> baseContent = {});
    // Stores a blob again on its own, whatever the store has (prune, when its base is no longer needed).
    size_t addAlone(const Id& id, format::BlobType type, std::span<const std::uint8_t> content);
    // Adds a blob's sealed bytes as they are (repacking).
    void addSealed(const Id& id, const Location& from, std::vector<std::uint8_t> sealed);
    // Stores the pack being filled, if any.
    void flush();
    // The packs flushed since the last index object, which the caller now indexes itself.
    std::vector<format::IndexPack> takeUnindexed() { return std::exchange(unindexed_, {}); }
    // Stores an index object naming every pack flushed since the last call; its size, 0 when none was due.
    size_t writeIndex();
    // Stores an index object for exactly these packs (prune's new index).
    size_t writeIndex(const std::vector<format::IndexPack>& packs);
    // Bytes of packs and index objects stored since the store was made.
    std::uint64_t written() const { return written_; }

    // Encrypted whole objects (index, snapshots): zstd, then sealed.
    std::vector<std::uint8_t> sealObject(std::span<const std::uint8_t> plain);
    std::vector<std::uint8_t> unsealObject(std::span<const std::uint8_t> sealed, const std::string& what);

    static std::string packName(const Id& pack) {
        return "data/" + pack.hex().substr(0, 2) + "/" + pack.hex();
    }

  private:
    friend class BlobReader;
    size_t store(const Id& id, format::BlobType type, std::span<const std::uint8_t> content,
                 const std::optional<Id>& base, std::span<const std::uint8_t> baseContent);
    // The sealed bytes at `location`, through the reader's windows: valid until its next read.
    std::span<const std::uint8_t> read(BlobReader& reader, const Location& location);

    transport::Transport& transport_;
    MasterKeys keys_;
    size_t packSize_;
    compress::Codec codec_;
    crypto::Sealer sealer_;
    BlobReader reader_{*this};

    std::vector<Id> packs_;
    // The index as read, sorted by id (so the blobs with a prefix lie together), and the blobs this store
    // added since, which override it.
    struct Indexed {
        Id id;
        Location location;
    };
    std::vector<Indexed> indexed_;
    static constexpr size_t kBuckets = 1 << 16;
    static size_t bucketOf(std::uint64_t prefix) { return static_cast<size_t>(prefix >> 48); }
    std::vector<std::uint32_t> buckets_; // where the ids of each first two bytes start in indexed_
    std::vector<Indexed>::const_iterator lowerBound(const Id& id) const;

    // Windows of bytes read from packs, shared by the readers, the most recently used first.
    std::mutex windowsMutex_;
    std::atomic<std::uint64_t> packNumbering_{1}; // a new one each time the index renumbers the packs
    std::list<PackWindow> windows_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::list<PackWindow>::iterator> windowsByStart_;
    std::unordered_map<Id, Location, IdHash> added_;
    std::unordered_multimap<std::uint64_t, Id> addedByPrefix_; // for the bases among them
    std::vector<IndexObject> indexObjects_;

    // The pack being filled, and the packs flushed since the last index object.
    std::vector<std::uint8_t> pack_;
    std::vector<format::IndexEntry> packEntries_;
    std::vector<format::IndexPack> unindexed_;
    std::uint64_t written_ = 0;
};

} // namespace repo

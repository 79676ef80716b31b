/*
 * Stores blobs in packs and reads them back. Writing compresses each blob, alone or against a base
 * blob, seals it and appends it to the in-memory pack `pack_`. A full pack is stored under the
 * SHA-256 of its bytes, and its entries wait in `unindexed_` until `writeIndex` seals them into an
 * index object. Reading starts from `loadIndex`, which builds a sorted table of ids with a bucket
 * table over their first two bytes; `find` consults the blobs added since then before that table.
 * `read` serves sealed bytes from the reader's own window, then the shared windows under
 * `windowsMutex_`, then the transport, and `decodeChain` unseals and decompresses, decoding each
 * base one level deeper.
 */
#include "repo/internal/BlobStore.h"

#include "repo/internal/Chunker.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace repo {
namespace {

// A blob whose `pack` is this lies in `pack_` at its offset; `flush` replaces it with the pack's
// number, and `read` serves it straight from `pack_`, valid only until `pack_` next grows or is
// flushed.
constexpr std::uint32_t kPending = UINT32_MAX; // a blob still in the pack being filled
// The readers keep a window on each pack a chain of nights reaches into: 16 versions of a page, for each of
// the four files restored at once.
constexpr size_t kWindowSize = 1 << 20, kWindows = 64;
// Each reader keeps at most this many decoded map blobs in `maps_`, dropping the least recently
// used.
constexpr size_t kCachedMaps = 64;
// Bounds the decompressed size of a whole object in `unsealObject`: 1 GiB.
constexpr size_t kMaxObjectBytes = size_t{1} << 30;

// The most bytes a blob of this type may decompress to; every type other than pages and chunks
// gets the map limit.
size_t contentLimit(format::BlobType type) {
    switch (type) {
    case format::BlobType::Page:
        return format::kMaxPageSize;
    case format::BlobType::Chunk:
        return Chunker::kMax;
    default:
        return format::kMaxMapBytes;
    }
}

} // namespace

BlobStore::BlobStore(transport::Transport& transport, const MasterKeys& keys, size_t packSize)
    : transport_(transport), keys_(keys), packSize_(packSize), sealer_(keys.encryption) {}

BlobReader::BlobReader(BlobStore& store) : store_(store), sealer_(store.keys_.encryption) {}

void BlobStore::loadIndex() {
    {
        // The readers' windows are keyed by pack number, and the numbers are assigned afresh
        // below; bumping `packNumbering_` makes every reader's `window_` fail its numbering check
        // in `read`.
        std::lock_guard lock(windowsMutex_); // windows name packs by the numbers this renumbers
        windows_.clear();
        windowsByStart_.clear();
        ++packNumbering_;
    }
    packs_.clear();
    indexed_.clear();
    buckets_.clear();
    added_.clear();
    addedByPrefix_.clear();
    indexObjects_.clear();
    // Gives each pack one number however many index objects list it: a second `try_emplace` for
    // the same pack returns `added` false and reuses its number.
    std::map<Id, std::uint32_t> packNumbers;
    for (const auto& object : transport_.list("index/")) {
        const auto bytes = unsealObject(transport_.get(object.name), "index object " + object.name);
        IndexObject index{object.name, format::decodeIndex(bytes, "index object " + object.name)};
        for (const auto& pack : index.packs) {
            const auto [at, added] =
                packNumbers.try_emplace(pack.pack, static_cast<std::uint32_t>(packs_.size()));
            if (added) packs_.push_back(pack.pack);
            for (const auto& blob : pack.blobs)
                indexed_.push_back(
                    {blob.id,
                     {at->second, blob.type, blob.depth, blob.length, blob.offset, blob.basePrefix}});
        }
        indexObjects_.push_back(std::move(index));
    }
    // A blob listed twice (a prune was interrupted) is read from the copy with the shorter chain: the copy
    // prune stored on its own, whose old bases may be gone.
    std::sort(indexed_.begin(), indexed_.end(), [](const Indexed& a, const Indexed& b) {
        // Ordering equal ids by depth puts the shallower copy first, and `std::unique` keeps the
        // first of each run: an id listed at depths 3 and 0 keeps the depth-0 entry.
        return std::tie(a.id, a.location.depth) < std::tie(b.id, b.location.depth);
    });
    indexed_.erase(std::unique(indexed_.begin(), indexed_.end(),
                               [](const Indexed& a, const Indexed& b) { return a.id == b.id; }),
                   indexed_.end());
    // Ids are keyed hashes, spread evenly: their first two bytes narrow a search to a handful of entries.
    buckets_.assign(kBuckets + 1, 0);
    // Counts each bucket one slot late, then sums: ids in buckets 1, 1 and 2 give counts 2 and 1
    // in slots 2 and 3, then starts 0, 2, 3, so bucket 1 spans entries [0, 2) and bucket 2 spans
    // [2, 3).
    for (const auto& entry : indexed_)
        ++buckets_[bucketOf(entry.id.prefix()) + 1];
    for (size_t i = 1; i <= kBuckets; ++i)
        buckets_[i] += buckets_[i - 1];
}

// Searches only the slice of the id's bucket, selected by the top 16 bits of its prefix; since the
// table is sorted, the result equals a lower bound over the whole table. Before any `loadIndex`
// the bucket table is empty and the result is `end()`.
std::vector<BlobStore::Indexed>::const_iterator BlobStore::lowerBound(const Id& id) const {
    if (buckets_.empty()) return indexed_.end();
    const size_t bucket = bucketOf(id.prefix());
    return std::lower_bound(indexed_.begin() + buckets_[bucket], indexed_.begin() + buckets_[bucket + 1], id,
                            [](const Indexed& entry, const Id& key) { return entry.id < key; });
}

// Blobs added since the load are looked up first, so a blob stored again by `addAlone` overrides
// its indexed entry.
const BlobStore::Location* BlobStore::find(const Id& id) const {
    if (!added_.empty())
        if (const auto found = added_.find(id); found != added_.end()) return &found->second;
    const auto found = lowerBound(id);
    return found != indexed_.end() && found->id == id ? &found->location : nullptr;
}

// A delta names its base only by an 8-byte prefix, so every blob with that prefix and a lower
// depth is a candidate; the depth test also keeps a blob from being its own base. At depth 2,
// candidates at depths 1 and 3 yield only the first. Indexed entries also in `added_` are skipped
// there and taken from `addedByPrefix_` instead, with their new location.
std::vector<Id> BlobStore::basesOf(const Location& location) const {
    std::vector<Id> ids;
    if (location.depth == 0) return ids;
    Id lowest;
    for (int i = 0; i < 8; ++i)
        lowest.bytes[static_cast<size_t>(i)] = static_cast<std::uint8_t>(location.basePrefix >> (56 - 8 * i));
    for (auto it = lowerBound(lowest); it != indexed_.end() && it->id.prefix() == location.basePrefix; ++it)
        if (!added_.count(it->id) && it->location.depth < location.depth)
            ids.push_back(it->id); // a base lies lower
    const auto [first, last] = addedByPrefix_.equal_range(location.basePrefix);
    for (auto it = first; it != last; ++it)
        if (added_.at(it->second).depth < location.depth) ids.push_back(it->second);
    return ids;
}

std::span<const std::uint8_t> BlobStore::read(BlobReader& reader, const Location& location) {
    if (location.pack == kPending) return {pack_.data() + location.offset, location.length};
    const auto end = location.offset + location.length;
    // Windows start at multiples of their size and are shared by every reader, so that no bytes are read
    // twice while they are cached, whichever thread reads them.
    const std::uint64_t start = location.offset - location.offset % kWindowSize;
    // With 1 MiB windows, a blob at offset 3,000,000 of length 5,000 lies in the window starting
    // at 2,097,152 and needs its first 907,848 bytes.
    const std::pair key{location.pack, start};
    // Read once and stored with the window, so a window taken before a later `loadIndex` is not
    // trusted after it.
    const std::uint64_t numbering = packNumbering_.load(std::memory_order_relaxed);
    const auto use = [&](std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
        reader.window_ = {key, std::move(bytes)};
        reader.windowNumbering_ = numbering;
        return std::span<const std::uint8_t>(reader.window_.bytes->data() + (location.offset - start),
                                             location.length);
    };
    // The fast path takes no lock; the size test is needed because a window can be shorter than
    // this blob needs, as when it was read for a blob lower in it.
    if (reader.window_.bytes && reader.window_.key == key && reader.windowNumbering_ == numbering &&
        reader.window_.bytes->size() >= end - start)
        return use(reader.window_.bytes);
    {
        std::lock_guard lock(windowsMutex_);
        if (const auto found = windowsByStart_.find(key);
            found != windowsByStart_.end() && found->second->bytes->size() >= end - start) {
            // Moving the hit to the front keeps `windows_` in order of use, so the eviction below
            // drops the least recently used.
            windows_.splice(windows_.begin(), windows_, found->second);
            return use(found->second->bytes);
        }
    }
    const std::string name = packName(packs_[location.pack]);
    std::vector<std::uint8_t> bytes;
    try {
        // Reads at least a window, and more when the blob runs past it: a blob at offset 1,000,000
        // of length 200,000 reads 1,200,000 bytes from 0. The transport is called outside the
        // lock, so threads do not wait on one another's reads.
        bytes = transport_.get(name, start, std::max<std::uint64_t>(end - start, kWindowSize));
    } catch (const transport::TransportError& error) {
        // A missing pack means the repository is damaged; any other transport failure is an I/O
        // error.
        throw RepoError(error.kind() == transport::ErrorKind::NotFound ? ErrorKind::Damaged : ErrorKind::Io,
                        std::string("cannot read pack ") + name + ": " + error.what());
    }
    if (bytes.size() < end - start)
        throw RepoError(ErrorKind::Damaged, "pack " + name + " is shorter than its index says");
    auto window = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // The reader's `window_` holds its own reference, so a window evicted here stays readable
    // through spans already handed out.
    std::lock_guard lock(windowsMutex_);
    if (const auto found = windowsByStart_.find(key); found != windowsByStart_.end()) {
        windows_.erase(found->second); // read meanwhile by another thread, or too short for this blob
        windowsByStart_.erase(found);
    } else if (windows_.size() == kWindows) {
        windowsByStart_.erase(windows_.back().key);
        windows_.pop_back();
    }
    windows_.push_front({key, window});
    windowsByStart_[key] = windows_.begin();
    return use(std::move(window));
}

// Copies the span, which lives only until this reader's next read.
std::vector<std::uint8_t> BlobReader::loadSealed(const Id& id) {
    const auto* location = store_.find(id);
    if (!location) throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " is in no index object");
    const auto sealed = store_.read(*this, *location);
    return {sealed.begin(), sealed.end()};
}

// Decoded maps are returned from the cache without decoding or checking again, and moved to the
// front.
std::vector<std::uint8_t> BlobReader::load(const Id& id, bool verify) {
    for (auto it = maps_.begin(); it != maps_.end(); ++it)
        if (it->first == id) {
            maps_.splice(maps_.begin(), maps_, it);
            return it->second;
        }
    // `decode` throws for an id in no index, so `location` is set by the time it is used below.
    const auto* location = store_.find(id);
    const View decoded = decode(id, 0, verify);
    std::vector<std::uint8_t> content(decoded.begin(), decoded.end());
    if (location->type == format::BlobType::Map) {
        maps_.emplace_front(id, content);
        if (maps_.size() > kCachedMaps) maps_.pop_back();
    }
    return content;
}

// Each level has its own buffer, so decoding a base one level deeper leaves this level's content
// in place.
BlobReader::View BlobReader::decode(const Id& id, int level, bool verify) {
    auto& content = contents_[static_cast<size_t>(level)];
    decodeChain(id, level, verify, [&](View frame, size_t limit, View prefix) -> std::optional<View> {
        if (!codec_.decompress(frame, content, limit, prefix)) return std::nullopt;
        return View(content);
    });
    return content;
}

// Decompresses straight into the caller's buffer, capped at the type's limit, and never checks the
// id; only bases go through `contents_`.
size_t BlobReader::loadInto(const Id& id, std::span<std::uint8_t> out) {
    return decodeChain(id, 0, false, [&](View frame, size_t limit, View prefix) -> std::optional<View> {
        const auto size = codec_.decompressInto(frame, out.first(std::min(limit, out.size())), prefix);
        if (!size) return std::nullopt;
        return View(out.data(), *size);
    });
}

template <typename Decompress>
size_t BlobReader::decodeChain(const Id& id, int level, bool verify, Decompress&& decompress) {
    // Bounds the recursion through bases and keeps `level` inside `frames_` and `contents_`.
    if (level > static_cast<int>(format::kMaxChainDepth))
        throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " has a chain of bases longer than allowed");
    const auto* location = store_.find(id);
    if (!location) throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " is in no index object");
    // Opened before the window it lies in can make way for a base's.
    auto& frame = frames_[static_cast<size_t>(level)];
    // A blob that fails authentication skips both branches and reaches the throw below.
    const bool authentic = sealer_.unseal(store_.read(*this, *location), frame);
    const size_t limit = contentLimit(location->type);
    // A decoded blob is checked against its id when asked, or when it had a choice of bases.
    const auto accepted = [&](const std::optional<View>& content, bool check) {
        return content && (!check || store_.contentId(*content) == id);
    };
    if (authentic && location->depth == 0) {
        if (const auto content = decompress(frame, limit, View{}); accepted(content, verify))
            return content->size();
    } else if (authentic) {
        // The base is named by a prefix: where two blobs share it, the one that decodes to this id is it.
        const auto bases = store_.basesOf(*location);
        if (bases.empty())
            throw RepoError(ErrorKind::Damaged, "the base of blob " + id.hex() + " is in no index object");
        // Candidates are tried in order; with more than one, each result must match this blob's
        // id, so a wrong base that still decompresses is passed over. A base that fails to decode
        // throws, which ends the loop.
        for (const auto& base : bases) {
            // Bases go unchecked: what checks this blob (its id, or the restored file's hash) finds a wrong
            // base.
            const View prefix = decode(base, level + 1, false);
            if (const auto content = decompress(frame, limit, prefix);
                accepted(content, verify || bases.size() > 1))
                return content->size();
        }
    }
    // A pending blob has no number into `packs_`, so it is named by where it lies.
    const std::string where =
        location->pack == kPending ? "the pack being written" : "pack " + store_.packs_[location->pack].hex();
    throw RepoError(ErrorKind::Damaged,
                    "blob " + id.hex() + " in " + where + " " +
                        (authentic ? "does not decode to its content" : "fails its authentication"));
}

bool BlobStore::verifySealed(const format::IndexEntry& entry, std::span<const std::uint8_t> sealed) {
    std::vector<std::uint8_t> frame;
    if (!sealer_.unseal(sealed, frame)) return false;
    // A delta is only authenticated here; its content cannot be decoded without its base.
    if (entry.depth > 0) return true; // authenticated; its content needs the base
    std::vector<std::uint8_t> content;
    return codec_.decompress(frame, content, contentLimit(entry.type)) && contentId(content) == entry.id;
}

size_t BlobStore::add(const Id& id, format::BlobType type, std::span<const std::uint8_t> content,
                      const std::optional<Id>& base, std::span<const std::uint8_t> baseContent) {
    // Any known blob, in the pack being filled or in the index, is stored no second time, and
    // nothing is added.
    if (find(id)) return 0;
    return store(id, type, content, base, baseContent);
}

size_t BlobStore::addAlone(const Id& id, format::BlobType type, std::span<const std::uint8_t> content) {
    // Unlike `add`, stores again a blob that only the index has; the new entry in `added_` then
    // overrides the indexed one in `find`.
    if (const auto* known = find(id); known && known->pack == kPending) return 0;
    return store(id, type, content, std::nullopt, {});
}

size_t BlobStore::store(const Id& id, format::BlobType type, std::span<const std::uint8_t> content,
                        const std::optional<Id>& base, std::span<const std::uint8_t> baseContent) {
    // The base must be known; the delta sits one level above it, so a base at depth 2 gives depth
    // 3.
    std::uint8_t depth = 0;
    if (base) {
        const Location* baseLocation = find(*base);
        if (!baseLocation) throw RepoError(ErrorKind::Other, "a base blob is missing from the index");
        depth = static_cast<std::uint8_t>(baseLocation->depth + 1);
    }
    // Level 1 for a blob on its own: as small as level 3 for pages, and it decodes faster; a change against
    // its base is a few dozen bytes at level 3.
    const auto frame = base ? codec_.compress(content, 3, baseContent) : codec_.compress(content, 1);
    auto sealed = sealer_.seal(frame);
    const size_t size = sealed.size();
    // Offset and length here are placeholders: `addSealed` takes them from the end of `pack_` and
    // the sealed size.
    addSealed(id, {kPending, type, depth, 0, 0, base ? base->prefix() : 0}, std::move(sealed));
    return size;
}

void BlobStore::addSealed(const Id& id, const Location& from, std::vector<std::uint8_t> sealed) {
    // Only a copy in the pack being filled is skipped; a blob in a flushed pack is appended again
    // and its entry in `added_` replaced. `addedByPrefix_` gains it only on its first insert, so
    // that map holds no duplicates.
    if (const auto* known = find(id); known && known->pack == kPending) return;
    format::IndexEntry entry{
        id, from.type, from.depth, from.basePrefix, pack_.size(), static_cast<std::uint32_t>(sealed.size())};
    pack_.insert(pack_.end(), sealed.begin(), sealed.end());
    packEntries_.push_back(entry);
    const auto [at, added] = added_.insert_or_assign(
        id, Location{kPending, entry.type, entry.depth, entry.length, entry.offset, entry.basePrefix});
    if (added) addedByPrefix_.emplace(id.prefix(), id);
    // The check comes after appending, so a pack can pass `packSize_` by up to its last blob.
    if (pack_.size() >= packSize_) flush();
}

void BlobStore::flush() {
    if (pack_.empty()) return;
    // Packs are named by the hash of their bytes, so an existing object under that name is taken
    // as this pack already stored.
    const Id pack = crypto::sha256(pack_);
    try {
        transport_.put(packName(pack), pack_, {.writeOnce = true});
    } catch (const transport::TransportError& error) {
        if (error.kind() != transport::ErrorKind::Exists) throw;
    }
    written_ += pack_.size();
    const auto number = static_cast<std::uint32_t>(packs_.size());
    packs_.push_back(pack);
    // The offsets recorded while filling are the offsets in the stored pack, so only the pack
    // number changes.
    for (const auto& entry : packEntries_)
        added_[entry.id].pack = number;
    // These entries stay here until `writeIndex` or `takeUnindexed`; until then only this store
    // can find them.
    unindexed_.push_back({pack, std::move(packEntries_)});
    packEntries_.clear();
    pack_.clear();
}

size_t BlobStore::writeIndex() {
    flush();
    // Returns 0 and writes nothing when no pack was flushed since the last index object.
    if (unindexed_.empty()) return 0;
    const size_t size = writeIndex(unindexed_);
    unindexed_.clear();
    return size;
}

size_t BlobStore::writeIndex(const std::vector<format::IndexPack>& packs) {
    const auto sealed = sealObject(format::encodeIndex(packs));
    const std::string name = "index/" + crypto::sha256(sealed).hex();
    try {
        transport_.put(name, sealed, {.writeOnce = true});
    } catch (const transport::TransportError& error) {
        if (error.kind() != transport::ErrorKind::Exists) throw;
    }
    written_ += sealed.size();
    // The new object is recorded as written, without listing the index again.
    indexObjects_.push_back({name, packs});
    return sealed.size();
}

std::vector<std::uint8_t> BlobStore::sealObject(std::span<const std::uint8_t> plain) {
    // Whole objects are compressed at level 3, then sealed under the encryption key.
    return crypto::seal(keys_.encryption, codec_.compress(plain, 3));
}

std::vector<std::uint8_t> BlobStore::unsealObject(std::span<const std::uint8_t> sealed,
                                                  const std::string& what) {
    const auto frame = crypto::unseal(keys_.encryption, sealed);
    // Fails when the bytes were changed or were sealed under another key.
    if (!frame)
        throw RepoError(ErrorKind::Damaged,
                        what + " fails its authentication: it was changed or damaged since it was "
                               "written, or belongs to another repository");
    std::vector<std::uint8_t> plain;
    if (!codec_.decompress(*frame, plain, kMaxObjectBytes))
        throw RepoError(ErrorKind::Damaged, what + " does not decompress");
    return plain;
}

} // namespace repo

#include "repo/internal/BlobStore.h"

#include "repo/internal/Chunker.h"

#include <algorithm>
#include <map>

namespace repo {
namespace {

constexpr std::uint32_t kPending = UINT32_MAX; // a blob still in the pack being filled
constexpr size_t kWindowSize = 4 << 20, kWindows = 8;
constexpr size_t kDecodedBudget = 64 << 20;
constexpr size_t kMaxObjectBytes = size_t{1} << 30;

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
    : transport_(transport), keys_(keys), packSize_(packSize) {}

void BlobStore::loadIndex() {
    packs_.clear();
    blobs_.clear();
    byPrefix_.clear();
    indexObjects_.clear();
    std::map<Id, std::uint32_t> packNumbers;
    for (const auto& object : transport_.list("index/")) {
        const auto bytes = unsealObject(transport_.get(object.name), "index object " + object.name);
        IndexObject index{object.name, format::decodeIndex(bytes, "index object " + object.name)};
        for (const auto& pack : index.packs) {
            const auto [at, added] = packNumbers.try_emplace(pack.pack, static_cast<std::uint32_t>(packs_.size()));
            if (added) packs_.push_back(pack.pack);
            for (const auto& blob : pack.blobs) {
                const Location location{at->second, blob.type, blob.depth, blob.length, blob.offset, blob.basePrefix};
                if (blobs_.try_emplace(blob.id, location).second) byPrefix_.emplace(blob.id.prefix(), blob.id);
            }
        }
        indexObjects_.push_back(std::move(index));
    }
}

const BlobStore::Location* BlobStore::find(const Id& id) const {
    if (const auto found = blobs_.find(id); found != blobs_.end()) return &found->second;
    return nullptr;
}

std::vector<Id> BlobStore::withPrefix(std::uint64_t prefix) const {
    std::vector<Id> ids;
    for (auto [it, end] = byPrefix_.equal_range(prefix); it != end; ++it)
        ids.push_back(it->second);
    return ids;
}

std::vector<std::uint8_t> BlobStore::read(const Location& location) {
    if (location.pack == kPending)
        return {pack_.begin() + static_cast<std::ptrdiff_t>(location.offset),
                pack_.begin() + static_cast<std::ptrdiff_t>(location.offset + location.length)};
    const auto end = location.offset + location.length;
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->pack != location.pack || location.offset < it->start || end > it->start + it->bytes.size())
            continue;
        windows_.splice(windows_.begin(), windows_, it);
        const auto from = it->bytes.begin() + static_cast<std::ptrdiff_t>(location.offset - it->start);
        return {from, from + location.length};
    }
    const std::string name = packName(packs_[location.pack]);
    std::vector<std::uint8_t> bytes;
    try {
        bytes = transport_.get(name, location.offset, std::max<std::uint64_t>(location.length, kWindowSize));
    } catch (const transport::TransportError& error) {
        throw RepoError(error.kind() == transport::ErrorKind::NotFound ? ErrorKind::Damaged : ErrorKind::Io,
                        std::string("cannot read pack ") + name + ": " + error.what());
    }
    if (bytes.size() < location.length)
        throw RepoError(ErrorKind::Damaged, "pack " + name + " is shorter than its index says");
    std::vector<std::uint8_t> blob(bytes.begin(), bytes.begin() + location.length);
    windows_.push_front({location.pack, location.offset, std::move(bytes)});
    if (windows_.size() > kWindows) windows_.pop_back();
    return blob;
}

std::vector<std::uint8_t> BlobStore::loadSealed(const Id& id) {
    const Location* location = find(id);
    if (!location) throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " is in no index object");
    return read(*location);
}

void BlobStore::remember(const Id& id, const std::vector<std::uint8_t>& content) {
    if (decodedById_.count(id)) return;
    decoded_.emplace_front(id, content);
    decodedById_[id] = decoded_.begin();
    decodedBytes_ += content.size();
    while (decodedBytes_ > kDecodedBudget) {
        decodedBytes_ -= decoded_.back().second.size();
        decodedById_.erase(decoded_.back().first);
        decoded_.pop_back();
    }
}

std::vector<std::uint8_t> BlobStore::load(const Id& id) {
    return loadChain(id, 0);
}

std::vector<std::uint8_t> BlobStore::loadChain(const Id& id, int level) {
    if (const auto cached = decodedById_.find(id); cached != decodedById_.end()) {
        decoded_.splice(decoded_.begin(), decoded_, cached->second);
        return cached->second->second;
    }
    if (level > static_cast<int>(format::kMaxChainDepth))
        throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " has a chain of bases longer than allowed");
    const Location* location = find(id);
    if (!location) throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " is in no index object");
    const std::string where = location->pack == kPending ? "the pack being written" : "pack " + packs_[location->pack].hex();
    const auto sealed = read(*location);
    const auto payload = crypto::unseal(keys_.encryption, sealed);
    if (!payload) throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " in " + where + " fails its authentication");
    const auto parts = format::decodePayload(*payload, "blob " + id.hex());
    std::vector<std::uint8_t> base, content;
    if (parts.base) base = loadChain(*parts.base, level + 1);
    if (!codec_.decompress(parts.frame, content, contentLimit(location->type), base) || contentId(content) != id)
        throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " in " + where + " does not decode to its content");
    if (location->type != format::BlobType::Chunk) remember(id, content);
    return content;
}

std::optional<std::vector<std::uint8_t>> BlobStore::decode(const Id& id, std::span<const std::uint8_t> sealed) {
    const auto payload = crypto::unseal(keys_.encryption, sealed);
    if (!payload) return std::nullopt;
    try {
        const auto parts = format::decodePayload(*payload, "blob");
        if (parts.base) return *payload; // authenticated; its content needs the base
        std::vector<std::uint8_t> content;
        const Location* location = find(id);
        if (!codec_.decompress(parts.frame, content, location ? contentLimit(location->type) : format::kMaxMapBytes) ||
            contentId(content) != id)
            return std::nullopt;
        return content;
    } catch (const RepoError&) {
        return std::nullopt;
    }
}

size_t BlobStore::add(const Id& id, format::BlobType type, std::span<const std::uint8_t> content,
                      const std::optional<Id>& base, std::span<const std::uint8_t> baseContent) {
    if (find(id)) return 0;
    std::uint8_t depth = 0;
    if (base) {
        const Location* baseLocation = find(*base);
        if (!baseLocation) throw RepoError(ErrorKind::Other, "a base blob is missing from the index");
        depth = static_cast<std::uint8_t>(baseLocation->depth + 1);
    }
    const auto frame = codec_.compress(content, base ? baseContent : std::span<const std::uint8_t>{});
    auto sealed = crypto::seal(keys_.encryption, format::encodePayload(base, frame));
    const size_t size = sealed.size();
    addSealed(id, {kPending, type, depth, 0, 0, base ? base->prefix() : 0}, std::move(sealed));
    return size;
}

void BlobStore::addSealed(const Id& id, const Location& from, std::vector<std::uint8_t> sealed) {
    if (find(id) && find(id)->pack == kPending) return;
    format::IndexEntry entry{id, from.type, from.depth, from.basePrefix, pack_.size(),
                             static_cast<std::uint32_t>(sealed.size())};
    pack_.insert(pack_.end(), sealed.begin(), sealed.end());
    packEntries_.push_back(entry);
    blobs_[id] = {kPending, entry.type, entry.depth, entry.length, entry.offset, entry.basePrefix};
    byPrefix_.emplace(id.prefix(), id);
    if (pack_.size() >= packSize_) flush();
}

void BlobStore::flush() {
    if (pack_.empty()) return;
    const Id pack = crypto::sha256(pack_);
    try {
        transport_.put(packName(pack), pack_, {.writeOnce = true});
    } catch (const transport::TransportError& error) {
        if (error.kind() != transport::ErrorKind::Exists) throw;
    }
    written_ += pack_.size();
    const auto number = static_cast<std::uint32_t>(packs_.size());
    packs_.push_back(pack);
    for (const auto& entry : packEntries_)
        blobs_[entry.id].pack = number;
    unindexed_.push_back({pack, std::move(packEntries_)});
    packEntries_.clear();
    pack_.clear();
}

size_t BlobStore::writeIndex() {
    flush();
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
    indexObjects_.push_back({name, packs});
    return sealed.size();
}

std::vector<std::uint8_t> BlobStore::sealObject(std::span<const std::uint8_t> plain) {
    return crypto::seal(keys_.encryption, codec_.compress(plain));
}

std::vector<std::uint8_t> BlobStore::unsealObject(std::span<const std::uint8_t> sealed, const std::string& what) {
    const auto frame = crypto::unseal(keys_.encryption, sealed);
    if (!frame)
        throw RepoError(ErrorKind::Damaged, what + " fails its authentication: it was changed or damaged since it was "
                                                   "written, or belongs to another repository");
    std::vector<std::uint8_t> plain;
    if (!codec_.decompress(*frame, plain, kMaxObjectBytes)) throw RepoError(ErrorKind::Damaged, what + " does not decompress");
    return plain;
}

} // namespace repo

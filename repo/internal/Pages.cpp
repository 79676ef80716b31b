#include "repo/internal/Pages.h"

namespace repo {

std::vector<Id> resolveMap(BlobStore& blobs, const Id& map, IdSet* maps) {
    std::vector<format::PageMap> chain;
    for (std::optional<Id> next = map; next;) {
        if (chain.size() > format::kMaxChainDepth)
            throw RepoError(ErrorKind::Damaged, "page map " + map.hex() + " has a chain longer than allowed");
        if (maps) maps->insert(*next);
        chain.push_back(format::decodeMap(blobs.load(*next), "page map " + next->hex()));
        next = chain.back().parent;
    }
    std::vector<Id> pages = std::move(chain.back().pages);
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
        pages.resize(static_cast<size_t>(it->pageCount));
        for (const auto& [position, blob] : it->changes)
            pages[static_cast<size_t>(position)] = blob;
    }
    if (pages.size() != chain.front().pageCount)
        throw RepoError(ErrorKind::Damaged, "page map " + map.hex() + " does not list its pages");
    return pages;
}

void neededBlobs(BlobStore& blobs, const Snapshot& snapshot, IdSet& needed, IdSet* missing) {
    std::vector<Id> work;
    for (const auto& file : snapshot.files) {
        if (file.pageSize) {
            IdSet maps;
            if (missing && !blobs.find(file.map)) {
                missing->insert(file.map);
                continue;
            }
            for (const auto& page : resolveMap(blobs, file.map, &maps))
                work.push_back(page);
            work.insert(work.end(), maps.begin(), maps.end());
        } else {
            work.insert(work.end(), file.chunks.begin(), file.chunks.end());
        }
    }
    while (!work.empty()) {
        const Id id = work.back();
        work.pop_back();
        if (!needed.insert(id).second) continue;
        const auto* location = blobs.find(id);
        if (!location) {
            if (!missing) throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " is in no index object");
            missing->insert(id);
            continue;
        }
        // A delta names its base by an 8-byte prefix: every blob that may be it is kept, which keeps the base
        // and, very rarely, a blob more.
        if (location->depth == 0) continue;
        const auto bases = blobs.basesOf(*location);
        work.insert(work.end(), bases.begin(), bases.end());
        if (!bases.empty()) continue;
        if (!missing) throw RepoError(ErrorKind::Damaged, "the base of blob " + id.hex() + " is in no index object");
        missing->insert(id);
    }
}

} // namespace repo

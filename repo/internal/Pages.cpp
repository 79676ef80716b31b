/*
 * Lists the blobs a snapshot depends on. resolveMap follows a page map's parent links back to the
 * full map, then replays each newer map's changes over the page list. namedBlobs gathers map blobs
 * and pages for paged files and chunks for the rest. neededBlobs and addBases then walk from each
 * named blob down its delta bases through the blob store's index, recording what the index cannot
 * place in `missing`, or failing without it.
 */
#include "repo/internal/Pages.h"

namespace repo {

std::vector<Id> resolveMap(BlobStore& blobs, const Id& map, IdSet* maps) {
    std::vector<format::PageMap> chain;
    // The depth check runs before each load, so a cycle of parent links ends in an error instead
    // of looping.
    for (std::optional<Id> next = map; next;) {
        if (chain.size() > format::kMaxChainDepth)
            throw RepoError(ErrorKind::Damaged, "page map " + map.hex() + " has a chain longer than allowed");
        if (maps) maps->insert(*next);
        chain.push_back(format::decodeMap(blobs.load(*next), "page map " + next->hex()));
        next = chain.back().parent;
    }
    std::vector<Id> pages = std::move(chain.back().pages);
    // Replays from the oldest change map up to `map` itself: full pages [a,b,c], then a map of 4
    // pages changing {1:x, 3:y}, gives [a,x,c,y].
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
        pages.resize(static_cast<size_t>(it->pageCount));
        for (const auto& [position, blob] : it->changes)
            pages[static_cast<size_t>(position)] = blob;
    }
    // With no change maps, front and back are the same map, so this also checks a full map's list
    // against its own count.
    if (pages.size() != chain.front().pageCount)
        throw RepoError(ErrorKind::Damaged, "page map " + map.hex() + " does not list its pages");
    return pages;
}

void namedBlobs(BlobStore& blobs, const Snapshot& snapshot, IdSet& named) {
    for (const auto& file : snapshot.files) {
        if (file.pageSize) {
            for (const auto& page : resolveMap(blobs, file.map, &named))
                named.insert(page);
        } else {
            named.insert(file.chunks.begin(), file.chunks.end());
        }
    }
}

void neededBlobs(BlobStore& blobs, const Snapshot& snapshot, IdSet& needed, IdSet* missing) {
    IdSet named;
    for (const auto& file : snapshot.files)
        if (file.pageSize && missing && !blobs.find(file.map)) missing->insert(file.map);
    // Named blobs are gathered only when `missing` is absent or still empty here, so one absent
    // map blob skips them all; addBases still runs over what `needed` already held.
    if (!missing || missing->empty()) namedBlobs(blobs, snapshot, named);
    needed.insert(named.begin(), named.end());
    addBases(blobs, needed, missing);
}

void addBases(BlobStore& blobs, IdSet& needed, IdSet* missing) {
    std::vector<Id> work(needed.begin(), needed.end());
    while (!work.empty()) {
        const Id id = work.back();
        work.pop_back();
        const auto* location = blobs.find(id);
        if (!location) {
            if (!missing) throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " is in no index object");
            missing->insert(id);
            continue;
        }
        // A depth of 0 ends the walk for this blob.
        if (location->depth == 0) continue;
        // A delta names its base by an 8-byte prefix: every blob that may be it is kept, which keeps the base
        // and, very rarely, a blob more.
        const auto bases = blobs.basesOf(*location);
        for (const auto& base : bases)
            if (needed.insert(base).second) work.push_back(base);
        if (!bases.empty()) continue;
        if (!missing)
            throw RepoError(ErrorKind::Damaged, "the base of blob " + id.hex() + " is in no index object");
        missing->insert(id);
    }
}

} // namespace repo

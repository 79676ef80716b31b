#pragma once
// Walking what a generation needs: page maps resolved through their chains of change maps, and every blob
// down the chains of bases that a page's stored form depends on.
#include "repo/Snapshot.h"
#include "repo/internal/BlobStore.h"

#include <unordered_set>
#include <vector>

namespace repo {

using IdSet = std::unordered_set<Id, IdHash>;

// The page ids of a page map, following change maps to the full one; every map blob visited goes to `maps`.
std::vector<Id> resolveMap(BlobStore& blobs, const Id& map, IdSet* maps = nullptr);

// Every blob the snapshot needs: map blobs, pages, chunks and the bases of stored deltas. Blobs that no
// index names are added to `missing` (when given) instead of failing.
void neededBlobs(BlobStore& blobs, const Snapshot& snapshot, IdSet& needed, IdSet* missing = nullptr);

} // namespace repo

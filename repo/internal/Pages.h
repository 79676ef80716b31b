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

// The blobs the snapshot names: map blobs, pages and chunks.
void namedBlobs(BlobStore& blobs, const Snapshot& snapshot, IdSet& named);
// Every blob the snapshot needs: those it names and, down their chains, the bases of stored deltas. Blobs
// that no index names are added to `missing` (when given) instead of failing.
void neededBlobs(BlobStore& blobs, const Snapshot& snapshot, IdSet& needed, IdSet* missing = nullptr);
// Adds to `needed` the bases down the chains of the blobs in it; blobs no index names go to `missing`, or
// fail without it.
void addBases(BlobStore& blobs, IdSet& needed, IdSet* missing = nullptr);

} // namespace repo

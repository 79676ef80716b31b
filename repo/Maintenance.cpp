/*
 * Implements the maintenance commands: comparing two generations, forgetting generations by a keep
 * policy, pruning packs, and checking the repository. Each takes the repository's lock for the
 * whole call, exclusive only for forget without a dry run and for prune. forget lets planForget
 * choose what to remove, then removes snapshots one by one. prune and check both start from the
 * loaded index and a listing of the data/ objects, then walk every generation's blobs. prune
 * writes its new packs and index before removing anything; check only collects problems and notes,
 * and names each damaged pack together with the generations that need its blobs.
 */
#include "repo/Operations.h"
#include "repo/internal/BlobStore.h"
#include "repo/internal/Pages.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

namespace repo {
namespace {

// Gives the short id, the local time to the minute and, when there is one, the tag after a comma.
std::string describe(const Snapshot& snapshot) {
    const std::time_t time = snapshot.time;
    std::tm parts{};
    ::localtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return snapshot.id.shortHex() + " (" + text + (snapshot.tag.empty() ? "" : ", " + snapshot.tag) + ")";
}

// Joins the descriptions with ", " and returns "no generation" for an empty list.
std::string describeAll(const std::vector<const Snapshot*>& snapshots) {
    std::string text;
    for (const auto* snapshot : snapshots)
        text += (text.empty() ? "" : ", ") + describe(*snapshot);
    return text.empty() ? "no generation" : text;
}

} // namespace

std::vector<FileChange> diff(Repository& repository, const Snapshot& older, const Snapshot& newer) {
    const auto lock = repository.lock(false, "diff");
    BlobStore& blobs = repository.blobs();
    // The map is ordered, so the changes come out sorted by name; a side stays null when the file
    // is missing from that generation.
    std::map<std::string, std::pair<const FileEntry*, const FileEntry*>> files;
    for (const auto& file : older.files)
        files[file.name].first = &file;
    for (const auto& file : newer.files)
        files[file.name].second = &file;
    std::vector<FileChange> changes;
    for (const auto& [name, pair] : files) {
        const auto [a, b] = pair;
        FileChange change{name};
        // Whole pages of the newer file only: 10000 bytes with 4096-byte pages gives 2. A removed
        // file has no newer side, so it reports 0 pages.
        if (b && b->pageSize) change.pages = b->size / b->pageSize;
        if (!a || !b) {
            change.kind = a ? FileChange::Kind::Removed : FileChange::Kind::Added;
            change.pagesChanged = change.pages;
        } else if (a->size == b->size && a->hash == b->hash) {
            change.kind = FileChange::Kind::Same;
        } else {
            change.kind = FileChange::Kind::Changed;
            // Maps are compared slot by slot only when both page sizes are equal and non-zero.
            // Slots past the older map's end count as changed, and slots the newer file dropped
            // are not counted.
            if (a->pageSize && a->pageSize == b->pageSize) {
                const auto before = resolveMap(blobs, a->map), after = resolveMap(blobs, b->map);
                for (size_t i = 0; i < after.size(); ++i)
                    if (i >= before.size() || before[i] != after[i]) ++change.pagesChanged;
            } else {
                change.pagesChanged = change.pages;
            }
        }
        changes.push_back(change);
    }
    return changes;
}

// Sorts a copy newest first, then feeds each generation through its tag group's rules in that
// order.
ForgetPlan planForget(std::vector<Snapshot> snapshots, const KeepPolicy& policy) {
    if (policy.empty())
        throw RepoError(ErrorKind::Refused, "no keep policy given (--keep-last, --keep-daily, --keep-weekly, "
                                            "--keep-monthly): nothing is forgotten");
    // Ties on time break on nanos and then on id, so equal times always sort the same way.
    std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) {
        return std::tie(a.time, a.nanos, a.id) > std::tie(b.time, b.nanos, b.id);
    });
    // left is how many more generations the rule may keep, bucket maps local time to a period key,
    // and last is the key of the period it kept most recently.
    struct Rule {
        int left;
        int (*bucket)(const std::tm&);
        std::optional<int> last = std::nullopt;
    };
    std::map<std::string, std::vector<Rule>> groups;
    ForgetPlan plan;
    for (auto& snapshot : snapshots) {
        // With a tag set, generations of other tags land in neither keep nor remove.
        if (!policy.tag.empty() && snapshot.tag != policy.tag) continue;
        // Every tag gets its own rules, so the counts run separately per tag.
        auto [group, fresh] = groups.try_emplace(snapshot.tag);
        if (fresh)
            group->second = {
                {policy.last, [](const std::tm&) { return -1; }},
                {policy.daily, [](const std::tm& t) { return (t.tm_year + 1900) * 1000 + t.tm_yday; }},
                {policy.weekly,
                 [](const std::tm& t) {
                     // ISO 8601 week: the week (Monday first) that holds the Thursday.
                     std::tm thursday = t;
                     // (wday+6)%7 numbers Monday 0 to Sunday 6, so the date moves to the Thursday
                     // of its week. A Sunday moves 3 days back, and mktime normalises the day of
                     // the month and recomputes the year and day of the year.
                     thursday.tm_mday += 3 - (t.tm_wday + 6) % 7;
                     thursday.tm_isdst = -1;
                     std::mktime(&thursday);
                     // The key comes from the Thursday, so a week that crosses New Year takes the
                     // Thursday's year; consecutive Thursdays are 7 days apart and get different
                     // keys.
                     return (thursday.tm_year + 1900) * 100 + thursday.tm_yday / 7 + 1;
                 }},
                {policy.monthly, [](const std::tm& t) { return (t.tm_year + 1900) * 100 + t.tm_mon; }},
            };
        const std::time_t time = snapshot.time;
        std::tm parts{};
        ::localtime_r(&time, &parts);
        bool keep = false;
        for (auto& rule : group->second) {
            // A rule whose count is zero or negative keeps nothing.
            if (rule.left <= 0) continue;
            const int bucket = rule.bucket == nullptr ? 0 : rule.bucket(parts);
            // Newest first means the first generation seen in a period is that period's newest and
            // is kept, while later ones match last and are not. The last-N key is always -1, so
            // that rule keeps every generation until its count runs out. With daily 2 and three
            // generations on today, today and yesterday, the first and third are kept by that
            // rule.
            if (bucket == -1 || rule.last != bucket) {
                rule.last = bucket;
                --rule.left;
                keep = true;
            }
        }
        (keep ? plan.keep : plan.remove).push_back(std::move(snapshot));
    }
    return plan;
}

// A dry run needs no admin rights, takes only a shared lock and returns the plan without removing
// anything.
ForgetPlan forget(Repository& repository, const KeepPolicy& policy, bool dryRun) {
    if (!dryRun) repository.requireAdmin("forget");
    const auto lock = repository.lock(!dryRun, "forget");
    ForgetPlan plan = planForget(repository.snapshots(), policy);
    if (dryRun) return plan;
    for (const auto& snapshot : plan.remove) {
        // The lock is checked before each removal, not once for the loop.
        lock->check();
        repository.removeSnapshot(snapshot.id);
    }
    return plan;
}

PruneStats prune(Repository& repository) {
    repository.requireAdmin("prune");
    const auto lock = repository.lock(true, "prune");
    BlobStore& blobs = repository.blobs();
    transport::Transport& transport = repository.transport();
    blobs.loadIndex();
    // The packs there are before this run writes any.
    PruneStats stats;
    // Listed before this run writes anything, so the names are the old packs and the sizes give
    // bytesBefore.
    std::map<std::string, std::uint64_t> stored;
    for (const auto& object : transport.list("data/")) {
        stored[object.name] = object.size;
        stats.bytesBefore += object.size;
    }

    IdSet named;
    for (const auto& snapshot : repository.snapshots())
        namedBlobs(blobs, snapshot, named);
    // A page whose base no generation names any more is stored again on its own, so the old versions under
    // it can go; the rest of its chain stays as it is.
    IdSet rebased;
    // A delta-stored blob none of whose bases is named by any generation is stored again alone.
    // From then on it is left out of old packs' needed bytes and of kept entries.
    for (const auto& id : named) {
        const auto* location = blobs.find(id);
        if (!location)
            throw RepoError(ErrorKind::Damaged, "blob " + id.hex() + " is in no index object; run check");
        if (location->depth == 0) continue;
        const auto bases = blobs.basesOf(*location);
        if (std::any_of(bases.begin(), bases.end(), [&](const Id& base) { return named.count(base) > 0; }))
            continue;
        const auto type = location->type;
        blobs.addAlone(id, type, blobs.load(id));
        rebased.insert(id);
    }
    IdSet needed = named;
    // needed is the named blobs plus every base their chains reach.
    addBases(blobs, needed); // throws on any missing blob: pruning then could only hurt

    // Each indexed pack's blobs, from every index object (a blob may be listed twice after a killed run).
    struct PackUse {
        std::map<Id, format::IndexEntry> blobs;
        std::uint64_t bytes = 0, neededBytes = 0;
    };
    std::map<Id, PackUse> packs;
    // emplace keeps the first entry when an id is listed twice.
    for (const auto& index : blobs.indexObjects())
        for (const auto& pack : index.packs)
            for (const auto& blob : pack.blobs)
                packs[pack.pack].blobs.emplace(blob.id, blob);

    std::vector<Id> drop; // removed after the new index is stored
    std::vector<format::IndexPack> kept;
    std::vector<Id> repack;
    for (auto& [pack, use] : packs) {
        for (const auto& [id, blob] : use.blobs) {
            use.bytes += blob.length;
            // Rebased blobs do not count as needed here, because their new copy lives in a new
            // pack.
            if (needed.count(id) && !rebased.count(id)) use.neededBytes += blob.length;
        }
        if (!stored.count(BlobStore::packName(pack))) {
            // An indexed pack that is gone: prune keeps quiet here; check names it.
            if (use.neededBytes > 0)
                throw RepoError(ErrorKind::Damaged,
                                "pack " + pack.hex() + " is missing; run check before prune");
            drop.push_back(pack);
            continue;
        }
        if (use.neededBytes == 0) {
            drop.push_back(pack);
            stats.blobsRemoved += use.blobs.size();
        } else if ((use.bytes - use.neededBytes) * 10 > use.bytes) { // more than a tenth unneeded
            repack.push_back(pack);
            drop.push_back(pack);
        } else {
            format::IndexPack entry{pack, {}};
            for (const auto& [id, blob] : use.blobs)
                if (!rebased.count(id)) entry.blobs.push_back(blob);
            kept.push_back(std::move(entry));
        }
    }
    // Packs no index names are what a killed run left: nobody needs them.
    std::vector<std::string> strays;
    // Any data/ object whose last path part is not the hex id of an indexed pack is a stray.
    for (const auto& [name, size] : stored) {
        const auto id = Id::fromHex(name.substr(name.rfind('/') + 1));
        if (!id || !packs.count(*id)) strays.push_back(name);
    }
    // With nothing to drop, rebase or merge, nothing is written or removed.
    if (drop.empty() && strays.empty() && rebased.empty() && blobs.indexObjects().size() <= 1) {
        stats.packsKept = kept.size();
        stats.bytesAfter = stats.bytesBefore;
        return stats;
    }

    const std::set<Id> repacking(repack.begin(), repack.end());
    for (const auto& pack : repack) {
        for (const auto& [id, blob] : packs[pack].blobs) {
            if (!needed.count(id)) {
                ++stats.blobsRemoved;
                continue;
            }
            if (rebased.count(id)) continue; // stored anew already
            const auto* location = blobs.find(id);
            // A needed blob is copied only when its current location lies in a pack being repacked
            // and was not added in this run.
            if (blobs.pending(*location) || !repacking.count(blobs.packs()[location->pack]))
                continue; // a copy is in a kept pack, or was copied already
            const auto copy = *location;
            // Moves the sealed bytes as they are, without decrypting them.
            blobs.addSealed(id, copy, blobs.loadSealed(id));
        }
    }
    blobs.flush();
    // The packs this run wrote, for both rebased and repacked blobs, join the kept list for the
    // new index.
    auto fresh = blobs.takeUnindexed();
    kept.insert(kept.end(), fresh.begin(), fresh.end());

    // Repacking the same blobs as a killed run did makes the same pack again, under the same name: what the
    // new index names stays, whatever list it was on.
    std::set<Id> indexed;
    for (const auto& pack : kept)
        indexed.insert(pack.pack);
    std::erase_if(drop, [&](const Id& pack) { return indexed.count(pack) > 0; });
    std::erase_if(strays, [&](const std::string& name) {
        const auto id = Id::fromHex(name.substr(name.rfind('/') + 1));
        return id && indexed.count(*id) > 0;
    });

    // The old index names are taken before the new index is written.
    std::vector<std::string> oldIndex;
    for (const auto& index : blobs.indexObjects())
        oldIndex.push_back(index.name);
    lock->check();
    // When nothing is kept no index is written, and every old index object still goes.
    if (!kept.empty()) blobs.writeIndex(kept);
    for (const auto& name : oldIndex) {
        lock->check();
        transport.remove(name);
    }
    for (const auto& pack : drop) {
        lock->check();
        transport.remove(BlobStore::packName(pack));
    }
    for (const auto& name : strays)
        transport.remove(name);

    // Repacked packs sit in drop too and are counted as repacked: 5 dropped with 2 of them
    // repacked, plus 1 stray, gives 4 removed.
    stats.packsRemoved = drop.size() + strays.size() - std::min(drop.size(), repack.size());
    stats.packsRepacked = repack.size();
    stats.packsKept = kept.size();
    for (const auto& object : transport.list("data/"))
        stats.bytesAfter += object.size;
    // Reloads so the store matches the new index.
    blobs.loadIndex();
    return stats;
}

CheckReport check(Repository& repository, bool readData) {
    const auto lock = repository.lock(false, "check");
    BlobStore& blobs = repository.blobs();
    transport::Transport& transport = repository.transport();
    CheckReport report;
    try {
        // When the index cannot be loaded, the report holds that one problem and zero counts.
        blobs.loadIndex();
    } catch (const RepoError& error) {
        report.problems.push_back(error.what());
        return report;
    }
    std::map<std::string, std::uint64_t> stored;
    for (const auto& object : transport.list("data/"))
        stored[object.name] = object.size;

    // Each indexed pack's entries, and where the pack must reach.
    std::map<Id, std::vector<const format::IndexEntry*>> packs;
    std::map<Id, std::uint64_t> packEnds;
    for (const auto& index : blobs.indexObjects())
        for (const auto& pack : index.packs)
            for (const auto& blob : pack.blobs) {
                packs[pack.pack].push_back(&blob);
                // The end of the furthest entry: entries ending at 4000 and 9000 need a pack of at
                // least 9000 bytes.
                packEnds[pack.pack] = std::max(packEnds[pack.pack], blob.offset + blob.length);
            }
    report.packs = packs.size();
    blobs.forEach([&](const Id&, const BlobStore::Location&) { ++report.blobs; });

    std::vector<Snapshot> snapshots;
    try {
        snapshots = repository.snapshots();
    } catch (const RepoError& error) {
        report.problems.push_back(error.what());
    }
    report.snapshots = snapshots.size();
    // Each generation is walked on its own; a walk that throws or finds unindexed blobs adds one
    // problem, naming one missing blob as an example.
    for (const auto& snapshot : snapshots) {
        IdSet needed, missing;
        try {
            neededBlobs(blobs, snapshot, needed, &missing);
        } catch (const RepoError& error) {
            report.problems.push_back("generation " + describe(snapshot) + ": " + error.what());
        }
        if (!missing.empty())
            report.problems.push_back("generation " + describe(snapshot) + " needs " +
                                      std::to_string(missing.size()) +
                                      " blob(s) that no index names, such as " + missing.begin()->hex());
    }

    // Damaged packs, named at the end with the generations whose blobs they hold.
    struct Damage {
        std::string what;
        Id pack;
    };
    std::vector<Damage> damage;
    for (const auto& [pack, end] : packEnds) {
        const auto found = stored.find(BlobStore::packName(pack));
        if (found == stored.end())
            damage.push_back({"pack " + pack.hex() + " is missing", pack});
        else if (found->second < end)
            damage.push_back({"pack " + pack.hex() + " is shorter than its index says", pack});
    }
    // The same test prune uses for strays, so these notes are exactly what prune removes.
    for (const auto& [name, size] : stored) {
        const auto id = Id::fromHex(name.substr(name.rfind('/') + 1));
        if (!id || !packs.count(*id))
            report.notes.push_back(name + " is in no index (left by an interrupted run; prune removes it)");
    }
    // Each listed pack is fetched whole; a failed fetch becomes damage rather than ending the
    // check.
    if (readData)
        for (const auto& [pack, entries] : packs) {
            if (!stored.count(BlobStore::packName(pack))) continue;
            lock->check();
            std::vector<std::uint8_t> bytes;
            try {
                bytes = transport.get(BlobStore::packName(pack));
            } catch (const std::exception& error) {
                damage.push_back({"pack " + pack.hex() + " cannot be read (" + error.what() + ")", pack});
                continue;
            }
            ++report.packsRead;
            size_t failing = 0;
            // An entry reaching past the fetched bytes fails without verifySealed being called.
            for (const auto* blob : entries)
                if (blob->offset + blob->length > bytes.size() ||
                    !blobs.verifySealed(*blob, {bytes.data() + blob->offset, blob->length}))
                    ++failing;
            // A pack is also damaged when the SHA-256 of its bytes differs from its name, even if
            // every blob passes.
            if (failing > 0 || crypto::sha256(bytes) != pack)
                damage.push_back({"pack " + pack.hex() + " is damaged (" + std::to_string(failing) +
                                      " blob(s) fail their check)",
                                  pack});
        }

    // One generation's needs at a time, so memory stays that of one generation.
    std::vector<std::vector<const Snapshot*>> hurt(damage.size());
    // hurt runs parallel to damage, and the second walk happens only when there is damage;
    // generations whose first walk threw are skipped.
    if (!damage.empty())
        for (const auto& snapshot : snapshots) {
            IdSet needed, missing;
            try {
                neededBlobs(blobs, snapshot, needed, &missing);
            } catch (const RepoError&) {
                continue; // reported above
            }
            for (size_t i = 0; i < damage.size(); ++i)
                if (std::any_of(packs[damage[i].pack].begin(), packs[damage[i].pack].end(),
                                [&](const format::IndexEntry* blob) { return needed.count(blob->id) > 0; }))
                    hurt[i].push_back(&snapshot);
        }
    // A damaged pack no generation needs reads "it holds blobs of no generation".
    for (size_t i = 0; i < damage.size(); ++i)
        report.problems.push_back(damage[i].what + "; it holds blobs of " + describeAll(hurt[i]));
    return report;
}

} // namespace repo

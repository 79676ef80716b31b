// The generations repository: page deltas and maps, encryption and keys, locks, forget and prune, check.
#include "fsutil/Io.h"
#include "repo/Operations.h"
#include "repo/internal/BlobStore.h"
#include "repo/internal/Format.h"
#include "tests/RepoSupport.h"
#include "transport/LocalFolder.h"
#include "transport/MemoryTransport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

using namespace repo;
using testsupport::Image;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;
constexpr KdfParams kCheapKdf{1, 8, 1}; // the tests' keys need no strength
constexpr const char* kPassword = "correct horse";

Image restored(Repository& repository, const Snapshot& snapshot, const fs::path& folder) {
    // Restores into folder and reads the folder back as an image for comparison.
    restore(repository, snapshot, folder);
    return testsupport::folderContents(folder);
}

void expectRestoreRefused(Repository& repository, const Snapshot& snapshot, const fs::path& folder,
                          ErrorKind kind, RestoreTarget target = RestoreTarget::Durable) {
    // Only a RepoError of the given kind passes. Success adds a failure, another kind fails the
    // EXPECT_EQ, and any other exception escapes and fails the test.
    try {
        restore(repository, snapshot, folder, target);
        ADD_FAILURE() << "the restore into " << folder << " succeeded";
    } catch (const RepoError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
    }
}

// A repository in memory and an image folder whose content changes night by night.
class RepoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts with a fresh in-memory repository that has one key, whose password is
        // kPassword.
        Repository::init(store, kPassword, kCheapKdf);
        repository = Repository::open(store, kPassword, options);
    }
    Snapshot backupNight(const Image& image, const std::string& tag = "abc") {
        // Writes the image into one folder and backs that folder up under tag, abc unless another
        // is given.
        testsupport::writeImage(dir.path() / "image", image);
        return backup(*repository, {{dir.path() / "image"}, tag}).snapshot;
    }
    Image restoredInto(const Snapshot& snapshot, const std::string& folder) {
        return restored(*repository, snapshot, dir.path() / folder);
    }
    std::uint64_t storedBytes() {
        // The empty prefix lists every object, so keys, config and locks count as well as packs.
        std::uint64_t total = 0;
        for (const auto& object : store.list(""))
            total += object.size;
        return total;
    }

    TempDir dir;
    transport::MemoryTransport store;
    // 65536 bytes per pack. The same options are passed to every reopen below, including those
    // after damage.
    OpenOptions options{.packSize = 64 << 10};
    std::unique_ptr<Repository> repository;
};

TEST_F(RepoTest, EveryGenerationRestoresByteForByteAndAChangedNightCostsLittle) {
    Image image = testsupport::firstNight();
    std::vector<std::pair<Snapshot, Image>> nights{{backupNight(image), image}};
    const std::uint64_t first = storedBytes();
    // Together with night 0 this gives 21 generations.
    for (std::uint32_t night = 1; night <= 20; ++night) { // past the longest chain of deltas and maps
        testsupport::nextNight(image, night);
        nights.emplace_back(backupNight(image), image);
    }
    // Each later night must average under a tenth of the first night's bytes. For example, if the
    // first stored 1000000 bytes, the 20 nights together must add under 2000000.
    EXPECT_LT((storedBytes() - first) / 20, first / 10) << "a night stores its changes, not its pages";
    for (size_t i = 0; i < nights.size(); ++i)
        EXPECT_EQ(restoredInto(nights[i].first, "night" + std::to_string(i)), nights[i].second)
            << "night " << i;
    // latest resolves to the newest backup, and each generation names the one before it as its
    // parent.
    EXPECT_EQ(repository->findSnapshot("latest").id, nights.back().first.id);
    EXPECT_EQ(nights.back().first.parent, nights[nights.size() - 2].first.id);
    // With true, the check reads the data too, and all 21 generations must pass.
    EXPECT_TRUE(check(*repository, true).problems.empty());
}

TEST_F(RepoTest, PagesAreStoredOnceAcrossCompaniesAndAnUnchangedNightAddsAlmostNothing) {
    const Image image = testsupport::firstNight();
    const Snapshot abc = backupNight(image, "abc");
    const Snapshot beta = backupNight(image, "beta");
    // The same image under a second tag adds under a twentieth of what the first stored, since its
    // pages are already there.
    EXPECT_LT(beta.added, abc.added / 20);
    const auto again = backup(*repository, {{dir.path() / "image"}, "abc"});
    // A third backup of the unchanged folder finds all 166 pages the same, and stores none as a
    // delta or whole.
    EXPECT_EQ(again.pagesSame, 6 + 120 + 40u);
    EXPECT_EQ(again.pagesDelta + again.pagesWhole, 0u);
    EXPECT_LT(again.snapshot.added, 1000u);
}

TEST_F(RepoTest, PageSizesFromTheHeaderAndFilesThatAreNotPageFiles) {
    Image image{{"big.tbl", testsupport::pageFile(3, 65536, 5)},      // stored as 1 in the header
                {"odd.tbl", testsupport::pageFile(3, 4096, 6) + "x"}, // not a whole number of pages
                {"empty.tbl", ""},
                {"notes.txt", std::string(3 << 20, 'n') + "end"}};
    const Snapshot snapshot = backupNight(image);
    std::map<std::string, std::uint32_t> pageSizes;
    for (const auto& file : snapshot.files)
        pageSizes[file.name] = file.pageSize;
    // Only big.tbl gets a page size. The file with a stray trailing byte, the empty file and the
    // text file all get 0, yet all four restore exactly.
    EXPECT_EQ(pageSizes, (std::map<std::string, std::uint32_t>{
                             {"big.tbl", 65536}, {"odd.tbl", 0}, {"empty.tbl", 0}, {"notes.txt", 0}}));
    EXPECT_EQ(restoredInto(snapshot, "out"), image);
}

TEST_F(RepoTest, BackupTakesAFoldersFilesLeavesTemporaryOnesOutAndRefusesTheRestByName) {
    // The TEMP_ file is left out, so the generation holds only a.tbl. An empty tag is accepted.
    testsupport::writeImage(dir.path() / "image", {{"a.tbl", "x"}, {"TEMP_a.tbl.1.tmp", "half made"}});
    EXPECT_EQ(backup(*repository, {{dir.path() / "image"}, ""}).snapshot.files.size(), 1u);
    // The cases run in order, and each arrange undoes the previous case's change. So the folder
    // holds one offending entry at a time: a subfolder, then a symlink, then a name that also
    // appears in a second folder.
    const struct {
        std::function<void()> arrange;
        std::vector<fs::path> paths;
        ErrorKind kind;
        std::string named;
    } cases[] = {
        {[] {}, {dir.path() / "missing"}, ErrorKind::NotFound, "missing"},
        {[&] { fs::create_directories(dir.path() / "image/sub"); },
         {dir.path() / "image"},
         ErrorKind::Other,
         "sub"},
        {[&] {
             fs::remove(dir.path() / "image/sub");
             fs::create_symlink("a.tbl", dir.path() / "image/link");
         },
         {dir.path() / "image"},
         ErrorKind::Other,
         "link"},
        {[&] {
             fs::remove(dir.path() / "image/link");
             testsupport::writeImage(dir.path() / "other", {{"a.tbl", "y"}});
         },
         {dir.path() / "image", dir.path() / "other"},
         ErrorKind::Other,
         "a.tbl"},
    };
    // Each case must throw a RepoError of its kind whose message contains the offending name.
    for (const auto& c : cases) {
        c.arrange();
        try {
            backup(*repository, {c.paths, ""});
            // Reaching FAIL means the backup accepted the case, and it also ends the test.
            FAIL() << c.named;
        } catch (const RepoError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
    // Only the first backup made a generation: the refused ones add nothing.
    EXPECT_EQ(repository->snapshots().size(), 1u);
}

TEST_F(RepoTest, DiffCountsTheChangedPagesOfEachFile) {
    Image image = testsupport::firstNight();
    const Snapshot before = backupNight(image);
    // With 4096-byte pages these two flips fall in pages 7 and 9, so CUSTOMER.tbl counts two
    // changed pages.
    image["CUSTOMER.tbl"][4096 * 7 + 10] ^= 1;
    image["CUSTOMER.tbl"][4096 * 9 + 10] ^= 1;
    image.erase("LEDGER.tbl");
    image["new.tbl"] = testsupport::pageFile(2, 4096, 9);
    const Snapshot after = backupNight(image);
    std::map<std::string, std::pair<FileChange::Kind, std::uint64_t>> changes;
    for (const auto& change : diff(*repository, before, after))
        changes[change.name] = {change.kind, change.pagesChanged};
    using K = FileChange::Kind;
    // A removed file counts 0 pages, and an added one counts all its pages, here 2.
    EXPECT_EQ(changes, (decltype(changes){{"CUSTOMER.tbl", {K::Changed, 2}},
                                          {"LEDGER.tbl", {K::Removed, 0}},
                                          {"abc.ADD", {K::Same, 0}},
                                          {"abc.ADD.manifest", {K::Same, 0}},
                                          {"new.tbl", {K::Added, 2}}}));
}

TEST_F(RepoTest, RestoreReplacesOnlyTheGenerationsFilesAndRefusesADamagedOne) {
    const Image image = testsupport::firstNight();
    const Snapshot snapshot = backupNight(image);
    fs::create_directories(dir.path() / "target");
    // The target holds an older CUSTOMER.tbl and a file that no generation has. The restore
    // replaces the first and keeps the second.
    testsupport::writeFile(dir.path() / "target/CUSTOMER.tbl", "old");
    testsupport::writeFile(dir.path() / "target/other.txt", "kept");
    Image expected = image;
    expected["other.txt"] = "kept";
    EXPECT_EQ(restoredInto(snapshot, "target"), expected);

    // A pack changed under the repository: the restore fails and the target is as it was.
    for (const auto& object : store.list("data/")) {
        auto bytes = store.get(object.name);
        bytes[bytes.size() / 2] ^= 0x40;
        store.put(object.name, bytes);
    }
    // CUSTOMER.tbl is set back to old, so any partial restore would show in the comparison.
    testsupport::writeFile(dir.path() / "target/CUSTOMER.tbl", "old");
    const auto before = testsupport::folderContents(dir.path() / "target");
    repository = Repository::open(store, kPassword, options);
    expectRestoreRefused(*repository, snapshot, dir.path() / "target", ErrorKind::Damaged);
    EXPECT_EQ(testsupport::folderContents(dir.path() / "target"), before);
}

// A scratch folder (an image the server restores from) is written in place and never flushed, but every file
// is still checked against its hash; it must be empty, so nothing in it is replaced or left beside.
TEST_F(RepoTest, AScratchRestoreFlushesNothingAndStillRefusesWhatDoesNotMatch) {
    const Image image = testsupport::firstNight();
    const Snapshot snapshot = backupNight(image);
    const fs::path scratch = dir.path() / "scratch";
    {
        // ScopedFaults with nothing set is used only for its counts. A scratch restore must make
        // no sync call.
        fsutil::io::ScopedFaults counting({});
        restore(*repository, snapshot, scratch, RestoreTarget::Scratch);
        EXPECT_EQ(fsutil::io::faultCounts().syncs, 0);
    }
    EXPECT_EQ(testsupport::folderContents(scratch), image);
    // The folder now holds files, so a second scratch restore into it throws.
    EXPECT_THROW(restore(*repository, snapshot, scratch, RestoreTarget::Scratch), RepoError);
    {
        // With 1000 writable bytes the write fails with ENOSPC, which must come out as an Io
        // refusal even in scratch mode.
        fsutil::io::ScopedFaults full({.writableBytes = 1000, .writeError = ENOSPC});
        expectRestoreRefused(*repository, snapshot, dir.path() / "full", ErrorKind::Io,
                             RestoreTarget::Scratch);
    }
    Snapshot altered = snapshot; // a file whose bytes decode but are not the ones backed up
    // One flipped bit of the recorded hash makes the decoded bytes disagree with it.
    altered.files.front().hash[0] ^= 1;
    expectRestoreRefused(*repository, altered, dir.path() / "altered", ErrorKind::Damaged,
                         RestoreTarget::Scratch);

    // The packs are damaged as in the restore test, and a scratch restore must refuse them too.
    for (const auto& object : store.list("data/")) {
        auto bytes = store.get(object.name);
        bytes[bytes.size() / 2] ^= 0x40;
        store.put(object.name, bytes);
    }
    repository = Repository::open(store, kPassword, options);
    expectRestoreRefused(*repository, snapshot, dir.path() / "damaged", ErrorKind::Damaged,
                         RestoreTarget::Scratch);
}

// One large table is decoded by every thread at once, a piece each, and still written in order and checked
// whole; a failure in any piece (a full disk, a damaged pack) stops it with nothing left in place of the old.
TEST_F(RepoTest, ALargeFileRestoresFromPiecesDecodedAtOnceAndAFailedPieceLeavesTheTargetAsItWas) {
    Image image = {{"BIG.tbl", testsupport::pageFile(1500, 4096, 7)}}; // about 24 pieces
    backupNight(image);
    testsupport::nextNight(image, 1);
    const Snapshot snapshot = backupNight(image); // pages through chains of bases, pieces of unlike cost
    EXPECT_EQ(restoredInto(snapshot, "target"), image);
    // The same generation restored as scratch into a new folder gives the same bytes.
    restore(*repository, snapshot, dir.path() / "scratch", RestoreTarget::Scratch);
    EXPECT_EQ(testsupport::folderContents(dir.path() / "scratch"), image);

    // The target from the first restore gets an old BIG.tbl that every failed restore below must
    // leave as it is.
    testsupport::writeFile(dir.path() / "target/BIG.tbl", "old");
    const auto before = testsupport::folderContents(dir.path() / "target");
    // The first, tenth and twenty-first write fail in turn. Each time the restore must be refused
    // as Io, with the target unchanged.
    for (const int failingWrite : {0, 9, 20}) {
        SCOPED_TRACE("write " + std::to_string(failingWrite) + " fails");
        fsutil::io::ScopedFaults full({.writeError = ENOSPC, .failingWrite = failingWrite});
        expectRestoreRefused(*repository, snapshot, dir.path() / "target", ErrorKind::Io);
        EXPECT_EQ(testsupport::folderContents(dir.path() / "target"), before);
    }

    const auto packs = store.list("data/");
    // A pack a third of the way into the list is damaged, then the last one. Each is put back
    // before the next, so only one is damaged at a time.
    for (const size_t at : {packs.size() / 3, packs.size() - 1}) {
        const auto intact = store.get(packs[at].name);
        auto bytes = intact;
        bytes[bytes.size() / 2] ^= 0x40;
        store.put(packs[at].name, bytes);
        SCOPED_TRACE("pack " + std::to_string(at) + " of " + std::to_string(packs.size()) + " damaged");
        repository = Repository::open(store, kPassword, options);
        expectRestoreRefused(*repository, snapshot, dir.path() / "target", ErrorKind::Damaged);
        EXPECT_EQ(testsupport::folderContents(dir.path() / "target"), before);
        store.put(packs[at].name, intact);
    }
}

// A database of many tables restores with only a few of them open at once, far under the usual limit on
// open files, whichever order their pieces come in.
TEST_F(RepoTest, ManyFilesRestoreWithOnlyAFewOpenAtOnce) {
    // 49 files: an empty one and 48 tables of 70 to 74 pages each.
    Image image{{"EMPTY.tbl", ""}};
    for (std::uint32_t table = 0; table < 48; ++table)
        image["T" + std::to_string(table) + ".tbl"] = testsupport::pageFile(70 + table % 5, 4096, table);
    const Snapshot snapshot = backupNight(image);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The process's open descriptors are counted in /proc/self/fd. The soft limit is set 24 above
    // that count, but never over the hard limit.
    const auto openNow =
        static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(saved.rlim_max, openNow + 24);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::string failure;
    // Both restores run inside the try so the limit is put back before any expectation. A failure
    // is kept as its message.
    try {
        restore(*repository, snapshot, dir.path() / "target");
        restore(*repository, snapshot, dir.path() / "scratch", RestoreTarget::Scratch);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(testsupport::folderContents(dir.path() / "target"), image);
    EXPECT_EQ(testsupport::folderContents(dir.path() / "scratch"), image);
}

// A reader kept while the index is read again, which numbers the packs anew (as prune does), reads each blob
// from its own pack, not from the window it kept of the pack that had the number before.
TEST_F(RepoTest, AReaderKeptAcrossANewNumberingOfThePacksReadsEachBlobFromItsPack) {
    // Two different images under two tags spread the blobs over at least two index objects.
    backupNight(testsupport::firstNight(1), "abc");
    backupNight(testsupport::firstNight(2), "xyz");
    BlobStore& blobs = repository->blobs();
    blobs.loadIndex();
    ASSERT_GE(blobs.indexObjects().size(), 2u);
    // Returns the blob at the smallest offset in the pack of that number. value() throws if the
    // pack holds no blob.
    const auto blobIn = [&](std::uint32_t pack) { // the one that lies first in it
        std::optional<std::pair<Id, std::uint64_t>> found;
        blobs.forEach([&](const Id& id, const BlobStore::Location& location) {
            if (location.pack == pack && (!found || location.offset < found->second))
                found.emplace(id, location.offset);
        });
        return found.value().first;
    };
    blobs.load(blobIn(0)); // the store's reader now keeps a window on pack 0
    // The first index object that lists the pack now numbered 0 is removed from the store.
    for (const auto& object : blobs.indexObjects())
        if (std::any_of(object.packs.begin(), object.packs.end(),
                        [&](const format::IndexPack& pack) { return pack.pack == blobs.packs()[0]; })) {
            store.remove(object.name); // its packs leave the index; another pack is number 0 now
            break;
        }
    blobs.loadIndex();
    const Id renumbered = blobIn(0);
    // After the reload, the blob that comes first in the new pack 0 must load as bytes whose
    // content id is its own id.
    EXPECT_EQ(blobs.contentId(blobs.load(renumbered)), renumbered);
}

TEST_F(RepoTest, CheckReadDataNamesADamagedPackAndTheGenerationsItHurts) {
    Image image = testsupport::firstNight();
    const Snapshot first = backupNight(image);
    testsupport::nextNight(image, 1);
    const Snapshot second = backupNight(image);
    // The check starts clean, so each problem found below comes from the damage.
    ASSERT_TRUE(check(*repository, true).problems.empty());
    // The packs of the second night hold only its changes: damage there hurts the second generation alone.
    std::vector<transport::ObjectInfo> packs = store.list("data/");
    // Each pack in turn gets one bit flipped at its first byte, a third of the way in, and at its
    // last byte. The flips are made one at a time, and the pack is put back after.
    for (const auto& object : packs) {
        const auto original = store.get(object.name);
        for (size_t at : {size_t{0}, original.size() / 3, original.size() - 1}) {
            auto damaged = original;
            damaged[at] ^= 0x01;
            store.put(object.name, damaged);
            const auto report = check(*repository, true);
            // Exactly one problem is expected. It must name the pack, by its name from the ninth
            // character on, and the second generation by its short id.
            ASSERT_EQ(report.problems.size(), 1u) << object.name << " at " << at;
            const std::string& problem = report.problems[0];
            EXPECT_NE(problem.find(object.name.substr(8)), std::string::npos) << problem;
            EXPECT_NE(problem.find(second.id.shortHex()), std::string::npos) << problem;
            // Checked without reading data, the repository shows nothing wrong: the damage lies
            // only in pack bytes.
            EXPECT_TRUE(check(*repository, false).problems.empty()) << "the structure is whole";
        }
        store.put(object.name, original);
    }
    // A removed pack, unlike a damaged one, is found without reading data and reported as missing.
    store.remove(packs[0].name);
    const auto report = check(*repository, false);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("missing"), std::string::npos);
    (void)first;
}

TEST(ForgetPolicyTest, KeepsTheNewestOfEachPeriodForEachTag) {
    const auto at = [](int year, int month, int day, int hour, const std::string& tag) {
        // tm_isdst -1 lets mktime decide daylight saving. The id's first three bytes carry the
        // day, month and hour, so kept() can label each snapshot.
        std::tm parts{};
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_isdst = -1;
        Snapshot snapshot;
        snapshot.time = std::mktime(&parts);
        snapshot.tag = tag;
        snapshot.id.bytes[0] = static_cast<std::uint8_t>(day);
        snapshot.id.bytes[1] = static_cast<std::uint8_t>(month);
        snapshot.id.bytes[2] = static_cast<std::uint8_t>(hour);
        return snapshot;
    };
    std::vector<Snapshot> all;
    for (int day = 1; day <= 28; ++day) // four weeks of nightly backups of one company, two on the 28th
        all.push_back(at(2026, 2, day, 2, "abc"));
    all.push_back(at(2026, 2, 28, 14, "abc"));
    all.push_back(at(2026, 1, 15, 2, "abc"));
    all.push_back(at(2025, 12, 15, 2, "abc"));
    all.push_back(at(2026, 2, 1, 2, "beta"));

    const auto kept = [&](KeepPolicy policy) {
        std::vector<std::string> days;
        // Each kept snapshot is labelled by tag, month, a slash and day, with pm for the hour-14
        // one. The labels keep planForget's order.
        for (const auto& s : planForget(all, policy).keep)
            days.push_back(s.tag + std::to_string(s.id.bytes[1]) + "/" + std::to_string(s.id.bytes[0]) +
                           (s.id.bytes[2] == 14 ? "pm" : ""));
        return days;
    };
    using V = std::vector<std::string>;
    // last 2 keeps the two newest of abc and the only beta one.
    EXPECT_EQ(kept({.last = 2}), (V{"abc2/28pm", "abc2/28", "beta2/1"}));
    // daily 3 keeps the newest of each of abc's three latest days, so the afternoon one stands for
    // the last day. beta keeps its one.
    EXPECT_EQ(kept({.daily = 3}), (V{"abc2/28pm", "abc2/27", "abc2/26", "beta2/1"}));
    // ISO weeks of February 2026 start on Mondays 2, 9, 16 and 23.
    EXPECT_EQ(kept({.weekly = 3}), (V{"abc2/28pm", "abc2/22", "abc2/15", "beta2/1"}));
    // Five months are asked for but abc spans three, so three are kept, each the newest of its
    // month.
    EXPECT_EQ(kept({.monthly = 5}), (V{"abc2/28pm", "beta2/1", "abc1/15", "abc12/15"}));
    EXPECT_EQ(kept({.last = 1, .tag = "beta"}), (V{"beta2/1"}));
    EXPECT_EQ(planForget(all, {.last = 1, .tag = "beta"}).remove.size(), 0u) << "other companies untouched";
    // 32 snapshots in all. Four are kept, so 28 go.
    EXPECT_EQ(planForget(all, {.daily = 3}).remove.size(), all.size() - 4);
    EXPECT_THROW(planForget(all, {}), RepoError) << "no policy forgets nothing";
}

TEST_F(RepoTest, ForgetAndPruneFreeWhatNoGenerationNeedsAndKeepTheRestWhole) {
    Image image = testsupport::firstNight();
    std::vector<std::pair<Snapshot, Image>> nights;
    for (std::uint32_t night = 0; night < 6; ++night) {
        if (night) testsupport::nextNight(image, night);
        nights.emplace_back(backupNight(image), image);
    }
    // A prune with nothing forgotten finds no pack to remove or repack.
    const auto noGarbage = prune(*repository);
    EXPECT_EQ(noGarbage.packsRemoved + noGarbage.packsRepacked, 0u);
    const std::uint64_t before = storedBytes();
    // last 2 over six generations of one tag removes four.
    const auto plan = forget(*repository, {.last = 2}, false);
    ASSERT_EQ(plan.remove.size(), 4u);
    EXPECT_EQ(repository->snapshots().size(), 2u);
    const auto stats = prune(*repository);
    EXPECT_GT(stats.packsRemoved + stats.packsRepacked, 0u);
    EXPECT_LT(storedBytes(), before);
    EXPECT_TRUE(check(*repository, true).problems.empty());
    // The two newest, nights 4 and 5, must still restore exactly after the prune.
    EXPECT_EQ(restoredInto(nights[4].first, "n4"), nights[4].second);
    EXPECT_EQ(restoredInto(nights[5].first, "n5"), nights[5].second);
    // The next night still builds on the kept generations.
    testsupport::nextNight(image, 6);
    EXPECT_EQ(restoredInto(backupNight(image), "n6"), image);
}

TEST_F(RepoTest, KeysOpenWithTheirPasswordsAndTheLastKeyStays) {
    // A wrong password opens nothing.
    EXPECT_THROW(Repository::open(store, "wrong", options), RepoError);
    const auto keys = repository->keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].admin && keys[0].current);
    try {
        // Removing the only key is refused.
        repository->removeKey(keys[0].id);
        FAIL();
    } catch (const RepoError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Refused);
    }
    // The first argument is the new key's password, as the opens below show, and addKey returns
    // the key's id. removeKey also accepts the first ten characters of that id.
    const std::string nightly = repository->addKey("nightly", false, kCheapKdf);
    const std::string second = repository->addKey("second admin", true, kCheapKdf);
    EXPECT_TRUE(Repository::open(store, "second admin", options)->isAdmin());
    repository->removeKey(second.substr(0, 10));
    EXPECT_THROW(Repository::open(store, "second admin", options), RepoError);
    const auto appendOnly = Repository::open(store, "nightly", options);
    EXPECT_FALSE(appendOnly->isAdmin());
    // An append-only key can neither remove a key, its own included, nor add an admin key.
    EXPECT_THROW(appendOnly->removeKey(nightly), RepoError);
    EXPECT_THROW(appendOnly->addKey("sneaky", true, kCheapKdf), RepoError);

    // The master key material opens the repository without a password, and only this repository.
    const std::string exported = repository->exportMasterKey();
    EXPECT_TRUE(Repository::openWithMasterKey(store, exported, options)->isAdmin());
    transport::MemoryTransport other;
    Repository::init(other, kPassword, kCheapKdf);
    // The exported key opens only the repository it came from. Another repository with the same
    // password refuses it.
    EXPECT_THROW(Repository::openWithMasterKey(other, exported, options), RepoError);
}

TEST_F(RepoTest, AnAppendOnlyKeyAddsGenerationsButCannotDeleteOrRewrite) {
    repository->addKey("nightly", false, kCheapKdf);
    const Snapshot first = backupNight(testsupport::firstNight());
    repository = Repository::open(store, "nightly", options);
    Image image = testsupport::firstNight();
    testsupport::nextNight(image, 1);
    backupNight(image);
    // Holds only for a Refused error whose message mentions the admin password. Success, or any
    // other error, gives false.
    const auto refused = [](const std::function<void()>& action) {
        try {
            action();
            return false;
        } catch (const RepoError& error) {
            return error.kind() == ErrorKind::Refused &&
                   std::string(error.what()).find("admin password") != std::string::npos;
        }
    };
    EXPECT_TRUE(refused([&] { forget(*repository, {.last = 1}, false); }));
    EXPECT_TRUE(refused([&] { prune(*repository); }));
    EXPECT_TRUE(refused([&] { repository->removeSnapshot(first.id); }));
    // In a dry run, forget returns a plan with one removal and changes nothing, so two generations
    // still list.
    EXPECT_EQ(forget(*repository, {.last = 1}, true).remove.size(), 1u) << "a dry run only reads";
    EXPECT_EQ(repository->snapshots().size(), 2u);
    // An admin key opened append-only refuses the same.
    const auto admin = Repository::open(store, kPassword, {.appendOnly = true});
    EXPECT_THROW(prune(*admin), RepoError);
}

TEST(RepoKeyTest, TamperedAndHostileKeyObjectsAreRefused) {
    transport::MemoryTransport store;
    Repository::init(store, kPassword, kCheapKdf);
    // The one key object that init wrote.
    const std::string name = store.list("keys/")[0].name;
    const auto original = store.get(name);
    const auto edited = [&](const std::string& from, const std::string& to) {
        // Each edit starts from the original text, so only one field differs per case.
        std::string text(original.begin(), original.end());
        text.replace(text.find(from), from.size(), to);
        store.put(name, {text.begin(), text.end()});
    };
    edited("\nadmin 1\n", "\nadmin 0\n"); // the header is authenticated with the key material
    EXPECT_THROW(Repository::open(store, kPassword), RepoError);
    for (const auto& hostile : {"\nmemory 8388608\n", "\ntime 1000000\n", "\nlanes 4096\n"}) {
        std::string field(hostile);
        // For memory, the line memory N becomes memory 8388608 followed by a line x N, so the
        // field now holds the hostile value.
        edited(field.substr(0, field.find(' ') + 1), field.substr(0, field.size() - 1) + "\nx ");
        try {
            Repository::open(store, kPassword);
            FAIL() << hostile;
        } catch (const RepoError& error) {
            // Each such value must be refused with a message that says out of bounds.
            EXPECT_NE(std::string(error.what()).find("out of bounds"), std::string::npos) << error.what();
        }
    }
    store.put(name, original);
    // With the original object back, the open succeeds again.
    EXPECT_NO_THROW(Repository::open(store, kPassword));

    std::string config = testsupport::readFile("/dev/null");
    const auto configBytes = store.get("config");
    config.assign(configBytes.begin(), configBytes.end());
    // version 1 becomes version 2, nine characters replaced by nine.
    config.replace(config.find("version 1"), 9, "version 2");
    store.put("config", {config.begin(), config.end()});
    try {
        Repository::open(store, kPassword);
        FAIL();
    } catch (const RepoError& error) {
        EXPECT_NE(std::string(error.what()).find("newer than this program reads"), std::string::npos);
    }
    transport::MemoryTransport empty;
    try {
        // A store with nothing in it holds no repository, and opening it fails as NotFound.
        Repository::open(empty, kPassword);
        FAIL();
    } catch (const RepoError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    }
}

TEST_F(RepoTest, ALockSaysWhoHoldsItAndAStaleOneStopsNobody) {
    // held keeps the exclusive lock until the test ends.
    const auto held = repository->lock(true, "backup");
    try {
        const auto second = repository->lock(false, "restore");
        FAIL() << "a shared lock beside an exclusive one";
    } catch (const RepoError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Locked);
        const std::string message = error.what();
        // The refusal names the command, the host, this process's id and when the lock was taken.
        EXPECT_NE(message.find("by backup on host"), std::string::npos) << message;
        EXPECT_NE(message.find("process " + std::to_string(::getpid())), std::string::npos) << message;
        EXPECT_NE(message.find(" since "), std::string::npos) << message;
    }
    // A backup takes a lock too, so it is refused while held lasts.
    EXPECT_THROW(backup(*repository, {{dir.path()}, "x"}), RepoError);

    // A lock of a crashed run elsewhere: its heartbeat stopped an hour ago.
    const std::string stale =
        "backupctl lock\nversion 1\nexclusive 1\nhost elsewhere\nuser u\npid 1\ncommand "
        "prune\nstarted 1000\nheartbeat " +
        std::to_string(std::time(nullptr) - 3600) + "\n";
    // A foreign exclusive lock whose heartbeat is an hour old, beside the live one.
    store.put("locks/" + std::string(64, 'a'), {stale.begin(), stale.end()});
    const auto reader = Repository::open(store, kPassword, options);
    EXPECT_THROW(auto lock = reader->lock(false, "list"), RepoError)
        << "the live exclusive lock still counts";
}

TEST_F(RepoTest, StaleLocksAreRecognisedAndRemovedAndHeldLocksAreRenewed) {
    const std::string stale =
        "backupctl lock\nversion 1\nexclusive 1\nhost elsewhere\nuser u\npid 1\ncommand "
        "prune\nstarted 1000\nheartbeat " +
        std::to_string(std::time(nullptr) - 3600) + "\n";
    store.put("locks/" + std::string(64, 'a'), {stale.begin(), stale.end()});
    const auto locks = repository->locks();
    // The test's own lock is gone by now, so the stale one is the only lock listed.
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_TRUE(locks[0].stale);
    { const auto lock = repository->lock(true, "backup"); } // a stale lock does not stop a run
    // Only the stale lock is left to remove, because the backup lock was released when its scope
    // ended.
    EXPECT_EQ(repository->removeLocks(false), 1u);
    EXPECT_TRUE(store.list("locks/").empty());

    // A heartbeat of one second makes the held lock renew itself while the test waits.
    const auto renewing = Repository::open(store, kPassword, {.heartbeat = std::chrono::seconds(1)});
    const auto lock = renewing->lock(true, "backup");
    const std::string firstName = store.list("locks/")[0].name;
    // Waits up to 4 seconds, 40 steps of 100 ms, for the lock object's name to change.
    for (int i = 0; i < 40 && store.list("locks/")[0].name == firstName; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A renewal leaves one lock object, not the old and the new side by side.
    ASSERT_EQ(store.list("locks/").size(), 1u);
    EXPECT_NE(store.list("locks/")[0].name, firstName) << "a renewal writes a new lock object";
    EXPECT_NO_THROW(lock->check());
}

// A transport whose puts fail from some moment on, as a network that went away.
class FailingPuts final : public transport::Transport {
  public:
    explicit FailingPuts(transport::Transport& inner) : inner_(inner) {}
    // Set by the test while another thread may be putting a lock renewal, so it is atomic.
    std::atomic<bool> failing{false};
    void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
             const transport::PutOptions& options) override {
        if (failing)
            throw transport::TransportError(transport::ErrorKind::Unavailable, "the target went away");
        inner_.put(name, bytes, options);
    }
    void putStream(const std::string& name, std::uint64_t size, const transport::ReaderFactory& reader,
                   const transport::PutOptions& options) override {
        // Streamed puts are drained into one buffer and sent through put, so they fail the same
        // way.
        put(name, transport::drain(reader, size), options);
    }
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset,
                                  std::optional<std::uint64_t> length) override {
        return inner_.get(name, offset, length);
    }
    std::optional<transport::ObjectInfo> stat(const std::string& name) override { return inner_.stat(name); }
    std::vector<transport::ObjectInfo> list(const std::string& prefix) override {
        return inner_.list(prefix);
    }
    // Removes still go through.
    void remove(const std::string& name) override { inner_.remove(name); }
    std::string describe() const override { return "failing"; }

  private:
    transport::Transport& inner_;
};

TEST_F(RepoTest, ARunWhoseLockCannotBeRenewedStopsBeforeOthersTakeItAsStale) {
    FailingPuts failing(store);
    const auto opened = Repository::open(
        failing, kPassword, {.heartbeat = std::chrono::seconds(1), .staleAfter = std::chrono::seconds(2)});
    const auto lock = opened->lock(true, "backup");
    failing.failing = true;
    bool stopped = false;
    // Polls for up to 4 seconds until check reports that the lock was lost.
    for (int i = 0; i < 40 && !stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            lock->check();
        } catch (const RepoError& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Locked);
            // The error carries the transport's own message.
            EXPECT_NE(std::string(error.what()).find("the target went away"), std::string::npos);
            stopped = true;
        }
    }
    EXPECT_TRUE(stopped);
}

TEST(RepoFormatTest, EveryCutOrChangedByteOfAnEncodedObjectIsRefusedOrReadSafely) {
    Snapshot snapshot;
    snapshot.time = 1700000000;
    snapshot.tag = "abc";
    snapshot.paths = {"/img"};
    FileEntry pages;
    pages.name = "T.tbl";
    pages.size = 8192;
    pages.pageSize = 4096;
    FileEntry chunks;
    chunks.name = "m";
    chunks.chunks.resize(2);
    snapshot.files = {pages, chunks};
    format::PageMap map{Id{}, 10, {}, {{1, Id{}}, {7, Id{}}}};
    const auto encodedSnapshot = format::encodeSnapshot(snapshot);
    const auto encodedMap = format::encodeMap(map);
    const auto encodedIndex = format::encodeIndex({{Id{}, {{Id{}, format::BlobType::Page, 2, 42, 100, 50}}}});
    // Each object first decodes whole, with the value put in it.
    EXPECT_EQ(format::decodeSnapshot(encodedSnapshot, "s").files[1].chunks.size(), 2u);
    EXPECT_EQ(format::decodeMap(encodedMap, "m").changes[1].first, 7u);
    EXPECT_EQ(format::decodeIndex(encodedIndex, "i")[0].blobs[0].basePrefix, 42u);
    const std::pair<const std::vector<std::uint8_t>*, std::function<void(std::span<const std::uint8_t>)>>
        cases[] = {
            {&encodedSnapshot, [](auto bytes) { format::decodeSnapshot(bytes, "s"); }},
            {&encodedMap, [](auto bytes) { format::decodeMap(bytes, "m"); }},
            {&encodedIndex, [](auto bytes) { format::decodeIndex(bytes, "i"); }},
        };
    // Every shorter prefix, from empty to one byte short, must be refused.
    for (const auto& [encoded, decode] : cases)
        for (size_t cut = 0; cut < encoded->size(); ++cut) {
            EXPECT_THROW(decode({encoded->data(), cut}), RepoError) << "cut at " << cut;
            auto changed = *encoded;
            // Each byte is set to 0xff in turn. The decode may succeed or throw a RepoError; any
            // other exception escapes and fails the test.
            changed[cut] = 0xff;
            try { // a changed byte parses to something or is refused; it never reads out of bounds
                decode(changed);
            } catch (const RepoError&) {
            }
        }
}

} // namespace

// The repository under faults: each writing operation killed (SIGKILL) at every one of its writes in turn,
// and failing on a full or failing disk at every write. Whatever is left must check clean, and every
// generation that lists must restore byte for byte.
#include "fsutil/Io.h"
#include "repo/Operations.h"
#include "tests/RepoSupport.h"
#include "tests/Sweeps.h"
#include "transport/LocalFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

using namespace repo;
using testsupport::Image;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;
constexpr KdfParams kCheapKdf{1, 8, 1};
constexpr const char* kPassword = "pw";
const OpenOptions kOptions{.packSize = 32 << 10}; // small packs: many writes to interrupt

// A transport that kills its process at its n-th write (a put or a remove), as a power cut would.
class KillingTransport final : public transport::Transport {
  public:
    // left_ starts at killAt and drops by one per write. With -1 the count starts below zero and
    // only falls, so no write kills.
    KillingTransport(transport::Transport& inner, int killAt) : inner_(inner), left_(killAt) {}
    void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
             const transport::PutOptions& options) override {
        // The count runs before the write is handed on, so the killing write itself is never made.
        // A killAt of 0 stops the run before its first put.
        countDown();
        inner_.put(name, bytes, options);
    }
    void putStream(const std::string& name, std::uint64_t size, const transport::ReaderFactory& reader,
                   const transport::PutOptions& options) override {
        countDown();
        inner_.putStream(name, size, reader, options);
    }
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset,
                                  std::optional<std::uint64_t> length) override {
        // Reads, stats and lists pass through uncounted. Only puts, streamed puts and removes can
        // be the write that kills.
        return inner_.get(name, offset, length);
    }
    std::optional<transport::ObjectInfo> stat(const std::string& name) override { return inner_.stat(name); }
    std::vector<transport::ObjectInfo> list(const std::string& prefix) override {
        return inner_.list(prefix);
    }
    void remove(const std::string& name) override {
        countDown();
        inner_.remove(name);
    }
    std::string describe() const override { return inner_.describe(); }

  private:
    void countDown() {
        // left_ is compared before it drops. With killAt 2, writes 0 and 1 see 2 and 1 and go on,
        // and write 2 sees 0 and raises. SIGKILL cannot be caught, so nothing after it runs in the
        // child.
        if (left_-- == 0) ::raise(SIGKILL);
    }
    transport::Transport& inner_;
    int left_;
};

// Three nights of company abc; the expected content of each generation by id.
class RepoFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pristine repository is built once on disk. Every run below works on a fresh copy of
        // it, so each kill starts from the same three generations.
        fs::create_directories(pristine());
        transport::LocalFolder folder(pristine());
        Repository::init(folder, kPassword, kCheapKdf);
        auto repository = Repository::open(folder, kPassword, kOptions);
        Image image = testsupport::firstNight();
        for (std::uint32_t night = 0; night < 3; ++night) {
            if (night) testsupport::nextNight(image, night);
            // Each night's image is kept under the id its snapshot got; expectWhole looks
            // generations up by that id.
            expected[store(*repository, image, "abc").id] = image;
        }
        // It is not stored in the pristine repository, so a run that backs it up adds a generation
        // with the tag beta.
        newImage = testsupport::firstNight(9); // a second company: many new pages, several packs
    }

    fs::path pristine() const { return dir.path() / "pristine"; }

    Snapshot store(Repository& repository, const Image& image, const std::string& tag) {
        testsupport::writeImage(dir.path() / "image", image);
        return backup(repository, {{dir.path() / "image"}, tag}).snapshot;
    }

    // Runs `operation` on a copy of the pristine repository in a child that dies at its k-th write (a put or
    // remove of the transport, or with `atRename` the k-th rename of the I/O layer); true when it died there,
    // false when it finished first.
    bool killedAt(int k, const fs::path& copy, const std::function<void(Repository&)>& operation,
                  bool atRename = false) {
        // The copy is removed and made again before each run, so no leftover of an earlier kill
        // reaches the next one.
        fs::remove_all(copy);
        fs::copy(pristine(), copy, fs::copy_options::recursive);
        return testsupport::killedInChild(
            [&] {
                transport::LocalFolder folder(copy);
                // With atRename the transport gets -1 and never kills, which leaves the kill to
                // the I/O layer's k-th rename.
                KillingTransport killing(folder, atRename ? -1 : k);
                auto repository = Repository::open(killing, kPassword, kOptions);
                if (atRename) fsutil::io::setFaults({.killAtRename = k});
                operation(*repository);
            },
            "at write " + std::to_string(k));
    }

    // The repository checks clean (leftovers of the interrupted run allowed) and every generation it lists
    // restores to what was backed up; a generation not known before is the one the interrupted run made.
    void expectWhole(Repository& repository, const std::string& context, const Image& madeByTheRun) {
        // With true, check also reads the packs' data. The message after << is only built on
        // failure, so front() is reached only when problems is not empty.
        const auto report = check(repository, true);
        EXPECT_TRUE(report.problems.empty()) << context << ": " << report.problems.front();
        for (const auto& snapshot : repository.snapshots()) {
            // A generation missing from expected was made by the interrupted run or by a backup
            // after it, and must restore to madeByTheRun.
            const auto known = expected.find(snapshot.id);
            const fs::path target = dir.path() / "restored";
            // The target is cleared for each generation, so files of the one before cannot pass
            // for this one's.
            fs::remove_all(target);
            restore(repository, snapshot, target);
            EXPECT_EQ(testsupport::folderContents(target),
                      known == expected.end() ? madeByTheRun : known->second)
                << context << ", generation " << snapshot.id.shortHex();
        }
    }

    TempDir dir;
    std::map<Id, Image> expected;
    Image newImage;
};

TEST_F(RepoFaultTest, BackupKilledAtEachWriteLeavesEveryListedGenerationWhole) {
    int k = 0;
    // k counts up from 0 until a run finishes before its k-th write. The ++k after that last run
    // leaves k one past it.
    for (bool killed = true; killed; ++k) {
        const fs::path copy = dir.path() / "copy";
        killed = killedAt(k, copy, [&](Repository& repository) { store(repository, newImage, "beta"); });
        transport::LocalFolder folder(copy);
        auto repository = Repository::open(folder, kPassword, kOptions);
        expectWhole(*repository, "killed at write " + std::to_string(k), newImage);
        // A killed run may leave three generations or four, and one that finished must leave four.
        // For example, killed with four listed the condition is false and four is expected; killed
        // with three listed, three is expected.
        EXPECT_EQ(repository->snapshots().size(), killed && repository->snapshots().size() == 3 ? 3u : 4u);
        if (k % 4 == 0) { // and the next run goes on from there: the dead run's lock is stale
            store(*repository, newImage, "beta");
            expectWhole(*repository, "the run after write " + std::to_string(k), newImage);
        }
    }
    // More than six runs means the kills reached well into the backup's writes.
    EXPECT_GT(k, 6) << "the backup's writes were all tried";
}

TEST_F(RepoFaultTest, BackupAndPruneKilledAtEachRenameOfTheIoLayerLeaveEveryGenerationWhole) {
    const std::function<void(Repository&)> operations[] = {
        [&](Repository& repository) { store(repository, newImage, "beta"); },
        [&](Repository& repository) {
            // Keeps the newest generation of each tag, and the prune then frees what the forgotten
            // ones held.
            forget(repository, {.last = 1}, false);
            prune(repository);
        },
    };
    for (const auto& operation : operations) {
        int k = 0;
        for (bool killed = true; killed; ++k) {
            const fs::path copy = dir.path() / "copy";
            // Only renames of the I/O layer kill here, and the transport writes freely.
            killed = killedAt(k, copy, operation, true);
            transport::LocalFolder folder(copy);
            auto repository = Repository::open(folder, kPassword, kOptions);
            // newImage stands for any generation not in expected, which only the backup run can
            // add.
            expectWhole(*repository, "killed at rename " + std::to_string(k), newImage);
        }
        EXPECT_GT(k, 3);
    }
}

TEST_F(RepoFaultTest, ForgetAndPruneKilledAtEachWriteLeaveTheKeptGenerationsWhole) {
    // The same sweep is run twice: for a forget alone, then for a forget followed by a prune.
    for (const bool pruning : {false, true}) {
        int k = 0;
        for (bool killed = true; killed; ++k) {
            const fs::path copy = dir.path() / "copy";
            killed = killedAt(k, copy, [&](Repository& repository) {
                forget(repository, {.last = 1}, false);
                if (pruning) prune(repository);
            });
            transport::LocalFolder folder(copy);
            auto repository = Repository::open(folder, kPassword, kOptions);
            const std::string context =
                std::string(pruning ? "prune" : "forget") + " killed at write " + std::to_string(k);
            // The expected image is empty because neither operation makes a generation, so every
            // listed one must be found in expected.
            expectWhole(*repository, context, {});
            // last 1 keeps the newest, so however the run died at least one generation must still
            // list.
            EXPECT_GE(repository->snapshots().size(), 1u) << context;
            if (pruning) {
                prune(*repository); // finishes what the killed run left
                expectWhole(*repository, context + ", pruned again", {});
                // Checked without reading data, the repository gives no notes once the second
                // prune has run: nothing the killed run left remains.
                EXPECT_TRUE(check(*repository, false).notes.empty()) << context;
            }
        }
        EXPECT_GT(k, 3);
    }
}

// The power cut after every flush of a backup, and of a forget with a prune: the repository left checks
// clean and every generation it lists restores whole.
TEST_F(RepoFaultTest, APowerCutAfterEveryFlushLeavesEveryListedGenerationWhole) {
    const fs::path copy = dir.path() / "copy";
    const std::function<void(Repository&)> operations[] = {
        [&](Repository& repository) { store(repository, newImage, "beta"); },
        [&](Repository& repository) {
            forget(repository, {.last = 1}, false);
            prune(repository);
        },
    };
    for (const auto& operation : operations)
        testsupport::sweepPowerCuts(
            dir,
            [&](int) {
                fs::remove_all(copy);
                fs::copy(pristine(), copy, fs::copy_options::recursive);
            },
            [&] {
                transport::LocalFolder folder(copy);
                auto repository = Repository::open(folder, kPassword, kOptions);
                operation(*repository);
            },
            [&](const std::string& cut) {
                transport::LocalFolder folder(copy);
                auto repository = Repository::open(folder, kPassword, kOptions);
                expectWhole(*repository, cut, newImage);
                store(*repository, newImage, "beta"); // and the next run goes on from there
                expectWhole(*repository, cut + ", then a backup", newImage);
            });
}

TEST_F(RepoFaultTest, AFullOrFailingDiskAtAnyWriteFailsTheRunAndLosesNothing) {
    const struct {
        const char* what;
        // Maps the attempt number n to the faults in force for that attempt.
        std::function<fsutil::io::Faults(int)> faults;
    } cases[] = {
        {"the n-th object cannot be renamed into place (disk full)",
         [](int n) { return fsutil::io::Faults{.failingRename = n, .renameError = ENOSPC}; }},
        {"the n-th object cannot be renamed into place (I/O error)",
         [](int n) { return fsutil::io::Faults{.failingRename = n, .renameError = EIO}; }},
        {"the disk fills after n * 50 KB",
         [](int n) { return fsutil::io::Faults{.writableBytes = n * 50000, .writeError = ENOSPC}; }},
        {"the disk fails after n * 50 KB",
         [](int n) { return fsutil::io::Faults{.writableBytes = n * 50000, .writeError = EIO}; }},
    };
    const std::function<void(Repository&)> operations[] = {
        [&](Repository& repository) { store(repository, newImage, "beta"); },
        [&](Repository& repository) {
            forget(repository, {.last = 1}, false);
            prune(repository);
        },
    };
    for (const auto& c : cases)
        for (size_t operation = 0; operation < std::size(operations); ++operation) {
            int n = 0;
            // n grows until the operation finishes with the fault in place. Every attempt before
            // that must fail and lose nothing.
            for (bool failed = true; failed; ++n) {
                const fs::path copy = dir.path() / "copy";
                fs::remove_all(copy);
                fs::copy(pristine(), copy, fs::copy_options::recursive);
                transport::LocalFolder folder(copy);
                auto repository = Repository::open(folder, kPassword, kOptions);
                try {
                    // The faults last only as long as the try block, so the reopen and the checks
                    // below run without them whether the operation threw or not.
                    fsutil::io::ScopedFaults faults(c.faults(n));
                    operations[operation](*repository);
                    failed = false;
                } catch (const std::exception& error) {
                    // The failure must come out as a repository or transport error. Any other
                    // exception type fails here with its message.
                    EXPECT_TRUE(dynamic_cast<const RepoError*>(&error) ||
                                dynamic_cast<const transport::TransportError*>(&error))
                        << error.what();
                }
                repository = Repository::open(folder, kPassword, kOptions);
                expectWhole(*repository, std::string(c.what) + ", n = " + std::to_string(n), newImage);
                // Unlike the killed runs above, a run that fails must have removed its own lock.
                EXPECT_TRUE(fs::is_empty(copy / "locks")) << "a failed run releases its lock";
            }
            // More than two attempts: the fault must have stopped the operation at least twice
            // before it finished.
            EXPECT_GT(n, 2) << c.what;
        }
}

TEST_F(RepoFaultTest, ARestoreOntoAFullDiskLeavesTheTargetAsItWas) {
    transport::LocalFolder folder(pristine());
    auto repository = Repository::open(folder, kPassword, kOptions);
    const Snapshot latest = repository->findSnapshot("latest");
    const fs::path target = dir.path() / "target";
    // The target holds a CUSTOMER.tbl the restore would replace, and a file that no generation
    // has.
    testsupport::writeImage(target, {{"CUSTOMER.tbl", "the current file"}, {"other", "kept"}});
    const auto before = testsupport::folderContents(target);
    // No writable bytes, a few, then many: each budget must make the restore throw and leave both
    // files as they were.
    for (std::int64_t budget : {0, 1000, 200000}) {
        fsutil::io::ScopedFaults faults({.writableBytes = budget, .writeError = ENOSPC});
        EXPECT_ANY_THROW(restore(*repository, latest, target)) << budget;
        EXPECT_EQ(testsupport::folderContents(target), before) << budget;
    }
    // With the faults gone, the same restore succeeds.
    restore(*repository, latest, target);
    // latest is the third night stored in SetUp. The target must hold that image plus the
    // untouched other file.
    auto after = expected.at(latest.id);
    after["other"] = "kept";
    EXPECT_EQ(testsupport::folderContents(target), after);
}

} // namespace

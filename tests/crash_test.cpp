// Crash safety: each operation is killed (SIGKILL) at every one of its renames in turn, and the command-line
// tools at random moments; what is left must be the old state or the new one, whole, once the next run that
// touches the folder has recovered it.
#include "archive/TZipControl.h"
#include "dbserver/DbAdmin.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "fsutil/PowerCut.h"
#include "fsutil/Utf.h"
#include "tests/Sweeps.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <random>

using namespace dbserver;
using testsupport::folderContents;
using testsupport::readFile;
using testsupport::sweepFaults;
using testsupport::sweepPowerCuts;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

namespace fs = std::filesystem;
// The same password creates the dictionary and is used for every login and restore in this file.
constexpr const char* kPassword = "KESTA7946";

// Runs work in a child process that kills itself at its k-th rename; true when it died there, false when it
// finished first.
bool killedAtRename(int k, const std::function<void()>& work) {
    // The fault is set inside the child, so renames done by the parent (copying folders,
    // recovering, dumping) are never killed. Renames are counted from 0.
    return testsupport::killedInChild(
        [&] {
            fsutil::io::setFaults({.killAtRename = k});
            work();
        },
        "at rename " + std::to_string(k));
}

// Unlike the server tests' helper, this one leaves the connection closed. Opening it is left to
// the calls that use it.
std::unique_ptr<TDbConnection> connect(const std::string& path) {
    auto connection = std::make_unique<TDbConnection>("con1");
    connection->setConnectPath(path);
    connection->Username = "DBSYS";
    connection->Password = kPassword;
    return connection;
}

// Each statement gets its own connection, destroyed on return, so no connection from the test
// stays on a folder that a later operation replaces.
void exec(const std::string& connectPath, const std::string& statement) {
    auto connection = connect(connectPath);
    TDbQuery query("dbqry1");
    query.Connection = connection.get();
    query.SQL.Add(statement);
    query.ExecSQL();
}

// Opening a fresh connection first is what lets an interrupted swap be completed or undone before
// the check and the dump read the files.
std::string dumpOf(const std::string& dictionary) {
    auto connection = connect(dictionary);
    admin::check(*connection); // the database opens, and every file passes its integrity check
    return admin::dump(*connection);
}

// Names starting with TEMP_ are staging files or folders of a swap. None may be left once the
// operation or its recovery is over.
void expectNoStaging(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with("TEMP_")) << entry.path();
}

// A company database, an old image of it and a newer one, and a live copy restored from the old image.
class CrashTest : public ::testing::Test {
  protected:
    // The order matters. "old" is backed up with one customer and one invoice; "new" with two of
    // each. "pristine" is a live database restored from "old", and each trial starts from a fresh
    // copy of it, so "old state" always means the old image's rows.
    void SetUp() override {
        admin::createDictionary(source, kPassword);
        auto connection = connect(source);
        admin::createTable(*connection, "CUSTOMER", {{"ID", "INTEGER"}, {"NAME", "CHAR(20)"}},
                           {{"PRIMARY", {"ID"}, true}});
        admin::createTable(*connection, "INVOICE", {{"NO", "INTEGER"}}, {});
        admin::insertRows(*connection, "CUSTOMER", {{"1", "Alpha"}});
        admin::insertRows(*connection, "INVOICE", {{"10"}});
        exec(source, backupTo(dir / "old"));
        admin::insertRows(*connection, "CUSTOMER", {{"2", "Beta"}});
        admin::insertRows(*connection, "INVOICE", {{"11"}});
        exec(source, backupTo(dir / "new"));
        // The restore runs on a connection to the old image, the same file it restores from.
        exec(dir / "old/abc.add", restoreFrom(dir / "old/abc.add", dir / "pristine/abc.add"));
        oldRows = dumpOf(dir / "old/abc.add");
        newRows = dumpOf(dir / "new/abc.add");
        // If the two dumps matched, every old-or-new check below would pass whatever happened.
        ASSERT_NE(oldRows, newRows);
    }

    // Paths are spliced into the literal without doubling quotes, so a path holding a single quote
    // would end the literal early.
    static std::string backupTo(const std::string& folder) {
        return "EXECUTE PROCEDURE sp_BackupDatabase('" + folder + "', NULL )";
    }
    static std::string restoreFrom(const std::string& image, const std::string& target) {
        return "EXECUTE PROCEDURE sp_RestoreDatabase('" + image + "','" + kPassword + "','" + target +
               "', NULL )";
    }

    // dir is declared before source, so it is built first; source's initializer depends on that
    // order.
    TempDir dir;
    const std::string source = dir / "company/abc.add";
    std::string oldRows, newRows;
};

TEST_F(CrashTest, RestoreKilledAtEachRenameLeavesTheOldOrTheNewDatabase) {
    int k = 0;
    // Round k kills the child at rename k. The loop ends after the first round whose restore
    // finishes before reaching rename k, so each rename is tried once. With n renames, k ends at n
    // + 1.
    for (bool killed = true; killed; ++k) {
        const std::string live = dir / ("live" + std::to_string(k));
        // Each round gets its own fresh copy, so a leftover from one round cannot affect the next.
        fs::copy(dir / "pristine", live, fs::copy_options::recursive);
        killed = killedAtRename(
            k, [&] { exec(dir / "new/abc.add", restoreFrom(dir / "new/abc.add", live + "/abc.add")); });
        const std::string rows = dumpOf(live + "/abc.add"); // the next connection completes or undoes it
        EXPECT_TRUE(rows == oldRows || rows == newRows) << "killed at rename " << k;
        // A child that ran to the end must have left the restore in effect, not just one of the
        // two states.
        if (!killed) {
            EXPECT_EQ(rows, newRows);
        }
        expectNoStaging(live);
    }
    // With n killed rounds plus the one that finished, k is n + 1, so k > 6 asks for at least 6
    // renames.
    EXPECT_GT(k, 6) << "the restore's renames were all tried";
}

TEST_F(CrashTest, BackupKilledAtEachRenameLeavesTheOldOrTheNewImage) {
    int k = 0;
    for (bool killed = true; killed; ++k) {
        const std::string image = dir / ("image" + std::to_string(k));
        fs::copy(dir / "old", image, fs::copy_options::recursive);
        // The image folder starts as a copy of the old image, so the backup's "old state" is the
        // old rows and its "new state" is the source's current rows.
        killed = killedAtRename(k, [&] { exec(source, backupTo(image)); });
        const std::string rows = dumpOf(image + "/abc.add");
        EXPECT_TRUE(rows == oldRows || rows == newRows) << "killed at rename " << k;
        expectNoStaging(image);
    }
    EXPECT_GT(k, 6);
}

// Four files per set, where each new file is larger than the old one of the same name. Any file
// under its real name can then be told apart as old or new.
class ArchiveCrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "old");
        fs::create_directories(dir.path() / "new");
        for (int i = 0; i < 4; ++i) {
            const std::string name = "file" + std::to_string(i) + ".tbl";
            // File i holds 4 + 1000·(i+1) bytes in the old set and 4 + 3000·(i+1) in the new one.
            // For example, file2.tbl is 3004 bytes old and 9004 new.
            writeFile(dir.path() / "old" / name, "old " + std::string(1000 * (i + 1), 'o'));
            writeFile(dir.path() / "new" / name, "new " + std::string(3000 * (i + 1), 'n'));
        }
        zip.SetProperty(archive::dispid::EncryptionPassword, fsutil::toUtf16(kPassword));
        zip.SetProperty(archive::dispid::PreservePaths, false);
        zip.setZipFilename(fsutil::toUtf16(dir / "new.zip"));
        // The pattern picks the four files of "new" for the zip made once per test in new.zip.
        zip.setFilesToProcess(fsutil::toUtf16(dir / "new/*.*"));
        ASSERT_EQ(zip.ZipFiles(), archive::result::Success);
    }
    TempDir dir;
    archive::TZipControl zip;
};

TEST_F(ArchiveCrashTest, UnzipKilledAtEachRenameLeavesWholeFilesAndRecoversToOneSet) {
    const auto oldSet = folderContents(dir.path() / "old");
    const auto newSet = folderContents(dir.path() / "new");
    int k = 0;
    for (bool killed = true; killed; ++k) {
        const fs::path target = dir.path() / ("target" + std::to_string(k));
        // A plain copy is enough because the old set has no subfolders.
        fs::copy(dir.path() / "old", target);
        zip.setUnzipToFolder(fsutil::toUtf16(target.string()));
        killed = killedAtRename(k, [&] {
            if (zip.UnzipFiles() != archive::result::Success) throw std::runtime_error("unzip failed");
        });
        // Even before recovery, every file under its real name must be whole: some names may
        // already be new while others are still old.
        for (const auto& [name, bytes] : folderContents(target)) {
            if (name.starts_with("TEMP_")) continue;
            EXPECT_TRUE(bytes == oldSet.at(name) || bytes == newSet.at(name)) << name << " at rename " << k;
        }
        // Only after recovery must the folder match one set as a whole, with no mix of old and new
        // files.
        fsutil::FileSetSwap::recover(
            fsutil::CheckedPath::ofNative(target)); // what the next extraction into the folder does first
        const auto after = folderContents(target);
        EXPECT_TRUE(after == oldSet || after == newSet) << "killed at rename " << k;
    }
    // k > 8 asks for at least 8 renames, counted as in the restore test above.
    EXPECT_GT(k, 8);
}

TEST_F(ArchiveCrashTest, ZipKilledAtItsRenameKeepsTheOldZip) {
    writeFile(dir / "out.zip", "the previous good backup");
    zip.setZipFilename(fsutil::toUtf16(dir / "out.zip"));
    // Rename 0 has to be reached, so the old zip is replaced only by a rename. A kill just before
    // it leaves the old bytes in place.
    EXPECT_TRUE(killedAtRename(0, [&] { zip.ZipFiles(); }));
    EXPECT_EQ(readFile(dir / "out.zip"), "the previous good backup");
    // The killed run left its temporary file behind, and the next full run has to remove it.
    ASSERT_EQ(zip.ZipFiles(), archive::result::Success); // and the next run clears the temporary file
    expectNoStaging(dir.path());
}

// The command-line tools, killed at random moments of a real run.
class ToolKillTest : public ::testing::Test {
  protected:
    // Three files of at least 6 MiB each (6u << 20 = 6,291,456 bytes), from a fixed seed, make a
    // zip run long enough for the random kill delays to land inside it.
    void SetUp() override {
        fs::create_directories(dir.path() / "img");
        std::mt19937 random(7);
        for (int f = 0; f < 3; ++f) {
            std::string text;
            while (text.size() < (6u << 20))
                text += "row " + std::to_string(random() % 100000) + " of a table\n";
            writeFile(dir.path() / "img" / ("T" + std::to_string(f) + ".tbl"), text);
        }
    }

    // Starts the tool, kills it after `delay`, and waits; the exit status.
    int runAndKill(const std::vector<std::string>& args, std::chrono::microseconds delay,
                   int signal = SIGKILL) {
        // The child's stdout goes to /dev/null. Exit code 127 tells the parent that execv failed.
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (const auto& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::freopen("/dev/null", "w", stdout);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // A signal the tool handles is sent only once its handler is in place: before that it would kill the
        // tool outright, as it does when a loaded machine takes long to start it.
        for (int waited = 0; signal != SIGKILL && !handles(pid, args[0], signal) && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The delay starts once the tool is ready for the signal (or at once for SIGKILL). Small
        // delays hit it early in its run.
        std::this_thread::sleep_for(delay);
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // This is the raw wait status; callers read it with WIFEXITED and WEXITSTATUS.
        return status;
    }

    // TOOLS_DIR is a compile-time macro naming the folder where the tools are built.
    std::string tool(const char* name) const { return std::string(TOOLS_DIR) + "/" + name; }

    // True once the process runs `program` and has a handler for `signal` (/proc/PID/status).
    static bool handles(pid_t pid, const std::string& program, int signal) {
        // A process that has already ended has no status file. The loop then reads nothing and the
        // function returns false.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        bool running = false;
        for (std::string line; std::getline(status, line);) {
            // Until execv runs, the child still carries the test binary's name. The kernel keeps
            // only 15 characters of a name, so only the first 15 of the program's file name are
            // compared.
            if (line.starts_with("Name:"))
                running = line.substr(line.find_first_not_of(" \t", 5)) ==
                          fs::path(program).filename().string().substr(0, 15);
            // SigCgt is a hex mask where bit signal−1 is set once a handler is installed; SIGTERM
            // (15) is bit 14. Name comes first in the file, so running is already known here.
            if (line.starts_with("SigCgt:"))
                return running && ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1);
        }
        return false;
    }

    TempDir dir;
};

TEST_F(ToolKillTest, ZipctlKilledAnywhereLeavesTheOldZipOrAWholeNewOne) {
    writeFile(dir / "out.zip", "the previous good backup");
    std::mt19937 random(11);
    for (int round = 0; round < 12; ++round) {
        // Delays range from 2000 to 601,999 µs: 2000 plus random() % 600000.
        const auto delay = std::chrono::microseconds(2000 + random() % 600000);
        runAndKill({tool("zipctl"), "--force", "zip", dir / "out.zip", dir / "img"}, delay);
        const std::string zip = readFile(dir / "out.zip");
        // If the file changed at all, it must be a whole zip that the tool's own test command
        // accepts.
        if (zip != "the previous good backup") {
            EXPECT_EQ(
                std::system(("'" + tool("zipctl") + "' test '" + (dir / "out.zip") + "' >/dev/null").c_str()),
                0)
                << "round " << round;
        }
        // Each round starts again from the old content.
        fs::remove(dir / "out.zip");
        writeFile(dir / "out.zip", "the previous good backup");
    }
    // After twelve kills, a full run into another file must still succeed, and no staging file
    // from any round may remain.
    ASSERT_EQ(std::system(("'" + tool("zipctl") + "' zip '" + (dir / "x.zip") + "' '" + (dir / "img") +
                           "' >/dev/null")
                              .c_str()),
              0);
    expectNoStaging(dir.path());
}

// Handled signals are expected to end the tool by its own exit with 128 plus the signal: 143 for
// SIGTERM, 130 for SIGINT.
TEST_F(ToolKillTest, SigtermStopsZipctlAndItCleansUp) {
    writeFile(dir / "out.zip", "the previous good backup");
    const int status = runAndKill({tool("zipctl"), "--force", "zip", dir / "out.zip", dir / "img"},
                                  std::chrono::milliseconds(30), SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "the tool ends by itself, having cleaned up";
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    // Stopped mid-run, the tool must leave the previous zip exactly as it was.
    EXPECT_EQ(readFile(dir / "out.zip"), "the previous good backup");
    expectNoStaging(dir.path());

    fs::create_directories(dir.path() / "target");
    writeFile(dir / "target/T0.tbl", "the current file");
    ASSERT_EQ(std::system(("'" + tool("zipctl") + "' zip '" + (dir / "new.zip") + "' '" + (dir / "img") +
                           "' >/dev/null")
                              .c_str()),
              0);
    const int unzipped = runAndKill({tool("zipctl"), "--force", "unzip", dir / "new.zip", dir / "target"},
                                    std::chrono::milliseconds(20), SIGINT);
    // Twenty milliseconds may be more than the unzip needs. Only when the tool reports it was
    // stopped must the file it would replace still be the current one.
    if (WIFEXITED(unzipped) && WEXITSTATUS(unzipped) == 128 + SIGINT) {
        EXPECT_EQ(readFile(dir / "target/T0.tbl"), "the current file");
    }
    // Whether the signal stopped the unzip or came too late, no staging file may stay in the
    // target.
    expectNoStaging(dir.path() / "target");
}

// ---- Sweeps: every write and every flush of an operation fails in turn, and the power is cut after every
// one of its flushes. Each time the old state must be there byte for byte, or the new one whole.

// The image folder holds the old image byte for byte, or the new one whole.
void expectOldOrNewImage(const fs::path& image, const std::map<std::string, std::string>& old,
                         const std::string& newRows, const std::string& when) {
    // An image folder identical to the old one in every name and byte passes with nothing more to
    // check.
    const auto now = folderContents(image);
    if (now == old) return;
    // Anything else has to verify against its own manifest and hold exactly the new rows.
    EXPECT_NO_THROW(admin::verifyImage((image / "abc.add").string())) << when;
    EXPECT_EQ(dumpOf((image / "abc.add").string()), newRows) << when;
}

// Each fault case runs three callbacks: the first resets the image to the old one (its int is
// unused here), the second runs the backup and reports success, and the third judges the result.
TEST_F(CrashTest, BackupUnderEveryFailingWriteAndFlush) {
    const fs::path image = dir.path() / "image";
    const auto old = folderContents(dir.path() / "old");
    sweepFaults(
        [&](int) {
            fs::remove_all(image);
            fs::copy(dir.path() / "old", image, fs::copy_options::recursive);
        },
        [&] {
            try {
                exec(source, backupTo(image.string()));
                return true;
            } catch (const DbError&) {
                return false;
            }
        },
        [&](bool succeeded, const std::string& fault) {
            if (succeeded) {
                // A backup reported as successful has to have changed the image, not just kept the
                // old one.
                EXPECT_NE(folderContents(image), old) << fault;
            }
            expectOldOrNewImage(image, old, newRows, fault);
        });
}

// Power cuts take the temporary folder as well. Here the operation reports failure by throwing,
// and the check receives only a description of the cut.
TEST_F(CrashTest, BackupUnderAPowerCutAfterEveryFlush) {
    const fs::path image = dir.path() / "image";
    const auto old = folderContents(dir.path() / "old");
    sweepPowerCuts(
        dir,
        [&](int) {
            fs::remove_all(image);
            fs::copy(dir.path() / "old", image, fs::copy_options::recursive);
        },
        [&] { exec(source, backupTo(image.string())); },
        [&](const std::string& cut) {
            // After a cut, a swap may be half done, so the folder is recovered before it is
            // judged.
            fsutil::FileSetSwap::recover(fsutil::CheckedPath::ofNative(image)); // as the next run does first
            expectOldOrNewImage(image, old, newRows, cut);
        });
}

// The live database holds its old files byte for byte, or the new rows whole.
void expectOldOrNewDatabase(const fs::path& live, const std::map<std::string, std::string>& old,
                            const std::string& newRows, const std::string& when) {
    // The dump comes before the folder is read, so the connection's recovery has already run when
    // the files are compared.
    const std::string rows = dumpOf((live / "abc.add").string()); // the next connection recovers first
    auto now = folderContents(live);
    // A restore keeps the database it replaced under names starting with abc.add.pre-restore.
    // Those are left out before comparing with the pristine files.
    for (auto it = now.begin(); it != now.end();)
        it = it->first.starts_with("abc.add.pre-restore") ? now.erase(it) : std::next(it);
    if (now == old) return;
    // Any other change of the files counts only if the database now holds the new rows whole.
    EXPECT_EQ(rows, newRows) << when;
}

TEST_F(CrashTest, RestoreUnderEveryFailingWriteAndFlush) {
    const fs::path live = dir.path() / "live";
    const auto old = folderContents(dir.path() / "pristine");
    const std::string image = dir / "new/abc.add";
    sweepFaults(
        [&](int) {
            fs::remove_all(live);
            fs::copy(dir.path() / "pristine", live, fs::copy_options::recursive);
        },
        [&] {
            try {
                exec(image, restoreFrom(image, (live / "abc.add").string()));
                return true;
            } catch (const DbError&) {
                return false;
            }
        },
        [&](bool succeeded, const std::string& fault) {
            if (succeeded) {
                // A restore reported as successful has to have put the new rows in place.
                EXPECT_EQ(dumpOf((live / "abc.add").string()), newRows) << fault;
            }
            expectOldOrNewDatabase(live, old, newRows, fault);
        });
}

TEST_F(CrashTest, RestoreUnderAPowerCutAfterEveryFlush) {
    const fs::path live = dir.path() / "live";
    const auto old = folderContents(dir.path() / "pristine");
    const std::string image = dir / "new/abc.add";
    sweepPowerCuts(
        dir,
        [&](int) {
            fs::remove_all(live);
            fs::copy(dir.path() / "pristine", live, fs::copy_options::recursive);
        },
        [&] { exec(image, restoreFrom(image, (live / "abc.add").string())); },
        [&](const std::string& cut) { expectOldOrNewDatabase(live, old, newRows, cut); });
}

// The zip is the old one byte for byte, or a new one that reads back whole.
void expectOldOrNewZip(archive::TZipControl& zip, const fs::path& file, const std::string& old,
                       const std::map<std::string, std::string>& newSet, const TempDir& dir,
                       const std::string& when) {
    // Any change of the zip's bytes has to yield exactly the new set when unpacked into an empty
    // folder.
    if (readFile(file) == old) return;
    const fs::path back = dir.path() / "back";
    fs::remove_all(back);
    // This changes the shared zip object's names. The next trial's prepare resets the zip name and
    // the file pattern, so the sweep never inherits them.
    zip.setZipFilename(fsutil::toUtf16(file.string()));
    zip.setUnzipToFolder(fsutil::toUtf16(back.string()));
    ASSERT_EQ(zip.UnzipFiles(), archive::result::Success) << when;
    EXPECT_EQ(folderContents(back), newSet) << when;
}

TEST_F(ArchiveCrashTest, ZipUnderEveryFailingWriteAndFlushAndAPowerCutAfterEveryFlush) {
    const fs::path out = dir.path() / "out.zip";
    const auto newSet = folderContents(dir.path() / "new");
    // prepare rewrites the old zip and restores the object's settings changed by expectOldOrNewZip
    // in the previous trial.
    const auto prepare = [&](int) {
        writeFile(out, "the previous good backup");
        zip.setZipFilename(fsutil::toUtf16(out.string()));
        zip.setFilesToProcess(fsutil::toUtf16(dir / "new/*.*"));
    };
    sweepFaults(
        prepare, [&] { return zip.ZipFiles() == archive::result::Success; },
        [&](bool succeeded, const std::string& fault) {
            if (succeeded) {
                EXPECT_NE(readFile(out), "the previous good backup") << fault;
            }
            expectOldOrNewZip(zip, out, "the previous good backup", newSet, dir, fault);
        });
    sweepPowerCuts(
        dir, prepare,
        [&] {
            if (zip.ZipFiles() != archive::result::Success) throw std::runtime_error("zip failed");
        },
        [&](const std::string& cut) {
            expectOldOrNewZip(zip, out, "the previous good backup", newSet, dir, cut);
        });
}

TEST_F(ArchiveCrashTest, UnzipUnderEveryFailingWriteAndFlushAndAPowerCutAfterEveryFlush) {
    const fs::path target = dir.path() / "target";
    const auto oldSet = folderContents(dir.path() / "old");
    const auto newSet = folderContents(dir.path() / "new");
    // Each trial starts from a fresh copy of the old set and points the object back at new.zip and
    // at the target.
    const auto prepare = [&](int) {
        fs::remove_all(target);
        fs::copy(dir.path() / "old", target);
        zip.setZipFilename(fsutil::toUtf16(dir / "new.zip"));
        zip.setUnzipToFolder(fsutil::toUtf16(target.string()));
    };
    // Both sweeps use one check: recover first, then require one whole set.
    const auto expectOldOrNew = [&](const std::string& when) {
        fsutil::FileSetSwap::recover(
            fsutil::CheckedPath::ofNative(target)); // as the next extraction does first
        const auto now = folderContents(target);
        EXPECT_TRUE(now == oldSet || now == newSet) << when;
    };
    sweepFaults(
        prepare, [&] { return zip.UnzipFiles() == archive::result::Success; },
        [&](bool succeeded, const std::string& fault) {
            if (succeeded) {
                EXPECT_EQ(folderContents(target), newSet) << fault;
            }
            expectOldOrNew(fault);
        });
    sweepPowerCuts(
        dir, prepare,
        [&] {
            if (zip.UnzipFiles() != archive::result::Success) throw std::runtime_error("unzip failed");
        },
        expectOldOrNew);
}

} // namespace

/*
 * Exercises the database server end to end: connection kinds chosen by path, statement parsing,
 * the backup and restore procedures run through TDbQuery, error kinds and messages, image
 * manifests, refusals that must leave files byte for byte as they were, injected device faults,
 * progress and stop requests, and the table cursor over a folder connection. ServerTest builds a
 * company dictionary with CUSTOMER and INVOICE. ServerFaultTest adds an image and a live database
 * restored from it, then makes the two differ. ServerTrustTest adds a second company with its own
 * image. Most checks compare folderContents snapshots taken before and after a call, or dumps of
 * rows read through a fresh connection.
 */
#include "dbserver/DbAdmin.h"
#include "dbserver/internal/Manifest.h"
#include "dbserver/internal/Sqlite.h"
#include "fsutil/Io.h"
#include "tests/TestSupport.h"
#include "workspace/DemoWorkspace.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

using namespace dbserver;
using testsupport::folderContents;
using testsupport::TempDir;

namespace {

// One password creates every dictionary here and is used for every login and restore.
constexpr const char* kPassword = "KESTA7946";

// The folder goes in as it is given; callers that may pass a quote run it through quoted() first.
std::string backupStatement(const std::string& folder) {
    return "EXECUTE PROCEDURE sp_BackupDatabase('" + folder + "', NULL )";
}

std::string restoreStatement(const std::string& image, const std::string& password,
                             const std::string& target) {
    return "EXECUTE PROCEDURE sp_RestoreDatabase('" + image + "','" + password + "','" + target + "', NULL )";
}

// Each single quote is doubled so the path fits inside an SQL literal. After an insert at `at`,
// the original quote sits at at+1, so the search resumes at at+2: "it's" becomes "it''s".
std::string quoted(std::string path) {
    for (size_t at = path.find('\''); at != std::string::npos; at = path.find('\'', at + 2))
        path.insert(at, "'");
    return path;
}

// A company database of two tables: the dictionary and its tables in one folder.
class ServerTest : public ::testing::Test {
  protected:
    // CUSTOMER gets a unique primary index on ID. Both tables hold two rows, so dumps and row
    // counts have something to compare.
    void SetUp() override {
        dictionary = dir / "company/abc.add";
        admin::createDictionary(dictionary, kPassword);
        auto connection = connect(dictionary);
        admin::createTable(*connection, "CUSTOMER", {{"ID", "INTEGER"}, {"NAME", "CHAR(20)"}},
                           {{"PRIMARY", {"ID"}, true}});
        admin::createTable(*connection, "INVOICE", {{"NO", "INTEGER"}, {"CUSTOMER", "INTEGER"}}, {});
        admin::insertRows(*connection, "CUSTOMER", {{"1", "Alpha"}, {"2", "Beta"}});
        admin::insertRows(*connection, "INVOICE", {{"10", "1"}, {"11", "2"}});
    }

    // The connection opens here, so a missing file or a wrong password throws DbError from connect
    // itself. Several tests catch that through errorOf.
    std::unique_ptr<TDbConnection> connect(const std::string& path, const std::string& password = kPassword) {
        auto connection = std::make_unique<TDbConnection>("con1");
        connection->setConnectPath(path);
        connection->Username = "DBSYS";
        connection->Password = password;
        connection->setIsConnected(true);
        return connection;
    }

    // The query is always named "dbqry1", which is why the expected error texts begin with that
    // name.
    void exec(TDbConnection& connection, const std::string& statement) {
        TDbQuery query("dbqry1");
        query.Connection = &connection;
        query.SQL.Add(statement);
        query.ExecSQL();
    }

    // Each dump goes through its own new connection, which is closed again before the call
    // returns.
    std::string dumpOf(const std::string& path) { return admin::dump(*connect(path)); }

    void backup(const std::string& folder) { exec(*connect(dictionary), backupStatement(quoted(folder))); }

    // The connection is to the image itself. A wrong password passed here only reaches the
    // statement, where the restore has to reject it.
    void restore(const std::string& image, const std::string& target,
                 const std::string& password = kPassword) {
        auto connection = connect(image);
        exec(*connection, restoreStatement(quoted(image), password, quoted(target)));
    }

    TempDir dir;
    std::string dictionary;
};

// Only DbError is caught. "(no error)" is the text when nothing was thrown, and tests compare
// against it.
template <typename Call> std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const DbError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(ConnectionTest, PathDecidesTheKindOfConnection) {
    // The cases fix the rule from outside: upper and lower case both count, a path ending in a
    // folder separator or in ".ad" does not, and ".Add" in a folder name counts too.
    const std::pair<const char*, bool> cases[] = {
        {"D:\\DATA\\ABC.ADD", true}, {"d:\\data\\abc.add", true}, {"C:\\X.Add\\folder", true},
        {"D:\\DATA\\", false},       {"abc.ad", false},
    };
    for (const auto& [path, isDictionary] : cases) {
        TDbConnection connection;
        connection.setConnectPath(path);
        EXPECT_EQ(connection.IsDictionaryConnection(), isDictionary) << path;
    }
}

TEST(ConnectionTest, EmptyPathAndPathChangeWhileConnectedAreRefused) {
    TempDir dir;
    TDbConnection connection;
    // With no path, opening fails and the connection stays closed.
    EXPECT_EQ(errorOf([&] { connection.setIsConnected(true); }),
              "Must specify connection string before getting a server connection.");
    EXPECT_FALSE(connection.IsConnected());

    connection.setConnectPath(dir.path().string());
    // A folder connection opens with any user name and password.
    connection.Username = "ignored on a folder connection";
    connection.Password = "also ignored";
    connection.setIsConnected(true);
    EXPECT_TRUE(connection.IsConnected());
    // The path is locked while connected. After closing (even twice), it may change again.
    EXPECT_EQ(errorOf([&] { connection.setConnectPath("elsewhere"); }),
              "The TDbConnection.ConnectPath may not be changed when IsConnected is TRUE");
    connection.setIsConnected(false);
    connection.setIsConnected(false); // closing twice is harmless
    connection.setConnectPath("elsewhere");
}

// Callers tell failures apart by their kind, not their text; SQLite's own code comes with its failures.
TEST_F(ServerTest, ErrorsCarryTheirKindAndTransactionsCommitOnce) {
    // Other stands for "nothing thrown" too, which is harmless because each check expects a
    // specific kind.
    const auto kindOf = [](auto&& call) {
        try {
            call();
        } catch (const DbError& error) {
            return error.kind();
        }
        return DbErrorKind::Other;
    };
    EXPECT_EQ(kindOf([&] { connect(dir / "none/x.add"); }), DbErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { connect(dictionary, "wrong"); }), DbErrorKind::Login);
    // 4096 bytes of 'x' are not an SQLite header. Whether the open or the first step notices, the
    // failure must come as Damaged, with SQLite's own NOTADB code kept.
    testsupport::writeFile(dir / "junk.add", std::string(4096, 'x'));
    try {
        sqlite::Database db(dir / "junk.add", sqlite::Database::Mode::ReadOnly);
        db.prepare("SELECT 1 FROM sqlite_master").step();
        ADD_FAILURE() << "junk opened as a database";
    } catch (const DbError& error) {
        EXPECT_EQ(error.kind(), DbErrorKind::Damaged);
        EXPECT_EQ(error.sqliteCode(), SQLITE_NOTADB);
    }
    sqlite::Database db(dir / "t.db", sqlite::Database::Mode::Create);
    sqlite::Transaction transaction(db);
    transaction.commit();
    // A transaction commits once; a second commit throws instead of being ignored.
    EXPECT_THROW(transaction.commit(), DbError);
}

TEST_F(ServerTest, LoginChecksUserAndPassword) {
    EXPECT_NO_THROW(connect(dictionary));
    EXPECT_NO_THROW(connect(dir / "COMPANY/ABC.ADD")) << "names match without regard to case";
    TDbConnection connection;
    connection.setConnectPath(dictionary);
    connection.Username = "DBSYS";
    // This password differs from the real one only in case, so passwords are compared exactly
    // while paths are not.
    connection.Password = "kesta7946";
    EXPECT_NE(errorOf([&] { connection.setIsConnected(true); }).find("wrong user name or password"),
              std::string::npos);
    EXPECT_FALSE(connection.IsConnected());
    // The raw bytes of the dictionary file must not contain the password text.
    EXPECT_EQ(testsupport::readFile(dictionary).find(kPassword), std::string::npos)
        << "password stored in clear";
}

TEST_F(ServerTest, ClearErrorsNameWhatFailed) {
    testsupport::writeFile(dir / "notadb.add", "this is not a database");
    testsupport::writeFile(dir / "blocker", "a file where a folder should be");
    // Each message names the path that failed, in the form the user gave it.
    const std::pair<std::string, std::string> cases[] = {
        {dir / "missing/none.add", "The data dictionary " + (dir / "missing/none.add") + " does not exist"},
        {dir / "notadb.add", "The file " + (dir / "notadb.add") + " is not a data dictionary"},
        {dir / "no-such-folder",
         "The folder " + (dir / "no-such-folder") + " does not exist or is not a folder"},
    };
    for (const auto& [path, message] : cases)
        EXPECT_EQ(errorOf([&] { connect(path); }), message);

    // rfind(..., 0) == 0 checks only that the text starts this way; whatever reason the system
    // adds after it is left open.
    EXPECT_EQ(errorOf([&] {
                  backup(dir / "blocker/image");
              }).rfind("dbqry1: sp_BackupDatabase: cannot create the folder " + (dir / "blocker/image"), 0),
              0u);
    EXPECT_EQ(errorOf([&] { backup(""); }), "dbqry1: sp_BackupDatabase: the destination folder is empty");
}

TEST_F(ServerTest, StatementsAreParsed) {
    auto connection = connect(dictionary);
    const std::string image = dir / "img";
    // Lower-case keywords, a lower-case null, spaces around the parentheses and a trailing
    // semicolon are all accepted.
    EXPECT_NO_THROW(exec(*connection, "execute procedure SP_BACKUPDATABASE ( '" + image + "' , null ) ;"));
    // Positions count from 1. In "EXECUTE PROC", PROC starts at index 8, which is position 9.
    // "EXECUTE PROCEDURE sp_BackupDatabase(" is 36 characters, so the first argument is at
    // position 37.
    const std::pair<std::string, std::string> failures[] = {
        {"EXECUTE PROC sp_BackupDatabase('x', NULL)",
         "dbqry1: Syntax error at position 9: expected PROCEDURE"},
        {"EXECUTE PROCEDURE sp_BackupDatabase('x, NULL)",
         "dbqry1: Syntax error at position 37: unterminated string literal"},
        {"EXECUTE PROCEDURE sp_BackupDatabase(x, NULL)",
         "dbqry1: Syntax error at position 37: expected a string literal or NULL"},
        {"EXECUTE PROCEDURE sp_Nothing('x')", "dbqry1: Unknown procedure sp_Nothing"},
        {"EXECUTE PROCEDURE sp_BackupDatabase('x')",
         "dbqry1: sp_BackupDatabase takes (destination folder, NULL)"},
    };
    for (const auto& [statement, message] : failures)
        EXPECT_EQ(errorOf([&] { exec(*connection, statement); }), message);
}

// The password is wrong first and right last. The exec opens the connection then, so only the last
// value counts.
TEST_F(ServerTest, ExecOpensAClosedConnectionWithTheSettingsOfThatMoment) {
    TDbConnection connection("con1");
    connection.setConnectPath(dictionary);
    connection.Username = "DBSYS";
    connection.Password = "wrong";
    connection.Password = kPassword;
    exec(connection, backupStatement(dir / "img"));
    EXPECT_TRUE(connection.IsConnected());
    EXPECT_EQ(dumpOf(dir / "img/abc.add"), dumpOf(dictionary));
}

TEST_F(ServerTest, BackupIsRefusedOnAFolderConnection) {
    TDbConnection folder("con1");
    folder.setConnectPath(dir / "company");
    // The refusal comes before anything is written, so the destination folder is never created.
    EXPECT_EQ(errorOf([&] { exec(folder, backupStatement(dir / "img")); }),
              "dbqry1: sp_BackupDatabase needs a data dictionary connection, not the folder connection " +
                  (dir / "company"));
    EXPECT_FALSE(std::filesystem::exists(dir / "img"));
}

TEST_F(ServerTest, BackupThenRestoreGivesTheSameRows) {
    // A folder name with a quote and a trailing slash tests quoted() and the joining of folder and
    // file. Restoring from ABC.ADD relies on names matching without regard to case.
    const std::string image = dir / "it's image";
    backup(image + "/");
    EXPECT_TRUE(std::filesystem::exists(image + "/abc.add"));
    EXPECT_TRUE(std::filesystem::exists(image + "/CUSTOMER.tbl"));

    // The target is renamed and sits in folders that do not exist yet.
    const std::string target = dir / "restored/new place/xyz.ADD";
    restore(image + "/ABC.ADD", target);
    EXPECT_EQ(dumpOf(target), dumpOf(dictionary));
    EXPECT_NE(dumpOf(target).find("'Alpha"), std::string::npos);
    // The three files are the dictionary and its two tables: neither a manifest nor a staging file
    // may be left beside them.
    EXPECT_EQ(folderContents(dir / "restored/new place").size(), 3u) << "no temporary file is left";
}

TEST_F(ServerTest, RestoreReplacesAnExistingDatabase) {
    backup(dir / "img");
    const std::string target = dir / "live/abc.add";
    restore(dir / "img/abc.add", target);
    // The second restore replaces a live database that has changed since its first restore.
    admin::insertRows(*connect(target), "CUSTOMER", {{"3", "Added after the backup"}});
    restore(dir / "img/abc.add", target);
    EXPECT_EQ(dumpOf(target), dumpOf(dictionary));
}

TEST_F(ServerTest, RefusedRestoresLeaveTheDestinationByteIdentical) {
    backup(dir / "img");
    const std::string target = dir / "live/abc.add";
    restore(dir / "img/abc.add", target);
    admin::insertRows(*connect(target), "CUSTOMER", {{"3", "Only in the live database"}});
    // Every refusal below is compared with this snapshot, byte for byte.
    const auto live = folderContents(dir / "live");

    EXPECT_NE(errorOf([&] {
                  restore(dir / "img/abc.add", target, "wrong");
              }).find("wrong password for the source data dictionary"),
              std::string::npos);
    EXPECT_EQ(folderContents(dir / "live"), live);

    {
        // The holder stays connected only within this block, so later restores are not refused for
        // it.
        auto holder = connect(target);
        EXPECT_NE(
            errorOf([&] { restore(dir / "img/abc.add", target); }).find("is open by another connection"),
            std::string::npos);
    }
    EXPECT_EQ(folderContents(dir / "live"), live);

    // A damaged image file: refused by the manifest the backup wrote, or, without one, by the full check.
    std::filesystem::resize_file(dir / "img/CUSTOMER.tbl", 5000);
    const std::string mismatch = errorOf([&] { restore(dir / "img/abc.add", target); });
    EXPECT_NE(mismatch.find("the image file " + (dir / "img/CUSTOMER.tbl") +
                            " does not match the image's manifest"),
              std::string::npos)
        << mismatch;
    EXPECT_EQ(folderContents(dir / "live"), live);
    std::filesystem::remove(dir / "img/abc.add.manifest");
    const std::string damaged = errorOf([&] { restore(dir / "img/abc.add", target); });
    EXPECT_NE(damaged.find("the table file " + (dir / "img/CUSTOMER.tbl") + " is damaged"), std::string::npos)
        << damaged;
    EXPECT_EQ(folderContents(dir / "live"), live);

    // A table file missing from the image is named along with its table.
    std::filesystem::remove(dir / "img/INVOICE.tbl");
    EXPECT_NE(errorOf([&] {
                  restore(dir / "img/abc.add", target);
              }).find("INVOICE.tbl of table INVOICE is missing"),
              std::string::npos);
    EXPECT_EQ(folderContents(dir / "live"), live);
}

TEST_F(ServerTest, FailedBackupLeavesNoFileUnderARealName) {
    std::filesystem::remove(dir / "company/INVOICE.tbl");
    EXPECT_NE(errorOf([&] { backup(dir / "img"); }).find("INVOICE.tbl of table INVOICE is missing"),
              std::string::npos);
    // The failed backup must leave nothing at all in the image folder.
    EXPECT_TRUE(folderContents(dir / "img").empty());
}

// Another connection commits transactions that add one row to each table; every image must hold as many
// rows in one table as in the other, with the tables in rollback-journal mode and in WAL mode.
TEST_F(ServerTest, BackupWhileAnotherConnectionWritesIsConsistent) {
    // The first pass uses the rollback journal and the second WAL, on the same company files.
    for (const bool wal : {false, true}) {
        std::atomic<bool> stop = false;
        std::atomic<int> commits = 0;
        std::thread writer([&] {
            sqlite3* db = nullptr;
            // The writer is a raw SQLite handle on CUSTOMER.tbl with INVOICE.tbl attached. Each of
            // its transactions adds one row to both files, so both tables always hold the same
            // number of rows.
            sqlite3_open((dir / "company/CUSTOMER.tbl").c_str(), &db);
            // The five-second timeout makes the writer wait for the backup's locks instead of
            // failing at once.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_exec(db, ("ATTACH '" + (dir / "company/INVOICE.tbl") + "' AS inv").c_str(), nullptr,
                         nullptr, nullptr);
            if (wal)
                sqlite3_exec(db, "PRAGMA main.journal_mode=WAL; PRAGMA inv.journal_mode=WAL", nullptr,
                             nullptr, nullptr);
            // The two passes use separate ID ranges, since CUSTOMER's unique ID index would reject
            // the first pass's IDs a second time.
            for (int id = wal ? 100000 : 100; !stop; ++id) {
                const std::string sql = "BEGIN; INSERT INTO CUSTOMER VALUES(" + std::to_string(id) +
                                        ", 'x');" + "INSERT INTO inv.INVOICE VALUES(" + std::to_string(id) +
                                        ", 1); COMMIT;";
                // A failed transaction is rolled back so that no half-done transaction stays open
                // on the handle.
                if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
                    ++commits;
                else
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(200)); // a busy writer, not a lock hog
            }
            sqlite3_close(db);
        });
        // The deleter stops and joins the writer on any exit from the pass, an exception included.
        // &stop is used only as a non-null pointer so that the deleter runs.
        const auto stopWriter = [&](void*) {
            stop = true;
            writer.join();
        };
        std::unique_ptr<void, decltype(stopWriter)> joinAtEnd(&stop, stopWriter);
        for (int round = 0; round < 5; ++round) {
            // Before each round, at least three more commits must have happened (3, 6, 9, ...), so
            // every backup runs while writes are going on.
            while (commits.load() < 3 * (round + 1))
                std::this_thread::yield();
            // Images are named img00 to img04 and img10 to img14, by pass and round.
            const std::string image = dir / ("img" + std::to_string(wal) + std::to_string(round));
            backup(image);
            TDbConnection connection;
            connection.setConnectPath(image + "/abc.add");
            connection.Username = "DBSYS";
            connection.Password = kPassword;
            TDbTable customers("t"), invoices("t");
            customers.Connection = invoices.Connection = &connection;
            customers.TableName = "CUSTOMER";
            invoices.TableName = "INVOICE";
            int customerRows = 0, invoiceRows = 0;
            for (customers.Open(); !customers.Eof(); customers.Next())
                ++customerRows;
            for (invoices.Open(); !invoices.Eof(); invoices.Next())
                ++invoiceRows;
            // Equal counts mean the two files were copied at the same transaction point.
            EXPECT_EQ(customerRows, invoiceRows) << (wal ? "WAL" : "rollback journal") << ", round " << round;
        }
    }
}

// Refusals of what a hostile image, statement or destination would make the server do.
TEST_F(ServerTest, HostileImagesStatementsAndDestinationsAreRefused) {
    backup(dir / "img");
    // tamper edits the image's dictionary directly through SQLite, bypassing the server.
    const auto tamper = [&](const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open((dir / "img/abc.add").c_str(), &db);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    const std::string target = dir / "live/abc.add";
    // A table file pointing at an absolute path elsewhere is refused before the target is created.
    tamper("UPDATE dd_tables SET file = '" + (dir / "company/CUSTOMER.tbl") + "' WHERE name = 'CUSTOMER'");
    EXPECT_NE(errorOf([&] { restore(dir / "img/abc.add", target); }).find("is not a file name beside"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(target));
    // The file entry is put back and the hashing rounds raised, so connecting to the image is
    // refused with the round count named.
    tamper("UPDATE dd_tables SET file = 'CUSTOMER.tbl' WHERE name = 'CUSTOMER';"
           "UPDATE dd_users SET iterations = 2000000000");
    EXPECT_NE(errorOf([&] { connect(dir / "img/abc.add"); }).find("2000000000 hashing rounds"),
              std::string::npos);
    // The rounds are set back to a count the later connections accept.
    tamper("UPDATE dd_users SET iterations = 20000");

    // The NUL has to be added as a one-character std::string, because a literal would end at it.
    // The path must be refused, not cut short.
    const std::string nul = std::string("EXECUTE PROCEDURE sp_RestoreDatabase('") + (dir / "img/abc.add") +
                            "','KESTA7946','" + (dir / "R.ADD") + std::string(1, '\0') + "junk', NULL )";
    EXPECT_NE(errorOf([&] { exec(*connect(dir / "img/abc.add"), nul); }).find("may not hold a NUL"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "R.ADD"));

    const auto company = folderContents(dir / "company");
    // Backing up into the database's own folder is refused with that folder left as it was.
    EXPECT_NE(errorOf([&] { backup(dir / "company"); }).find("holds the database itself"), std::string::npos);
    EXPECT_EQ(folderContents(dir / "company"), company);

    // The destination name is an existing folder, which must be refused and stay empty.
    std::filesystem::create_directories(dir / "live.t/x.add");
    EXPECT_NE(errorOf([&] { restore(dir / "img/abc.add", dir / "live.t/x.add"); }).find("is a folder"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "live.t/x.add"));

    // A database is open in the destination's folder, or in the folder a backup writes to.
    backup(dir / "img"); // an image untouched since its backup
    restore(dir / "img/abc.add", target);
    const auto live = folderContents(dir / "live");
    {
        // While the live database is open, neither a restore of another database into its folder
        // nor a backup into that folder may go ahead.
        auto holder = connect(target);
        EXPECT_NE(errorOf([&] {
                      restore(dir / "img/abc.add", dir / "live/other.add");
                  }).find("is open by another connection"),
                  std::string::npos);
        EXPECT_NE(errorOf([&] { backup(dir / "live"); }).find("is in use"), std::string::npos);
    }
    EXPECT_EQ(folderContents(dir / "live"), live);
}

// A backup writes a manifest of its image; a restore checks the image against it, and refuses, naming the
// file, any image that is not the one the backup wrote.
TEST_F(ServerTest, ManifestVerifiedRestore) {
    backup(dir / "img");
    const std::string text = testsupport::readFile(dir / "img/abc.add.manifest");
    // The manifest opens with a version line, the dictionary's name and a time field.
    EXPECT_TRUE(text.starts_with("backup image manifest 1\ndictionary\tabc.add\ntime\t20")) << text;
    // Each file is listed with a tab before its name and a newline after it.
    for (const char* name : {"abc.add", "CUSTOMER.tbl", "INVOICE.tbl"})
        EXPECT_NE(text.find("\t" + std::string(name) + "\n"), std::string::npos) << name;
    // The image's path is matched without regard to case here too.
    EXPECT_NO_THROW(admin::verifyImage(dir / "img/ABC.ADD"));

    const std::string target = dir / "live/abc.add";
    // Each change must be refused both by verifyImage and by restore, with the same words, and the
    // restore must not create the target.
    const auto refusedNaming = [&](const std::string& what) {
        EXPECT_NE(errorOf([&] { admin::verifyImage(dir / "img/abc.add"); }).find(what), std::string::npos)
            << what;
        EXPECT_NE(errorOf([&] { restore(dir / "img/abc.add", target); }).find(what), std::string::npos)
            << what;
        EXPECT_FALSE(std::filesystem::exists(target)) << what;
    };
    // A byte changed in place: the same size, another hash.
    const std::string invoice = testsupport::readFile(dir / "img/INVOICE.tbl");
    std::string changed = invoice;
    // Flipping the low bit of the byte 100 from the end keeps the size, so only the hash can catch
    // it.
    changed[changed.size() - 100] ^= 0x01;
    testsupport::writeFile(dir / "img/INVOICE.tbl", changed);
    refusedNaming("the image file " + (dir / "img/INVOICE.tbl") + " does not match the image's manifest");
    testsupport::writeFile(dir / "img/INVOICE.tbl", invoice);

    const auto withManifest = [&](const std::string& replaced) {
        testsupport::writeFile(dir / "img/abc.add.manifest", replaced);
    };
    // An extra line names a file the image does not have.
    withManifest(text + "file\t00000000000000000000000000000000\t1\tEXTRA.tbl\n");
    refusedNaming("lists EXTRA.tbl, which is not a file of the image");
    std::string missing = text;
    // The first "file" line, through its newline, is cut out: its length is the newline's position
    // minus the start, plus 1.
    missing.erase(missing.find("file\t"),
                  missing.find("\n", missing.find("file\t")) - missing.find("file\t") + 1);
    withManifest(missing);
    refusedNaming("does not list its file");
    withManifest("not a manifest\n");
    refusedNaming("abc.add.manifest cannot be read");

    // Damage that a rewritten manifest agrees with passes the hashes: a restore trusts the quick check of
    // the backup that wrote the manifest. An image without a manifest gets the full integrity check.
    std::string customers = testsupport::readFile(dir / "img/CUSTOMER.tbl");
    // The loop overwrites 32 bytes, offsets 4104 to 4135.
    for (size_t i = 4096 + 8; i < 4096 + 40; ++i)
        customers[i] = '\x7f'; // the header of the table's second page
    testsupport::writeFile(dir / "img/CUSTOMER.tbl", customers);
    // Each line records the hash and size of the file as it now is, damage included, so
    // verifyImage finds nothing wrong.
    const auto line = [&](const char* name) {
        return "file\t" + dbserver::manifest::hashFile(dir / ("img/" + std::string(name))) + "\t" +
               std::to_string(std::filesystem::file_size(dir / ("img/" + std::string(name)))) + "\t" + name +
               "\n";
    };
    withManifest("backup image manifest 1\ndictionary\tabc.add\ntime\tnow\n" + line("abc.add") +
                 line("CUSTOMER.tbl") + line("INVOICE.tbl"));
    EXPECT_NO_THROW(admin::verifyImage(dir / "img/abc.add"));
    // Once the manifest is gone, the restore falls back to the full integrity check, which finds
    // the damage.
    std::filesystem::remove(dir / "img/abc.add.manifest");
    EXPECT_NE(errorOf([&] {
                  restore(dir / "img/abc.add", target);
              }).find("the table file " + (dir / "img/CUSTOMER.tbl") + " is damaged"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(target));

    // A new backup replaces the tampered image, and restoring from it has to work again.
    backup(dir / "img");
    restore(dir / "img/abc.add", target);
    EXPECT_EQ(dumpOf(target), dumpOf(dictionary));
}

using fsutil::io::Faults;
using fsutil::io::ScopedFaults;

// A live database restored from an image, then changed, so that a restore has something to replace.
class ServerFaultTest : public ServerTest {
  protected:
    // The image, the live database and the dictionary all end up different: live has row 3, the
    // dictionary row 4, and the image neither.
    void SetUp() override {
        ServerTest::SetUp();
        backup(dir / "img");
        restore(dir / "img/abc.add", target);
        admin::insertRows(*connect(target), "CUSTOMER", {{"3", "Only in the live database"}});
        admin::insertRows(*connect(dictionary), "CUSTOMER", {{"4", "Only in the newer backup"}});
    }

    // No staging folder or temporary file is left in the folder.
    void expectNoLeftovers(const std::string& folder) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().starts_with("TEMP_")) << entry.path();
    }

    const std::string target = dir / "live/abc.add";
};

// Each fault either fails the call with the old files byte for byte as they were, or (once the swap is past
// its commit mark) the call succeeds with the new ones.
TEST_F(ServerFaultTest, BackupAndRestoreUnderDeviceFaults) {
    // Five device faults: no space at once, no space after 6000 bytes, EIO after 10000 bytes, and
    // read errors at once or after 10000 bytes.
    std::vector<std::pair<std::string, Faults>> cases = {
        {"disk full at once", {.writableBytes = 0}},
        {"disk full after 6 kB", {.writableBytes = 6000}},
        {"I/O error after 10 kB", {.writableBytes = 10000, .writeError = EIO}},
        {"read error at once", {.readableBytes = 0}},
        {"read error after 10 kB", {.readableBytes = 10000}},
    };
    // Each of renames 0 to 13 fails in a case of its own, making 19 cases in all.
    for (int k = 0; k < 14; ++k)
        cases.push_back({"rename " + std::to_string(k) + " fails", {.failingRename = k}});

    // Each case adds one row (IDs 101, 102, ...) to the dictionary, so every backup has something
    // new. The range stays clear of IDs 1 to 4.
    int changes = 100;
    for (const auto& [what, faults] : cases) {
        const auto image = folderContents(dir / "img");
        const std::string newRows = dumpOf(dictionary);
        std::string backupError = "(no error)";
        DbErrorKind backupKind = DbErrorKind::Other;
        {
            // The faults hold only within this block, so the checks and the repairing backup that
            // follow run without them.
            ScopedFaults injected(faults);
            try {
                backup(dir / "img");
            } catch (const DbError& error) {
                backupError = error.what();
                backupKind = error.kind();
            }
        }
        if (backupError == "(no error)") {
            EXPECT_EQ(dumpOf(dir / "img/abc.add"), newRows) << what;
        } else {
            // The message must name the procedure that failed.
            EXPECT_NE(backupError.find("sp_BackupDatabase"), std::string::npos)
                << what << ": " << backupError;
            // A failing device is reported as one, never as a damaged database.
            EXPECT_NE(backupKind, DbErrorKind::Damaged) << what << ": " << backupError;
            EXPECT_TRUE(folderContents(dir / "img") == image) << what;
        }
        expectNoLeftovers(dir / "img");
        // An unfaulted backup brings the image up to the dictionary's rows, so the restore below
        // has those new rows to put in place.
        backup(dir / "img");

        const auto live = folderContents(dir / "live");
        std::string restoreError;
        {
            ScopedFaults injected(faults);
            restoreError = errorOf([&] { restore(dir / "img/abc.add", target); });
        }
        if (restoreError == "(no error)") {
            EXPECT_EQ(dumpOf(target), newRows) << what;
        } else {
            EXPECT_NE(restoreError.find("sp_RestoreDatabase"), std::string::npos)
                << what << ": " << restoreError;
            EXPECT_TRUE(folderContents(dir / "live") == live) << what;
        }
        // The connection is not kept: opening it is what tidies up.
        connect(target); // tidies what the swap could not
        expectNoLeftovers(dir / "live");
        // The new row makes the next case's backup differ from the image it replaces.
        admin::insertRows(*connect(dictionary), "CUSTOMER", {{std::to_string(++changes), "changed"}});
    }
}

TEST_F(ServerFaultTest, RestoreKeepsThePreRestoreCopyAndUndoPutsItBack) {
    // The side file has a name like a WAL file of CUSTOMER.tbl. The restore has to move it into
    // the pre-restore copy instead of leaving it beside the new table.
    testsupport::writeFile(dir / "live/CUSTOMER.tbl-wal", "a side file of the replaced table");
    const std::string before = dumpOf(target);
    restore(dir / "img/abc.add", target);
    const std::string restored = dumpOf(target);
    EXPECT_EQ(restored, dumpOf(dir / "img/abc.add"));
    EXPECT_FALSE(std::filesystem::exists(dir / "live/CUSTOMER.tbl-wal")) << "it would mix into the new table";
    const std::string copy = dir / "live/abc.add.pre-restore";
    EXPECT_EQ(admin::preRestoreFolder(target), copy);
    EXPECT_EQ(dumpOf(copy + "/abc.add"), before);
    EXPECT_TRUE(std::filesystem::exists(copy + "/CUSTOMER.tbl-wal"));

    // Undo swaps the two databases, so the copy then holds the restored rows and the restore can
    // be done again.
    admin::undoRestore(target, "DBSYS", kPassword);
    EXPECT_EQ(dumpOf(target), before);
    EXPECT_EQ(dumpOf(copy + "/abc.add"), restored) << "the undone restore can be redone";
    // A wrong password is refused with the database left as it was.
    EXPECT_NE(errorOf([&] { admin::undoRestore(target, "DBSYS", "wrong"); }).find("wrong"),
              std::string::npos);
    EXPECT_EQ(dumpOf(target), before);
    // Beside the image there was never a restore, so there is no copy to put back.
    EXPECT_NE(errorOf([&] {
                  admin::undoRestore(dir / "img/abc.add", "DBSYS", kPassword);
              }).find("no pre-restore copy"),
              std::string::npos);

    // Both in the image and in the live folder, files are readable and writable by their owner
    // only (0600).
    for (const char* file : {"img/abc.add", "img/CUSTOMER.tbl", "live/abc.add", "live/INVOICE.tbl"})
        EXPECT_EQ(std::filesystem::status(dir / file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << file;
}

TEST_F(ServerFaultTest, AcrossFileSystemsTheCopyFallsBack) {
    // copy_file_range failing with EXDEV makes the copy take its other path. The results must be
    // the same.
    ScopedFaults injected({.copyRangeError = EXDEV});
    backup(dir / "img");
    restore(dir / "img/abc.add", target);
    EXPECT_EQ(dumpOf(target), dumpOf(dictionary));
}

// A second company beside the first, with a table of the same name, and an image of each.
class ServerTrustTest : public ServerFaultTest {
  protected:
    // The second company has a CUSTOMER table of the same name but other columns, plus LEDGER, and
    // is backed up into otherimg.
    void SetUp() override {
        ServerFaultTest::SetUp();
        admin::createDictionary(other, kPassword);
        auto connection = connect(other);
        admin::createTable(*connection, "CUSTOMER", {{"ID", "INTEGER"}}, {});
        admin::createTable(*connection, "LEDGER", {{"LINE", "INTEGER"}}, {});
        admin::insertRows(*connection, "CUSTOMER", {{"77"}});
        exec(*connect(other), backupStatement(dir / "otherimg"));
    }

    const std::string other = dir / "beta/BETA.ADD";
};

// A damaged live database never replaces the last good image: its copies are checked before the swap.
TEST_F(ServerTrustTest, ADamagedLiveDatabaseKeepsTheLastGoodImage) {
    const auto image = folderContents(dir / "img");
    std::string customers = testsupport::readFile(dir / "company/CUSTOMER.tbl");
    for (size_t i = 4096 + 8; i < 4096 + 40; ++i)
        customers[i] = '\x7f'; // the header of the table's second page
    testsupport::writeFile(dir / "company/CUSTOMER.tbl", customers);
    const std::string error = errorOf([&] { backup(dir / "img"); });
    EXPECT_NE(error.find("the database file " + (dir / "company/CUSTOMER.tbl") + " is damaged"),
              std::string::npos)
        << error;
    // The error has to name the damaged file and also say that the image was kept.
    EXPECT_NE(error.find("was kept as it was"), std::string::npos) << error;
    EXPECT_EQ(folderContents(dir / "img"), image);
}

// One image folder holds one database: backing up another into it leaves none of the first one's files.
TEST_F(ServerTrustTest, ABackupReplacesAnotherImageInItsFolderWhole) {
    // The operator's own file must survive while every file of abc.add goes.
    testsupport::writeFile(dir / "img/notes.txt", "the operator's own");
    exec(*connect(other), backupStatement(dir / "img"));
    std::set<std::string> names;
    for (const auto& [name, content] : folderContents(dir / "img"))
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"BETA.ADD", "BETA.ADD.manifest", "CUSTOMER.tbl", "LEDGER.tbl",
                                            "notes.txt"}));
    EXPECT_NO_THROW(admin::verifyImage(dir / "img/BETA.ADD"));
}

// A restore refuses what would overwrite a database it was not meant for, and changes nothing then.
TEST_F(ServerTrustTest, RestoresOverAnotherDatabaseAreRefused) {
    const auto live = folderContents(dir / "live");
    const struct {
        const char* what;
        std::string image, destination, refusal;
    } cases[] = {
        {"another company's image over a live database", dir / "otherimg/BETA.ADD", target,
         "the image is of the database BETA.ADD, not of abc.add"},
        {"a mistyped destination beside the live database", dir / "img/abc.add", dir / "live/abcc.add",
         "the table file CUSTOMER.tbl in " + (dir / "live") + " belongs to the database abc.add there"},
    };
    for (const auto& c : cases) {
        const std::string error = errorOf([&] { restore(c.image, c.destination); });
        EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(folderContents(dir / "live"), live) << c.what;
    }
    // A fourth argument of 'FORCE' makes the restore go ahead over another database.
    exec(*connect(dir / "otherimg/BETA.ADD"), "EXECUTE PROCEDURE sp_RestoreDatabase('" +
                                                  (dir / "otherimg/BETA.ADD") + "','" + kPassword + "','" +
                                                  target + "', 'FORCE')");
    EXPECT_EQ(dumpOf(target), dumpOf(other)) << "asked for by name, it is done";
}

// The files a restore puts in place keep the owner, group and mode of those they replace; new ones take
// the folder's owner and group.
TEST_F(ServerTrustTest, ARestoreKeepsOwnersAndModes) {
    // Only root may chown, so owners are checked only then; modes are checked always.
    const bool root = ::geteuid() == 0;
    for (const char* name : {"abc.add", "CUSTOMER.tbl"}) {
        std::filesystem::permissions(dir / ("live/" + std::string(name)), std::filesystem::perms(0640));
        if (root) {
            ASSERT_EQ(::chown((dir / ("live/" + std::string(name))).c_str(), 1234, 2345), 0);
        }
    }
    // INVOICE.tbl comes back as a new file, so it should get mode 0600 and the folder's owner and
    // group.
    std::filesystem::remove(dir / "live/INVOICE.tbl"); // comes back as a new file
    if (root) {
        ASSERT_EQ(::chown((dir / "live").c_str(), 4321, 5432), 0);
    }
    restore(dir / "img/abc.add", target);
    struct stat info {};
    for (const char* name : {"abc.add", "CUSTOMER.tbl"}) {
        ASSERT_EQ(::stat((dir / ("live/" + std::string(name))).c_str(), &info), 0);
        // The 07777 mask keeps the permission and special bits and drops the file type.
        EXPECT_EQ(info.st_mode & 07777, 0640u) << name;
        if (root) {
            EXPECT_EQ(std::make_pair(info.st_uid, info.st_gid), std::make_pair(1234u, 2345u)) << name;
        }
    }
    ASSERT_EQ(::stat((dir / "live/INVOICE.tbl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(std::make_pair(info.st_uid, info.st_gid), std::make_pair(4321u, 5432u));
    }
}

// A long call reports its bytes as it goes and stops on request, leaving everything as it was.
TEST_F(ServerTrustTest, ProgressAndStopRequests) {
    std::vector<std::uint64_t> done;
    std::uint64_t total = 0;
    std::atomic<bool> stop = false;
    CallOptions options;
    // done collects each report's byte count; total keeps the last total reported.
    options.progress = [&](const CallProgress& progress) {
        done.push_back(progress.done);
        total = progress.total;
    };
    options.cancel = &stop;
    auto connection = connect(dictionary);
    TDbQuery query("dbqry1");
    query.Connection = connection.get();
    query.SQL.Add(backupStatement(dir / "img"));
    query.ExecSQL(options);
    ASSERT_FALSE(done.empty());
    // The counts never go down, and the last one reaches the total.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), total);

    const auto image = folderContents(dir / "img");
    const auto live = folderContents(dir / "live");
    // With stop already set, backup and restore must both end with the same stop message and
    // change neither folder.
    stop = true;
    EXPECT_EQ(errorOf([&] { query.ExecSQL(options); }), "dbqry1: sp_BackupDatabase: stopped on request");
    auto imageConnection = connect(dir / "img/abc.add");
    // The restore runs on a connection to the image, as restore() does.
    TDbQuery restore("dbqry1");
    restore.Connection = imageConnection.get();
    restore.SQL.Add(restoreStatement(dir / "img/abc.add", kPassword, target));
    EXPECT_EQ(errorOf([&] { restore.ExecSQL(options); }), "dbqry1: sp_RestoreDatabase: stopped on request");
    EXPECT_EQ(folderContents(dir / "img"), image);
    EXPECT_EQ(folderContents(dir / "live"), live);
}

class CompanyTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The connection is to a folder, with a trailing slash; tables are created straight in it.
        folder.setConnectPath(dir.path().string() + "/");
        admin::createTable(folder, "MCOMPANY", {{"COMPANY_CODE", "CHAR(8)"}, {"COMPANY_NAME", "CHAR(40)"}},
                           {{"PRIMARY", {"COMPANY_CODE"}, true}});
        // "ABC     " carries trailing blanks, and DEF's name is null.
        admin::insertRows(folder, "MCOMPANY", {{"XYZ", "X"}, {"ABC     ", "A"}, {"DEF", std::nullopt}});
        table.Connection = &folder;
        table.TableName = "MCOMPANY";
        // The rows come in the order of the index named here, which must exist.
        table.IndexFieldNames = "COMPANY_CODE";
    }
    TempDir dir;
    TDbConnection folder{"DbConnection2"};
    TDbTable table{"DbTableMCompany"};
};

TEST_F(CompanyTableTest, RowsComeInIndexOrderWithoutTrailingBlanks) {
    // Closing first shows that Open connects on its own.
    folder.setIsConnected(false);
    table.Open(); // opens the connection first
    EXPECT_TRUE(folder.IsConnected());
    std::vector<std::pair<std::string, std::string>> rows;
    for (; !table.Eof(); table.Next())
        rows.emplace_back(table.FieldByName("COMPANY_code").AsString,
                          table.FieldByName("company_name").AsString);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ABC", "A"}, {"DEF", ""}, {"XYZ", "X"}};
    EXPECT_EQ(rows, expected);
}

TEST_F(CompanyTableTest, MissingFieldIndexOrTableIsNamed) {
    table.Open();
    EXPECT_EQ(errorOf([&] { table.FieldByName("COMPANY_ID"); }),
              "DbTableMCompany: Field 'COMPANY_ID' not found in table MCOMPANY");
    table.Close();
    // There is no index on COMPANY_NAME, so Open refuses.
    table.IndexFieldNames = "COMPANY_NAME";
    EXPECT_EQ(errorOf([&] { table.Open(); }), "DbTableMCompany: table MCOMPANY has no index on COMPANY_NAME");
    table.TableName = "NOTHERE";
    EXPECT_EQ(errorOf([&] { table.Open(); }),
              "DbTableMCompany: Table NOTHERE not found in the folder " + dir.path().string() + "/");
}

TEST(DemoWorkspaceTest, DefaultPathsLeadToADemoCompany) {
    TempDir dir;
    workspace::makeDemoWorkspace(dir / "demo", kPassword);
    TDbConnection company;
    // The path mixes separators: the test expects the backslashes after "D:" to be read as folder
    // separators inside the demo tree, as the folder checks below show.
    company.setConnectPath(dir / "demo/D:\\DRAVELL\\COMPANY\\abc\\abc.add");
    company.Username = "DBSYS";
    company.Password = kPassword;
    EXPECT_NE(admin::dump(company).find("TABLE CUSTOMER"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "demo/C:/TEMP"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "demo/D:/DRAVELL/BACKUP_DBNAME"));

    TDbConnection programFolder;
    programFolder.setConnectPath(dir / "demo/");
    TDbTable companies;
    companies.Connection = &programFolder;
    companies.TableName = "MCOMPANY";
    companies.IndexFieldNames = "COMPANY_CODE";
    std::vector<std::string> codes;
    for (companies.Open(); !companies.Eof(); companies.Next())
        codes.push_back(companies.FieldByName("COMPANY_code").AsString);
    // "abc" comes last because lower-case letters sort after upper-case ones by byte value ('a' is
    // 97, 'N' is 78).
    EXPECT_EQ(codes, (std::vector<std::string>{"ACME", "BETA", "NORTH", "abc"}));
}

} // namespace

// The remote server on loopback: each test starts dbserverd on a free port of 127.0.0.1 with a configuration
// in a temporary folder, and stops it after.
#include "core/ConsoleJobs.h"
#include "dbserver/DbAdmin.h"
#include "dbserver/internal/Sqlite.h"
#include "dbserver/remote/Client.h"
#include "dbserver/remote/ConfigFile.h"
#include "dbserver/remote/Daemon.h"
#include "dbserver/remote/KnownServers.h"
#include "dbserver/remote/internal/Channel.h"
#include "fsutil/FileSystems.h"
#include "fsutil/Io.h"
#include "tests/RemoteSupport.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace dbserver;
using testsupport::accepting;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;
using testsupport::writeFile;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The dictionary password of every test database, also passed as the image password in restores.
constexpr const char* kPassword = "KESTA7946";

// Each file below a folder by name, with its size and a hash of its bytes: what a test compares, and what a
// failure prints.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    // Reduces each file to its size and a std::hash of its bytes, so equality still compares
    // contents while a failing EXPECT prints short lines. std::hash need only agree within one
    // process, and both sides of each comparison are computed in the same run.
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : testsupport::folderContents(folder))
        files[name] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    return files;
}

// Quotes text for the shell by closing the quote, adding an escaped quote and reopening it for
// each single quote inside. For example, it's becomes 'it'\''s'. The backslashes of remote paths
// then reach the tool unchanged.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs the call and returns the DbError it throws. If nothing is thrown, the result is kind Other
// with the text "(no error)". Any exception that is not a DbError propagates.
template <typename Call> DbError errorOf(Call&& call) {
    try {
        call();
    } catch (const DbError& error) {
        return error;
    }
    return DbError("(no error)", DbErrorKind::Other);
}

// The folder may be on this desktop or a remote path; the tests use both, and the statement is the
// same text either way.
std::string backupStatement(const std::string& folder) {
    return "EXECUTE PROCEDURE sp_BackupDatabase('" + folder + "', NULL )";
}
// The image and the target may each be local or remote; the tests below send an image of this
// desktop into a database on the server.
std::string restoreStatement(const std::string& image, const std::string& target) {
    return "EXECUTE PROCEDURE sp_RestoreDatabase('" + image + "','" + kPassword + "','" + target +
           "', NULL )";
}

// A server with the roots COMPANY (two company databases) and BACKUP, and three accounts: alice may do
// anything, reader only read, and bob reaches BACKUP alone. This desktop trusts it as alice.
class RemoteServerTest : public ::testing::Test {
  protected:
    // Each company gets a CUSTOMER table keyed on ID with rows Alpha and "Beta <code>", so a dump
    // tells the two apart. The server is then configured, started and trusted, in that order,
    // since trustServer logs in over the network.
    void SetUp() override {
        for (const char* code : {"abc", "xyz"}) {
            const std::string dictionary = dir / ("srv/company/" + std::string(code) + "/" + code + ".add");
            admin::createDictionary(dictionary, kPassword);
            TDbConnection connection("setup");
            connection.setConnectPath(dictionary);
            connection.Username = "DBSYS";
            connection.Password = kPassword;
            admin::createTable(connection, "CUSTOMER", {{"ID", "INTEGER"}, {"NAME", "CHAR(20)"}},
                               {{"PRIMARY", {"ID"}, true}});
            admin::insertRows(connection, "CUSTOMER", {{"1", "Alpha"}, {"2", std::string("Beta ") + code}});
        }
        fs::create_directories(dir.path() / "srv/backup");
        port = testsupport::freePort();
        config = dir / "cfg/dbserverd.conf";
        fingerprint = testsupport::initServer(
            config, port, {{"COMPANY", dir.path() / "srv/company"}, {"BACKUP", dir.path() / "srv/backup"}},
            {{"alice", ""}, {"reader", " --read-only"}, {"bob", " --roots BACKUP"}});
        startServer();
        // A failed ASSERT in startServer only returns from it, so SetUp stops here rather than
        // pile a second failure on the first.
        if (HasFatalFailure()) return;
        ::setenv("BACKUPTOOL_SERVERS", (dir / "servers.ini").c_str(), 1);
        // BACKUPTOOL_SERVERS, set just before, sends this trust record to the test's own
        // servers.ini, the file connect and the tools read afterwards.
        remote::trustServer(address(), "alice", "alice-secret", fingerprint);
    }

    void TearDown() override {
        stopServer();
        ::unsetenv("BACKUPTOOL_SERVERS");
    }

    virtual void startServer() {
        // dbserverd runs as a child process logging to server.log, and that log is printed if the
        // port never starts accepting.
        server = testsupport::startServer(config, dir.path() / "server.log");
        ASSERT_TRUE(testsupport::waitForServer(port)) << testsupport::readFile(dir.path() / "server.log");
    }

    // SIGTERM, or SIGKILL; the exit status as waitpid gives it.
    virtual int stopServer(int signal = SIGTERM) {
        // server is -1 once stopped, so a second call, such as TearDown after a test already
        // stopped it, sends nothing and returns 0.
        if (server <= 0) return 0;
        ::kill(server, signal);
        int status = 0;
        ::waitpid(server, &status, 0);
        server = -1;
        return status;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string remotePath(const std::string& path) const {
        return "\\\\127.0.0.1:" + std::to_string(port) + "\\" + path;
    }

    std::unique_ptr<Session> connect(const std::string& path, const std::string& password = kPassword) {
        // stREMOTE | stLOCAL allows both server types; a remote path is still served only by the
        // remote server, as a test below checks.
        return remote::serverAt(address()).connect({remotePath(path), stREMOTE | stLOCAL, "DBSYS", password});
    }

    // Records this desktop's trust as another account, in a servers file of its own.
    void trustAs(const std::string& account) {
        ::setenv("BACKUPTOOL_SERVERS", (dir / ("servers-" + account + ".ini")).c_str(), 1);
        // Each account records its trust in a servers file of its own, so switching accounts
        // leaves alice's file intact. The environment variable stays on the new file afterwards.
        remote::trustServer(address(), account, account + "-secret", fingerprint);
    }

    std::string localDump(const std::string& dictionary) {
        // Opens a dictionary on this desktop directly, not through the server, to compare with
        // dumps taken through it.
        TDbConnection connection("dump");
        connection.setConnectPath(dictionary);
        connection.Username = "DBSYS";
        connection.Password = kPassword;
        return admin::dump(connection);
    }

    // Fills the company abc with about `megabytes` of rows, for calls that take a while.
    void growCompany(int megabytes) {
        // Writes into the table's SQLite file behind the server's back. The recursive CTE counts
        // from 3, after the two setup IDs, to megabytes * 1000. Each row carries 1000 hex
        // characters of random bytes, so 3 gives 2998 rows of about 1 KB each.
        sqlite::Database db(dir.path() / "srv/company/abc/CUSTOMER.tbl", sqlite::Database::Mode::ReadWrite);
        db.exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(megabytes * 1000) +
                ") INSERT INTO CUSTOMER SELECT i, hex(randomblob(500)) FROM n");
    }

    TempDir dir;
    unsigned short port = 0;
    std::string config, fingerprint;
    // pid of the dbserverd child, or -1 when none runs.
    pid_t server = -1;
};

// The server inside the test's own process, so that the I/O layer's faults reach both sides: the client's
// writes and reads, and the server's.
class InProcessServerTest : public RemoteServerTest {
  protected:
    void startServer() override {
        // The daemon's log callback runs on the serving thread, so each line is appended under
        // logMutex.
        daemon = std::make_unique<remote::Daemon>(remote::ServerConfig::load(config),
                                                  [&](const std::string& line) {
                                                      std::lock_guard lock(logMutex);
                                                      log += line + "\n";
                                                  });
        serving = std::thread([&] { daemon->serve(); });
        // Polls up to 1000 times at 10 ms, about ten seconds, for the daemon to start listening.
        for (int i = 0; i < 1000 && !accepting(port); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(accepting(port));
    }
    int stopServer(int) override {
        if (!daemon) return 0;
        // stop, then join, then reset, so the Daemon is not destroyed while serve() still runs on
        // its thread. The signal argument is ignored and the result is always 0.
        daemon->stop();
        serving.join();
        daemon.reset();
        return 0;
    }
    void TearDown() override {
        // Faults are cleared before the base TearDown stops the server, so no injected fault
        // reaches the shutdown.
        fsutil::io::clearFaults();
        RemoteServerTest::TearDown();
    }

    std::unique_ptr<remote::Daemon> daemon;
    std::thread serving;
    std::mutex logMutex;
    std::string log;
};

TEST_F(InProcessServerTest, FailingWritesAndReadsOnEitherSideLeaveEveryFolderAsItWas) {
    // About 3 MB of rows, larger than every fault budget below, so each fault strikes in the
    // middle of a transfer.
    growCompany(3);
    const std::string image = dir / "desk/img";
    auto session = connect("COMPANY\\abc\\abc.add");
    session->execute(backupStatement(image));
    // The state every failing case must leave unchanged: the image folder here and the database on
    // the server.
    const auto imageBefore = folderContents(image);
    const std::string databaseBefore = session->dump();
    struct Case {
        const char* what;
        fsutil::io::Faults faults;
        std::function<void()> call;
        DbErrorKind kind;
    };
    // A fresh session per case, so a session broken by an earlier fault is never reused.
    const auto backupHere = [&] { connect("COMPANY\\abc\\abc.add")->execute(backupStatement(image)); };
    // con1 opens the image on this desktop. The statement's target is the remote database, so the
    // image travels from here to the server's spool.
    const auto restoreThere = [&] {
        TDbConnection con1("con1");
        con1.setConnectPath(image + "/abc.add");
        con1.Username = "DBSYS";
        con1.Password = kPassword;
        con1.setIsConnected(true);
        TDbQuery dbqry1("dbqry1");
        dbqry1.Connection = &con1;
        dbqry1.SQL.Add(restoreStatement(image + "/abc.add", remotePath("COMPANY\\abc\\abc.add")));
        dbqry1.ExecSQL();
    };
    // With the server in this process, a fault applies to both sides. The same writableBytes
    // budget hits this desktop in a backup and the server's spool in a restore.
    const Case cases[] = {
        // This desktop's disk fills while the image arrives.
        {"disk full here", {.writableBytes = 200000}, backupHere, DbErrorKind::Io},
        {"flush fails here", {.failingSync = 1}, backupHere, DbErrorKind::Io},
        {"image not put in place", {.failingRename = 0}, backupHere, DbErrorKind::Io},
        // The server's spool fills while an image to restore arrives; this desktop cannot read its image.
        {"disk full on the server", {.writableBytes = 200000}, restoreThere, DbErrorKind::Io},
        {"image unreadable here", {.readableBytes = 1000000}, restoreThere, DbErrorKind::Io},
    };
    for (const auto& c : cases) {
        DbError error("(no error)");
        {
            // The faults hold only inside this block, so the checks after it run with normal I/O.
            const fsutil::io::ScopedFaults faults(c.faults);
            error = errorOf(c.call);
        }
        EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
        EXPECT_NE(std::string(error.what()).find("cannot"), std::string::npos)
            << c.what << ": " << error.what();
        // Beyond the kind and "cannot" in the message, each case must leave the image, the
        // database and the server's spool exactly as they were.
        EXPECT_EQ(folderContents(image), imageBefore) << c.what;
        EXPECT_EQ(connect("COMPANY\\abc\\abc.add")->dump(), databaseBefore) << c.what;
        EXPECT_TRUE(fs::is_empty(dir.path() / "cfg/spool")) << c.what;
    }
}

// The window's Backup against a database on the server writes the image into a folder of this desktop, as
// the local backup does; its Restore sends an image of this desktop to the server.
TEST_F(RemoteServerTest, BackupToThisDesktopAndRestoreFromItGoThroughTheServer) {
    const std::string image = dir / "desk/BACKUP_DBNAME";
    fs::create_directories(image);
    // An existing abc.add in the image folder; the image must still verify afterwards, so the
    // backup replaces it rather than merging with it.
    writeFile(image + "/abc.add", "an older image, replaced as a whole");
    // The window's own components: con1 on the database, dbqry1 with the backup statement.
    TDbConnection con1("con1");
    con1.setConnectPath(remotePath("COMPANY\\abc\\abc.add"));
    con1.Username = "DBSYS";
    con1.Password = kPassword;
    con1.setIsConnected(true);
    TDbQuery dbqry1("dbqry1");
    dbqry1.Connection = &con1;
    dbqry1.SQL.Add(backupStatement(image + "\\"));
    std::uint64_t received = 0;
    // The progress callback records bytes done, and a nonzero count shows the image came through
    // the call.
    dbqry1.ExecSQL({.progress = [&](const CallProgress& p) { received = p.done; }});
    EXPECT_GT(received, 0u);
    EXPECT_NO_THROW(admin::verifyImage(image + "/abc.add"));
    auto session = connect("COMPANY\\abc\\abc.add");
    const std::string before = session->dump();
    EXPECT_EQ(localDump(image + "/abc.add"), before);
    // No file of the finished image keeps a TEMP_ name.
    for (const auto& [name, bytes] : folderContents(image))
        EXPECT_FALSE(name.starts_with("TEMP_")) << name;

    // This row changes the database, so matching before after the restore proves the restore took
    // effect.
    session->insertRows("CUSTOMER", {{"3", "Added after the backup"}});
    EXPECT_NE(session->dump(), before);
    session.reset();

    // The Restore: con1 closed, pointed at the image's dictionary on this desktop, the statement run.
    con1.setIsConnected(false);
    // con1 now points at the image's dictionary on this desktop, written with backslashes like a
    // Windows path.
    con1.setConnectPath(image + "\\abc.add");
    dbqry1.SQL.Clear();
    dbqry1.SQL.Add(restoreStatement(image + "\\abc.add", remotePath("COMPANY\\abc\\abc.add")));
    dbqry1.ExecSQL();
    EXPECT_EQ(connect("COMPANY\\abc\\abc.add")->dump(), before);
    // The replaced database is kept beside the new one as abc.add.pre-restore.
    EXPECT_TRUE(fs::is_directory(dir.path() / "srv/company/abc/abc.add.pre-restore"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "cfg/spool"));
}

// The Backup and Restore commands, as the window and backuptool --backup/--restore run them (image, zip,
// extraction, restore), against a database on the server and an image folder and zip on this desktop.
TEST_F(RemoteServerTest, TheBackupAndRestoreCommandsRunAgainstARemoteDatabase) {
    const std::string database = remotePath("COMPANY\\abc\\abc.add");
    const std::string image = dir / "desk/BACKUP_DBNAME/";
    const std::string zip = dir / "desk/ABC.ZIP";
    const std::string before = connect("COMPANY\\abc\\abc.add")->dump();
    // yes and quiet keep the command from prompting or printing. It produces both the image folder
    // and the zip.
    ASSERT_EQ(core::runBackupCommand({database, image, zip}, {.yes = true, .quiet = true}), 0);
    EXPECT_TRUE(fs::is_regular_file(zip));
    connect("COMPANY\\abc\\abc.add")->insertRows("CUSTOMER", {{"77", "after the backup"}});
    // The image folder is removed so the restore has to rebuild it from the zip before restoring.
    fs::remove_all(image);
    ASSERT_EQ(
        core::runRestoreCommand({"Qvort5807", "abc", zip, image, database}, {.yes = true, .quiet = true}), 0);
    EXPECT_EQ(connect("COMPANY\\abc\\abc.add")->dump(), before);
}

// The tools take remote paths as they take local ones.
TEST_F(RemoteServerTest, DbadminRunsOnRemotePaths) {
    // The assignment in front of the command sets BACKUPTOOL_SERVERS for that tool run alone,
    // pointing it at alice's trust.
    const std::string dbadmin = "BACKUPTOOL_SERVERS=" + (dir / "servers.ini") + " " + tool("dbadmin");
    const std::string db = shellQuoted(remotePath("COMPANY\\xyz\\xyz.add")) + " DBSYS " + kPassword;
    // The image is written into the server's BACKUP root, where verify-image below reads it
    // through the server.
    run(dbadmin + " exec " + db + " " + shellQuoted(backupStatement(remotePath("BACKUP\\xyz"))));
    EXPECT_EQ(run(dbadmin + " check " + db), "ok\n");
    EXPECT_NE(run(dbadmin + " dump " + db).find("Beta xyz"), std::string::npos);
    EXPECT_EQ(run(dbadmin + " verify-image " + shellQuoted(remotePath("BACKUP\\xyz\\xyz.add"))),
              "ok: every file of the image matches its manifest\n");
    // A wrong password is the tool's exit 4, and a server that does not answer its exit 1.
    const auto status = [&](const std::string& arguments) {
        // system runs the line through the shell with stderr discarded, and WEXITSTATUS takes the
        // tool's exit code from the status.
        return WEXITSTATUS(::system((dbadmin + " " + arguments + " 2>/dev/null").c_str()));
    };
    EXPECT_EQ(status("check " + shellQuoted(remotePath("COMPANY\\xyz\\xyz.add")) + " DBSYS wrong"), 4);
    stopServer();
    EXPECT_EQ(status("check " + db), 1);
}

// A remote path is the remote server's alone: unreachable or refusing, it never falls back to the local one.
TEST_F(RemoteServerTest, RemotePathsNeverFallBackToTheLocalServer) {
    // Returns only the kind of error from opening a connection limited to the given server types.
    const auto kindOf = [&](const std::string& path, unsigned types, const std::string& password) {
        TDbConnection connection("con1");
        connection.setConnectPath(path);
        connection.ServerTypes = types;
        connection.Username = "DBSYS";
        connection.Password = password;
        return errorOf([&] { connection.setIsConnected(true); }).kind();
    };
    stopServer();
    // With the server stopped the result is Unreachable even though stLOCAL is allowed: no local
    // attempt is made.
    EXPECT_EQ(kindOf(remotePath("COMPANY\\abc\\abc.add"), stREMOTE | stLOCAL, kPassword),
              DbErrorKind::Unreachable);
    startServer();
    EXPECT_EQ(kindOf(remotePath("COMPANY\\abc\\abc.add"), stREMOTE | stLOCAL, "wrong"), DbErrorKind::Login);
    // A remote path allowed only the local server type is Denied, not opened locally.
    EXPECT_EQ(kindOf(remotePath("COMPANY\\abc\\abc.add"), stLOCAL, kPassword), DbErrorKind::Denied);
    // A local path allowed only the remote type is Unreachable; allowing both types changes the
    // error to kind Other.
    EXPECT_EQ(kindOf(dir / "srv/company/abc/abc.add", stREMOTE, kPassword), DbErrorKind::Unreachable);
    EXPECT_EQ(kindOf(dir / "srv/company/abc/abc.add", stREMOTE | stLOCAL, kPassword), DbErrorKind::Other);

    // The local server refuses a database on a network file system, naming the remote server as the way.
    fsutil::pretendFileSystemType(dir.path() / "srv/company/xyz", 0x6969);
    TDbConnection nfs("con1");
    nfs.setConnectPath(dir / "srv/company/xyz/xyz.add");
    nfs.Username = "DBSYS";
    nfs.Password = kPassword;
    const DbError refused = errorOf([&] { nfs.setIsConnected(true); });
    // The refusal must name the network file system and dbserverd together.
    EXPECT_NE(std::string(refused.what()).find("network file system (NFS)"), std::string::npos)
        << refused.what();
    EXPECT_NE(std::string(refused.what()).find("dbserverd"), std::string::npos) << refused.what();
}

TEST_F(RemoteServerTest, ProceduresTablesAndAdministrationRunOnTheServer) {
    auto session = connect("COMPANY\\xyz\\xyz.add");
    // The image goes into the BACKUP root, so it stays on the server for the calls below.
    session->execute(backupStatement(remotePath("BACKUP\\xyz\\")));
    EXPECT_NO_THROW(remote::serverAt(address()).verifyImage(remotePath("BACKUP\\xyz\\xyz.add")));
    const ImageInfo info = remote::serverAt(address()).describeImage(remotePath("BACKUP\\xyz\\xyz.add"));
    EXPECT_TRUE(info.hasManifest);
    EXPECT_EQ(info.files.size(), 3u);

    remote::serverAt(address()).createDictionary(remotePath("COMPANY\\new\\new.add"), kPassword);
    auto fresh = connect("COMPANY\\new\\new.add");
    fresh->createTable("ITEMS", {{"NO", "INTEGER"}, {"TEXT", "CHAR(10)"}}, {{"BY_NO", {"NO"}, true}});
    std::vector<Row> rows;
    // Rows go in with descending NO and every seventh TEXT NULL, so ascending order from the
    // cursor comes from the index. 1200 / 7 gives 171 NULLs.
    for (int i = 1200; i > 0; --i)
        rows.push_back({std::to_string(i), i % 7 ? std::optional<std::string>("item") : std::nullopt});
    fresh->insertRows("ITEMS", rows);
    EXPECT_EQ(fresh->tableNames(), std::vector<std::string>{"ITEMS"});
    // More rows than one batch, in the index's order, NULLs kept.
    auto cursor = fresh->openTable("ITEMS", {"NO"});
    EXPECT_EQ(cursor->columns(), (std::vector<std::string>{"NO", "TEXT"}));
    int expected = 1, nulls = 0;
    for (; !cursor->eof(); cursor->next(), ++expected) {
        ASSERT_EQ(cursor->value(0), std::to_string(expected));
        nulls += cursor->value(1) ? 0 : 1;
    }
    // The loop counts 1 through 1200 and ends with expected one past the last row.
    EXPECT_EQ(expected, 1201);
    EXPECT_EQ(nulls, 1200 / 7);
    // A cursor may only follow an indexed column, and the refusal names the column.
    EXPECT_NE(
        std::string(errorOf([&] { fresh->openTable("ITEMS", {"TEXT"}); }).what()).find("no index on TEXT"),
        std::string::npos);
    EXPECT_NO_THROW(fresh->check());

    // The server reports the open sessions and the locks they hold.
    const remote::ServerStatus status = remote::serverStatus(address());
    // session and fresh are the two open sessions. The first lock reported belongs to xyz.add.
    EXPECT_EQ(status.sessions, 2u);
    ASSERT_EQ(status.locks.size(), 2u);
    EXPECT_NE(status.locks[0].find("xyz.add"), std::string::npos) << status.locks[0];
    // dbadmin takes the server address in the // form and prints the same session count.
    EXPECT_NE(run(tool("dbadmin") + " server-status //" + address()).find("sessions 2"), std::string::npos);
}

// Every refusal names its reason, and none of them is an unreachable server that a caller might route
// around.
TEST_F(RemoteServerTest, RefusalsNameTheirReason) {
    struct Case {
        const char* what;
        std::function<void()> call;
        DbErrorKind kind;
        const char* message;
    };
    // Each case pairs a call with the error kind and a phrase its message must contain. Account
    // logins fail as Login, leaving the roots as Denied, and a changed fingerprint as Denied.
    const Case cases[] = {
        {"wrong account password", [&] { remote::trustServer(address(), "alice", "not-it", fingerprint); },
         DbErrorKind::Login, "refused the login of account alice"},
        {"unknown account", [&] { remote::trustServer(address(), "eve", "x", fingerprint); },
         DbErrorKind::Login, "refused the login of account eve"},
        {"wrong dictionary password", [&] { connect("COMPANY\\abc\\abc.add", "wrong"); }, DbErrorKind::Login,
         "Login refused for user 'DBSYS'"},
        {"path outside the root", [&] { connect("COMPANY\\..\\..\\etc\\x.add"); }, DbErrorKind::Denied,
         "would leave the root"},
        {"unknown root", [&] { connect("ELSEWHERE\\abc.add"); }, DbErrorKind::Denied,
         "no root named ELSEWHERE"},
        {"procedure writing outside the server",
         [&] {
             connect("COMPANY\\abc\\abc.add")
                 ->execute(restoreStatement(remotePath("COMPANY\\abc\\abc.add"), "/tmp/x.add"));
         },
         DbErrorKind::Other, "on the server, the destination /tmp/x.add on this desktop"},
        {"changed fingerprint",
         [&] { remote::trustServer(address(), "alice", "alice-secret", std::string(64, 'a')); },
         DbErrorKind::Denied, "the server's identity changed"},
    };
    for (const auto& c : cases) {
        const DbError error = errorOf(c.call);
        EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
            << c.what << ": " << error.what();
    }

    // Failed logins are logged, and the next answer from the same address waits longer.
    const std::string log = testsupport::readFile(dir / "server.log");
    // Both an account login and a dictionary login failure must reach the server log.
    EXPECT_NE(log.find("login refused for account alice from 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("dictionary login refused for user DBSYS"), std::string::npos) << log;
    const auto start = std::chrono::steady_clock::now();
    errorOf([&] { remote::trustServer(address(), "alice", "still not it", fingerprint); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);

    // A symbolic link inside a root does not lead out of it.
    fs::create_directories(dir.path() / "outside");
    // A folder link inside COMPANY points outside every root; connecting through it must be
    // Denied.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "srv/company/link");
    EXPECT_EQ(errorOf([&] { connect("COMPANY\\link\\abc.add"); }).kind(), DbErrorKind::Denied);

    // A pinned fingerprint that no longer matches refuses every connection, with the reason.
    remote::KnownServer known = *remote::findKnownServer(address());
    // Recording a different fingerprint makes the next connect Denied, and the message names the
    // fingerprint the server actually presents.
    known.fingerprint = std::string(64, 'b');
    remote::recordKnownServer(known);
    const DbError changed = errorOf([&] { connect("COMPANY\\abc\\abc.add"); });
    EXPECT_EQ(changed.kind(), DbErrorKind::Denied);
    EXPECT_NE(std::string(changed.what()).find("fingerprint " + fingerprint), std::string::npos)
        << changed.what();
}

// Below the client: a TLS 1.2 client fails the handshake, a client of another protocol version is told so,
// and bytes that are no message end the connection.
TEST_F(RemoteServerTest, OlderTlsOtherVersionsAndGarbageAreRefused) {
    using namespace remote;
    // Plain asio below the client, to send what the client itself never would.
    asio::io_context io;
    // Only the TCP connection is made here; the handshake is left to each case so it can pick its
    // TLS context.
    const auto open = [&](asio::ssl::context& tls) {
        auto stream = std::make_unique<TlsStream>(io, tls);
        stream->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        return stream;
    };
    asio::ssl::context tls12(asio::ssl::context::tls_client);
    // Capping the client at TLS 1.2 must make the handshake fail, leaving ec set.
    SSL_CTX_set_max_proto_version(tls12.native_handle(), TLS1_2_VERSION);
    asio::error_code ec;
    open(tls12)->handshake(asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec) << "a TLS 1.2 handshake succeeded";

    asio::ssl::context tls = clientTlsContext();
    auto stream = open(tls);
    stream->handshake(asio::ssl::stream_base::client);
    // The certificate presented is the one initServer wrote.
    EXPECT_EQ(peerFingerprint(*stream), fingerprint);
    Channel channel(*stream, "the server");
    // The Hello offers versions 2 to 3. The server names its own version 1 in the refusal, and
    // expect throws Damaged instead of returning a Welcome.
    channel.send(MessageType::Hello, Writer().str(kMagic).u16(2).u16(3).strings({}).take());
    const DbError refusal = errorOf([&] { channel.expect(MessageType::Welcome); });
    EXPECT_EQ(refusal.kind(), DbErrorKind::Damaged);
    EXPECT_NE(std::string(refusal.what()).find("protocol versions 2 to 3, this server version 1"),
              std::string::npos)
        << refusal.what();

    auto garbage = open(tls);
    garbage->handshake(asio::ssl::stream_base::client);
    // Bytes that form no valid frame are sent right after the handshake.
    asio::write(*garbage, asio::buffer(std::string("\xff\xff\xff\xff\xff\xff and more")));
    Channel after(*garbage, "the server");
    const DbError garbled = errorOf([&] { after.expect(MessageType::Welcome); });
    EXPECT_EQ(garbled.kind(), DbErrorKind::Damaged);
    EXPECT_NE(std::string(garbled.what()).find("protocol error"), std::string::npos) << garbled.what();
    // The status query is answered after both refusals, so those connections did not end the
    // server.
    EXPECT_EQ(remote::serverStatus(address()).connections, 1u); // the server goes on serving
}

TEST_F(RemoteServerTest, ReadOnlyAndRootLimitedAccountsCannotWriteOrWander) {
    // reader's account is read-only: it may read and dump, and every write below must be Denied.
    trustAs("reader");
    auto session = connect("COMPANY\\abc\\abc.add");
    EXPECT_NE(session->dump().find("Alpha"), std::string::npos);
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"backup into a server folder",
         [&] { session->execute(backupStatement(remotePath("BACKUP\\abc"))); }},
        {"insert",
         [&] {
             session->insertRows("CUSTOMER", {{"9", "x"}});
         }},
        {"create table",
         [&] {
             session->createTable("T", {{"A", "INTEGER"}}, {});
         }},
        {"restore",
         [&] {
             session->execute(
                 restoreStatement(remotePath("COMPANY\\abc\\abc.add"), remotePath("COMPANY\\abc\\abc.add")));
         }},
        {"new dictionary",
         [&] { remote::serverAt(address()).createDictionary(remotePath("COMPANY\\n\\n.add"), "p"); }},
    };
    // Each write is Denied and its message mentions read-only.
    for (const auto& [what, call] : writes) {
        const DbError error = errorOf(call);
        EXPECT_EQ(error.kind(), DbErrorKind::Denied) << what << ": " << error.what();
        EXPECT_NE(std::string(error.what()).find("read-only"), std::string::npos)
            << what << ": " << error.what();
    }
    // Reading an image out to this desktop writes nothing on the server.
    session->execute(backupStatement(dir / "desk/img"));
    EXPECT_NO_THROW(admin::verifyImage(dir / "desk/img/abc.add"));

    trustAs("bob");
    // bob reaches only BACKUP, and the refusal names both the account and the root.
    EXPECT_NE(std::string(errorOf([&] { connect("COMPANY\\abc\\abc.add"); }).what())
                  .find("account bob may not reach the root COMPANY"),
              std::string::npos);
}

// Two operators at once, each with an account of their own, each on a company of their own.
TEST_F(RemoteServerTest, TwoUsersAtOnceOnTwoCompanies) {
    // trustAs writes servers-reader.ini for the child; the parent then switches back to alice's
    // file.
    trustAs("reader");
    ::setenv("BACKUPTOOL_SERVERS", (dir / "servers.ini").c_str(), 1);
    // The forked child is a second desktop with the read-only account and returns its count of
    // failures as exit status. _exit ends it without unwinding, so the child's copy of the fixture
    // and its TempDir are never destroyed there.
    const pid_t other = ::fork();
    if (other == 0) {
        // The second desktop: the read-only operator backs company xyz up to its own disk, again and again.
        ::setenv("BACKUPTOOL_SERVERS", (dir / "servers-reader.ini").c_str(), 1);
        int failures = 0;
        for (int i = 0; i < 5; ++i) {
            try {
                connect("COMPANY\\xyz\\xyz.add")->execute(backupStatement(dir / "reader/img"));
                admin::verifyImage(dir / "reader/img/xyz.add");
            } catch (const std::exception& error) {
                std::fprintf(stderr, "reader: %s\n", error.what());
                ++failures;
            }
        }
        ::_exit(failures);
    }
    // Meanwhile alice backs abc into BACKUP and adds rows 100 to 104, one per round.
    for (int i = 0; i < 5; ++i) {
        auto session = connect("COMPANY\\abc\\abc.add");
        session->execute(backupStatement(remotePath("BACKUP\\abc")));
        session->insertRows("CUSTOMER", {{std::to_string(100 + i), "alice's"}});
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Row 104 is the last one inserted, so finding it shows all five rounds completed.
    EXPECT_NE(connect("COMPANY\\abc\\abc.add")->dump().find("104"), std::string::npos);
    // No one changes xyz, so its dump must equal that of the reader's last image.
    EXPECT_EQ(connect("COMPANY\\xyz\\xyz.add")->dump(), localDump(dir / "reader/img/xyz.add"));
}

TEST_F(RemoteServerTest, ServerKilledDuringABackupLeavesThisDesktopsImageAsItWas) {
    // About 20 MB, so the kill after 2 MiB received falls well before the end of the image.
    growCompany(20);
    const std::string image = dir / "desk/img";
    connect("COMPANY\\abc\\abc.add")->execute(backupStatement(image));
    const auto before = folderContents(image);
    // The database changes first, so a second backup that finished would differ from before.
    connect("COMPANY\\abc\\abc.add")->insertRows("CUSTOMER", {{"1000000", "changed"}});

    auto session = connect("COMPANY\\abc\\abc.add");
    bool killed = false;
    const DbError error = errorOf([&] {
        session->execute(backupStatement(image), {.progress = [&](const CallProgress& progress) {
                             // 2u << 20 is 2097152 bytes; killed ensures SIGKILL is sent once.
                             if (!killed && progress.done > (2u << 20)) {
                                 stopServer(SIGKILL);
                                 killed = true;
                             }
                         }});
    });
    ASSERT_TRUE(killed);
    // The error is Unreachable and assures the user that the folder is as it was.
    EXPECT_EQ(error.kind(), DbErrorKind::Unreachable) << error.what();
    EXPECT_NE(std::string(error.what()).find("the folder is as it was"), std::string::npos) << error.what();
    EXPECT_EQ(folderContents(image), before);

    // A restarted server clears what the killed one left in its spool.
    startServer();
    // A fresh server reports no sessions and has emptied the spool the killed one left.
    EXPECT_EQ(remote::serverStatus(address()).sessions, 0u);
    EXPECT_TRUE(fs::is_empty(dir.path() / "cfg/spool"));
}

TEST_F(RemoteServerTest, ServerKilledDuringARestoreLeavesTheOldDatabaseOrTheNewOne) {
    growCompany(10);
    const std::string image = dir / "desk/img";
    connect("COMPANY\\abc\\abc.add")->execute(backupStatement(image));
    const std::string restored = localDump(image + "/abc.add");
    // Each delay kills the server at a different point of the restore, from the very start onward.
    for (auto delay : {0ms, 20ms, 60ms, 150ms}) {
        auto live = connect("COMPANY\\abc\\abc.add");
        // A row distinct per round makes old differ each time and differ from the image.
        live->insertRows("CUSTOMER", {{std::to_string(2000000 + delay.count()), "before the restore"}});
        const std::string old = live->dump();
        live.reset();

        TDbConnection con1("con1");
        con1.setConnectPath(image + "/abc.add");
        con1.Username = "DBSYS";
        con1.Password = kPassword;
        TDbQuery dbqry1("dbqry1");
        dbqry1.Connection = &con1;
        dbqry1.SQL.Add(restoreStatement(image + "/abc.add", remotePath("COMPANY\\abc\\abc.add")));
        // stopServer runs on this thread while ExecSQL blocks the test's own thread.
        std::thread killer([&] {
            std::this_thread::sleep_for(delay);
            stopServer(SIGKILL);
        });
        const DbError error = errorOf([&] { dbqry1.ExecSQL(); });
        // The join comes before startServer, so the kill has surely happened before restarting.
        killer.join();
        startServer();
        const std::string now = connect("COMPANY\\abc\\abc.add")->dump();
        // Whatever the moment of the kill, the database is whole: either the old one or the
        // image's.
        EXPECT_TRUE(now == old || now == restored) << "killed after " << delay.count() << " ms";
        // The restore may finish before the kill lands, in which case no error is thrown.
        if (std::string(error.what()) != "(no error)") {
            EXPECT_EQ(error.kind(), DbErrorKind::Unreachable) << error.what();
        }
    }
}

// A call stopped on request ends at once here, and on the server it undoes what it began.
TEST_F(RemoteServerTest, AStoppedCallLeavesTheServersFilesAsTheyWere) {
    // About 30 MB, so the backup is still running when the cancel takes effect.
    growCompany(30);
    connect("COMPANY\\abc\\abc.add")->execute(backupStatement(remotePath("BACKUP\\abc")));
    const auto before = folderContents(dir.path() / "srv/backup/abc");
    auto session = connect("COMPANY\\abc\\abc.add");
    session->insertRows("CUSTOMER", {{"3000000", "after the first backup"}});
    std::atomic<bool> stop = false;
    std::string step;
    const DbError error = errorOf([&] {
        session->execute(backupStatement(remotePath("BACKUP\\abc")), {.progress =
                                                                          [&](const CallProgress& progress) {
                                                                              step = progress.step;
                                                                              // The first progress report sets the cancel flag
                                                                              // that execute watches, so the call ends right after
                                                                              // its first step.
                                                                              stop = true;
                                                                          },
                                                                      .cancel = &stop});
    });
    // The error is Cancelled, and step shows that progress had been reported first.
    EXPECT_EQ(error.kind(), DbErrorKind::Cancelled) << error.what();
    EXPECT_FALSE(step.empty());
    // The server sees the connection close and stops the backup; then nobody holds the folder.
    for (int i = 0; i < 500 && !remote::serverStatus(address()).locks.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // The loop above waited up to five seconds for the server to notice the closed connection and
    // release the folder.
    EXPECT_TRUE(remote::serverStatus(address()).locks.empty());
    EXPECT_EQ(folderContents(dir.path() / "srv/backup/abc"), before);
    EXPECT_NE(testsupport::readFile(dir / "server.log").find("stopped"), std::string::npos);
}

// Many sessions at once: every one is served, and when they are gone the server holds no more threads,
// files or sessions than before.
TEST_F(RemoteServerTest, ManySessionsAtOnceLeaveNothingBehind) {
    const auto count = [&](const char* what) {
        // Counts entries of /proc/<pid>/fd or /proc/<pid>/task: the server's open descriptors or
        // its threads.
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(server) + "/" + what))
            ++n;
        return n;
    };
    // A first status call and a pause let the server settle before the baseline counts are taken.
    remote::serverStatus(address());
    std::this_thread::sleep_for(100ms);
    const size_t fds = count("fd"), threads = count("task");
    std::atomic<int> failures = 0;
    std::vector<std::thread> clients;
    // 50 threads of three rounds each make 150 sessions, split between the two companies by odd
    // and even c.
    for (int c = 0; c < 50; ++c)
        clients.emplace_back([&, c] {
            for (int round = 0; round < 3; ++round) {
                try {
                    auto session = connect(c % 2 ? "COMPANY\\abc\\abc.add" : "COMPANY\\xyz\\xyz.add");
                    auto cursor = session->openTable("CUSTOMER", {"ID"});
                    // The first row by ID is ID 1, named Alpha in both companies.
                    if (cursor->value(1)->find("Alpha") != 0) ++failures;
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "session %d: %s\n", c, error.what());
                    ++failures;
                }
            }
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(failures, 0);
    // Waits up to two seconds for descriptors and threads to fall back to the baseline.
    for (int i = 0; i < 200 && (count("fd") > fds || count("task") > threads); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count("fd"), fds);
    EXPECT_EQ(count("task"), threads);
    EXPECT_EQ(remote::serverStatus(address()).sessions, 0u);
}

// SIGTERM lets a running call finish, closes the idle sessions, and ends the server.
TEST_F(RemoteServerTest, StopsOnSigtermAfterTheRunningCallFinishes) {
    growCompany(20);
    auto idle = connect("COMPANY\\xyz\\xyz.add");
    auto busy = connect("COMPANY\\abc\\abc.add");
    bool signalled = false;
    // SIGTERM arrives at the first progress report, while the backup is running, yet the call must
    // complete.
    busy->execute(backupStatement(dir / "desk/img"), {.progress = [&](const CallProgress&) {
                      if (!signalled) ::kill(server, SIGTERM);
                      signalled = true;
                  }});
    EXPECT_TRUE(signalled);
    EXPECT_NO_THROW(admin::verifyImage(dir / "desk/img/abc.add"));
    // kill with signal 0 sends nothing, so this only reaps the exiting server and returns its
    // status.
    const int status = stopServer(0); // already asked to stop: wait for it
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The idle session was closed by the server, so using it now is Unreachable.
    EXPECT_EQ(errorOf([&] { idle->dump(); }).kind(), DbErrorKind::Unreachable);
    EXPECT_NE(testsupport::readFile(dir / "server.log").find("stopped"), std::string::npos);
}

} // namespace

// Off-site copies of a repository: backupctl copy to each kind of target and a restore from there on a bare
// machine, a copy resumed after its connection was cut, objects found on a target counted only when whole,
// the append-only rules of URL repositories, and the failures of a target named without secrets.
#include "TransportServers.h"

#include "fsutil/Io.h"
#include "repo/Copy.h"
#include "repo/Operations.h"
#include "tests/RepoSupport.h"
#include "transport/LocalFolder.h"
#include "transport/MemoryTransport.h"
#include "transport/Open.h"
#include "transport/appendonly/AppendOnlyTransport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

using namespace repo;
using testservers::HttpResponder;
using testservers::S3Server;
using testservers::SshServer;
using testservers::TcpProxy;
using testservers::WebDavServer;
using testsupport::Image;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;
// KDF parameters passed to every Repository::init in this file; each repository made with them
// opens with kPassword, except the one made with "other password" below.
constexpr KdfParams kCheapKdf{1, 8, 1};
constexpr const char* kPassword = "correct horse";

// A function-local static, so the server is started on the first call and the one instance is
// shared by every test in the process; makePlace and the network test both reach it here.
SshServer& sshServer() {
    static SshServer server;
    return server;
}
// Shared the same way as the SSH server: one instance for the whole process, made on first use.
WebDavServer& webDavServer() {
    static WebDavServer server(true);
    return server;
}
S3Server& s3Server() {
    static S3Server server;
    return server;
}

// Folder needs no server; the other kinds each have one of the shared servers above.
enum class Kind { Folder, Sftp, WebDav, S3 };
struct Target {
    const char* name;
    Kind kind;
};
// Lets googletest print a Target parameter by its name in failure messages.
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

// An empty result means the test can run; SetUp treats anything else as the reason to skip. Folder
// always yields an empty string.
std::string missingServer(Kind kind) {
    return kind == Kind::Sftp     ? testservers::missingSshServer()
           : kind == Kind::WebDav ? testservers::missingWebDavServer()
           : kind == Kind::S3     ? testservers::missingS3Server()
                                  : "";
}

// The file is made readable by its owner only (0600). The path comes back as a string, so a call
// can both create the file and fill a field or argument.
std::string writePrivate(const fs::path& file, const std::string& content) {
    testsupport::writeFile(file, content);
    ::chmod(file.c_str(), 0600);
    return file;
}

// A place on the server of that kind (a fresh one unless `folder` is given): its URL, the credentials file
// that reaches it and the certificate to trust; `port` reaches the server through a proxy instead.
struct Place {
    // For a Folder, url is a path under scratch, and credentials and cacert stay empty.
    std::string folder, url, credentials, cacert;
    std::string wrongCredentials; // the same with a wrong secret; empty for a folder
    // One attempt only, so a refused or cut connection reaches the caller of copyTo or open
    // without being tried again.
    transport::OpenOptions options() const {
        transport::OpenOptions options;
        options.credentialsFile = credentials;
        options.caCertificate = cacert;
        options.attempts = 1;
        return options;
    }
    // The command line's options for reaching it.
    std::vector<std::string> arguments() const {
        // Empty fields add no option, so a Folder place gives no arguments at all.
        std::vector<std::string> arguments;
        if (!credentials.empty()) arguments.insert(arguments.end(), {"--credentials-file", credentials});
        if (!cacert.empty()) arguments.insert(arguments.end(), {"--cacert", cacert});
        return arguments;
    }
};

Place makePlace(Kind kind, const TempDir& scratch, int port = 0, std::string folder = "") {
    // The counter lives across calls, so every place in the process gets its own folder and
    // credentials names; the third call without `folder`, for instance, gives "office3",
    // "credentials3" and "known_hosts3".
    static int counter = 0;
    ++counter;
    if (folder.empty()) folder = "office" + std::to_string(counter);
    // The aggregate fills folder, url, credentials, cacert and wrongCredentials in that order; the
    // url is replaced below for every kind but Folder.
    Place place{folder, scratch / folder, scratch / ("credentials" + std::to_string(counter)), "", ""};
    std::string content, wrong;
    switch (kind) {
    case Kind::Folder:
        // A local folder needs no credentials, and wrongCredentials stays empty, which is how the
        // restore test knows to skip the denied copy.
        place.credentials.clear();
        return place;
    case Kind::Sftp: {
        SshServer& server = sshServer();
        const std::string knownHosts = scratch / ("known_hosts" + std::to_string(counter));
        // The known-hosts line names the port the client will dial: the proxy's when one is given,
        // otherwise the server's own.
        testsupport::writeFile(knownHosts, server.knownHostsLine(port ? port : server.port));
        place.url = server.url(port) + "/" + folder;
        content = "key_file = " + server.path("userkey") + "\nknown_hosts = " + knownHosts + "\n";
        // The wrong file differs only in its key, so the refusal comes from authentication and not
        // from the host check.
        wrong = "key_file = " + server.path("otherkey") + "\nknown_hosts = " + knownHosts + "\n";
        break;
    }
    case Kind::WebDav: {
        WebDavServer& server = webDavServer();
        // The WebDAV server's files/backups folder is created before any place on it is used.
        fs::create_directories(server.path("files/backups"));
        place.url = server.url(port) + "/" + folder;
        place.cacert = server.path("cert.pem");
        content = "user = nightly\npassword = s3cret-Pass\n";
        wrong = "user = nightly\npassword = Wrong-Guess-77\n";
        break;
    }
    case Kind::S3: // the test server checks the key's id only
        // An S3 URL carries only bucket and folder; the endpoint, and so the proxy port, goes into
        // the credentials file.
        place.url = "s3://backups/" + folder;
        content = "endpoint = " + s3Server().endpoint(port) + "\n";
        // The wrong file keeps the right endpoint and differs only in the key's id and secret,
        // which the comment above says is what the test server checks.
        wrong = content + "access_key_id = NOBODY\nsecret_access_key = Wrong-Guess-77\n";
        content += "access_key_id = S3RVER\nsecret_access_key = S3RVER\n";
        break;
    }
    // Both files are written for every network kind; the wrong one is named after the right one
    // with ".wrong" appended.
    writePrivate(place.credentials, content);
    place.wrongCredentials = writePrivate(place.credentials + ".wrong", wrong);
    return place;
}

struct Ran {
    // Stays -1 when the spawn fails or the child does not exit normally, for example when it is
    // killed by a signal.
    int status = -1;
    std::string out, err;
};

// backupctl as on a bare machine: run in `folder` with nothing in its environment but a fresh HOME (and
// PATH), so that no cache, key or setting of this machine's account can help it.
Ran backupctl(const std::vector<std::string>& arguments, const fs::path& folder, const fs::path& home) {
    // env -i starts the child with an empty environment, -C runs it in `folder`, and only HOME and
    // PATH are then set.
    std::vector<std::string> command{"/usr/bin/env",
                                     "-i",
                                     "-C",
                                     folder.string(),
                                     "HOME=" + home.string(),
                                     "PATH=/usr/bin:/bin",
                                     std::string(TOOLS_DIR) + "/backupctl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The pointers point into the strings held by `command`, which must outlive the spawn.
    std::vector<char*> argv;
    for (auto& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Output goes to files in `home`, truncated on each run, so every Ran holds the output of its
    // own run only.
    const std::string out = home / "stdout", err = home / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so anything the tool tries to read from it, such as a typed
    // password, meets end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Ran ran;
    // The parent's environ is passed, but env -i in the command throws it away.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Only a normal exit gives its code; any other ending is reported as -1.
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The files are read even when the spawn failed.
    ran.out = testsupport::readFile(out);
    ran.err = testsupport::readFile(err);
    return ran;
}

// Each test gets a fresh scratch folder holding a repository in "repo", opened with 64 KiB packs,
// that the tests back up into directly.
class Offsite : public testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        // The skip happens before anything is created, so a missing server leaves no repository
        // behind.
        if (const std::string missing = missingServer(GetParam().kind); !missing.empty())
            GTEST_SKIP() << missing;
        fs::create_directories(scratch.path() / "repo");
        local = std::make_unique<transport::LocalFolder>(scratch.path() / "repo");
        Repository::init(*local, kPassword, kCheapKdf);
        repository = Repository::open(*local, kPassword, {.packSize = 64 << 10});
    }
    // Every night is written to the same path with the tag "abc", so successive snapshots are
    // versions of one image.
    Snapshot backupNight(const Image& image) {
        testsupport::writeImage(scratch.path() / "image", image);
        return backup(*repository, {{scratch.path() / "image"}, "abc"}).snapshot;
    }
    size_t objectCount() {
        // The config is a single object and is counted by hand; locks are left out of the count.
        size_t count = 1; // the config
        for (const char* prefix : {"keys/", "data/", "index/", "snapshots/"})
            count += local->list(prefix).size();
        return count;
    }

    TempDir scratch;
    std::unique_ptr<transport::LocalFolder> local;
    std::unique_ptr<Repository> repository;
};

// The product's path on every kind of target: nights backed up here and copied off-site, this machine lost,
// and on a bare one nothing but the URL, the credentials and the password bring the company back.
TEST_P(Offsite, BackupCopyLoseEverythingHereAndRestoreFromTheUrl) {
    // The command-line tests use their own repository at scratch/local, made by `init` below, and
    // not the fixture's one.
    const Place place = makePlace(GetParam().kind, scratch);
    const fs::path home = scratch.path() / "home", bare = scratch.path() / "bare";
    fs::create_directories(home);
    fs::create_directories(bare);
    const std::string passwordFile = writePrivate(scratch / "password", "admin-secret\n");
    std::vector<std::string> common{"-r", scratch / "local", "--password-file", passwordFile};
    // Every local command runs in scratch with the same HOME, and the common options go first.
    const auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), common.begin(), common.end());
        return backupctl(arguments, scratch.path(), home);
    };
    std::vector<std::string> toTarget{"copy", "--to", place.url};
    for (const auto& argument : place.arguments())
        toTarget.push_back(argument);

    ASSERT_EQ(run({"init"}).status, 0);
    if (!place.wrongCredentials.empty()) {
        std::vector<std::string> wrong{"copy", "--to", place.url, "--credentials-file",
                                       place.wrongCredentials};
        if (!place.cacert.empty()) wrong.insert(wrong.end(), {"--cacert", place.cacert});
        const Ran denied = run(wrong);
        EXPECT_EQ(denied.status, 4) << denied.err;
        EXPECT_NE(denied.err.find(place.url.substr(0, place.url.rfind('/'))), std::string::npos)
            << denied.err;
        EXPECT_EQ(denied.err.find("Wrong-Guess-77"), std::string::npos) << denied.err;
    }
    Image image = testsupport::firstNight();
    std::vector<Image> nights;
    // Night 0 shows progress, night 1 runs with --quiet and must print nothing on stderr, and
    // night 2 adds a rate limit but must still show progress.
    for (std::uint32_t night = 0; night < 3; ++night) {
        if (night > 0) testsupport::nextNight(image, night);
        testsupport::writeImage(scratch.path() / "image", image);
        ASSERT_EQ(run({"backup", scratch / "image", "--tag", "abc"}).status, 0);
        nights.push_back(image);
        auto copyArguments = toTarget;
        if (night == 1) copyArguments.push_back("--quiet");
        if (night == 2) copyArguments.insert(copyArguments.end(), {"--limit-rate", "8M"});
        const Ran copied = run(copyArguments);
        ASSERT_EQ(copied.status, 0) << copied.err;
        EXPECT_NE(copied.out.find(" to "), std::string::npos) << copied.out;
        if (night == 1) {
            EXPECT_EQ(copied.err, "") << "--quiet shows no progress";
        } else {
            EXPECT_NE(copied.err.find("copy: "), std::string::npos) << "progress on stderr";
        }
        // The summary line is expected not to contain "; 0 already there", that is, after the
        // first night some objects are reported as already on the target.
        if (night > 0) {
            EXPECT_EQ(copied.out.find("; 0 already there"), std::string::npos)
                << "a later night copies only what is new: " << copied.out;
        }
    }
    // The local repository and HOME are deleted and HOME is recreated empty, so nothing from the
    // earlier runs is left for the restores to use.
    fs::remove_all(scratch.path() / "local");
    fs::remove_all(home);
    fs::create_directories(home);

    // From here the repository is named by its URL alone, with the same password file and options
    // for reaching it.
    std::vector<std::string> fromUrl{"-r", place.url, "--password-file", passwordFile};
    for (const auto& argument : place.arguments())
        fromUrl.push_back(argument);
    const auto onBareMachine = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), fromUrl.begin(), fromUrl.end());
        // These commands run in `bare`, so the relative restore targets below land there.
        return backupctl(arguments, bare, home);
    };
    const Ran listed = onBareMachine({"list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Takes the 8 characters after the first "short_id":" in the JSON. The comparison with
    // nights.front() below needs that first entry to be the oldest snapshot.
    const std::string first = listed.out.substr(listed.out.find("\"short_id\":\"") + 12, 8);
    ASSERT_EQ(onBareMachine({"restore", "latest", "--tag", "abc", "company"}).status, 0);
    EXPECT_EQ(testsupport::folderContents(bare / "company"), nights.back());
    ASSERT_EQ(onBareMachine({"restore", first, "first"}).status, 0);
    EXPECT_EQ(testsupport::folderContents(bare / "first"), nights.front());
    // A full check with --read-data has to succeed against the off-site copy.
    const Ran checked = onBareMachine({"check", "--read-data"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

    // With the nightly credentials a URL repository only grows; the admin ones may thin it.
    std::vector<std::string> forget{"forget", "--keep-last", "1", "--prune"};
    // On a URL repository, forget, prune and unlock must each exit with 1 and name both the
    // command and --admin-credentials-file. A --dry-run forget still succeeds. The admin file
    // given afterwards is the same file as the nightly one.
    if (GetParam().kind != Kind::Folder) {
        for (const std::vector<std::string>& deleting :
             {std::vector<std::string>{"forget", "--keep-last", "1"}, {"prune"}, {"unlock"}}) {
            const Ran refused = onBareMachine(deleting);
            EXPECT_EQ(refused.status, 1) << deleting[0];
            EXPECT_NE(refused.err.find(deleting[0] + " removes objects from"), std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find("--admin-credentials-file"), std::string::npos) << refused.err;
        }
        EXPECT_EQ(onBareMachine({"forget", "--keep-last", "1", "--dry-run"}).status, 0);
        forget.insert(forget.begin(), {"--admin-credentials-file", place.credentials});
    }
    // For a Folder the forget with --prune runs without any admin option. Either way, the latest
    // night must still restore afterwards.
    const Ran pruned = onBareMachine(forget);
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    ASSERT_EQ(onBareMachine({"restore", "latest", "after-prune"}).status, 0);
    EXPECT_EQ(testsupport::folderContents(bare / "after-prune"), nights.back());
}

// A copy whose connection is cut mid-upload fails; the next one goes on from there, and whatever the cut
// left on the target (a temporary file, or on a store that keeps it, a cut-short object) is not taken as
// whole.
class OffsiteNetwork : public Offsite {};

// Folder is not part of this suite, so the port below is always that of one of the three servers.
TEST_P(OffsiteNetwork, ACopyCutMidUploadGoesOnWhereItStoppedAndTheTargetIsWhole) {
    Image image = testsupport::firstNight();
    for (std::uint32_t night = 0; night < 3; ++night) {
        if (night > 0) testsupport::nextNight(image, night);
        // The three nights go into the fixture's repository directly, not through the command
        // line.
        backupNight(image);
    }
    const int port = GetParam().kind == Kind::Sftp     ? sshServer().port
                     : GetParam().kind == Kind::WebDav ? webDavServer().port
                                                       : s3Server().port;
    // The place is reached through a proxy that cuts its first connection after 40 KiB, inside a pack: the
    // first run moves one object at a time, so that everything goes over that connection.
    TcpProxy proxy(port, 40 << 10, 1);
    const Place place = makePlace(GetParam().kind, scratch, proxy.port());
    CopyOptions options;
    // Both runs share one journal folder, so the resumed run can learn from it what the cut run
    // stored.
    options.journalFolder = scratch.path() / "journal";
    options.transfers = 1;
    // The cut must make the whole copy throw. The proxy has to report exactly one cut, so the
    // failure came from the proxy.
    EXPECT_ANY_THROW(copyTo(*repository, place.url, place.options(), options));
    ASSERT_EQ(proxy.cutsMade(), 1);
    // The resumed run may move objects four at a time, because the proxy is expected to cut no
    // further connection.
    options.transfers = 4;
    const CopySummary resumed = copyTo(*repository, place.url, place.options(), options);
    EXPECT_GE(resumed.skipped, 2u) << "the key and the config went before the cut";
    EXPECT_EQ(resumed.verified, 0u) << "what the cut run stored is known to be whole";
    // Every object of the repository is either copied now or found whole, with none left out;
    // objectCount supplies the total.
    EXPECT_EQ(resumed.copied + resumed.skipped, objectCount());
    // The S3 test server sometimes keeps a cut upload under its name, cut short: it is found so and stored
    // again. The other targets upload under a temporary name.
    EXPECT_LE(resumed.repaired, GetParam().kind == Kind::S3 ? 1u : 0u);

    // A third run against the finished target copies nothing and skips every object.
    const CopySummary again = copyTo(*repository, place.url, place.options(), options);
    EXPECT_EQ(again.copied, 0u);
    EXPECT_EQ(again.skipped, objectCount());

    // The target is opened directly, with no proxy, and checked and restored as a repository of
    // its own; the last night's image has to come back.
    const auto target = transport::open(place.url, place.options());
    const auto copy = Repository::open(*target, kPassword);
    EXPECT_EQ(check(*copy, true).problems, std::vector<std::string>{});
    restore(*copy, copy->findSnapshot("latest"), scratch.path() / "restored");
    EXPECT_EQ(testsupport::folderContents(scratch.path() / "restored"), image);
}

const Target kTargets[] = {
    {"Folder", Kind::Folder}, {"Sftp", Kind::Sftp}, {"WebDavHttps", Kind::WebDav}, {"S3", Kind::S3}};
INSTANTIATE_TEST_SUITE_P(Targets, Offsite, testing::ValuesIn(kTargets),
                         [](const auto& target) { return std::string(target.param.name); });
// kTargets + 1 drops Folder, which has no connection that a proxy could cut.
INSTANTIATE_TEST_SUITE_P(Targets, OffsiteNetwork, testing::ValuesIn(kTargets + 1, std::end(kTargets)),
                         [](const auto& target) { return std::string(target.param.name); });

// Counts the reads of whole objects, to tell which objects a copy read back.
class CountingTransport final : public transport::Transport {
  public:
    void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
             const transport::PutOptions& options) override {
        inner.put(name, bytes, options);
    }
    void putStream(const std::string& name, std::uint64_t size, const transport::ReaderFactory& reader,
                   const transport::PutOptions& options) override {
        inner.putStream(name, size, reader, options);
    }
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset,
                                  std::optional<std::uint64_t> length) override {
        {
            std::lock_guard lock(readsMutex); // a copy reads on several threads
            reads.insert(name);
        }
        return inner.get(name, offset, length);
    }
    std::optional<transport::ObjectInfo> stat(const std::string& name) override { return inner.stat(name); }
    std::vector<transport::ObjectInfo> list(const std::string& prefix) override { return inner.list(prefix); }
    void remove(const std::string& name) override { inner.remove(name); }
    std::string describe() const override { return "counting"; }

    // Reached directly by the tests to put spoilt bytes and to compare results.
    transport::MemoryTransport inner;
    std::mutex readsMutex;
    std::set<std::string> reads;
};

// A memory source with 16 KiB packs and two nights of backups, so the repository holds several
// packs. Copies write their journal under scratch.
class CopyChecks : public testing::Test {
  protected:
    void SetUp() override {
        Repository::init(source, kPassword, kCheapKdf);
        repository = Repository::open(source, kPassword, {.packSize = 16 << 10});
        Image image = testsupport::firstNight();
        for (std::uint32_t night = 0; night < 2; ++night) {
            if (night > 0) testsupport::nextNight(image, night);
            testsupport::writeImage(scratch.path() / "image", image);
            backup(*repository, {{scratch.path() / "image"}, "abc"});
        }
        options.journalFolder = scratch.path() / "journal";
    }
    // The first pack in the source's listing; the same call gives the same pack as long as the
    // source is left as it is.
    std::string aPack() { return source.list("data/").front().name; }
    std::vector<std::uint8_t> bytesOf(const std::string& name) { return source.get(name); }

    TempDir scratch;
    transport::MemoryTransport source;
    std::unique_ptr<Repository> repository;
    CopyOptions options;
};

// The spoilt pack is always repaired by uploading it again. Case one keeps the journal and
// shortens the pack. Case two drops the journal and keeps the size but flips a byte. Case three
// drops the journal and spoils nothing, so every object is read back and found whole.
TEST_F(CopyChecks, ObjectsOnTheTargetCountOnlyWhenTheirSizeAndHashMatch) {
    struct Case {
        const char* what;
        std::function<void(transport::Transport& target, const std::string& pack)> spoil;
        bool journal; // the earlier copy's journal is kept
        size_t repaired;
    } cases[] = {
        {"a pack cut short",
         [&](transport::Transport& target, const std::string& pack) {
             auto bytes = bytesOf(pack);
             bytes.resize(bytes.size() / 2);
             target.put(pack, bytes);
         },
         true, 1},
        {"a pack of the right size with a changed byte, unknown to the journal",
         [&](transport::Transport& target, const std::string& pack) {
             auto bytes = bytesOf(pack);
             bytes[bytes.size() / 2] ^= 1;
             target.put(pack, bytes);
         },
         false, 1},
        {"whole objects unknown to the journal are read back once",
         [](transport::Transport&, const std::string&) {}, false, 0},
    };
    for (const Case& test : cases) {
        CountingTransport target;
        // The journal is cleared before each case, so the first copy starts fresh onto a new
        // target and must skip nothing.
        fs::remove_all(options.journalFolder);
        const CopySummary first = copy(*repository, target, options);
        ASSERT_EQ(first.skipped, 0u) << test.what;
        if (!test.journal) fs::remove_all(options.journalFolder);
        const std::string pack = aPack();
        // The spoiling goes through `inner`, so it is not counted as a read.
        test.spoil(target.inner, pack);
        target.reads.clear();
        const CopySummary second = copy(*repository, target, options);
        EXPECT_EQ(second.repaired, test.repaired) << test.what;
        // The repaired pack is the only object uploaded again.
        EXPECT_EQ(second.copied, test.repaired) << test.what;
        if (!test.journal) { // all but the spoilt one, and the config, which is compared before anything
            // Without a journal every object but the config and the spoilt pack is read back and
            // verified. If the first copy moved 20 objects, for instance, 18 are verified, 1 is
            // repaired and the config makes up the rest.
            EXPECT_EQ(second.verified + test.repaired + 1, first.copied) << test.what;
        }
        EXPECT_EQ(target.inner.get(pack), bytesOf(pack)) << test.what;

        // Now every object is known whole: the next copy reads none of them back.
        target.reads.clear();
        const CopySummary third = copy(*repository, target, options);
        EXPECT_EQ(third.copied, 0u) << test.what;
        EXPECT_EQ(third.verified, 0u) << test.what;
        // Reads of the config and of locks are dropped, since the copy reads those on every run;
        // any other read would mean an object was read back.
        std::erase_if(target.reads,
                      [](const std::string& name) { return name == "config" || name.starts_with("locks/"); });
        EXPECT_EQ(target.reads, std::set<std::string>{}) << test.what;
    }
}

TEST_F(CopyChecks, RefusesToSpreadDamageOrToMixRepositoriesAndSaysWhatToDoWhenItCannotRepair) {
    {
        // A damaged pack here: nothing that needs it is copied, and the pack is named.
        transport::MemoryTransport target;
        // Byte 10 of a source pack is flipped, so its contents no longer match its name.
        const std::string pack = aPack();
        auto bytes = bytesOf(pack);
        bytes[10] ^= 1;
        source.put(pack, bytes);
        try {
            copy(*repository, target, options);
            ADD_FAILURE() << "a damaged pack was copied";
        } catch (const RepoError& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Damaged);
            EXPECT_NE(std::string(error.what()).find(pack + " in memory does not match its name"),
                      std::string::npos)
                << error.what();
        }
        // Neither an index nor a snapshot may reach the target, since these would point at the
        // damaged pack.
        EXPECT_TRUE(target.list("index/").empty());
        EXPECT_TRUE(target.list("snapshots/").empty());
        // The byte is flipped back so the later blocks start from an intact source.
        bytes[10] ^= 1;
        source.put(pack, bytes);
    }
    {
        // Another repository there: nothing is written into it, not even a lock.
        transport::MemoryTransport other;
        // A second repository with its own password; the copy must refuse it and leave the count
        // of its objects as it was.
        Repository::init(other, "other password", kCheapKdf);
        const auto before = other.list("");
        try {
            copy(*repository, other, options);
            ADD_FAILURE() << "copied into another repository";
        } catch (const RepoError& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Refused);
            EXPECT_NE(std::string(error.what()).find("holds another repository"), std::string::npos);
        }
        EXPECT_EQ(other.list("").size(), before.size());
    }
    {
        // A cut-short object that credentials without the right to replace cannot mend.
        auto inner = std::make_unique<transport::MemoryTransport>();
        // A reference to the memory store is kept before ownership moves to the wrapper, so the
        // test can write past the append-only rules.
        transport::MemoryTransport& memory = *inner;
        transport::AppendOnlyTransport nightly(std::move(inner));
        // Empty options, so neither copy here uses a journal folder.
        copy(*repository, nightly, {});
        const std::string pack = aPack();
        // The pack is replaced by three bytes, so it is cut short. Mending it would mean replacing
        // an existing object, which these credentials are not to do, so the copy must fail as
        // Denied and say how to fix it.
        memory.put(pack, {1, 2, 3});
        try {
            copy(*repository, nightly, {});
            ADD_FAILURE() << "a cut-short object was taken as whole";
        } catch (const transport::TransportError& error) {
            EXPECT_EQ(error.kind(), transport::ErrorKind::Denied);
            EXPECT_NE(std::string(error.what()).find(pack + " on memory is cut short or differs"),
                      std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("remove it there with the admin credentials"),
                      std::string::npos);
        }
    }
}

TEST_F(CopyChecks, AFullDiskFailsTheCopyOnlyWhereItCounts) {
    // A full target folder: the copy fails saying so, and the next one, with room, finishes the target.
    fs::create_directories(scratch.path() / "target");
    // A local folder target, so the fault injection below can fill its disk.
    transport::LocalFolder target(scratch.path() / "target");
    {
        // While `full` lives, writes are limited to 40 KiB. The copy must fail as Full and name
        // the target folder.
        fsutil::io::ScopedFaults full({.writableBytes = 40 << 10});
        try {
            copy(*repository, target, options);
            ADD_FAILURE() << "copied onto a full disk";
        } catch (const transport::TransportError& error) {
            EXPECT_EQ(error.kind(), transport::ErrorKind::Full) << error.what();
            EXPECT_NE(std::string(error.what()).find((scratch.path() / "target").string()),
                      std::string::npos);
        }
    }
    // Once the scope has ended there is room again, and the same journal lets this run finish the
    // target, which must then pass a full check.
    const CopySummary resumed = copy(*repository, target, options);
    EXPECT_GT(resumed.copied, 0u);
    const auto copied = Repository::open(target, kPassword);
    EXPECT_EQ(check(*copied, true).problems, std::vector<std::string>{});

    // A full disk under the journal only: the copy is done, and says that the next one reads back more.
    transport::MemoryTransport elsewhere;
    fs::remove_all(options.journalFolder);
    CopySummary unsaved;
    {
        fsutil::io::ScopedFaults full({.writableBytes = 0});
        unsaved = copy(*repository, elsewhere, options);
    }
    ASSERT_EQ(unsaved.warnings.size(), 1u);
    EXPECT_NE(unsaved.warnings[0].find("could not be saved"), std::string::npos) << unsaved.warnings[0];
    // Since the journal was never saved, the next copy reads back every object but the config:
    // verified + 1 equals the number copied the first time.
    EXPECT_EQ(copy(*repository, elsewhere, options).verified + 1, unsaved.copied) << "all but the config";
}

// An S3 store on a responder: empty listings, no objects, and `put` as the answer to every upload.
std::function<std::string(const std::string&)> s3Answering(std::string put, std::string list = "") {
    // The strings are captured by value, so the handler outlives the call. A PUT gets `put`, a
    // HEAD gets 404, a list-type=2 listing gets `list` or an empty, untruncated one, and any other
    // request gets NoSuchKey.
    return [=](const std::string& head) {
        if (head.starts_with("PUT")) return put;
        if (head.starts_with("HEAD")) return testservers::httpAnswer(404, "Not Found");
        if (head.find("list-type=2") != std::string::npos)
            return list.empty() ? testservers::httpAnswer(200, "OK",
                                                          "<ListBucketResult><IsTruncated>false</IsTruncated>"
                                                          "</ListBucketResult>")
                                : list;
        return testservers::httpAnswer(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>");
    };
}

TEST_F(CopyChecks, ATargetThatIsDownFullRefusingOrTalkingGarbageFailsTheCopyNamingItWithoutSecrets) {
    const TempDir credentials;
    HttpResponder full(s3Answering(
        testservers::httpAnswer(507, "Insufficient Storage",
                                "<Error><Code>XMinioStorageFull</Code><Message>full</Message></Error>")));
    // Uploads get an empty answer here, and listings get an HTML page in place of XML.
    HttpResponder garbage(s3Answering("", testservers::httpAnswer(200, "OK", "<html><body>a portal")));
    HttpResponder refusing(s3Answering(
        "", testservers::httpAnswer(403, "Forbidden", "<Error><Code>InvalidAccessKeyId</Code></Error>")));
    // Nothing listens on this port, which makes the "down" case.
    const int nobody = testservers::freePort();
    struct Case {
        const char* what;
        int port;
        transport::ErrorKind kind;
    } cases[] = {
        {"down", nobody, transport::ErrorKind::Unavailable},
        {"full", full.port(), transport::ErrorKind::Full},
        {"garbage", garbage.port(), transport::ErrorKind::Garbage},
        {"wrong credentials", refusing.port(), transport::ErrorKind::Denied},
    };
    for (const Case& test : cases) {
        transport::OpenOptions open;
        // The same file is rewritten for every case, with only the endpoint's port changing; the
        // secret is one that must never appear in a message.
        open.credentialsFile =
            writePrivate(credentials / "s3", "endpoint = http://127.0.0.1:" + std::to_string(test.port) +
                                                 "\naccess_key_id = NIGHTLY\nsecret_access_key = "
                                                 "Very-Secret-42\n");
        // Two attempts with a 1 ms first delay, so retries are tried without slowing the test.
        open.attempts = 2;
        open.firstRetryDelay = std::chrono::milliseconds(1);
        try {
            copyTo(*repository, "s3://backups/office", open, options);
            ADD_FAILURE() << test.what << ": the copy succeeded";
        } catch (const transport::TransportError& error) {
            const std::string message = error.what();
            // Each failure must carry its own kind, name the URL and leave out the secret.
            EXPECT_EQ(error.kind(), test.kind) << test.what << ": " << message;
            EXPECT_NE(message.find("s3://backups/office"), std::string::npos) << test.what << ": " << message;
            EXPECT_EQ(message.find("Very-Secret-42"), std::string::npos) << test.what << ": " << message;
        }
    }
}

} // namespace

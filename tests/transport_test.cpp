// The transports: one contract that every kind (memory, local folder, sftp, WebDAV over http and https, S3)
// must keep, the decorators, opening by URL, and the faults a network target brings.
#include "TransportServers.h"

#include "transport/LocalFolder.h"
#include "transport/MemoryTransport.h"
#include "transport/Open.h"
#include "transport/appendonly/AppendOnlyTransport.h"
#include "transport/limiter/RateLimitedTransport.h"
#include "transport/logging/LoggingTransport.h"
#include "transport/retry/RetryTransport.h"
#include "transport/s3/S3Transport.h"
#include "transport/s3/internal/Signing.h"
#include "transport/webdav/WebDavTransport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

using namespace transport;
using testservers::HttpResponder;
using testservers::S3Server;
using testservers::SshServer;
using testservers::TcpProxy;
using testservers::WebDavServer;
using testsupport::TempDir;

namespace {

// Copies each char into one byte, so test content can be written as string literals.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// The reverse of bytesOf, so stored bytes can be compared with string literals.
std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Content that a reader makes up as it goes, so a large put needs no buffer of its size.
std::uint8_t byteAt(std::uint64_t at) {
    // Each byte depends only on its offset, so any range read back can be checked against byteAt
    // without keeping the content; the multiply and shift give neighbouring offsets different
    // values.
    return static_cast<std::uint8_t>((at * 2654435761u) >> 13);
}

// Each call of the returned factory counts one rewind, when a counter is given, and yields a new
// reader that starts at offset 0. A transport that tries again can therefore read the content
// afresh from the first byte.
ReaderFactory generated(std::uint64_t size, int* rewinds = nullptr) {
    return [=] {
        if (rewinds) ++*rewinds;
        // `at` belongs to each reader and is mutable, so readers made by one factory never share a
        // position.
        return [=, at = std::uint64_t{0}](std::uint8_t* into, size_t want) mutable {
            // Gives at most `want` bytes and 0 once `size` bytes have gone out; for example, size
            // 10 read 4 at a time gives 4, 4, 2 and then 0, which ends the content.
            const size_t n = static_cast<size_t>(std::min<std::uint64_t>(want, size - at));
            for (size_t i = 0; i < n; ++i)
                into[i] = byteAt(at + i);
            at += n;
            return n;
        };
    };
}

// A set makes the comparison ignore the order of a listing and any duplicates in it.
std::set<std::string> namesOf(const std::vector<ObjectInfo>& objects) {
    std::set<std::string> names;
    for (const auto& object : objects)
        names.insert(object.name);
    return names;
}

// Returns the kind of the TransportError that `call` throws, and copies its text out when asked. A
// call that returns normally records a test failure and yields Other; an exception of any other
// type is not caught here.
ErrorKind kindOfFailure(const std::function<void()>& call, std::string* message = nullptr) {
    try {
        call();
    } catch (const TransportError& error) {
        if (message) *message = error.what();
        return error.kind();
    }
    ADD_FAILURE() << "no TransportError";
    return ErrorKind::Other;
}

// Every call writes the same file name in `dir`, replacing the earlier content. Mode 0600 is set
// because readCredentialsFile refuses a file others can read (see CredentialsFileFormat, where
// 0644 gives Denied).
std::string writeCredentials(const TempDir& dir, const std::string& content) {
    const std::string file = dir / "credentials";
    testsupport::writeFile(file, content);
    ::chmod(file.c_str(), 0600);
    return file;
}

// The servers of one test process, started when a test first needs one.
SshServer& sshServer() {
    // A function-local static: the server starts on the first call and is then shared by every
    // test until the process ends.
    static SshServer server;
    return server;
}
// Each server has its own static, so a run that only asks for plain http never starts the https
// server.
WebDavServer& webDavServer(bool https) {
    static WebDavServer plain(false);
    if (!https) return plain;
    static WebDavServer secure(true);
    return secure;
}
S3Server& s3Server() {
    static S3Server server;
    return server;
}

// One value per target kind the contract runs against; Memory and Local need no server.
enum class Kind { Memory, Local, Sftp, WebDav, WebDavHttps, S3 };

// The parameter of the suites: `name` labels the test, `kind` picks how makeTransport builds it.
struct Target {
    const char* name;
    Kind kind;
};
// gtest calls this to print a parameter in failure output, so only the target's name is shown.
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

// Why a kind of target cannot run here, or empty.
std::string missingServer(Kind kind) {
    // Memory and Local fall through to the empty string and so always run.
    return kind == Kind::Sftp                                  ? testservers::missingSshServer()
           : kind == Kind::WebDav || kind == Kind::WebDavHttps ? testservers::missingWebDavServer()
           : kind == Kind::S3                                  ? testservers::missingS3Server()
                                                               : "";
}

// `prefix` keeps each transport's objects under their own key prefix in the backups bucket. A
// nonzero `port` makes the endpoint that port, a proxy, instead of the server's own.
S3Config s3Config(const std::string& prefix, int port = 0) {
    S3Config config;
    config.url = "s3://backups/" + prefix;
    config.endpoint = s3Server().endpoint(port);
    config.accessKeyId = "S3RVER";
    config.secretAccessKey = "S3RVER";
    config.listPageSize = 7; // several pages for the listing cases
    return config;
}

// A fresh, empty transport of that kind; `port` reaches the server through a proxy instead.
std::unique_ptr<Transport> makeTransport(Kind kind, const TempDir& scratch, int port = 0) {
    // The counter gives every transport made in the process its own folder (run1, run2, …), so
    // each starts empty even on a server shared by all tests.
    static int counter = 0;
    const std::string folder = "run" + std::to_string(++counter);
    switch (kind) {
    case Kind::Memory:
        return std::make_unique<MemoryTransport>();
    case Kind::Local:
        // Opening a local path needs the folder to exist (RefusesUnusableUrlsSayingWhy expects "no
        // folder" otherwise), so it is made first.
        std::filesystem::create_directories(scratch.path() / folder);
        return open(scratch / folder);
    case Kind::Sftp: {
        SshServer& server = sshServer();
        // Through a proxy the host is reached on another port, and its key is looked up under that
        // port. A known_hosts line for the proxy's port is written and used instead of the
        // server's own file.
        if (port) testsupport::writeFile(scratch / "known_hosts", server.knownHostsLine(port));
        OpenOptions options;
        options.credentialsFile = writeCredentials(
            scratch, "# the nightly key\nkey_file = " + server.path("userkey") + "\nknown_hosts = " +
                         (port ? scratch / "known_hosts" : server.path("known_hosts")) + "\n");
        // A single attempt makes each expected error surface on its first occurrence instead of
        // being tried again.
        options.attempts = 1;
        return open(server.url(port) + "/" + folder, options);
    }
    case Kind::WebDav:
    case Kind::WebDavHttps: {
        WebDavServer& server = webDavServer(kind == Kind::WebDavHttps);
        // The server's files/backups folder is made before the transport is opened below it.
        std::filesystem::create_directories(server.path("files/backups"));
        OpenOptions options;
        options.credentialsFile = writeCredentials(scratch, "user = nightly\npassword = s3cret-Pass\n");
        // Only the https server needs its throw-away certificate trusted; without caCertificate it
        // is refused, as AnUntrustedCertificateIsRefused checks.
        if (server.https) options.caCertificate = server.path("cert.pem");
        options.attempts = 1;
        return open(server.url(port) + "/" + folder, options);
    }
    case Kind::S3:
        return std::make_unique<S3Transport>(s3Config(folder, port));
    }
    // Reached only for a Kind value outside the enum.
    return nullptr;
}

// Runs each test once per Target. SetUp skips it when that kind's server cannot run here;
// otherwise it gives the test a new, empty transport, so no test sees another's objects.
class Contract : public testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        if (const std::string missing = missingServer(GetParam().kind); !missing.empty())
            GTEST_SKIP() << missing;
        transport = makeTransport(GetParam().kind, scratch);
    }
    TempDir scratch;
    std::unique_ptr<Transport> transport;
};

TEST_P(Contract, PutGetRangesAndStat) {
    transport->put("config", bytesOf("0123456789"));
    transport->put("data/3f/3f9c", bytesOf("pack with a subfolder"));
    transport->put("empty", {});
    EXPECT_EQ(textOf(transport->get("config")), "0123456789");
    EXPECT_EQ(textOf(transport->get("data/3f/3f9c")), "pack with a subfolder");
    EXPECT_EQ(transport->get("empty").size(), 0u);
    struct Range {
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
        const char* expected;
    };
    // An offset at or past the end gives empty bytes, not an error. A length reaching past the end
    // is cut there, so 8+100 gives "89". A zero length gives nothing.
    for (const Range& range :
         {Range{0, 4, "0123"}, Range{3, 4, "3456"}, Range{7, std::nullopt, "789"}, Range{8, 100, "89"},
          Range{10, std::nullopt, ""}, Range{25, 5, ""}, Range{2, 0, ""}})
        EXPECT_EQ(textOf(transport->get("config", range.offset, range.length)), range.expected)
            << range.offset << "+" << range.length.value_or(0);
    // ASSERT stops the test before the optional is dereferenced on the next line.
    ASSERT_TRUE(transport->stat("data/3f/3f9c"));
    EXPECT_EQ(transport->stat("data/3f/3f9c")->size, 21u);
    EXPECT_EQ(transport->stat("empty")->size, 0u);
    EXPECT_FALSE(transport->stat("missing"));
    EXPECT_FALSE(transport->stat("data/3f")) << "a folder is not an object";
    EXPECT_EQ(kindOfFailure([&] { transport->get("missing"); }), ErrorKind::NotFound);
    // Even a zero-length range of a missing object is NotFound, not an empty result.
    EXPECT_EQ(kindOfFailure([&] { transport->get("data/3f/none", 0, 0); }), ErrorKind::NotFound);
}

TEST_P(Contract, ListsByPrefixAcrossFoldersAndPages) {
    std::set<std::string> data;
    // The 24 names fall into six folders, data/{0,a}{0,1,2}, four in each, and pack i holds i
    // bytes. With listPageSize 7, listing all 27 objects from S3 takes four pages.
    for (int i = 0; i < 24; ++i) {
        const std::string name =
            "data/" + std::string(1, "0a"[i % 2]) + std::to_string(i % 3) + "/pack" + std::to_string(i);
        transport->put(name, bytesOf(std::string(static_cast<size_t>(i), 'x')));
        data.insert(name);
    }
    transport->put("snapshots/2024-01-01", bytesOf("s"));
    transport->put("snapshots/2024-02-01", bytesOf("s"));
    // "dataset" starts with "data" but not "data/", so it must stay out of list("data/").
    transport->put("dataset", bytesOf("not under data/"));

    EXPECT_EQ(namesOf(transport->list("data/")), data);
    std::set<std::string> underA;
    for (const auto& name : data)
        if (name.starts_with("data/a")) underA.insert(name);
    EXPECT_EQ(namesOf(transport->list("data/a")), underA) << "a prefix may end inside a folder's name";
    EXPECT_EQ(namesOf(transport->list("snapshots/2024-02")), std::set<std::string>{"snapshots/2024-02-01"});
    // An empty prefix lists everything: 24 packs, two snapshots and dataset.
    EXPECT_EQ(transport->list("").size(), data.size() + 3);
    EXPECT_TRUE(transport->list("nothing/").empty());
    // Sizes are checked against the number in the name: data/a0/ holds packs 3, 9, 15 and 21, and
    // pack15 must be 15 bytes.
    for (const auto& object : transport->list("data/a0/"))
        EXPECT_EQ(object.size, std::stoul(object.name.substr(object.name.find("pack") + 4))) << object.name;
}

TEST_P(Contract, ReplacesUnlessWriteOnceAndRemoves) {
    transport->put("locks/a", bytesOf("first"));
    transport->put("locks/a", bytesOf("second, longer"));
    EXPECT_EQ(textOf(transport->get("locks/a")), "second, longer");
    std::string message;
    // The second write replaced the object silently; with writeOnce the name is taken, so put is
    // Exists and the message names the object.
    EXPECT_EQ(
        kindOfFailure([&] { transport->put("locks/a", bytesOf("third"), {.writeOnce = true}); }, &message),
        ErrorKind::Exists);
    EXPECT_NE(message.find("locks/a"), std::string::npos) << message;
    // putStream keeps writeOnce as well, before or without storing the streamed bytes.
    EXPECT_EQ(kindOfFailure([&] { transport->putStream("locks/a", 5, generated(5), {.writeOnce = true}); }),
              ErrorKind::Exists);
    // Neither refused write changed the stored content.
    EXPECT_EQ(textOf(transport->get("locks/a")), "second, longer");
    transport->put("locks/b", bytesOf("new"), {.writeOnce = true});

    transport->remove("locks/a");
    EXPECT_FALSE(transport->stat("locks/a"));
    EXPECT_EQ(namesOf(transport->list("locks/")), std::set<std::string>{"locks/b"});
    transport->remove("locks/a"); // already gone: no error
    // Once removed, the name is free again, so a writeOnce put succeeds.
    transport->put("locks/a", bytesOf("again"), {.writeOnce = true});
    EXPECT_EQ(textOf(transport->get("locks/a")), "again");
}

TEST_P(Contract, LargeStreamedPutKeepsMemoryBounded) {
    constexpr std::uint64_t size = 48ull << 20;
    // VmHWM in /proc/self/status is the process's peak resident memory in KiB.
    const auto peakKiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
        return 0ull;
    };
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    const auto before = peakKiB();
    transport->putStream("data/large", size, generated(size));
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const bool measurable = false; // a sanitizer's shadow memory grows with every byte touched
#else
    // The memory transport keeps every object in memory by its nature, so only the other kinds are
    // measured.
    const bool measurable = GetParam().kind != Kind::Memory;
#endif
    if (measurable) {
        // The bound is half the 48 MiB object, so a transport that buffered the whole body fails
        // it.
        EXPECT_LT(peakKiB() - before, 24u * 1024) << "a streamed put must not hold the object in memory";
    }
    EXPECT_EQ(transport->stat("data/large")->size, size);
    // Three 4096-byte pieces are checked: the start, an odd offset just past a third (16777216 | 1
    // = 16777217) and the end. Each byte is compared with byteAt.
    for (const std::uint64_t at : {std::uint64_t{0}, (size / 3) | 1, size - 4096}) {
        const auto piece = transport->get("data/large", at, 4096);
        ASSERT_EQ(piece.size(), 4096u);
        for (size_t i = 0; i < piece.size(); ++i)
            ASSERT_EQ(piece[i], byteAt(at + i)) << at + i;
    }
}

TEST_P(Contract, RefusesBadNamesAndShortReaders) {
    // put, get and remove must all refuse each name with Other. The names are empty, absolute,
    // with an empty, "." or ".." part, with a trailing slash, a backslash, or an embedded NUL.
    // That last string is built with an explicit length of 8 so the NUL stays in it.
    for (const std::string& name :
         std::vector<std::string>{"", "/abs", "a//b", "a/./b", "../up", "a/..", "trailing/", "back\\slash",
                                  std::string("nul\0byte", 8)}) {
        EXPECT_EQ(kindOfFailure([&] { transport->put(name, bytesOf("x")); }), ErrorKind::Other) << name;
        EXPECT_EQ(kindOfFailure([&] { transport->get(name); }), ErrorKind::Other) << name;
        EXPECT_EQ(kindOfFailure([&] { transport->remove(name); }), ErrorKind::Other) << name;
    }
    std::string message;
    // A reader that ends after 60 of the 100 declared bytes fails, and the message carries the
    // count it got.
    EXPECT_EQ(kindOfFailure([&] { transport->putStream("short", 100, generated(60)); }, &message),
              ErrorKind::Other);
    EXPECT_NE(message.find("60"), std::string::npos) << message;
    // A reader with more bytes than declared also fails, and nothing is stored under that name.
    EXPECT_EQ(kindOfFailure([&] { transport->putStream("long", 10, generated(60)); }), ErrorKind::Other);
    EXPECT_FALSE(transport->stat("long"));
    // The S3 test server writes a body in place as it arrives, and keeps what came before the cut; S3
    // itself stores an object only once its whole body has arrived.
    if (GetParam().kind != Kind::S3) {
        EXPECT_FALSE(transport->stat("short"));
        EXPECT_TRUE(transport->list("").empty()) << "nothing half-written is listed";
    }
}

TEST_P(Contract, AppendOnlyRefusesRemovesAndReplacing) {
    transport->put("snapshots/1", bytesOf("one"));
    // snapshots/1 was written before the decorator took ownership; `transport` is empty from here
    // on and only appendOnly is used.
    AppendOnlyTransport appendOnly(std::move(transport));
    appendOnly.put("snapshots/2", bytesOf("two"));
    std::string message;
    EXPECT_EQ(kindOfFailure([&] { appendOnly.remove("snapshots/1"); }, &message), ErrorKind::Denied);
    EXPECT_NE(message.find("append-only"), std::string::npos) << message;
    // Replacing an existing name is Denied even without writeOnce. With writeOnce the result is
    // Exists, the same as from a plain transport.
    EXPECT_EQ(kindOfFailure([&] { appendOnly.put("snapshots/1", bytesOf("changed")); }), ErrorKind::Denied);
    EXPECT_EQ(kindOfFailure([&] { appendOnly.put("snapshots/2", bytesOf("x"), {.writeOnce = true}); }),
              ErrorKind::Exists);
    EXPECT_EQ(textOf(appendOnly.get("snapshots/1")), "one");
    EXPECT_EQ(namesOf(appendOnly.list("snapshots/")), (std::set<std::string>{"snapshots/1", "snapshots/2"}));
}

// Each name becomes the test's suffix, for example Transports/Contract.PutGetRangesAndStat/S3.
const Target kTargets[] = {{"Memory", Kind::Memory}, {"LocalFolder", Kind::Local},       {"Sftp", Kind::Sftp},
                           {"WebDav", Kind::WebDav}, {"WebDavHttps", Kind::WebDavHttps}, {"S3", Kind::S3}};
INSTANTIATE_TEST_SUITE_P(Transports, Contract, testing::ValuesIn(kTargets),
                         [](const auto& target) { return std::string(target.param.name); });

// ---- Faults of network targets ----

int serverPort(Kind kind) {
    // The port a proxy forwards to. Every other kind, WebDavHttps included, gives 0, which
    // makeTransport reads as no proxy.
    switch (kind) {
    case Kind::Sftp:
        return sshServer().port;
    case Kind::WebDav:
        return webDavServer(false).port;
    case Kind::S3:
        return s3Server().port;
    default:
        return 0;
    }
}

// The sleep hook only counts waits, when a counter is given, and never pauses, so retries cost no
// time.
RetryOptions quickRetries(int attempts, int* sleeps = nullptr) {
    RetryOptions options;
    options.attempts = attempts;
    options.sleep = [sleeps](std::chrono::milliseconds) {
        if (sleeps) ++*sleeps;
    };
    return options;
}

// SetUp makes no transport, because each test chooses how to reach the server: directly, through a
// proxy, or with wrong credentials.
class NetworkFaults : public testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        if (const std::string missing = missingServer(GetParam().kind); !missing.empty())
            GTEST_SKIP() << missing;
    }
    TempDir scratch;
};

TEST_P(NetworkFaults, ConnectionDroppedMidUploadIsRedoneWholeAndNothingHalfIsListed) {
    const Kind kind = GetParam().kind;
    constexpr std::uint64_t size = 8ull << 20;
    {
        // The proxy cuts the connection once during the 8 MiB upload, as cutsMade confirms below;
        // with no retry wrapper this surfaces as Unavailable.
        TcpProxy proxy(serverPort(kind), 1 << 20, 1);
        auto cut = makeTransport(kind, scratch, proxy.port());
        EXPECT_EQ(kindOfFailure([&] { cut->putStream("data/pack", size, generated(size)); }),
                  ErrorKind::Unavailable);
        EXPECT_EQ(proxy.cutsMade(), 1);
        // The S3 test server keeps a cut body in place (see RefusesBadNamesAndShortReaders).
        if (kind != Kind::S3) {
            EXPECT_FALSE(cut->stat("data/pack"));
            EXPECT_TRUE(cut->list("").empty()) << "a half-written upload is never listed";
        }
    }
    TcpProxy proxy(serverPort(kind), 1 << 20, 1);
    // With three attempts, the first is cut and the second goes through. The factory is therefore
    // called twice, once per attempt.
    RetryTransport retrying(makeTransport(kind, scratch, proxy.port()), quickRetries(3));
    int rewinds = 0;
    retrying.putStream("data/pack", size, generated(size, &rewinds));
    EXPECT_EQ(proxy.cutsMade(), 1);
    EXPECT_EQ(rewinds, 2) << "the second attempt starts again from the first byte";
    const auto whole = retrying.get("data/pack");
    ASSERT_EQ(whole.size(), size);
    // A stride of 4093 samples the whole object without comparing all 8 MiB.
    for (std::uint64_t i = 0; i < size; i += 4093)
        ASSERT_EQ(whole[i], byteAt(i)) << i;
    // Only the finished object is listed; the cut attempt left nothing else behind.
    EXPECT_EQ(namesOf(retrying.list("")), std::set<std::string>{"data/pack"});
}

TEST_P(NetworkFaults, WrongCredentialsAreDeniedAtOnceWithoutTheSecret) {
    const Kind kind = GetParam().kind;
    std::unique_ptr<Transport> wrong;
    std::string expected;
    // Each kind gets a wrong credential of its own sort, and `expected` is the part of the refusal
    // that names it: the key file for Sftp, the quoted user for WebDAV, and the error code for S3.
    if (kind == Kind::Sftp) {
        OpenOptions options;
        options.keyFile = sshServer().path("otherkey");
        options.knownHostsFile = sshServer().path("known_hosts");
        options.attempts = 1;
        wrong = open(sshServer().url(), options);
        expected = "otherkey";
    } else if (kind == Kind::WebDav) {
        OpenOptions options;
        options.credentialsFile = writeCredentials(scratch, "user = nightly\npassword = Wrong-Guess-77\n");
        options.attempts = 1;
        wrong = open(webDavServer(false).url(), options);
        expected = "'nightly'";
    } else {
        S3Config config = s3Config("wrong");
        config.accessKeyId = "NOBODY";
        config.secretAccessKey = "Wrong-Guess-77";
        wrong = std::make_unique<S3Transport>(config);
        expected = "InvalidAccessKeyId";
    }
    int sleeps = 0;
    RetryTransport retrying(std::move(wrong), quickRetries(5, &sleeps));
    std::string message;
    EXPECT_EQ(kindOfFailure([&] { retrying.put("config", bytesOf("x")); }, &message), ErrorKind::Denied);
    // Denied is not tried again, so the sleep hook is never called.
    EXPECT_EQ(sleeps, 0) << "a refusal is not tried again";
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    // The refusal must not repeat the wrong password or secret key.
    EXPECT_EQ(message.find("Wrong-Guess-77"), std::string::npos) << message;
}

const Target kNetworkTargets[] = {{"Sftp", Kind::Sftp}, {"WebDav", Kind::WebDav}, {"S3", Kind::S3}};
INSTANTIATE_TEST_SUITE_P(Transports, NetworkFaults, testing::ValuesIn(kNetworkTargets),
                         [](const auto& target) { return std::string(target.param.name); });

TEST(SftpHostKey, UnknownOrChangedHostKeyIsRefusedSayingSo) {
    if (const std::string missing = missingServer(Kind::Sftp); !missing.empty()) GTEST_SKIP() << missing;
    SshServer& server = sshServer();
    TempDir scratch;
    const std::string otherKey = testsupport::readFile(server.path("otherkey.pub"));
    // In the first two cases the known_hosts file has no entry for the server's address and port.
    // In the third the entry is for the right port, but with otherkey's public key instead of the
    // key the server presents, so the message says CHANGED.
    struct Case {
        const char* knownHosts;
        std::string content;
        const char* says;
    } cases[] = {
        {"empty", "", "not in the known-hosts file"},
        {"another host's", "[127.0.0.1]:1 " + otherKey, "not in the known-hosts file"},
        {"changed", "[127.0.0.1]:" + std::to_string(server.port) + " " + otherKey, "CHANGED"},
    };
    for (const Case& test : cases) {
        testsupport::writeFile(scratch / "known_hosts", test.content);
        OpenOptions options;
        options.keyFile = server.path("userkey");
        options.knownHostsFile = scratch / "known_hosts";
        // open does not throw here; the refusal comes from the first call, list.
        auto transport = open(server.url(), options);
        std::string message;
        EXPECT_EQ(kindOfFailure([&] { transport->list(""); }, &message), ErrorKind::Denied)
            << test.knownHosts;
        EXPECT_NE(message.find(test.says), std::string::npos) << test.knownHosts << ": " << message;
    }
}

TEST(WebDavHttps, AnUntrustedCertificateIsRefused) {
    if (const std::string missing = missingServer(Kind::WebDavHttps); !missing.empty())
        GTEST_SKIP() << missing;
    TempDir scratch;
    OpenOptions options;
    options.credentialsFile = writeCredentials(scratch, "user = nightly\npassword = s3cret-Pass\n");
    options.attempts = 1;
    auto transport = open(webDavServer(true).url(), options); // no --cacert for the throw-away certificate
    std::string message;
    // Without caCertificate the throw-away certificate is not trusted, so the call is Denied and
    // says "certificate".
    EXPECT_EQ(kindOfFailure([&] { transport->list(""); }, &message), ErrorKind::Denied);
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

// A WebDAV and an S3 transport aimed at a responder that answers every request with `answer`.
std::vector<std::unique_ptr<Transport>> aimedAt(const HttpResponder& responder) {
    // Index 0 is the WebDAV transport and index 1 the S3 one; GarbageAnswersAreGarbage relies on
    // that order.
    std::vector<std::unique_ptr<Transport>> transports;
    transports.push_back(std::make_unique<WebDavTransport>(
        WebDavConfig{"http://127.0.0.1:" + std::to_string(responder.port()) + "/dav", "nightly", "pw", {}}));
    S3Config config;
    config.url = "s3://backups/nightly";
    config.endpoint = "http://127.0.0.1:" + std::to_string(responder.port());
    config.accessKeyId = "KEY";
    config.secretAccessKey = "SECRET";
    transports.push_back(std::make_unique<S3Transport>(config));
    return transports;
}

TEST(HttpFaults, AFullTargetIsFull) {
    // Every request gets a 507 with an S3-style error body; both transports must class it as Full
    // and keep the status code in the message.
    HttpResponder responder([](const std::string&) {
        return testservers::httpAnswer(
            507, "Insufficient Storage",
            "<Error><Code>XMinioStorageFull</Code><Message>Storage full</Message></Error>");
    });
    for (const auto& transport : aimedAt(responder)) {
        std::string message;
        EXPECT_EQ(kindOfFailure([&] { transport->put("data/pack", bytesOf("bytes")); }, &message),
                  ErrorKind::Full)
            << transport->describe();
        EXPECT_NE(message.find("507"), std::string::npos) << message;
    }
}

TEST(HttpFaults, GarbageAnswersAreGarbage) {
    struct Case {
        const char* what;
        std::string answer;
        std::function<void(Transport&)> call;
    } cases[] = {
        {"not HTTP", "this is not an HTTP answer\r\n\r\n", [](Transport& t) { t.stat("config"); }},
        {"a listing that is not XML", testservers::httpAnswer(207, "Multi-Status", "<multistatus><response"),
         [](Transport& t) { t.list(""); }},
        {"XML of another kind",
         testservers::httpAnswer(207, "Multi-Status", "<html><body>hello</body></html>"),
         [](Transport& t) { t.list(""); }},
    };
    for (const Case& test : cases) {
        // The responder lives for one case only and answers every request with that case's text.
        HttpResponder responder([&](const std::string&) { return test.answer; });
        for (const auto& transport : aimedAt(responder)) {
            // A 207 is a WebDAV status, and S3 lists with 200. For the S3 transport, the 207 cases
            // are rerun against a second responder whose status line is 200.
            if (test.answer.find("207") != std::string::npos && transport->describe().starts_with("s3")) {
                // S3 lists with 200.
                HttpResponder s3([&](const std::string&) {
                    // Replaces the status line up to the first \r\n, keeping the headers and the
                    // body.
                    return "HTTP/1.1 200 OK" + test.answer.substr(test.answer.find("\r\n"));
                });
                // aimedAt(s3)[1] is the S3 transport aimed at that second responder; the WebDAV
                // transport made with it goes unused.
                EXPECT_EQ(kindOfFailure([&] { test.call(*aimedAt(s3)[1]); }), ErrorKind::Garbage)
                    << test.what;
                continue;
            }
            std::string message;
            EXPECT_EQ(kindOfFailure([&] { test.call(*transport); }, &message), ErrorKind::Garbage)
                << test.what << " from " << transport->describe() << ": " << message;
        }
    }
}

// ---- Signature V4, against AWS's published test vectors ----

TEST(SignatureV4, MatchesTheAwsTestSuite) {
    std::string authorization;
    // The responder records the Authorization header of the last request. 15 is the length of
    // "Authorization: ", so the value runs from just after it to the line's \r\n. A request
    // without the header leaves it empty.
    HttpResponder responder([&](const std::string& head) {
        const size_t at = head.find("Authorization: ");
        authorization = at == std::string::npos ? "" : head.substr(at + 15, head.find("\r\n", at) - at - 15);
        return testservers::httpAnswer(200, "OK");
    });
    // Every vector shares this credential scope and signed-header list; only the signature at the
    // end differs.
    const std::string scope =
        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
        "SignedHeaders=host;x-amz-date, Signature=";
    struct Vector {
        const char* name;
        const char* method;
        std::vector<std::pair<std::string, std::string>> query;
        const char* signature;
    } vectors[] = {
        {"get-vanilla", "GET", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         "GET",
         {{"Param2", "value2"}, {"Param1", "value1"}},
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"post-vanilla", "POST", {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
    };
    for (const Vector& vector : vectors) {
        CURL* curl = curl_easy_init();
        internal::StringList headers;
        internal::signRequest(curl, headers, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
                              "us-east-1", "service", internal::kEmptyPayloadHash);
        // The date is added after signRequest, yet the expected scope carries that date. The
        // signature is therefore worked out when curl sends the request, from the headers present
        // then.
        headers.add("X-Amz-Date: 20150830T123600Z"); // the vectors' moment
        // The second vector gives Param2 before Param1; its signature matches only if the query is
        // put in canonical order.
        const std::string query = internal::canonicalQuery(vector.query);
        const std::string url = "http://example.amazonaws.com/" + (query.empty() ? "" : "?" + query);
        // CURLOPT_CONNECT_TO takes host:port:connect-host:connect-port. The URL and Host header
        // keep the vectors' host, while the connection goes to the local responder.
        const std::string route = "example.amazonaws.com:80:127.0.0.1:" + std::to_string(responder.port());
        internal::StringList routes;
        routes.add(route); // the vectors' host, reached on this machine
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, routes.get());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        // Sets the method without a body, so POST signs the same empty-payload hash as GET.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, vector.method);
        // Discards the answer body. The unary plus turns the captureless lambda into a plain
        // function pointer, which curl's C setopt needs.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << vector.name;
        EXPECT_EQ(authorization, scope + vector.signature) << vector.name;
        curl_easy_cleanup(curl);
    }
}

// ---- The decorators ----

// Fails the next `failures` calls with `kind`; then does what the memory transport does.
class FlakyTransport final : public Transport {
  public:
    // `failures` counts how many calls of put, putStream and get fail with `kind` before they
    // start to work.
    FlakyTransport(ErrorKind kind, int failures, bool storeBeforeFailing = false)
        : kind_(kind), failures_(failures), storeBeforeFailing_(storeBeforeFailing) {}
    void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
             const PutOptions& options) override {
        call([&] { memory.put(name, bytes, options); });
    }
    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options) override {
        call([&] { memory.putStream(name, size, reader, options); });
    }
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset,
                                  std::optional<std::uint64_t> length) override {
        std::vector<std::uint8_t> bytes;
        call([&] { bytes = memory.get(name, offset, length); });
        return bytes;
    }
    // stat, list and remove bypass call(), so they are neither counted nor made to fail.
    std::optional<ObjectInfo> stat(const std::string& name) override { return memory.stat(name); }
    std::vector<ObjectInfo> list(const std::string& prefix) override { return memory.list(prefix); }
    void remove(const std::string& name) override { memory.remove(name); }
    std::string describe() const override { return "flaky"; }

    MemoryTransport memory;
    // Counts put, putStream and get calls, failed ones included.
    int calls = 0;

  private:
    // While failures remain, each call uses one up and throws kind_. With storeBeforeFailing the
    // work is done first, so the object exists even though the caller sees a failure.
    void call(const std::function<void()>& run) {
        ++calls;
        if (failures_ > 0) {
            --failures_;
            if (storeBeforeFailing_) run(); // the answer is lost, not the work
            throw TransportError(kind_, "flaky: failing on purpose");
        }
        run();
    }
    ErrorKind kind_;
    int failures_;
    bool storeBeforeFailing_;
};

TEST(Retry, RetriesOnlyUnavailableWithGrowingDelaysAndBoundedAttempts) {
    struct Case {
        ErrorKind kind;
        int failures;
        bool succeeds;
        int calls;
    } cases[] = {
        {ErrorKind::Unavailable, 3, true, 4}, {ErrorKind::Unavailable, 9, false, 5},
        {ErrorKind::Denied, 1, false, 1},     {ErrorKind::Garbage, 1, false, 1},
        {ErrorKind::Full, 1, false, 1},       {ErrorKind::NotFound, 1, false, 1},
    };
    for (const Case& test : cases) {
        auto flaky = std::make_unique<FlakyTransport>(test.kind, test.failures);
        FlakyTransport& inner = *flaky;
        std::vector<std::chrono::milliseconds> delays;
        std::vector<std::string> notes;
        RetryOptions options;
        options.attempts = 5;
        options.firstDelay = std::chrono::milliseconds(100);
        options.longestDelay = std::chrono::milliseconds(500);
        options.sleep = [&](std::chrono::milliseconds delay) { delays.push_back(delay); };
        options.onRetry = [&](const std::string& line) { notes.push_back(line); };
        RetryTransport retrying(std::move(flaky), options);
        int rewinds = 0;
        bool stored = true;
        try {
            retrying.putStream("data/pack", 1000, generated(1000, &rewinds));
        } catch (const TransportError& error) {
            stored = false;
            EXPECT_EQ(error.kind(), test.kind);
        }
        EXPECT_EQ(stored, test.succeeds) << test.failures;
        EXPECT_EQ(inner.calls, test.calls) << test.failures;
        // A sleep comes before each retry, so there is one delay fewer than calls.
        ASSERT_EQ(delays.size(), static_cast<size_t>(test.calls - 1));
        for (size_t i = 0; i < delays.size(); ++i) {
            // Delay i lies between half and all of min(500, 100·2^i): ceilings 100, 200, 400, then
            // 500. The fourth wait (i = 3) is capped at 500 instead of 800.
            const auto ceiling = std::min<std::int64_t>(500, 100 << i);
            EXPECT_GE(delays[i].count(), ceiling / 2) << i;
            EXPECT_LE(delays[i].count(), ceiling) << i;
        }
        ASSERT_EQ(notes.size(), delays.size());
        if (!notes.empty()) {
            // Notes count attempts from 1 and call the operation "put" even for putStream.
            EXPECT_NE(notes[0].find("put data/pack failed (attempt 1 of 5)"), std::string::npos) << notes[0];
        }
        if (test.succeeds) {
            EXPECT_EQ(inner.memory.get("data/pack").size(), 1000u);
        }
    }
}

TEST(Retry, AWriteOnceRetryFindingItsOwnEarlierObjectSucceeds) {
    // The first attempt stores the object and then reports Unavailable. The retry meets the name
    // already taken, yet put returns normally, because that object is its own.
    auto flaky = std::make_unique<FlakyTransport>(ErrorKind::Unavailable, 1, /*storeBeforeFailing=*/true);
    FlakyTransport& inner = *flaky;
    RetryTransport retrying(std::move(flaky), quickRetries(3));
    retrying.put("data/pack", bytesOf("packed"), {.writeOnce = true});
    EXPECT_EQ(textOf(inner.memory.get("data/pack")), "packed");
    // A new put that meets Exists on its first attempt still fails as usual.
    EXPECT_EQ(kindOfFailure([&] { retrying.put("data/pack", bytesOf("other"), {.writeOnce = true}); }),
              ErrorKind::Exists)
        << "a first attempt that finds the name taken is refused as usual";
}

TEST(RateLimit, PacesBytesToTheRateAfterASecondsBurst) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> waits;
    // 1000 bytes per second. The hook records the moment the limiter would sleep until, without
    // sleeping.
    ByteRate rate(1000, [&](Clock::time_point until) { waits.push_back(until); });
    const auto start = Clock::now();
    // After the one-second burst, each wait ends at (bytes taken so far − 1000) / 1000 seconds
    // from the start. 1500 bytes in all give 500 ms, and 3000 give 2000 ms.
    rate.take(1000); // the first second's worth goes at once
    rate.take(500);
    rate.take(1500);
    ASSERT_EQ(waits.size(), 2u);
    const auto at = [&](size_t i) {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(waits[i] - start).count());
    };
    EXPECT_NEAR(at(0), 500, 50);
    EXPECT_NEAR(at(1), 2000, 50);
    // A rate of 0 means no limit: even 1 GiB records no wait.
    ByteRate unlimited(0, [&](Clock::time_point until) { waits.push_back(until); });
    unlimited.take(1 << 30);
    EXPECT_EQ(waits.size(), 2u);
}

TEST(Logging, OneLinePerCallWithSizeAndOutcome) {
    std::vector<std::string> lines;
    // Every call, stat and list included, logs one line through the hook, with the operation, the
    // name or prefix, a size or result, the time and the outcome.
    LoggingTransport logging(std::make_unique<MemoryTransport>(),
                             [&](const std::string& line) { lines.push_back(line); });
    logging.put("data/pack", bytesOf("12345"));
    logging.get("data/pack", 1, 2);
    logging.stat("missing");
    logging.list("data/");
    // A failing get still logs a line, with 0 B and the error's kind and text, and then rethrows.
    EXPECT_THROW(logging.get("missing"), TransportError);
    ASSERT_EQ(lines.size(), 5u);
    const char* starts[] = {"put data/pack 5 B ", "get data/pack 2 B ", "stat missing absent ",
                            "list data/ 1 objects ", "get missing 0 B "};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
    EXPECT_TRUE(lines[0].ends_with(" ms ok")) << lines[0];
    EXPECT_NE(lines[4].find("failed (not found): memory: no object missing"), std::string::npos) << lines[4];
}

// ---- Opening by URL, and credentials ----

TEST(Open, RefusesUnusableUrlsSayingWhy) {
    TempDir scratch;
    OpenOptions noEnvironment;
    // The hook answers nothing, so open cannot take keys from the process's real environment, and
    // the "no access key" case holds.
    noEnvironment.environment = [](const std::string&) { return std::nullopt; };
    struct Case {
        std::string url;
        const char* says;
    } cases[] = {
        {"ftp://host/folder", "not a target this program knows"},
        {"http://192.0.2.7/dav", "plain http"},
        {"http://backup.example.com/dav", "plain http"},
        {"sftp://user:pw@127.0.0.1/x", "password in the URL"},
        {"sftp://127.0.0.1/x", "names no user"},
        {"s3://bucket/prefix", "no access key"},
        {"https://host/dav?token=1", "query in the URL"},
        {"file://otherhost/x", "another machine"},
        {scratch / "missing", "no folder"},
    };
    for (const Case& test : cases) {
        std::string message;
        kindOfFailure([&] { open(test.url, noEnvironment); }, &message);
        EXPECT_NE(message.find(test.says), std::string::npos) << test.url << ": " << message;
        // No message repeats the URL's password.
        EXPECT_EQ(message.find(":pw@"), std::string::npos) << message;
    }
    for (const std::string loopback :
         {"http://127.0.0.1:9/dav", "http://localhost:9/dav", "http://[::1]:9/dav"})
        EXPECT_NO_THROW(open(loopback, noEnvironment)) << loopback;
    EXPECT_EQ(open(scratch.path().string())->describe(), scratch.path().string());
    EXPECT_EQ(open("file://" + scratch.path().string())->describe(), scratch.path().string());
}

TEST(Open, SecretsStayOutOfDescriptionsAndMessages) {
    TempDir scratch;
    OpenOptions options;
    // One file serves both URLs: user and password for WebDAV, and keys and an endpoint for S3.
    // Both targets are on port 1, so each put fails with Unavailable.
    options.credentialsFile =
        writeCredentials(scratch, "user = nightly\npassword = Top-Secret-91\n"
                                  "access_key_id = AKIA00\nsecret_access_key = Top-Secret-91\n"
                                  "endpoint = http://127.0.0.1:1\n");
    options.attempts = 1;
    std::vector<std::string> logged;
    options.log = [&](const std::string& line) { logged.push_back(line); };
    for (const std::string url : {"http://127.0.0.1:1/dav", "s3://backups/nightly"}) {
        auto transport = open(url, options);
        std::string message;
        EXPECT_EQ(kindOfFailure([&] { transport->put("config", bytesOf("x")); }, &message),
                  ErrorKind::Unavailable);
        for (const std::string& text : {transport->describe(), message})
            EXPECT_EQ(text.find("Top-Secret-91"), std::string::npos) << text;
    }
    // The log hook got two lines in all over the two transports, and neither holds the secret.
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& line : logged)
        EXPECT_EQ(line.find("Top-Secret-91"), std::string::npos) << line;
}

TEST(Open, CredentialsFileFormat) {
    TempDir scratch;
    // Comment and blank lines are skipped and spaces around keys and values are trimmed. A
    // relative key_file is resolved against the file's own folder; an absolute cacert is kept as
    // given.
    const auto settings = readCredentialsFile(
        writeCredentials(scratch, "# nightly, write-only\n\n  user = nightly  \npassword=a = b\nkey_file = "
                                  "keys/id\ncacert = /etc/ca.pem\n"));
    EXPECT_EQ(settings.at("user"), "nightly");
    EXPECT_EQ(settings.at("password"), "a = b") << "only the first '=' separates";
    EXPECT_EQ(settings.at("key_file"), (scratch.path() / "keys/id").string()) << "relative to the file";
    EXPECT_EQ(settings.at("cacert"), "/etc/ca.pem");
    struct Case {
        const char* content;
        const char* says;
    } cases[] = {
        {"user nightly\n", ":1: not a 'key = value' line"},
        {"user = a\npasword = Secret-Typo\n", ":2: unknown key 'pasword'"},
        {"user = a\nuser = b\n", ":2: 'user' is set twice"},
    };
    for (const Case& test : cases) {
        std::string message;
        kindOfFailure([&] { readCredentialsFile(writeCredentials(scratch, test.content)); }, &message);
        EXPECT_NE(message.find(test.says), std::string::npos) << message;
        EXPECT_EQ(message.find("Secret-Typo"), std::string::npos) << message;
    }
    const std::string open644 = writeCredentials(scratch, "user = a\n");
    ::chmod(open644.c_str(), 0644);
    std::string message;
    EXPECT_EQ(kindOfFailure([&] { readCredentialsFile(open644); }, &message), ErrorKind::Denied);
    EXPECT_NE(message.find("chmod 600"), std::string::npos) << message;
}

TEST(Open, S3FromTheUsualEnvironmentVariables) {
    if (const std::string missing = missingServer(Kind::S3); !missing.empty()) GTEST_SKIP() << missing;
    const std::map<std::string, std::string> environment = {{"AWS_ACCESS_KEY_ID", "S3RVER"},
                                                            {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                                                            {"AWS_DEFAULT_REGION", "eu-north-1"},
                                                            {"AWS_ENDPOINT_URL", s3Server().endpoint()}};
    OpenOptions options;
    // Answers lookups from the map, giving keys, region and endpoint under the usual AWS_* names.
    options.environment = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional(found->second);
    };
    // appendOnly wraps the opened transport, so remove is Denied while put and get work.
    options.appendOnly = true;
    auto transport = open("s3://backups/from-environment", options);
    transport->put("snapshots/1", bytesOf("one"));
    EXPECT_EQ(textOf(transport->get("snapshots/1")), "one");
    EXPECT_EQ(kindOfFailure([&] { transport->remove("snapshots/1"); }), ErrorKind::Denied);
    // The description is the URL with a trailing slash after the prefix.
    EXPECT_EQ(transport->describe(), "s3://backups/from-environment/");
}

} // namespace

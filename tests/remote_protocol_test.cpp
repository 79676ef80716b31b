// The remote server's pieces that need no server: SCRAM against RFC 7677, the frame decoder, remote paths,
// and the mapping of server paths into roots.
#include "dbserver/remote/Certificate.h"
#include "dbserver/remote/ConfigFile.h"
#include "dbserver/remote/Protocol.h"
#include "dbserver/remote/RemotePath.h"
#include "dbserver/remote/Scram.h"
#include "dbserver/remote/ServerConfig.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace dbserver;
using namespace dbserver::remote;
using testsupport::TempDir;

namespace {

template <typename Call> DbError errorOf(Call&& call) {
    try {
        call();
    } catch (const DbError& error) {
        return error;
    }
    return DbError("(no error)", DbErrorKind::Other);
}

// RFC 7677, section 3: user "user", password "pencil".
TEST(ScramTest, MatchesTheRfc7677Example) {
    const std::string salt = *scram::fromBase64("W22ZaJ0SNY7soEsUEjb6gQ==");
    const std::string salted = scram::saltedPassword("pencil", salt, 4096);
    scram::ClientExchange client("user", "rOprNGfwEbeRWgbNEkqO");
    const auto verifier = scram::verifier(salted, salt, 4096);
    scram::ServerExchange server(
        [&](const std::string& user) -> std::optional<scram::Verifier> {
            if (user == "user") return verifier;
            return std::nullopt;
        },
        "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");

    EXPECT_EQ(client.firstMessage(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    const std::string serverFirst = server.challenge(client.firstMessage());
    EXPECT_EQ(serverFirst,
              "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    const auto challenge = client.readChallenge(serverFirst);
    const std::string clientFinal = client.finalMessage(
        scram::clientKeys(scram::saltedPassword("pencil", challenge.salt, challenge.iterations),
                          challenge.salt, challenge.iterations));
    EXPECT_EQ(clientFinal, "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                           "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    const auto serverFinal = server.verify(clientFinal);
    ASSERT_TRUE(serverFinal);
    EXPECT_EQ(*serverFinal, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    EXPECT_NO_THROW(client.checkServerFinal(*serverFinal));
}

TEST(ScramTest, WrongPasswordUnknownUserAndForgedServerAreRefused) {
    const auto verifier = scram::makeVerifier("right");
    const auto lookup = [&](const std::string& user) -> std::optional<scram::Verifier> {
        if (user == "alice") return verifier;
        return std::nullopt;
    };
    const auto attempt = [&](const std::string& user, const std::string& password) {
        scram::ClientExchange client(user);
        scram::ServerExchange server(lookup);
        const auto challenge = client.readChallenge(server.challenge(client.firstMessage()));
        const auto keys =
            scram::clientKeys(scram::saltedPassword(password, challenge.salt, challenge.iterations),
                              challenge.salt, challenge.iterations);
        return server.verify(client.finalMessage(keys)).has_value();
    };
    EXPECT_TRUE(attempt("alice", "right"));
    EXPECT_FALSE(attempt("alice", "wrong"));
    EXPECT_FALSE(attempt("mallory", "right"));

    // A server that does not know the verifier cannot prove itself, and a replayed nonce is refused.
    scram::ClientExchange client("alice");
    scram::ServerExchange server(lookup);
    const std::string serverFirst = server.challenge(client.firstMessage());
    const auto challenge = client.readChallenge(serverFirst);
    const auto keys = scram::clientKeys(scram::saltedPassword("right", challenge.salt, challenge.iterations),
                                        challenge.salt, challenge.iterations);
    const std::string clientFinal = client.finalMessage(keys);
    EXPECT_EQ(errorOf([&] { client.checkServerFinal("v=" + scram::base64(std::string(32, 'x'))); }).kind(),
              DbErrorKind::Login);
    scram::ServerExchange other(lookup);
    other.challenge(client.firstMessage());
    EXPECT_EQ(errorOf([&] { other.verify(clientFinal); }).kind(), DbErrorKind::Login);
    scram::ClientExchange greedy("alice");
    EXPECT_EQ(errorOf([&] { greedy.readChallenge("r=" + std::string(40, 'x') + ",s=QUJD,i=1"); }).kind(),
              DbErrorKind::Login);
}

// The stream holds three frames, one empty and one of 70000 bytes. It is fed in slices of 1, 5, 6,
// 7 and 4096 bytes and then whole, so headers and payloads are cut at many different offsets.
TEST(FrameTest, DecoderCutsFramesFromAnySplitAndRefusesBadHeaders) {
    const std::string stream = encodeFrame(MessageType::Hello, "first") +
                               encodeFrame(MessageType::Reply, "") +
                               encodeFrame(MessageType::FileData, std::string(70000, 'z'));
    for (size_t piece : {size_t(1), size_t(5), size_t(6), size_t(7), size_t(4096), stream.size()}) {
        FrameDecoder decoder;
        std::vector<Frame> frames;
        for (size_t at = 0; at < stream.size(); at += piece) {
            decoder.feed(std::string_view(stream).substr(at, piece));
            // next returns empty until a whole frame is buffered, so draining in a loop after each
            // feed collects every frame that slice completed, which may be none or several.
            while (auto frame = decoder.next())
                frames.push_back(std::move(*frame));
        }
        ASSERT_EQ(frames.size(), 3u) << "pieces of " << piece;
        EXPECT_EQ(frames[0].type, MessageType::Hello);
        EXPECT_EQ(frames[0].payload, "first");
        EXPECT_EQ(frames[1].payload, "");
        EXPECT_EQ(frames[2].payload.size(), 70000u);
        // After the last frame the decoder asks for a header's worth again, which shows no stray
        // bytes of the stream are left buffered.
        EXPECT_EQ(decoder.wanted(), kHeaderSize);
    }
    // A large frame's payload can be taken over part-way, for its reader to read the rest into place.
    FrameDecoder large;
    const std::string big = encodeFrame(MessageType::FileData, std::string(100000, 'b'));
    // With only 4 bytes in, the header is not complete yet, so there is no partial frame to
    // report.
    large.feed(std::string_view(big).substr(0, 4));
    EXPECT_FALSE(large.partial());
    // Once the header and some payload are in, partial reports the type and the declared length. 4
    // + 1000 bytes fed minus the header leaves 1004 - kHeaderSize payload bytes for takePartial to
    // hand over.
    large.feed(std::string_view(big).substr(4, 1000));
    ASSERT_TRUE(large.partial());
    EXPECT_EQ(large.partial()->first, MessageType::FileData);
    EXPECT_EQ(large.partial()->second, 100000u);
    EXPECT_EQ(large.takePartial(), std::string(1000 - kHeaderSize + 4, 'b'));
    // After takePartial the decoder expects a fresh header, so the caller must read the remaining
    // payload bytes itself before feeding again.
    EXPECT_EQ(large.wanted(), kHeaderSize);

    // Each header alone is enough for next() to throw Damaged. The test then looks for a phrase of
    // the message, and the second case also pins the type number in the text.
    const std::pair<std::string, const char*> refused[] = {
        {std::string("\x01\x00\x00\x01\x00\x01", 6), "over the limit"}, // 16 MiB + 1
        {std::string("\x00\x00\x00\x00\x00\x00", 6), "unknown message type 0"},
        {std::string("\x00\x00\x00\x00\x7f\xff", 6), "unknown message type"},
    };
    for (const auto& [bytes, why] : refused) {
        FrameDecoder decoder;
        decoder.feed(bytes);
        const DbError error = errorOf([&] { decoder.next(); });
        EXPECT_EQ(error.kind(), DbErrorKind::Damaged);
        EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
}

TEST(FrameTest, ReaderRefusesShortAndLongPayloadsAndLyingCounts) {
    // Writer chains encoders and take() yields the payload. The Reader must consume the same
    // fields in the same order, and finish() passes only when nothing is left over.
    const std::string payload =
        Writer().u8(7).str("abc").optStr(std::nullopt).row({"x", std::nullopt}).take();
    Reader reader(payload);
    EXPECT_EQ(reader.u8(), 7);
    EXPECT_EQ(reader.str(), "abc");
    EXPECT_EQ(reader.optStr(), std::nullopt);
    EXPECT_EQ(reader.row(), (Row{"x", std::nullopt}));
    EXPECT_NO_THROW(reader.finish());

    // A u32 needs four bytes, so three are refused as Damaged instead of reading past the end.
    EXPECT_EQ(errorOf([&] { Reader(payload.substr(0, 3)).u32(); }).kind(), DbErrorKind::Damaged);
    // Four bytes hold the u8 and only part of the string that follows it, so str() runs short and
    // throws Damaged.
    EXPECT_EQ(errorOf([&] {
                  Reader short_(payload.substr(0, 4));
                  short_.u8();
                  short_.str();
              }).kind(),
              DbErrorKind::Damaged);
    // One trailing byte after a complete payload makes finish throw, so extra data is refused
    // rather than ignored.
    EXPECT_EQ(errorOf([&] { Reader(payload + "!").finish(); }).kind(), DbErrorKind::Damaged);
    // A list that claims a billion items in a few bytes is refused before anything is allocated.
    EXPECT_EQ(errorOf([&] { Reader(Writer().u32(1000000000).take()).strings(); }).kind(),
              DbErrorKind::Damaged);
    EXPECT_EQ(errorOf([&] { Reader(Writer().u8(2).take()).optStr(); }).kind(), DbErrorKind::Damaged);
}

TEST(RemotePathTest, WindowsAndSlashFormsAndTheirErrors) {
    // Each case gives the input, the address with its port, and the server path with backslash
    // separators.
    struct Case {
        const char* path;
        const char* address;
        const char* serverPath;
    };
    // Host names are lower-cased and a missing port becomes 7261. Forward and mixed separators
    // become backslashes, a trailing separator is kept, and an IPv6 host keeps its brackets.
    const Case good[] = {
        {"\\\\dbhost\\COMPANY\\abc\\abc.add", "dbhost:7261", "COMPANY\\abc\\abc.add"},
        {"//DBHost:7000/COMPANY/abc/abc.add", "dbhost:7000", "COMPANY\\abc\\abc.add"},
        {"\\\\127.0.0.1:9\\BACKUP\\abc\\", "127.0.0.1:9", "BACKUP\\abc\\"},
        {"\\\\[::1]:7001\\R", "[::1]:7001", "R"},
        {"//host/ROOT/a\\b/c", "host:7261", "ROOT\\a\\b\\c"},
    };
    for (const auto& c : good) {
        EXPECT_TRUE(isRemotePath(c.path)) << c.path;
        const RemotePath path = parseRemotePath(c.path);
        EXPECT_EQ(path.address(), c.address) << c.path;
        EXPECT_EQ(path.serverPath(), c.serverPath) << c.path;
    }
    // Drive letters, a single leading separator, relative paths and three leading backslashes all
    // count as local.
    for (const char* local :
         {"D:\\DRAVELL\\COMPANY\\abc\\abc.add", "\\TEMP\\x", "/srv/x", "relative\\x", "\\\\\\x"})
        EXPECT_FALSE(isRemotePath(local)) << local;
    // Each of these is taken as remote but malformed: no root, port 0 or above 65535, a
    // non-numeric port, an unclosed bracket, or a space in the host. The error text must quote the
    // path given.
    for (const char* bad :
         {"\\\\host", "\\\\host\\", "//host:0/R", "//host:65536/R", "//host:x/R", "//[::1/R", "//ho st/R"})
        EXPECT_NE(std::string(errorOf([&] { parseRemotePath(bad); }).what()).find(bad), std::string::npos)
            << bad;
}

// A server with two roots; the mapping keeps every request inside the roots the account may reach.
TEST(ServerPathTest, RequestsStayInsideTheAccountsRoots) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "company/abc");
    std::filesystem::create_directories(dir.path() / "backup");
    std::filesystem::create_directories(dir.path() / "outside");
    // escape is a link inside COMPANY pointing at a sibling folder outside both roots, for the
    // refusal below.
    std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "company/escape");
    // initServer writes the configuration with two named roots and returns the fingerprint of the
    // certificate it wrote, which is checked against the certificate file further down.
    const std::string fingerprint =
        initServer(dir / "cfg/dbserverd.conf", "127.0.0.1:7261",
                   {"COMPANY=" + (dir / "company"), "BACKUP=" + (dir / "backup")});
    const ServerConfig config = ServerConfig::load(dir / "cfg/dbserverd.conf");
    // The last field lists the roots an account may reach. all leaves it empty and reaches both
    // roots; backupOnly names BACKUP alone.
    Account all{"all", {}, false, {}};
    Account backupOnly{"b", {}, false, {"BACKUP"}};

    // The request names the root and folders in other cases than the folders on disk, yet it maps
    // onto company/abc/abc.add.
    EXPECT_EQ(mapServerPath(config, all, "company\\ABC\\abc.add"), dir.path() / "company/abc/abc.add");
    // Forward slashes, "." components and the trailing separator all disappear from the mapped
    // path.
    EXPECT_EQ(mapServerPath(config, all, "BACKUP/x/./y/"), dir.path() / "backup/x/y");
    // Each must be Denied: ".." leaving the root, an absolute path in either form, an unknown
    // root, a path through the symlink, a root the account may not reach, and the empty path.
    const std::pair<std::string, const Account*> refused[] = {
        {"COMPANY\\..\\outside", &all},
        {"COMPANY\\abc\\..\\..\\x", &all},
        {"\\etc\\passwd", &all},
        {"/etc/passwd", &all},
        {"NOSUCH\\x", &all},
        {"COMPANY\\escape\\x.add", &all},
        {"COMPANY\\abc\\abc.add", &backupOnly},
        {"", &all},
    };
    for (const auto& [path, account] : refused)
        EXPECT_EQ(errorOf([&] { mapServerPath(config, *account, path); }).kind(), DbErrorKind::Denied)
            << path;

    // init wrote an owner-only key, a certificate of the fingerprint it printed, and refuses to run twice.
    struct stat info {};
    ASSERT_EQ(::stat((dir / "cfg/dbserverd.key").c_str(), &info), 0);
    // Only the owner may read and write the key; the group and other bits must all be clear.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(fingerprintOfPem(readWholeFile(dir / "cfg/dbserverd.crt")), fingerprint);
    EXPECT_EQ(fingerprint.size(), 64u);
    // A second init on the same configuration path is refused with "already exists", even with a
    // different address and roots.
    EXPECT_NE(std::string(errorOf([&] {
                              initServer(dir / "cfg/dbserverd.conf", "127.0.0.1:1",
                                         {"A=" + (dir / "backup")});
                          }).what())
                  .find("already exists"),
              std::string::npos);
    // addAccount checks each root the account names against the configuration and quotes an
    // unknown one in its refusal.
    EXPECT_NE(std::string(errorOf([&] {
                              addAccount(config, Account{"x", scram::makeVerifier("p"), false, {"NOPE"}});
                          }).what())
                  .find("no root named NOPE"),
              std::string::npos);
}

} // namespace

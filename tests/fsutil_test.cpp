/*
 * Runs GoogleTest checks on the fsutil helpers: case-blind wildcard matching, case-blind path
 * resolution, UTF-8/UTF-16 conversion, INI lookup, crash recovery of a FileSetSwap, and the calls
 * that guard secrets. The swap tests build staging folders by hand, with journals signed by
 * journalText. Each one snapshots the whole temporary tree, runs FileSetSwap::recover and compares
 * the tree again, so any move or removal shows up as a difference. Work that must end a process
 * abruptly or change process-wide settings runs in a forked child, and the parent reads only its
 * exit status or signal.
 */
#include "fsutil/FileSetSwap.h"
#include "fsutil/Ini.h"
#include "fsutil/Paths.h"
#include "fsutil/Secret.h"
#include "fsutil/Utf.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each pattern must cover the whole name. "*.ZIP" fails on "abc.zip.old" because ".old" is left
// over, and "?" takes exactly one character, so "a?c" misses "ac". An empty pattern matches only
// the empty name, which "*" also matches.
TEST(WildcardTest, MatchesWholeNamesWithoutRegardToCase) {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"TEMP_*.*", "TEMP_abc.ADD", true},
        {"TEMP_*.*", "temp_x.dat", true},
        {"TEMP_*.*", "TEMP_x", false},
        {"*.ZIP", "abc.zip", true},
        {"*.ZIP", "abc.zip.old", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b*", "xxbxxaxx", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fsutil::wildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

// Two files that differ only in case sit side by side. The first call shows that an exact spelling
// is preferred over a case-blind match, and that backslashes are taken as separators.
TEST(ResolveTest, NamesMatchWithoutRegardToCaseWhereTheExactOneIsMissing) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.path() / "Company/abc");
    testsupport::writeFile(dir.path() / "Company/abc/ABC.ADD", "x");
    testsupport::writeFile(dir.path() / "Company/abc/abc.add", "exact");
    EXPECT_EQ(fsutil::resolve(dir / "COMPANY\\ABC\\abc.add"), dir.path() / "Company/abc/abc.add")
        << "the exact name wins";
    // With no exact match for Abc.Add, either of the two files may be chosen, so only the folder
    // part is checked.
    EXPECT_EQ(fsutil::resolve(dir / "company/ABC/Abc.Add").parent_path(), dir.path() / "Company/abc");
    // Components that exist are still corrected, so "company" becomes "Company"; only the missing
    // tail keeps its spelling.
    EXPECT_EQ(fsutil::resolve(dir / "company/none/x.add"), dir.path() / "Company/none/x.add")
        << "what matches nothing is kept as written";
    EXPECT_TRUE(fsutil::fileExists(dir / "COMPANY/ABC/ABC.ADD"));
    // fileExists is false for a folder, even one that resolves.
    EXPECT_FALSE(fsutil::fileExists(dir / "COMPANY/ABC"));
}

// Each malformed sequence yields one U+FFFD per byte. The overlong two-byte NUL gives two, the
// four-byte sequence past U+10FFFF gives four, and a cut-short lead byte gives one.
TEST(Utf8Test, DecodingTakesTheShortestFormsOnly) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA4", u"\u00E4"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},           // an overlong NUL
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"}, // an overlong "/"
        {"\xF0\x82\x82\xAC", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // a surrogate
        {"\xC3", u"\uFFFD"},                               // cut short
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(fsutil::toUtf16(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
    // The character outside the BMP arrives as a surrogate pair and must come out as a single
    // four-byte sequence.
    EXPECT_EQ(fsutil::toUtf8(u"a\u00E4\u20AC\U0001F600"), "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    // A lone high surrogate can't be encoded, so it becomes the three bytes of U+FFFD.
    EXPECT_EQ(fsutil::toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// Section and key names match regardless of case, and blanks around the key and the value are
// trimmed. The first duplicate wins, indented lines don't continue a value, and a semicolon starts
// a comment only at the start of a line. Matching double quotes are stripped while the blanks
// inside them are kept, but an unmatched quote stays.
TEST(IniTest, ReadAsTheOriginalPlatformReadsIt) {
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"[BACKUP]\nBACKUP_FOLDER=D:\\AUTO\n", "D:\\AUTO"},
        {"[backup]\nbackup_folder = D:\\AUTO \n", "D:\\AUTO"},
        {"[BACKUP]\nBACKUP_FOLDER=first\nBACKUP_FOLDER=second\n", "first"},
        {"[BACKUP]\nBACKUP_FOLDER=first\n  continued\n", "first"},
        {"[BACKUP]\nBACKUP_FOLDER=D:\\A;B ; not a comment\n", "D:\\A;B ; not a comment"},
        {"[BACKUP]\nBACKUP_FOLDER=\"D:\\With Blanks \"\n", "D:\\With Blanks "},
        {"[BACKUP]\nBACKUP_FOLDER=\"unmatched\n", "\"unmatched"},
        {"; a comment\n[OTHER]\nBACKUP_FOLDER=no\n[BACKUP]\r\nBACKUP_FOLDER=yes\r\n", "yes"},
        {"[BACKUP]\n;BACKUP_FOLDER=commented out\n", "<default>"},
        {"BACKUP_FOLDER=outside any section\n", "<default>"},
        {"", "<default>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fsutil::parseIniString(c.text, "BACKUP", "BACKUP_FOLDER", "<default>"), c.value) << c.text;
    // A missing file is not an error: the default comes back.
    EXPECT_EQ(fsutil::readIniString("/no/such/KORVA.ini", "BACKUP", "BACKUP_FOLDER", "<default>"),
              "<default>");
}

// A staging folder as a killed swap leaves it, with a journal of the given lines (and a valid checksum).
std::string journalText(const std::string& lines, const char* header = "swap 2") {
    // The checksum covers the header line and every record line. It is the 64-bit XXH3 hash
    // written as 16 lowercase hex digits, and the closing "sum" line holds it.
    const std::string body = std::string(header) + "\n" + lines;
    // Sixteen digits plus the terminating NUL written by snprintf.
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(body.data(), body.size())));
    return body + "sum\t" + sum + "\n";
}

// Nothing a leftover staging folder says is trusted: a crafted or damaged one is reported and left alone,
// and no file outside it (nor the folder's own) is moved or removed.
TEST(FileSetSwapTest, CraftedStagingLeftoversAreLeftAloneAndReported) {
    namespace fs = std::filesystem;
    const struct {
        const char* what;
        std::function<void(const fs::path& staging, const fs::path& outside)> craft;
    } cases[] = {
        {"an absolute name",
         [](const fs::path& s, const fs::path& o) {
             // Even with a COMMITTED mark and a valid checksum, a record naming an absolute path
             // must not be acted on.
             testsupport::writeFile(s / "JOURNAL",
                                    journalText("place\t0\t" + (o / "victim.txt").string() + "\n"));
             testsupport::writeFile(s / "COMMITTED", "committed\n");
         }},
        {"a name that climbs out",
         [](const fs::path& s, const fs::path&) {
             testsupport::writeFile(s / "JOURNAL", journalText("retire\t0\t../outside/victim.txt\n"));
         }},
        {"a name with a folder",
         [](const fs::path& s, const fs::path&) {
             fs::create_directories(s / "old");
             // Record names must be a single component, so "sub/live.txt" is refused.
             testsupport::writeFile(s / "JOURNAL", journalText("retire\t0\tsub/live.txt\n"));
         }},
        {"a kept folder outside",
         [](const fs::path& s, const fs::path&) {
             // The kept folder named here lies above the working folder.
             testsupport::writeFile(s / "JOURNAL", journalText("keep\t../outside\nretire\t0\tlive.txt\n"));
             testsupport::writeFile(s / "COMMITTED", "committed\n");
         }},
        {"an older journal with paths",
         [](const fs::path& s, const fs::path& o) {
             // This journal has the "swap 1" header and no checksum line, and it names the outside
             // folder by full path.
             testsupport::writeFile(s / "JOURNAL", "swap 1\nkeep\t" + o.string() + "\nretire\t0\tlive.txt\n");
         }},
        {"a damaged checksum",
         [](const fs::path& s, const fs::path&) {
             std::string text = journalText("retire\t0\tlive.txt\n");
             // Changes one digit of the checksum, so it no longer matches the body.
             text[text.size() - 3] ^= 1;
             testsupport::writeFile(s / "JOURNAL", text);
         }},
        {"an old file that is a link",
         [](const fs::path& s, const fs::path& o) {
             fs::create_directories(s / "old");
             // old/0 points at the outside file; retiring through it would reach that file.
             fs::create_symlink(o / "victim.txt", s / "old/0");
             testsupport::writeFile(s / "JOURNAL", journalText("keep\tkept\nretire\t0\tlive.txt\n"));
             testsupport::writeFile(s / "COMMITTED", "committed\n");
         }},
        {"a journal that is a link",
         [](const fs::path& s, const fs::path& o) {
             testsupport::writeFile(o / "journal", journalText("retire\t0\tlive.txt\n"));
             // The journal itself is a symlink to an outside file whose content and checksum are
             // valid.
             fs::create_symlink(o / "journal", s / "JOURNAL");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const fs::path folder = dir.path() / "work", outside = dir.path() / "outside";
        fs::create_directories(folder);
        fs::create_directories(outside);
        testsupport::writeFile(folder / "live.txt", "the live file");
        testsupport::writeFile(outside / "victim.txt", "not the program's");
        // The name follows the TEMP_SWAP.<six characters> form that recover treats as a staging
        // folder.
        const fs::path staging = folder / "TEMP_SWAP.aB3xY9";
        fs::create_directory(staging);
        c.craft(staging, outside);
        // The snapshot covers the outside folder too, so a change anywhere fails the comparison.
        const auto before = testsupport::folderContents(dir.path());
        try {
            fsutil::FileSetSwap::recover(fsutil::CheckedPath::ofNative(folder));
            // Reached only if recover returned instead of throwing.
            ADD_FAILURE() << "replayed";
        } catch (const std::system_error& error) {
            // The error text must contain the staging folder's path.
            EXPECT_NE(std::string(error.what()).find(staging.string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(testsupport::folderContents(dir.path()), before);
    }
}

// A staging folder that is a link or another user's is refused; one not named as the program names its own
// is not the program's to touch: left alone either way.
TEST(FileSetSwapTest, StagingFoldersNotOfTheProgramsMakingAreLeftAlone) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "work", outside = dir.path() / "outside";
    fs::create_directories(outside / "old");
    testsupport::writeFile(outside / "victim.txt", "not the program's");
    testsupport::writeFile(outside / "JOURNAL", journalText("retire\t0\tvictim.txt\n"));
    // Each craft is paired with whether recover must throw. A symlinked staging folder is refused.
    // The underscore and lowercase names don't match the staging form, so they are skipped without
    // error and still left untouched.
    std::vector<std::pair<std::function<void()>, bool>> crafts = {
        {[&] { fs::create_directory_symlink(outside, folder / "TEMP_SWAP.aB3xY9"); }, true},
        {[&] { fs::copy(outside, folder / "TEMP_SWAP_mine", fs::copy_options::recursive); }, false},
        {[&] { fs::copy(outside, folder / "temp_swap.aB3xY9", fs::copy_options::recursive); }, false},
    };
    // Giving a folder to another owner needs root, so that case runs only as root.
    if (::geteuid() == 0)
        crafts.push_back({[&] {
                              fs::copy(outside, folder / "TEMP_SWAP.zZ9aa1", fs::copy_options::recursive);
                              ASSERT_EQ(::chown((folder / "TEMP_SWAP.zZ9aa1").c_str(), 65534, 65534), 0);
                          },
                          true});
    for (const auto& [craft, reported] : crafts) {
        // Each craft starts from an empty work folder, so earlier crafts can't leak into it.
        fs::remove_all(folder);
        fs::create_directories(folder);
        craft();
        const auto before = testsupport::folderContents(dir.path());
        if (reported)
            EXPECT_THROW(fsutil::FileSetSwap::recover(fsutil::CheckedPath::ofNative(folder)),
                         std::system_error);
        else
            EXPECT_NO_THROW(fsutil::FileSetSwap::recover(fsutil::CheckedPath::ofNative(folder)));
        EXPECT_EQ(testsupport::folderContents(dir.path()), before);
    }
}

// The swap's records hold nothing that depends on the working folder: a swap killed after its commit in
// one working folder is finished from another, its replaced file kept beside the folder's files.
TEST(FileSetSwapTest, ARecoveryFromAnotherWorkingFolderFinishesTheSwap) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "a/work");
    fs::create_directories(dir.path() / "b");
    testsupport::writeFile(dir.path() / "a/work/db.add", "old");
    // The fault injector kills the child partway through its commit, which keeps the test process
    // alive.
    const pid_t child = ::fork();
    if (child == 0) {
        // The working folder is given relative to "a", so any path recorded relative to the
        // current folder would break once recovery runs elsewhere.
        fs::current_path(dir.path() / "a");
        fsutil::FileSetSwap swap(fsutil::CheckedPath::of("work"));
        // The replaced db.add is to end up inside work, in the folder db.add.pre-restore.
        swap.keepReplacedIn("db.add.pre-restore");
        testsupport::writeFile(swap.stage("db.add"), "new");
        fsutil::io::setFaults({.killAtRename = 4}); // journal, aside, in, commit mark; then killed
        swap.commit();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit would mean the kill never happened and nothing is left to recover.
    ASSERT_TRUE(WIFSIGNALED(status));
    const fs::path previous = fs::current_path();
    // Recovery runs from b with an absolute path; a journal holding paths relative to a would put
    // files under b/work, which the last check rules out.
    fs::current_path(dir.path() / "b");
    fsutil::FileSetSwap::recover(fsutil::CheckedPath::ofNative(dir.path() / "a/work"));
    fs::current_path(previous);
    EXPECT_EQ(testsupport::readFile(dir.path() / "a/work/db.add"), "new");
    EXPECT_EQ(testsupport::readFile(dir.path() / "a/work/db.add.pre-restore/db.add"), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "b/work"));
}

// A process that holds passwords leaves no core dump and cannot be read by another of the user's.
TEST(SecretTest, CoreDumpsOffAndSecretsWiped) {
    // Dump settings are process-wide, so a child checks them. It exits 0 only if the process is no
    // longer dumpable and both the soft and hard core limits are zero.
    const pid_t child = ::fork();
    if (child == 0) {
        fsutil::protectSecretsInMemory();
        struct rlimit core {};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string password = "KESTA7946";
    // The pointer is kept so the buffer's bytes can be checked after wipe, not only the string's
    // length.
    const char* bytes = password.data();
    fsutil::wipe(password);
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(std::string(bytes, 9), std::string(9, '\0')) << "the bytes themselves are overwritten";
}

} // namespace

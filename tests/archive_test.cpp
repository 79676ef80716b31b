/*
 * Exercises TZipControl from the outside: folder round trips, exchange with 7-Zip, bsdtar,
 * Info-ZIP zip and libzip, result codes and their texts, and hand-made archives from ZipCraft.
 * Faults injected through fsutil::io::ScopedFaults must leave the old zip or the target folder
 * exactly as it was. Other tests cover folder locks, file modes, case-insensitive names and
 * cleanup of stale temporary files. Each fixture owns a TempDir and one TZipControl, and settings
 * persist across calls within a test, so the order of SetProperty calls matters. The last tests
 * check PieceInflater and findStreamEnds directly against zlib's own inflate.
 */
#include "archive/TZipControl.h"
#include "archive/internal/DeflateBlocks.h"
#include "archive/internal/PieceInflater.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "fsutil/Utf.h"
#include "tests/TestSupport.h"
#include "tests/ZipCraft.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zip.h>

#include <sys/stat.h>

#include <set>

using namespace archive;
using fsutil::toUtf16;
using testsupport::folderContents;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Used both as our encryption password and spliced unquoted into shell command lines for the
// external tools, so it must stay free of characters the shell would interpret.
constexpr const char* kPassword = "KESTA7946";

// `command -v` exits with zero only when the tool is found on PATH; tests that need an external
// tool skip themselves when this is false.
bool haveTool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

// Output and errors are discarded; callers only compare the std::system status with zero.
int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Each line carries its own index, so no two lines are equal; for example repeated("a ", 2) gives
// "a 0\na 1\n".
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text + std::to_string(i) + "\n";
    return out;
}

class ZipTest : public ::testing::Test {
  protected:
    // The mask "TEMP_*.*" must also leave out temp_lower.dat, because expectedSelection expects
    // both temporary files gone, so the exclusion ignores case. ExcludedFileAttributes 0 and
    // PreservePaths false override the start values 24 and true that the settings test checks.
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "img/sub");
        writeFile(dir / "img/abc.ADD", repeated("dictionary page ", 4000));
        writeFile(dir / "img/CUSTOMER.tbl", repeated("customer row ", 20000));
        writeFile(dir / "img/NOEXT", "a file without a dot");
        writeFile(dir / "img/empty.tbl", "");
        writeFile(dir / "img/TEMP_abc.ADD", "a half-written file");
        writeFile(dir / "img/temp_lower.dat", "also temporary");
        writeFile(dir / "img/sub/inner.txt", "in a subfolder");
        zip.SetProperty(dispid::CompressionLevel, 6);
        zip.SetProperty(dispid::EncryptionPassword, toUtf16(kPassword));
        zip.SetProperty(dispid::ExcludedFileAttributes, 0);
        zip.SetProperty(dispid::FilesToExclude, u"TEMP_*.*");
        zip.SetProperty(dispid::PreservePaths, false);
        zip.SetProperty(dispid::ExtraHeaders, 0);
    }

    // The files a default zip of img must contain: everything except the two temporary files and
    // sub/inner.txt, since subfolders are not processed unless asked.
    std::map<std::string, std::string> expectedSelection() {
        auto files = folderContents(dir.path() / "img");
        for (const char* left : {"TEMP_abc.ADD", "temp_lower.dat", "sub/inner.txt"})
            files.erase(left);
        return files;
    }

    // The mask carries both the folder and the pattern; the zip file name and mask stay set on zip
    // for later calls such as ListZipFile.
    std::int32_t zipFolder(const std::string& zipFile, const std::string& mask) {
        zip.setZipFilename(toUtf16(zipFile));
        zip.setFilesToProcess(toUtf16(mask));
        return zip.ZipFiles();
    }

    std::int32_t unzipTo(const std::string& zipFile, const std::string& folder) {
        zip.setZipFilename(toUtf16(zipFile));
        zip.setUnzipToFolder(toUtf16(folder));
        return zip.UnzipFiles();
    }

    TempDir dir;
    TZipControl zip;
};

// Runs once with the password and once with an empty one, reusing out.zip, so the second zip must
// replace the first.
TEST_F(ZipTest, RoundTripSelectsTheFolderOwnFilesWithoutTemporaryOnes) {
    for (const std::string password : {kPassword, ""}) {
        zip.SetProperty(dispid::EncryptionPassword, toUtf16(password));
        // The folder ends in a separator, so the mask follows a doubled one.
        ASSERT_EQ(zipFolder(dir / "out.zip", dir / "img\\\\*.*"), result::Success) << password;
        // back is cleared so the second pass is judged only on what its own extraction wrote.
        std::filesystem::remove_all(dir.path() / "back");
        ASSERT_EQ(unzipTo(dir / "out.zip", dir / "back"), result::Success);
        EXPECT_EQ(folderContents(dir.path() / "back"), expectedSelection());
    }
}

TEST_F(ZipTest, SubfoldersAndPathsWhenAsked) {
    zip.SetProperty(dispid::ProcessSubfolders, true);
    zip.SetProperty(dispid::PreservePaths, true);
    zip.SetProperty(dispid::MaxSizeToProcess, 1000);
    ASSERT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Success);
    std::vector<ZipEntryInfo> entries;
    ASSERT_EQ(zip.ListZipFile(entries), result::Success);
    std::set<std::u16string> names;
    for (const auto& entry : entries)
        names.insert(entry.name);
    EXPECT_EQ(names, (std::set<std::u16string>{u"NOEXT", u"empty.tbl", u"sub/inner.txt"}));
    // The password from SetUp is still set, so the listing reports AES-256 as the entry's method.
    EXPECT_EQ(entries.front().method, u"AES-256");
}

TEST_F(ZipTest, SevenZipAndBsdtarReadWhatWeWriteOnlyWithThePassword) {
    if (!haveTool("7z") || !haveTool("bsdtar"))
        GTEST_SKIP() << "7z or bsdtar is not installed (setup.sh installs them)";
    ASSERT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Success);
    // 7z t with the right password must pass, and with a wrong one must fail, so the entries
    // really are encrypted.
    EXPECT_EQ(shell("7z t -p" + std::string(kPassword) + " '" + (dir / "out.zip") + "'"), 0);
    EXPECT_NE(shell("7z t -pwrong '" + (dir / "out.zip") + "'"), 0);
    std::filesystem::create_directories(dir.path() / "bsd");
    EXPECT_EQ(shell("cd '" + (dir / "bsd") + "' && bsdtar --passphrase " + kPassword + " -xf ../out.zip"), 0);
    EXPECT_EQ(folderContents(dir.path() / "bsd"), expectedSelection());
    // This second bsdtar run extracts into the folder already filled above, so only its exit
    // status is checked.
    EXPECT_NE(shell("cd '" + (dir / "bsd") + "' && bsdtar --passphrase wrong -xf ../out.zip"), 0);
}

TEST_F(ZipTest, WeReadSevenZipAesAndTraditionalEncryption) {
    if (!haveTool("7z") || !haveTool("zip"))
        GTEST_SKIP() << "7z or zip is not installed (setup.sh installs them)";
    // Files that deflate: libzip 1.7 cannot check the tiny entries that 7-Zip stores undeflated under AE-2.
    const std::string files = "abc.ADD CUSTOMER.tbl";
    // Run from inside img so the archives store bare names that match the files extracted below.
    ASSERT_EQ(
        shell("cd '" + (dir / "img") + "' && 7z a -tzip -mem=AES256 -p" + kPassword + " ../7z.zip " + files),
        0);
    ASSERT_EQ(shell("cd '" + (dir / "img") + "' && zip -q -P " + kPassword + " ../trad.zip " + files), 0);
    for (const char* name : {"7z.zip", "trad.zip"}) {
        // Each archive gets its own output folder, named after it, so the two extractions cannot
        // mask each other.
        ASSERT_EQ(unzipTo(dir / name, dir / (std::string(name) + ".out")), result::Success) << name;
        for (const char* file : {"abc.ADD", "CUSTOMER.tbl"})
            EXPECT_EQ(readFile(dir / (std::string(name) + ".out/" + file)),
                      readFile(dir / ("img/" + std::string(file))));
    }
}

TEST_F(ZipTest, BadArchivesGiveTheirCodesAndLeaveExistingFilesAlone) {
    ASSERT_EQ(zipFolder(dir / "good.zip", dir / "img/*.*"), result::Success);
    const std::string good = readFile(dir / "good.zip");
    // Half the bytes: the end-of-directory record at the tail is gone, which is why this case
    // expects NotAZipFile rather than DamagedArchive.
    writeFile(dir / "truncated.zip", good.substr(0, good.size() / 2));
    writeFile(dir / "not-a-zip.zip", repeated("plain text ", 100));
    std::string flipped = good;
    flipped[good.size() / 4] ^= 0x55; // inside the first entry's data
    writeFile(dir / "damaged-entry.zip", flipped);

    const struct {
        std::string zipFile;
        std::string password;
        std::int32_t code;
    } cases[] = {
        {"good.zip", "wrong password", result::WrongPassword},
        {"good.zip", "", result::PasswordRequired},
        {"truncated.zip", kPassword, result::NotAZipFile},
        {"not-a-zip.zip", kPassword, result::NotAZipFile},
        {"damaged-entry.zip", kPassword, result::DamagedArchive},
        {"missing.zip", kPassword, result::ZipFileNotFound},
    };
    // The target starts with files of the same names as entries in good.zip, so any partial
    // extraction would show up as a changed file.
    std::filesystem::create_directories(dir.path() / "target");
    writeFile(dir / "target/CUSTOMER.tbl", "the operator's current file");
    writeFile(dir / "target/abc.ADD", "another current file");
    const auto before = folderContents(dir.path() / "target");
    // For every bad archive and password, the existing files must keep their contents and no TEMP_
    // file may remain in the target.
    for (const auto& c : cases) {
        zip.SetProperty(dispid::EncryptionPassword, toUtf16(c.password));
        EXPECT_EQ(unzipTo(dir / c.zipFile, dir / "target"), c.code) << c.zipFile << " / " << c.password;
        // Every result code, success or not, must have non-empty text from DescribeResult.
        EXPECT_FALSE(zip.DescribeResult(0, c.code).empty());
        auto after = folderContents(dir.path() / "target");
        for (const auto& [name, content] : before)
            EXPECT_EQ(after[name], content) << c.zipFile;
        for (const auto& [name, content] : after)
            EXPECT_FALSE(name.starts_with("TEMP_")) << name;
    }
}

// An archive made by hand whose entry names try to leave the folder they are extracted into.
TEST_F(ZipTest, CraftedNamesNeverWriteOutsideTheTarget) {
    const std::string crafted = dir / "crafted.zip";
    int error = 0;
    // libzip writes entry names exactly as given, which is what lets these escaping names into the
    // archive.
    zip_t* za = zip_open(crafted.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr);
    static const char payload[] = "escaped";
    for (const char* name :
         {"../climb.txt", "/abs/rooted.txt", "C:\\drive.txt", "sub/../../deep.txt", "ok.txt"})
        zip_file_add(za, name, zip_source_buffer(za, payload, sizeof payload - 1, 0), 0);
    ASSERT_EQ(zip_close(za), 0);
    zip.SetProperty(dispid::EncryptionPassword, u"");
    // A snapshot of the whole temporary folder, taken after crafted.zip exists, so the final
    // comparison sees only what the two extractions added outside x/.
    const auto outside = folderContents(dir.path());

    // With PreservePaths false from SetUp, each name is cut to its last part, so all five entries
    // land inside x/bare.
    EXPECT_EQ(unzipTo(crafted, dir / "x/bare"), result::Success);
    EXPECT_EQ(folderContents(dir.path() / "x/bare").size(), 5u) << "bare names land inside";

    zip.SetProperty(dispid::PreservePaths, true);
    // With paths kept, the escaping names refuse the whole archive, and the check below shows that
    // even ok.txt is not written.
    EXPECT_EQ(unzipTo(crafted, dir / "x/paths"), result::UnsafeEntryName);
    EXPECT_TRUE(folderContents(dir.path() / "x/paths").empty()) << "nothing is extracted at all";

    auto now = folderContents(dir.path());
    // Drops everything under x/ so that what remains must equal the snapshot.
    for (auto it = now.begin(); it != now.end();)
        it = it->first.starts_with("x/") ? now.erase(it) : std::next(it);
    EXPECT_EQ(now, outside);
}

TEST_F(ZipTest, EventsNestedCallsAndAbort) {
    writeFile(dir / "out.zip", "the previous good backup");
    std::vector<std::pair<std::u16string, bool>> events;
    std::int32_t nested = -1, seenOperation = -1;
    bool firstEventStartsAtZero = false;
    // The handler records each event and the operation in progress, and on its first call tries a
    // second ZipFiles from inside the running one.
    zip.OnFileStatus = [&](IZipControl& sender, const std::u16string& name, std::int32_t, std::int32_t,
                           std::int32_t processed, std::int16_t, std::int16_t, bool completed) {
        if (events.empty()) firstEventStartsAtZero = processed == 0;
        events.emplace_back(name, completed);
        seenOperation = sender.ActiveOperation();
        // nested is set only once, on the first event, so the nested call is made exactly once.
        if (nested == -1) nested = sender.ZipFiles();
    };
    ASSERT_EQ(zipFolder(dir / "new.zip", dir / "img/*.*"), result::Success);
    // A call made while an operation runs is refused with Busy, and the zip in progress still
    // succeeds.
    EXPECT_EQ(nested, result::Busy);
    EXPECT_EQ(seenOperation, zoZip);
    EXPECT_TRUE(firstEventStartsAtZero);
    EXPECT_EQ(zip.ActiveOperation(), zoNone);
    const auto completed =
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.second; });
    // Four completed events, one per file in the expected selection: abc.ADD, CUSTOMER.tbl, NOEXT
    // and empty.tbl.
    EXPECT_EQ(completed, 4);

    ASSERT_EQ(unzipTo(dir / "new.zip", dir / "back"), result::Success);
    EXPECT_EQ(seenOperation, zoUnzip);

    // Aborts on the very first status event, so the zip is cancelled before any file is done.
    zip.OnFileStatus = [&](IZipControl& sender, const std::u16string&, std::int32_t, std::int32_t,
                           std::int32_t, std::int16_t, std::int16_t, bool) { sender.Abort(); };
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Cancelled);
    // The cancelled zip targets out.zip, whose previous contents must survive untouched.
    EXPECT_EQ(readFile(dir / "out.zip"), "the previous good backup");
    for (const auto& [name, content] : folderContents(dir.path()))
        EXPECT_FALSE(name.starts_with("TEMP_")) << name;
}

TEST_F(ZipTest, NothingSelectedKeepsTheOldZip) {
    writeFile(dir / "out.zip", "the previous good backup");
    // No file matches "*.none", so nothing is selected and out.zip is not replaced.
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.none"), result::NothingSelected);
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "missing/*.*"), result::FolderNotFound);
    // The zip's own folder does not exist, so the zip cannot be created; the old out.zip elsewhere
    // is still checked after all three calls.
    EXPECT_EQ(zipFolder(dir / "no/such/folder/out.zip", dir / "img/*.*"), result::CannotCreateZip);
    EXPECT_EQ(readFile(dir / "out.zip"), "the previous good backup");
}

TEST_F(ZipTest, ANewZipThatFailsItsReadBackIsRefusedAndTheOldOneKept) {
    writeFile(dir / "out.zip", "the previous good backup");
    // The hook runs after the new zip is written and before it is read back, so flipping one bit
    // there makes the read-back fail.
    zip.testHookBeforeVerify = [](const std::filesystem::path& written) {
        std::string bytes = readFile(written);
        bytes[bytes.size() / 3] ^= 0x20;
        writeFile(written, bytes);
    };
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::VerifyFailed);
    EXPECT_EQ(readFile(dir / "out.zip"), "the previous good backup");
    for (const auto& [name, content] : folderContents(dir.path()))
        EXPECT_FALSE(name.starts_with("TEMP_")) << name;
}

TEST_F(ZipTest, ProgressCoversTheWholeOperation) {
    std::vector<int> shares;
    zip.OnProgress = [&](IZipControl&, std::uint64_t done, std::uint64_t total) {
        // Each call reports done against total, turned into a whole percentage; the list must
        // never go down and must end at 100 for both zipping and extraction.
        shares.push_back(static_cast<int>(done * 100 / total));
    };
    ASSERT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Success);
    ASSERT_FALSE(shares.empty());
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_EQ(shares.back(), 100);
    shares.clear();
    ASSERT_EQ(unzipTo(dir / "out.zip", dir / "back"), result::Success);
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_EQ(shares.back(), 100);
}

// Start values, lookup by id and by a name in any case, and values that SetProperty must refuse by
// throwing ZipError.
TEST(ZipSettingsTest, StartValuesIdsNamesAndRefusals) {
    TZipControl zip;
    EXPECT_EQ(std::get<bool>(zip.GetProperty(dispid::PreservePaths)), true);
    EXPECT_EQ(std::get<std::int32_t>(zip.GetProperty("ExcludedFileAttributes")), 24);
    EXPECT_EQ(std::get<std::int32_t>(zip.GetProperty(dispid::SpanMultipleDisks)), 2);
    EXPECT_EQ(std::get<ZipDate>(zip.GetProperty(dispid::MaxDateToProcess)), (ZipDate{9999, 12, 31}));
    // The name is matched regardless of case, so "compressionlevel" sets CompressionLevel.
    zip.SetProperty("compressionlevel", 9);
    EXPECT_EQ(std::get<std::int32_t>(zip.GetProperty(dispid::CompressionLevel)), 9);
    // The zip file name is kept exactly as given, backslashes and all, even though it is not a
    // path on this system.
    zip.setZipFilename(u"C:\\TEMP\\ABC.ZIP");
    EXPECT_EQ(zip.ZipFilename(), u"C:\\TEMP\\ABC.ZIP");

    // Each pair must throw: a level of 10, a string where a number is expected, a split size of 1,
    // a value for ActiveOperation, a 30 February, an SFX module, background processing turned on,
    // and an unknown id.
    const std::pair<int, ZipValue> refused[] = {
        {dispid::CompressionLevel, 10},
        {dispid::CompressionLevel, u"6"},
        {dispid::SplitSize, 1},
        {dispid::ActiveOperation, 3},
        {dispid::MinDateToProcess, ZipDate{2026, 2, 30}},
        {dispid::SfxBinaryModule, u"sfx.bin"},
        {dispid::BackgroundProcessing, true},
        {12345, 0},
    };
    for (const auto& [id, value] : refused)
        EXPECT_THROW(zip.SetProperty(id, value), ZipError) << id;
    // An unknown name is refused just as an unknown id is.
    EXPECT_THROW(zip.SetProperty("NoSuchSetting", 0), ZipError);
    EXPECT_NO_THROW(zip.CheckLibraries());
}

} // namespace

namespace {

using fsutil::io::Faults;
using fsutil::io::ScopedFaults;

struct FaultCase {
    // Only shown in failure messages, to say which case broke.
    const char* what;
    Faults faults;
    std::int32_t code;      // the result the operation must give
    // Searched for in LastDetail; since find of an empty string matches at position 0, a case that
    // leaves this empty passes the check without naming anything.
    std::string named = ""; // what its detail must name: the file and the system's reason
};

// No temporary file or staging folder of the component is left anywhere below the folder.
void expectNoLeftovers(const std::filesystem::path& folder) {
    // Walks the whole tree, so a staging folder left deep inside a subfolder is also caught.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // These forms cover the staging folder, the zip writer's temporary file, an extracted part
        // file, and a temporary name with a further suffix after ".tmp.".
        EXPECT_FALSE(name.starts_with("TEMP_SWAP.") || name.ends_with(".tmp") || name.ends_with(".part") ||
                     name.find(".tmp.") != std::string::npos)
            << entry.path();
    }
}

// Runs the operation under each fault: it must give the case's result and name what failed, leave what it
// would have replaced as it was (`unchanged`), and leave no temporary file below `folder`.
template <size_t N, typename Operation, typename Unchanged>
void runFaults(const TZipControl& zip, const FaultCase (&cases)[N], Operation&& operation,
               Unchanged&& unchanged, const std::filesystem::path& folder) {
    // Every case runs the same operation against the same starting state; unchanged and
    // expectNoLeftovers check that the previous case left nothing behind.
    for (const auto& c : cases) {
        {
            // The faults apply only inside this inner scope, so they are lifted before the checks
            // below read any file.
            ScopedFaults faults(c.faults);
            EXPECT_EQ(operation(), c.code) << c.what;
        }
        // LastDetail keeps the failed operation's detail after the faults are lifted.
        EXPECT_NE(zip.LastDetail().find(c.named), std::string::npos) << c.what << ": " << zip.LastDetail();
        EXPECT_TRUE(unchanged()) << c.what;
        expectNoLeftovers(folder);
    }
}

// Small limits, so that a few hundred kilobytes reach the streamed paths and several workers.
class ZipFaultTest : public ZipTest {
  protected:
    void SetUp() override {
        ZipTest::SetUp();
        // About 1.07 MB (40000 rows of 22 characters plus their digits and newlines), over four
        // times the 262144-byte whole-buffer limit set below, so this file takes the streamed
        // path.
        writeFile(dir / "img/LARGE.tbl", repeated("a streamed table row ", 40000));
        std::string noise(150000, '\0');
        for (size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 2654435761u) >> 13);
        writeFile(dir / "img/RANDOM.bin", noise); // does not deflate: stored blocks, or a stored entry
        // Limits are fields set directly on the control rather than through SetProperty, and they
        // stay set for every operation in these tests.
        zip.Limits.wholeBufferLimit = 256 << 10;
        zip.Limits.chunkSize = 64 << 10;
        zip.Limits.tileSize = 48 << 10;
        zip.Limits.workers = 3;
        // good.zip is made once with the small limits and is the source for every extraction case;
        // out.zip is then replaced by a placeholder that must survive every failing zip.
        ASSERT_EQ(zipFolder(dir / "good.zip", dir / "img/*.*"), result::Success);
        writeFile(dir / "out.zip", "the previous good backup");
        std::filesystem::create_directories(dir.path() / "target");
        writeFile(dir / "target/CUSTOMER.tbl", "the operator's current file");
        writeFile(dir / "target/LARGE.tbl", "another current file");
    }
};

// Every fault ends in its result, with the old zip byte for byte as it was and nothing left behind.
TEST_F(ZipFaultTest, ZipWriterFaultsKeepTheOldZip) {
    // A plain string, so it can be spliced into the expected detail texts below.
    const std::string zipName = dir / "out.zip";
    // Each fault is a budget or a switch: bytes that may be written or read before the injected
    // error, the errno it reports, and the index of the flush or rename that fails. The expected
    // codes show EIO giving DeviceError, EACCES giving CannotReadFile, and an exhausted write
    // budget with no errno giving DiskFull.
    const FaultCase cases[] = {
        {"disk full at once", {.writableBytes = 0}, result::DiskFull, "No space left on device"},
        {"disk full after 20 kB",
         {.writableBytes = 20000},
         result::DiskFull,
         ("cannot write " + zipName + ": No space left on device")},
        {"I/O error after 40 kB",
         {.writableBytes = 40000, .writeError = EIO},
         result::DeviceError,
         "Input/output error"},
        {"read error in a source",
         {.readableBytes = 50000},
         result::DeviceError,
         "cannot read " + dir / "img/"},
        {"read error in the streamed source",
         {.readableBytes = 600000},
         result::DeviceError,
         "Input/output error"},
        {"a source cannot be read",
         {.readableBytes = 50000, .readError = EACCES},
         result::CannotReadFile,
         "Permission denied"},
        {"the new zip cannot be flushed", {.failingSync = 0}, result::DeviceError, "Input/output error"},
        {"the final rename fails",
         {.failingRename = 0},
         result::DeviceError,
         ("cannot rename the new zip file to " + zipName)},
    };
    // The whole temporary folder is checked for leftovers, since the zip writer places its
    // temporary file beside out.zip.
    runFaults(
        zip, cases, [&] { return zipFolder(dir / "out.zip", dir / "img/*.*"); },
        [&] { return readFile(dir / "out.zip") == "the previous good backup"; }, dir.path());
    // With the faults gone the same call succeeds, so no fault leaves state behind in the control.
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Success) << "the device is well again";
}

TEST_F(ZipFaultTest, ExtractionFaultsReplaceNothing) {
    const auto before = folderContents(dir.path() / "target");
    // The rename counts index the renames an extraction makes; the case labels place index 1 at
    // the first rename of the swap and 6 halfway through it.
    const FaultCase cases[] = {
        {"disk full at once", {.writableBytes = 0}, result::DiskFull, ("cannot write " + dir / "target/")},
        {"disk full in the streamed entry",
         {.writableBytes = 500000},
         result::DiskFull,
         "No space left on device"},
        {"I/O error writing",
         {.writableBytes = 20000, .writeError = EIO},
         result::DeviceError,
         "Input/output error"},
        {"I/O error reading the zip",
         {.readableBytes = 30000},
         result::DeviceError,
         ("cannot read " + dir / "good.zip")},
        {"the first rename of the swap fails", {.failingRename = 1}, result::DeviceError, "cannot rename"},
        {"a rename halfway through the swap fails",
         {.failingRename = 6},
         result::DeviceError,
         "cannot rename"},
    };
    // Only the target is checked for leftovers, because the extraction stages its files there.
    runFaults(
        zip, cases, [&] { return unzipTo(dir / "good.zip", dir / "target"); },
        [&] { return folderContents(dir.path() / "target") == before; }, dir.path() / "target");
    ASSERT_EQ(unzipTo(dir / "good.zip", dir / "target"), result::Success);
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing both megabyte-sized contents
    // on a failure.
    EXPECT_TRUE(readFile(dir / "target/LARGE.tbl") == readFile(dir / "img/LARGE.tbl"));
}

// A file over the whole-buffer limit is deflated in chunks joined into one stream: chunks that deflate,
// chunks that libdeflate stores, and a last chunk of one byte, read back by zlib (through libzip) and by
// 7-Zip.
TEST_F(ZipFaultTest, JoinedChunksReadBackByZlibAndSevenZip) {
    // 65536 bytes, from the limits set in SetUp.
    const size_t chunk = zip.Limits.chunkSize;
    std::string mixed;
    std::uint32_t seed = 7;
    // Twelve parts cycle through pseudo-random bytes, table rows and zeros. The rows come to
    // 108890 bytes before the resize below cuts them to one chunk.
    for (int k = 0; k < 12; ++k) {
        std::string part;
        if (k % 3 == 0)
            for (size_t i = 0; i < chunk; ++i)
                part += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
        else
            part = k % 3 == 1 ? repeated("joined chunk row ", 5000) : std::string(chunk, '\0');
        // Part 4 is 65869 bytes instead of 65536, so every later part starts 333 bytes past a
        // multiple of the chunk size.
        part.resize(chunk + (k == 4 ? 333 : 0), 'x'); // one chunk boundary off the grid
        mixed += part;
    }
    // One more byte after the twelve parts.
    mixed += "!";
    std::filesystem::create_directories(dir.path() / "mixed");
    writeFile(dir / "mixed/MIXED.tbl", mixed);
    // Once without encryption and once with the password, so both the plain and the AES writing
    // paths get joined chunks.
    for (const std::string password : {"", kPassword}) {
        zip.SetProperty(dispid::EncryptionPassword, toUtf16(password));
        ASSERT_EQ(zipFolder(dir / "mixed.zip", dir / "mixed/*.*"), result::Success);
        int error = 0;
        zip_t* za = zip_open((dir / "mixed.zip").c_str(), ZIP_RDONLY, &error);
        ASSERT_NE(za, nullptr);
        // libzip needs the password only when the entry is encrypted.
        if (!password.empty()) zip_set_default_password(za, password.c_str());
        zip_file_t* file = zip_fopen_index(za, 0, 0);
        ASSERT_NE(file, nullptr) << zip_strerror(za);
        std::string bytes;
        char buffer[65536];
        for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        // zip_fclose must report no error for the entry read through to its end.
        EXPECT_EQ(zip_fclose(file), 0) << password;
        // zip_discard closes the archive without writing anything back.
        zip_discard(za);
        EXPECT_TRUE(bytes == mixed) << "zlib, password '" << password << "'";
        zip.setZipFilename(toUtf16(dir / "mixed.zip"));
        // TestZipFile reads the same zip through the control's own piecewise inflater, a separate
        // path from libzip's zlib.
        EXPECT_EQ(zip.TestZipFile(), result::Success) << "tested in pieces, password '" << password << "'";
        // Without 7-Zip only the libzip and self-test checks above run.
        if (!haveTool("7z")) continue;
        std::filesystem::remove_all(dir.path() / "by7z");
        ASSERT_EQ(shell("7z x -y -p" + std::string(kPassword) + " -o'" + (dir / "by7z") + "' '" +
                        (dir / "mixed.zip") + "'"),
                  0);
        EXPECT_TRUE(readFile(dir / "by7z/MIXED.tbl") == mixed) << "7-Zip, password '" << password << "'";
    }
}

// Our WinZip AES framing against libzip's own, 7-Zip's and bsdtar's, both ways, byte for byte.
TEST_F(ZipFaultTest, WinZipAesMatchesLibzipSevenZipAndBsdtarBothWays) {
    if (!haveTool("7z") || !haveTool("bsdtar")) GTEST_SKIP() << "7z or bsdtar is not installed";
    const auto expected = expectedSelection();
    // Ours, read by libzip's decryption.
    int error = 0;
    // Our good.zip, made with the small limits, is decrypted entry by entry by libzip.
    zip_t* za = zip_open((dir / "good.zip").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    zip_set_default_password(za, kPassword);
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        ASSERT_NE(file, nullptr) << zip_strerror(za);
        std::string bytes;
        char buffer[65536];
        for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(zip_fclose(file), 0);
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        // expected.at throws if libzip reports a name the selection does not hold, so an extra
        // entry fails the test.
        EXPECT_TRUE(bytes == expected.at(name)) << name;
    }
    zip_discard(za);
    // Ours, read by 7-Zip and bsdtar.
    ASSERT_EQ(shell("7z x -y -p" + std::string(kPassword) + " -o'" + (dir / "by7z") + "' '" +
                    (dir / "good.zip") + "'"),
              0);
    EXPECT_TRUE(folderContents(dir.path() / "by7z") == expected);
    std::filesystem::create_directories(dir.path() / "bybsd");
    ASSERT_EQ(shell("cd '" + (dir / "bybsd") + "' && bsdtar --passphrase " + kPassword + " -xf ../good.zip"),
              0);
    EXPECT_TRUE(folderContents(dir.path() / "bybsd") == expected);

    // Theirs, read by us: 7-Zip stores what does not deflate as AE-2 without a CRC.
    const std::string files = "abc.ADD CUSTOMER.tbl LARGE.tbl RANDOM.bin NOEXT empty.tbl";
    ASSERT_EQ(
        shell("cd '" + (dir / "img") + "' && 7z a -tzip -mem=AES256 -p" + kPassword + " ../7z.zip " + files),
        0);
    ASSERT_EQ(shell("cd '" + (dir / "img") +
                    "' && bsdtar --format zip --options zip:encryption=aes256 --passphrase " + kPassword +
                    " -cf ../bsd.zip " + files),
              0);
    // The libzip archive is built from the expected contents. zip_source_buffer is given 0 for
    // freeing, so the buffers, owned by expected, must live until zip_close.
    za = zip_open((dir / "libzip.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, bytes] : expected) {
        const zip_int64_t index =
            zip_file_add(za, name.c_str(), zip_source_buffer(za, bytes.data(), bytes.size(), 0), 0);
        zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, kPassword);
    }
    ASSERT_EQ(zip_close(za), 0);
    // Archives from 7-Zip, bsdtar and libzip must each extract to exactly the expected selection.
    for (const char* name : {"7z.zip", "bsd.zip", "libzip.zip"}) {
        const std::string out = dir / (std::string(name) + ".out");
        ASSERT_EQ(unzipTo(dir / name, out), result::Success) << name;
        EXPECT_TRUE(folderContents(out) == expected) << name;
    }

    // A flipped byte in the ciphertext fails the code; a wrong password fails the verifier.
    std::string damaged = readFile(dir / "7z.zip");
    // Flips the lowest bit of one byte a third of the way into the file; extraction must then
    // report DamagedArchive.
    damaged[damaged.size() / 3] ^= 0x01;
    writeFile(dir / "damaged.zip", damaged);
    EXPECT_EQ(unzipTo(dir / "damaged.zip", dir / "d.out"), result::DamagedArchive);
    zip.SetProperty(dispid::EncryptionPassword, u"wrong");
    // A wrong password is caught by the verifier in our own zip and in those of 7-Zip and bsdtar
    // alike.
    for (const char* name : {"good.zip", "7z.zip", "bsd.zip"})
        EXPECT_EQ(unzipTo(dir / name, dir / "w.out"), result::WrongPassword) << name;
}

TEST_F(ZipFaultTest, AbortHalfwayThroughALargeStreamedEntry) {
    // Installs a handler that aborts once LARGE.tbl has at least `from` bytes processed and has
    // reached half its size.
    const auto abortAtHalf = [this](std::uint64_t from) {
        zip.OnFileStatus = [from](IZipControl& sender, const std::u16string& name, std::int32_t size,
                                  std::int32_t, std::int32_t processed, std::int16_t, std::int16_t, bool) {
            // LARGE.tbl is 1068890 bytes, so the abort comes at 534445 processed bytes. With from
            // set to 1, an event reporting 0 bytes never aborts.
            if (name == u"LARGE.tbl" && processed >= static_cast<std::int32_t>(from) && processed >= size / 2)
                sender.Abort();
        };
    };
    abortAtHalf(1);
    // The handler stays installed, so both this zip and the extraction below are cancelled halfway
    // through the same file.
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Cancelled);
    EXPECT_TRUE(readFile(dir / "out.zip") == "the previous good backup");
    const auto before = folderContents(dir.path() / "target");
    EXPECT_EQ(unzipTo(dir / "good.zip", dir / "target"), result::Cancelled);
    EXPECT_TRUE(folderContents(dir.path() / "target") == before);
    // The whole temporary folder is checked, covering both the zip writer's temporary file and the
    // extraction's staging.
    expectNoLeftovers(dir.path());
}

// Entries that cannot all be placed refuse the extraction before any file is written.
TEST_F(ZipFaultTest, TargetsAreCheckedBeforeAnyIsReplaced) {
    const std::string crafted = dir / "crafted.zip";
    // Rewrites crafted.zip with one small stored entry per name; with link set, the last entry
    // gets a Unix symbolic-link mode.
    const auto make = [&](const std::vector<std::string>& names, bool link) {
        int error = 0;
        zip_t* za = zip_open(crafted.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        static const char payload[] = "new";
        for (const auto& name : names) {
            const zip_int64_t index =
                zip_file_add(za, name.c_str(), zip_source_buffer(za, payload, sizeof payload - 1, 0), 0);
            if (link && name == names.back())
                zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 (S_IFLNK | 0777u) << 16);
        }
        ASSERT_EQ(zip_close(za), 0);
    };
    zip.SetProperty(dispid::EncryptionPassword, u"");
    // A folder stands where the entry abc.ADD must go, so that entry cannot be placed.
    std::filesystem::create_directories(dir.path() / "target/abc.ADD"); // a folder where a file goes
    const auto before = folderContents(dir.path() / "target");
    // Each archive begins with CUSTOMER.tbl, which would replace the target's existing file. The
    // folder comparison after all four runs proves no run replaced anything before its refusal.
    make({"CUSTOMER.tbl", "LARGE.tbl", "abc.ADD"}, false);
    EXPECT_EQ(unzipTo(crafted, dir / "target"), result::CannotWriteFile);
    // PreservePaths is false from SetUp, so a/x.txt and b/x.txt both become x.txt: a duplicate.
    make({"CUSTOMER.tbl", "a/x.txt", "b/x.txt"}, false);
    EXPECT_EQ(unzipTo(crafted, dir / "target"), result::DuplicateName);
    // Names that differ only in case count as one file.
    make({"CUSTOMER.tbl", "customer.TBL"}, false);
    EXPECT_EQ(unzipTo(crafted, dir / "target"), result::DuplicateName);
    make({"CUSTOMER.tbl", "LARGE.tbl", "link"}, true);
    EXPECT_EQ(unzipTo(crafted, dir / "target"), result::UnsafeEntryName);
    EXPECT_TRUE(folderContents(dir.path() / "target") == before);
    expectNoLeftovers(dir.path() / "target");

    // A link planted under the old part-file name is not followed, and an entry of that name is a file
    // like any other.
    writeFile(dir / "outside.txt", "not to be touched");
    std::filesystem::create_symlink(dir / "outside.txt", dir / "target/TEMP_CUSTOMER.tbl.part");
    // Extraction must not write through the planted link, and an entry named like a part file is
    // extracted like any other.
    make({"CUSTOMER.tbl", "TEMP_LARGE.tbl.part", "LARGE.tbl"}, false);
    EXPECT_EQ(unzipTo(crafted, dir / "target"), result::Success);
    EXPECT_EQ(readFile(dir / "outside.txt"), "not to be touched");
    for (const char* name : {"CUSTOMER.tbl", "TEMP_LARGE.tbl.part", "LARGE.tbl"})
        EXPECT_EQ(readFile(dir.path() / "target" / name), "new") << name;
}

// Names a zip cannot keep, one file for two entries or a name that is not UTF-8, refuse the zip by name.
TEST_F(ZipFaultTest, NamesAZipCannotKeepAreRefusedWhenZipping) {
    // With subfolders processed but paths not kept, the subfolder's CUSTOMER.tbl would take the
    // same bare name as the one in img.
    zip.SetProperty(dispid::ProcessSubfolders, true);
    writeFile(dir / "img/sub/CUSTOMER.tbl", "same bare name as the one above");
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::DuplicateName);
    // The detail names the second path, the file in the subfolder.
    EXPECT_NE(zip.LastDetail().find(dir / "img/sub/CUSTOMER.tbl"), std::string::npos) << zip.LastDetail();
    std::filesystem::remove(dir / "img/sub/CUSTOMER.tbl");
    // The name holds a single Latin-1 byte, which is not valid UTF-8, so the file is refused as
    // unreadable by name.
    writeFile(dir / "img/caf\xE9.tbl", "a name in Latin-1");
    EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::CannotReadFile);
    EXPECT_NE(zip.LastDetail().find(dir / "img/caf\xE9.tbl"), std::string::npos) << zip.LastDetail();
    EXPECT_TRUE(readFile(dir / "out.zip") == "the previous good backup");
}

// A zip keeps each file's mode; extraction gives it back once the file is in place (the staged file is the
// owner's alone until then), without set-id bits, never allowing group or others more than the owner. A zip
// that stores no Unix mode gives the owner alone the file.
TEST_F(ZipFaultTest, ExtractedFilesGetTheirModesWithinTheOwnersRights) {
    const mode_t oldMask = ::umask(077); // the modes are the zip's, not the umask's
    const struct {
        const char* name;
        // stored is the mode set on the source file, and extracted is the mode expected after
        // extraction.
        mode_t stored, extracted;
    } files[] = {{"private.tbl", 0640, 0640}, {"tool.sh", 0755, 0755},    {"setuid", 04755, 0755},
                 {"odd.tbl", 0477, 0444},     {"shared.tbl", 0666, 0666}, {"owner.tbl", 0600, 0600},
                 {"open.sh", 0777, 0777},     {"group.tbl", 0460, 0440}};
    std::filesystem::create_directories(dir.path() / "modes");
    for (const auto& file : files) {
        writeFile(dir.path() / "modes" / file.name, file.name);
        ASSERT_EQ(::chmod((dir.path() / "modes" / file.name).c_str(), file.stored), 0);
    }
    ASSERT_EQ(zipFolder(dir / "modes.zip", dir / "modes/*.*"), result::Success);
    // The new zip itself is readable and writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(dir / "modes.zip").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    int error = 0;
    zip_t* za = zip_open((dir / "modes.zip").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    for (const auto& file : files) {
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // libzip reports the host system and the external attributes, whose high 16 bits must hold
        // S_IFREG together with the file's full stored mode, set-id bits included.
        zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(zip_name_locate(za, file.name, 0)), 0,
                                         &system, &attributes);
        EXPECT_EQ(system, ZIP_OPSYS_UNIX) << file.name;
        EXPECT_EQ(attributes >> 16, S_IFREG | file.stored) << file.name;
    }
    zip_discard(za);

    bool stagedOwnerOnly = true;
    // At every status event during extraction, each regular file directly inside a TEMP_SWAP
    // folder under back must be owner read-write only.
    zip.OnFileStatus = [&](IZipControl&, const std::u16string&, std::int32_t, std::int32_t, std::int32_t,
                           std::int16_t, std::int16_t, bool) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "back"))
            if (entry.is_regular_file() &&
                entry.path().parent_path().filename().string().starts_with("TEMP_SWAP"))
                stagedOwnerOnly &= (entry.status().permissions() & std::filesystem::perms::all) ==
                                   (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    ASSERT_EQ(unzipTo(dir / "modes.zip", dir / "back"), result::Success);
    EXPECT_TRUE(stagedOwnerOnly);
    for (const auto& file : files) {
        struct stat info {};
        ASSERT_EQ(::stat((dir.path() / "back" / file.name).c_str(), &info), 0);
        // Only the permission and set-id bits of st_mode are compared with the expected column.
        EXPECT_EQ(info.st_mode & 07777, file.extracted) << file.name;
    }

    // Made where files have no Unix mode: the owner's alone, read-only when the DOS attribute says so.
    testsupport::CraftedEntry plain{.name = "plain.txt", .data = "p", .madeBy = 20, .attributes = 0x20};
    testsupport::CraftedEntry readOnly{.name = "readonly.txt", .data = "r", .madeBy = 20, .attributes = 0x21};
    writeFile(dir / "dos.zip", testsupport::CraftedZip{{plain, readOnly}}.bytes());
    // The handler that walks back is removed, and the password cleared, because this crafted zip
    // is not encrypted.
    zip.OnFileStatus = nullptr;
    zip.SetProperty(dispid::EncryptionPassword, u"");
    ASSERT_EQ(unzipTo(dir / "dos.zip", dir / "dos"), result::Success);
    EXPECT_EQ(std::filesystem::status(dir / "dos/plain.txt").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir / "dos/readonly.txt").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read);
    ::umask(oldMask);
}

// What a killed run left is cleaned up by the next run that touches the folder.
TEST_F(ZipFaultTest, StaleTemporaryFilesGoWithTheNextRun) {
    // A temporary name in the form the zip writer uses, left by a killed run.
    writeFile(dir / "TEMP_out.zip.4242-17.tmp", "a zip write that was killed");
    writeFile(dir / "TEMP_out.zip.4242-17.tmp.a1B2c3", "and libzip's own temporary file");
    writeFile(dir / "target/TEMP_LARGE.tbl.part", "an old part file");
    std::filesystem::create_directories(dir.path() / "target/TEMP_SWAP.abc123/old");
    writeFile(dir / "target/TEMP_SWAP.abc123/new.0", "staged, never swapped");
    writeFile(dir / "TEMP_keep_me.txt", "not ours: no process-and-random suffix");
    writeFile(dir / "TEMP_report.2024-Q1.tmp", "not ours either");
    // This zip writes out.zip into the temporary folder, so it cleans that folder's stale files;
    // the extraction then cleans the target.
    ASSERT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Success);
    ASSERT_EQ(unzipTo(dir / "good.zip", dir / "target"), result::Success);
    EXPECT_FALSE(std::filesystem::exists(dir / "TEMP_out.zip.4242-17.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "TEMP_out.zip.4242-17.tmp.a1B2c3"));
    // Files merely starting with TEMP_ or ending in .tmp are not the component's and must survive.
    EXPECT_TRUE(std::filesystem::exists(dir / "TEMP_keep_me.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "TEMP_report.2024-Q1.tmp"));
    expectNoLeftovers(dir.path() / "target");
}

// A swap's staging folder holds half a set of files, whether its swap was killed or is still running: it is
// never packed, however deep, nor is a temporary file that a killed run left.
TEST_F(ZipTest, SwapStagingFoldersAndLeftoversAreNeverPacked) {
    zip.SetProperty(dispid::ProcessSubfolders, true);
    zip.SetProperty(dispid::PreservePaths, true);
    // With the exclusion cleared, TEMP_abc.ADD and temp_lower.dat are packed, so only the staging
    // folders and stale temporary files are left out, by their own rules.
    zip.SetProperty(dispid::FilesToExclude, u"");
    // Staging folders at two depths, and one whose name is lowercase with a different suffix, each
    // holding a staged file and an old one.
    for (const char* staging : {"img/TEMP_SWAP.Ab12Cd", "img/sub/TEMP_SWAP.x9Yz", "img/sub/temp_swap.old"}) {
        std::filesystem::create_directories(dir.path() / staging / "old");
        writeFile(dir.path() / staging / "new.0", "a staged file");
        writeFile(dir.path() / staging / "old/0", "an old file moved aside");
    }
    // A running swap holds its staging folder, so that no recovery takes it away.
    const auto running = fsutil::FileLock::tryLock(dir.path() / "img/TEMP_SWAP.Ab12Cd", true);
    // Both locks are held until the test ends, so the zip runs while two of the staging folders
    // are in use.
    const auto alsoRunning = fsutil::FileLock::tryLock(dir.path() / "img/sub/temp_swap.old", true);
    writeFile(dir / "img/TEMP_out.zip.4242-17.tmp", "a zip write that was killed");
    writeFile(dir / "img/sub/TEMP_CUSTOMER.tbl.part", "an old part file");
    ASSERT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Success);
    std::vector<ZipEntryInfo> entries;
    ASSERT_EQ(zip.ListZipFile(entries), result::Success);
    std::set<std::u16string> names;
    for (const auto& entry : entries)
        names.insert(entry.name);
    // Seven names: the seven source files, with nothing from any staging folder and no stale
    // temporary file.
    EXPECT_EQ(names, (std::set<std::u16string>{u"abc.ADD", u"CUSTOMER.tbl", u"NOEXT", u"empty.tbl",
                                               u"TEMP_abc.ADD", u"temp_lower.dat", u"sub/inner.txt"}));
}

// Under the program's name rules ABC.add and abc.ADD are one file: the old one leaves in the swap that brings
// the new one, and an entry's folders are the ones already there, whatever their case.
TEST_F(ZipFaultTest, AnOldFileUnderAnotherCaseLeavesInTheSameSwap) {
    using testsupport::CraftedEntry;
    // An unencrypted archive with abc.ADD at the top and Sub/Inner.TXT in a folder whose case
    // differs from the one already in t.
    writeFile(dir / "case.zip",
              testsupport::CraftedZip{{CraftedEntry{.name = "abc.ADD", .data = "new dictionary"},
                                       CraftedEntry{.name = "Sub/Inner.TXT", .data = "new inner"}}}
                  .bytes());
    zip.SetProperty(dispid::PreservePaths, true);
    zip.SetProperty(dispid::EncryptionPassword, u"");
    std::filesystem::create_directories(dir.path() / "t/SUB");
    writeFile(dir / "t/ABC.add", "old dictionary");
    writeFile(dir / "t/SUB/inner.txt", "old inner");
    writeFile(dir / "t/keep.txt", "kept");
    ASSERT_EQ(unzipTo(dir / "case.zip", dir / "t"), result::Success);
    // abc.ADD takes the entry's case and ABC.add is gone. Inner.TXT lands in the existing SUB
    // folder under the entry's case, and keep.txt is left alone.
    EXPECT_EQ(folderContents(dir.path() / "t"),
              (std::map<std::string, std::string>{
                  {"abc.ADD", "new dictionary"}, {"SUB/Inner.TXT", "new inner"}, {"keep.txt", "kept"}}));

    // A folder under the entry's name in another case cannot leave with the swap: nothing is replaced.
    std::filesystem::create_directories(dir.path() / "u/ABC.add");
    writeFile(dir / "u/SUB", "a file where the entry's folder goes");
    const auto before = folderContents(dir.path() / "u");
    EXPECT_EQ(unzipTo(dir / "case.zip", dir / "u"), result::CannotWriteFile);
    // The detail names the folder in the case found on disk.
    EXPECT_NE(zip.LastDetail().find(dir / "u/ABC.add"), std::string::npos) << zip.LastDetail();
    EXPECT_EQ(folderContents(dir.path() / "u"), before);
    expectNoLeftovers(dir.path() / "u");
}

// With replacing turned off (zipctl without --force), a file to extract that exists under any case of its
// name refuses the extraction, naming the first such file; nothing is written.
TEST_F(ZipFaultTest, ExistingFilesRefuseTheExtractionWhenReplacingIsOff) {
    // Replacing is on at the start, and the rest of the test turns it off.
    EXPECT_TRUE(zip.ReplaceExisting()) << "the window's Restore relies on replacing";
    zip.setReplaceExisting(false);
    zip.setZipFilename(toUtf16(dir / "good.zip"));
    std::vector<ZipEntryInfo> entries;
    ASSERT_EQ(zip.ListZipFile(entries), result::Success);
    // The first entry, in listing order, whose file exists in the target; the target holds
    // CUSTOMER.tbl and LARGE.tbl from SetUp.
    std::string first; // the first entry, in the zip's order, that is in the target
    for (const auto& entry : entries)
        if (first.empty() && std::filesystem::exists(dir.path() / "target" / fsutil::toUtf8(entry.name)))
            first = dir / ("target/" + fsutil::toUtf8(entry.name));

    writeFile(dir / "other/large.TBL", "");
    std::filesystem::create_directories(dir.path() / "other");
    // large.TBL differs only in case from the entry LARGE.tbl, which is enough to refuse.
    writeFile(dir / "other/large.TBL", "under another case");
    const struct {
        std::string folder, named;
    } cases[] = {{"target", first}, {"other", dir / "other/large.TBL"}};
    for (const auto& c : cases) {
        const auto before = folderContents(dir.path() / c.folder);
        EXPECT_EQ(unzipTo(dir / "good.zip", dir / c.folder), result::TargetExists) << c.folder;
        // LastDetail is exactly the path of the file found, and the result text contains it.
        EXPECT_EQ(zip.LastDetail(), c.named);
        EXPECT_NE(zip.DescribeResult(0, result::TargetExists).find(toUtf16(c.named)), std::u16string::npos);
        EXPECT_EQ(folderContents(dir.path() / c.folder), before);
        expectNoLeftovers(dir.path() / c.folder);
    }
    // A folder that does not exist holds no conflicting file, so the extraction succeeds even with
    // replacing off.
    EXPECT_EQ(unzipTo(dir / "good.zip", dir / "fresh"), result::Success);
    zip.setReplaceExisting(true);
    // With replacing back on, the target must end up identical to the fresh extraction.
    EXPECT_EQ(unzipTo(dir / "good.zip", dir / "target"), result::Success);
    EXPECT_TRUE(folderContents(dir.path() / "target") == folderContents(dir.path() / "fresh"));
}

// Every extracted file, and the staging folder that names them, is on the disk before the swap makes them
// the folder's files: a failing flush of any of them replaces nothing.
TEST_F(ZipFaultTest, ExtractedFilesAreFlushedBeforeTheSwap) {
    zip.setZipFilename(toUtf16(dir / "good.zip"));
    std::vector<ZipEntryInfo> entries;
    ASSERT_EQ(zip.ListZipFile(entries), result::Success);
    const auto before = folderContents(dir.path() / "target");
    size_t failing = 0;
    // Moves the failing flush one step further each round until an extraction gets through; every
    // failed round must replace nothing and leave no staging behind.
    for (;; ++failing) {
        std::int32_t code;
        {
            ScopedFaults faults({.failingSync = static_cast<int>(failing)});
            code = unzipTo(dir / "good.zip", dir / "target");
        }
        if (code == result::Success) break;
        EXPECT_EQ(code, result::DeviceError) << "flush " << failing;
        EXPECT_NE(zip.LastDetail().find("cannot flush"), std::string::npos) << zip.LastDetail();
        EXPECT_TRUE(folderContents(dir.path() / "target") == before) << "flush " << failing;
        expectNoLeftovers(dir.path() / "target");
        // Stops the loop if flushes never run out.
        ASSERT_LT(failing, 100u);
    }
    // good.zip holds six files here (abc.ADD, CUSTOMER.tbl, NOEXT, empty.tbl, LARGE.tbl and
    // RANDOM.bin), so at least seven flushes must have been made to fail before success.
    EXPECT_GE(failing, entries.size() + 1) << "one flush per file, then the staging folder's";
}

// A backup or restore holds its folder exclusively while it swaps the files: a zip of that folder, or an
// extraction into it, is refused and says so. Zip and unzip hold the lock themselves while they run.
TEST_F(ZipFaultTest, ZipAndUnzipHoldTheFolderLock) {
    const std::u16string inUse =
        u"the folder " + toUtf16(dir / "img") + u" is in use by a backup, restore or extraction";
    {
        // An exclusive lock on img, as a backup holds it, for the rest of this block.
        const fsutil::FileLock backup =
            fsutil::lockFolder(fsutil::CheckedPath::ofNative(dir.path() / "img"), true);
        ASSERT_TRUE(backup);
        EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::FolderInUse);
        EXPECT_NE(zip.DescribeResult(0, result::FolderInUse).find(inUse), std::u16string::npos);
        EXPECT_NE(zip.DescribeResult(0, result::FolderInUse).find(toUtf16(dir / "img")),
                  std::u16string::npos);
        // Extraction into a locked folder is refused too.
        EXPECT_EQ(unzipTo(dir / "good.zip", dir / "img"), result::FolderInUse);
    }
    {
        // A lock on the subfolder alone still blocks a zip that descends into it, and the detail
        // is that subfolder's path.
        const fsutil::FileLock restore =
            fsutil::lockFolder(fsutil::CheckedPath::ofNative(dir.path() / "img/sub"), true);
        zip.SetProperty(dispid::ProcessSubfolders, true);
        EXPECT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::FolderInUse);
        EXPECT_EQ(zip.LastDetail(), dir / "img/sub");
        // Turned off again so the later zips of img see only its own files.
        zip.SetProperty(dispid::ProcessSubfolders, false);
    }
    EXPECT_TRUE(readFile(dir / "out.zip") == "the previous good backup");
    {
        // A shared lock blocks an extraction into the folder but still allows a zip of it.
        const fsutil::FileLock reader =
            fsutil::lockFolder(fsutil::CheckedPath::ofNative(dir.path() / "target"), false); // a connection
        const auto before = folderContents(dir.path() / "target");
        EXPECT_EQ(unzipTo(dir / "good.zip", dir / "target"), result::FolderInUse);
        EXPECT_TRUE(folderContents(dir.path() / "target") == before);
        EXPECT_EQ(zipFolder(dir / "t.zip", dir / "target/*.*"), result::Success) << "readers share";
    }
    bool zipHeld = true, unzipHeld = true;
    // While the control runs, an exclusive tryLock on img must fail during the zip, and a shared
    // tryLock on target must fail during the extraction. So the zip holds a lock on its source,
    // and the extraction holds an exclusive one.
    zip.OnFileStatus = [&](IZipControl& sender, const std::u16string&, std::int32_t, std::int32_t,
                           std::int32_t, std::int16_t, std::int16_t, bool) {
        if (sender.ActiveOperation() == zoZip)
            zipHeld &= !fsutil::FileLock::tryLock(dir.path() / "img", true);
        if (sender.ActiveOperation() == zoUnzip)
            unzipHeld &= !fsutil::FileLock::tryLock(dir.path() / "target", false);
    };
    ASSERT_EQ(zipFolder(dir / "out.zip", dir / "img/*.*"), result::Success);
    ASSERT_EQ(unzipTo(dir / "good.zip", dir / "target"), result::Success);
    EXPECT_TRUE(zipHeld);
    EXPECT_TRUE(unzipHeld);
}

// Entries of every method the reader supports, encrypted with WinZip AES by 7-Zip and by libzip.
TEST_F(ZipFaultTest, EncryptedEntriesOfEveryMethodTheReaderSupports) {
    if (!haveTool("7z")) GTEST_SKIP() << "7z is not installed";
    const auto expected = expectedSelection();
    const std::string files = "abc.ADD CUSTOMER.tbl LARGE.tbl RANDOM.bin NOEXT empty.tbl";
    // AES of three key sizes and ZipCrypto over BZip2, BZip2 with only a password given, and
    // AES-192 over Deflate.
    for (const char* options : {"-mem=AES256 -m0=BZip2", "-mem=AES128 -m0=BZip2", "-mem=ZipCrypto -m0=BZip2",
                                "-m0=BZip2", "-mem=AES192 -m0=Deflate"}) {
        // 7z a adds to an archive that already exists, so each round starts from a fresh file.
        std::filesystem::remove(dir / "7z.zip");
        ASSERT_EQ(shell("cd '" + (dir / "img") + "' && 7z a -tzip " + options + " -p" + kPassword +
                        " ../7z.zip " + files),
                  0);
        std::filesystem::remove_all(dir / "7z.out");
        ASSERT_EQ(unzipTo(dir / "7z.zip", dir / "7z.out"), result::Success)
            << options << ": " << zip.LastDetail();
        EXPECT_TRUE(folderContents(dir.path() / "7z.out") == expected) << options;
    }
    std::string damaged = readFile(dir / "img/../7z.zip");
    ASSERT_EQ(shell("cd '" + (dir / "img") + "' && 7z a -tzip -mem=AES256 -m0=BZip2 -p" + kPassword +
                    " ../bz.zip LARGE.tbl"),
              0);
    // An archive holding only LARGE.tbl, with one byte flipped in the middle, which must fail that
    // entry's check by name.
    damaged = readFile(dir / "bz.zip");
    damaged[damaged.size() / 2] ^= 0x10;
    writeFile(dir / "bz-damaged.zip", damaged);
    EXPECT_EQ(unzipTo(dir / "bz-damaged.zip", dir / "d.out"), result::DamagedArchive);
    EXPECT_NE(zip.LastDetail().find("the entry LARGE.tbl failed its check"), std::string::npos)
        << zip.LastDetail();

    // The second argument asks whether libzip can compress with BZip2; it can only write the
    // archive below when it can.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) {
        int error = 0;
        zip_t* za = zip_open((dir / "libzip.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        for (const auto& [name, bytes] : expected) {
            const auto index = static_cast<zip_uint64_t>(
                zip_file_add(za, name.c_str(), zip_source_buffer(za, bytes.data(), bytes.size(), 0), 0));
            // BZip2 at level 9, encrypted with AES-256, for each expected file.
            zip_set_file_compression(za, index, ZIP_CM_BZIP2, 9);
            zip_file_set_encryption(za, index, ZIP_EM_AES_256, kPassword);
        }
        ASSERT_EQ(zip_close(za), 0);
        ASSERT_EQ(unzipTo(dir / "libzip.zip", dir / "libzip.out"), result::Success) << zip.LastDetail();
        EXPECT_TRUE(folderContents(dir.path() / "libzip.out") == expected);
    }

    // A method the reader does not support is named, with the entry.
    ASSERT_EQ(shell("cd '" + (dir / "img") + "' && 7z a -tzip -mem=AES256 -m0=LZMA -p" + kPassword +
                    " ../lzma.zip abc.ADD"),
              0);
    // LZMA is refused as unsupported, and the text names both the entry and the method.
    EXPECT_EQ(unzipTo(dir / "lzma.zip", dir / "lzma.out"), result::UnsupportedEntry);
    EXPECT_NE(
        zip.DescribeResult(0, result::UnsupportedEntry).find(u"the entry abc.ADD is compressed with LZMA"),
        std::u16string::npos);
}

class CraftedZipTest : public ::testing::Test {
  protected:
    // Paths are kept so crafted names reach the extraction as written.
    void SetUp() override { zip.SetProperty(dispid::PreservePaths, true); }

    // Writes the bytes to crafted.zip, points the control at it and the target, then either tests
    // or extracts. zoTest selects TestZipFile, and any other value extracts.
    std::int32_t run(std::int32_t operation, const std::string& bytes, const std::string& target = "out") {
        writeFile(dir / "crafted.zip", bytes);
        zip.setZipFilename(toUtf16(dir / "crafted.zip"));
        zip.setUnzipToFolder(toUtf16(dir / target));
        return operation == zoTest ? zip.TestZipFile() : zip.UnzipFiles();
    }

    TempDir dir;
    TZipControl zip;
};

// What libzip would take on trust is refused before any entry is read, in words that say what is wrong
// and where: overlapping entries (a zip bomb), data outside the file or in the directory, a damaged
// directory, two entries of one name, a split zip, an encrypted directory, a method not supported.
TEST_F(CraftedZipTest, MalformedArchivesAreRefusedByNameBeforeAnythingIsRead) {
    using testsupport::CraftedEntry;
    using testsupport::CraftedZip;
    // Two small stored entries whose local headers and data are really written.
    const CraftedEntry a{.name = "a.txt", .data = "alpha"}, b{.name = "b.txt", .data = "bravo"};
    // Copies an entry under a new name with no local header of its own, so its directory record
    // points at whatever lies at offset.
    const auto alias = [](CraftedEntry entry, const std::string& name, std::uint64_t offset) {
        entry.name = name;
        entry.withLocal = false;
        entry.offset = offset;
        return entry;
    };
    // A stored entry whose data hold a whole second entry, header and all.
    const CraftedEntry inner{.name = "inner.bin", .data = "the kernel"};
    // A stored entry whose data are a whole local header and data of another entry.
    const CraftedEntry outer{.name = "outer.bin", .data = testsupport::localHeader(inner) + inner.data};
    std::string brokenDirectory = CraftedZip{{a, b}}.bytes();
    // Finds the last central header's signature and overwrites its third byte, so that header no
    // longer starts with a valid signature.
    brokenDirectory[brokenDirectory.rfind("PK\x01\x02") + 2] = 9;
    CraftedEntry crcFails = a;
    // The CRC is computed from data, so these stored bytes, one letter off, fail the check.
    crcFails.stored = "alphA";
    CraftedEntry longer = b;
    // The directory claims 400 compressed bytes where five were written, so the data would run
    // into the directory.
    longer.compressedSize = 400;
    CraftedEntry masked = a;
    // General purpose bit 13, which marks an encrypted central directory.
    masked.flags = 0x2000;
    CraftedEntry strong = b;
    // Bit 0 marks the entry as encrypted, and bit 6 asks for PKWARE strong encryption.
    strong.flags = 0x41;
    // A Unix symbolic-link mode: testing passes, but extraction refuses it.
    CraftedEntry link{.name = "evil", .data = "/etc/passwd", .attributes = (S_IFLNK | 0777u) << 16};
    // Bit 11 says the name is UTF-8, but the name holds a lone Latin-1 byte.
    const CraftedEntry falseUtf8{.name = "marked\xE9.txt", .data = "m", .flags = 0x800};
    const CraftedEntry ppmd{.name = "p.txt", .data = "x", .stored = "zzzz", .method = 98};
    // A complete deflate stream of "charlie" followed by two stray bytes inside the stored data.
    const CraftedEntry trailing{.name = "t.txt",
                                .data = "charlie",
                                .stored = testsupport::deflated("charlie", 6, Z_NO_FLUSH, 100) + "ZZ",
                                .method = 8};

    const struct {
        const char* what;
        std::string bytes;
        std::int32_t testCode, unzipCode;
        std::vector<std::u16string> named; // in the text of the result
    } cases[] = {
        {"many entries over one block",
         CraftedZip{{a, alias(a, "e2", 0), alias(a, "e3", 0)}}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the entries a.txt and e2 overlap"}},
        {"an entry inside another",
         CraftedZip{{outer, alias(inner, "inner.bin", 30 + outer.name.size())}}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the entries outer.bin and inner.bin overlap"}},
        {"data that reach into the directory",
         CraftedZip{{a, longer}}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the archive's directory is damaged", u"b.txt"}},
        {"a local header past the end",
         CraftedZip{{a, alias(b, "b.txt", 100000)}}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the archive's directory is damaged", u"b.txt"}},
        {"a directory past the end",
         CraftedZip{.entries = {a}, .directoryOffset = 100000}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the archive's directory is damaged"}},
        {"more entries than the directory holds",
         CraftedZip{.entries = {a}, .count = 9}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the archive's directory is damaged"}},
        {"a broken central header",
         brokenDirectory,
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the archive's directory is damaged"}},
        {"an entry that fails its check",
         CraftedZip{{b, crcFails}}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the entry a.txt failed its check"}},
        {"bytes after the end of an entry's compressed data",
         CraftedZip{{a, trailing}}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the entry t.txt failed its check: bytes follow the end of its compressed data"}},
        {"two entries of one name",
         CraftedZip{{a, b, a}}.bytes(),
         result::DuplicateName,
         result::DuplicateName,
         {u"two entries named a.txt"}},
        {"a split zip",
         CraftedZip{.entries = {a}, .disk = 1, .directoryDisk = 1}.bytes(),
         result::UnsupportedArchive,
         result::UnsupportedArchive,
         {u"split"}},
        {"an encrypted directory",
         CraftedZip{{masked}}.bytes(),
         result::UnsupportedArchive,
         result::UnsupportedArchive,
         {u"directory is encrypted"}},
        {"an unsupported method",
         CraftedZip{{a, ppmd}}.bytes(),
         result::UnsupportedEntry,
         result::UnsupportedEntry,
         {u"the entry p.txt is compressed with PPMd"}},
        {"an unsupported encryption",
         CraftedZip{{a, strong}}.bytes(),
         result::UnsupportedEntry,
         result::UnsupportedEntry,
         {u"the entry b.txt is encrypted with PKWARE strong encryption"}},
        {"a symbolic link",
         CraftedZip{{a, link}}.bytes(),
         result::Success,
         result::UnsafeEntryName,
         {u"the entry evil is a symbolic link"}},
        {"not a zip file",
         std::string(3000, 'x'),
         result::NotAZipFile,
         result::NotAZipFile,
         {u"no end-of-directory record"}},
        {"a name marked as UTF-8 that is not",
         CraftedZip{{a, falseUtf8}}.bytes(),
         result::DamagedArchive,
         result::DamagedArchive,
         {u"the entry markedΘ.txt", u"marked as UTF-8"}},
        {"ZIP64 records",
         CraftedZip{.entries = {a, b}, .zip64 = true}.bytes(),
         result::Success,
         result::Success,
         {}},
    };
    // Each archive is both tested and extracted, with the output folder cleared before each run.
    for (const auto& c : cases) {
        for (const std::int32_t operation : {zoTest, zoUnzip}) {
            std::filesystem::remove_all(dir.path() / "out");
            const std::int32_t expected = operation == zoTest ? c.testCode : c.unzipCode;
            EXPECT_EQ(run(operation, c.bytes), expected)
                << c.what << " / " << operation << ": " << zip.LastDetail();
            // Successful runs skip the text and empty-folder checks.
            if (expected == result::Success) continue;
            for (const auto& named : c.named)
                EXPECT_NE(zip.DescribeResult(0, expected).find(named), std::u16string::npos)
                    << c.what << ": " << fsutil::toUtf8(zip.DescribeResult(0, expected));
            // A refused archive writes nothing at all, not even a partial file.
            EXPECT_TRUE(folderContents(dir.path() / "out").empty()) << c.what;
        }
    }
    // Relies on the ZIP64 case coming last and extraction being the last operation, so its output
    // is still in out.
    EXPECT_EQ(readFile(dir / "out/b.txt"), "bravo") << "the ZIP64 zip was extracted";
}

// Names are UTF-8 when general purpose bit 11 says so, else code page 437, whatever the bytes look like;
// Info-ZIP's Unicode path field wins while it belongs to the name beside it.
TEST_F(CraftedZipTest, NamesAreUtf8WhenFlaggedElseCodePage437) {
    using testsupport::CraftedEntry;
    const struct {
        std::string stored;
        std::uint16_t flags;
        std::string extra, expected;
    } cases[] = {
        {"latin\xE9.txt", 0, "", "latinΘ.txt"},     // Latin-1 é is CP437's Θ
        {"\x82t\x82.txt", 0, "", "été.txt"},        // CP437's é
        {"caf\xC3\xA9.txt", 0, "", "caf├⌐.txt"},    // valid UTF-8, but not marked as such
        {"utf\xC3\xA9.txt", 0x800, "", "utfé.txt"}, // marked
        {"na\x8Bve.txt", 0, testsupport::unicodePathField("na\x8Bve.txt", "naïve.txt"), "naïve.txt"},
        {"x\x82.txt", 0, testsupport::unicodePathField("another name", "stale.txt"), "xé.txt"},
    };
    testsupport::CraftedZip crafted;
    // Each entry's data is its expected name, so after extraction every file's contents equal its
    // own name.
    for (const auto& c : cases)
        crafted.entries.push_back(
            CraftedEntry{.name = c.stored, .data = c.expected, .flags = c.flags, .centralExtra = c.extra});
    writeFile(dir / "names.zip", crafted.bytes());
    zip.setZipFilename(toUtf16(dir / "names.zip"));
    std::vector<ZipEntryInfo> entries;
    ASSERT_EQ(zip.ListZipFile(entries), result::Success) << zip.LastDetail();
    // Entries must come back in the order the directory lists them, which is the order of the
    // cases.
    ASSERT_EQ(entries.size(), std::size(cases));
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(fsutil::toUtf8(entries[i].name), cases[i].expected);
        expected[cases[i].expected] = cases[i].expected;
    }
    // run writes the same bytes again and extracts them, with paths kept from SetUp.
    ASSERT_EQ(run(zoUnzip, crafted.bytes()), result::Success) << zip.LastDetail();
    EXPECT_EQ(folderContents(dir.path() / "out"), expected);
}

// A folder entry is a folder however it is marked: a trailing "/", a Unix folder mode, or the DOS folder
// attribute alone.
TEST_F(CraftedZipTest, FolderEntriesBecomeFolders) {
    using testsupport::CraftedEntry;
    // Four ways to mark a folder, plus one file inside the DOS-marked folder. also-dos has a Unix
    // host in madeBy but only the DOS folder bit set.
    const testsupport::CraftedZip crafted{
        {CraftedEntry{.name = "dos", .madeBy = 20, .attributes = 0x10},
         CraftedEntry{.name = "dos/in.txt", .data = "inside"},
         CraftedEntry{.name = "unix", .attributes = (S_IFDIR | 0755u) << 16},
         CraftedEntry{.name = "slashed/"},
         CraftedEntry{.name = "also-dos", .madeBy = (3 << 8) | 20, .attributes = 0x10}}};
    EXPECT_EQ(run(zoTest, crafted.bytes()), result::Success);
    ASSERT_EQ(run(zoUnzip, crafted.bytes()), result::Success) << zip.LastDetail();
    for (const char* folder : {"out/dos", "out/unix", "out/slashed", "out/also-dos"})
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() / folder)) << folder;
    EXPECT_EQ(readFile(dir / "out/dos/in.txt"), "inside");

    zip.SetProperty(dispid::PreservePaths, false);
    // Without paths, folder entries create nothing and in.txt lands at the top of flat.
    ASSERT_EQ(run(zoUnzip, crafted.bytes(), "flat"), result::Success);
    EXPECT_EQ(folderContents(dir.path() / "flat"),
              (std::map<std::string, std::string>{{"in.txt", "inside"}}));
    // Exactly one item in flat, so no empty folders were made for the folder entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "flat"), {}), 1);

    const testsupport::CraftedZip full{
        {CraftedEntry{.name = "full", .data = "data", .madeBy = 20, .attributes = 0x10}}};
    // A folder-marked entry that carries data is damaged, and its detail says it is marked as a
    // folder.
    EXPECT_EQ(run(zoTest, full.bytes()), result::DamagedArchive);
    EXPECT_NE(zip.LastDetail().find("the entry full is marked as a folder"), std::string::npos);
}

} // namespace

namespace {

using archive::engine::Outcome;
using archive::engine::PieceInflater;
using testsupport::deflated;

struct Inflated {
    Outcome outcome;
    std::string bytes;
    // How many pieces the inflater handled on their own, as reported after finish.
    std::uint64_t alone = 0;
};

// The stream fed to an inflater with small pieces, in uneven tiles or in the sizes `feeds` gives; `failAt`:
// the emit that fails.
Inflated inflateInPieces(const std::string& stream, size_t failAt = SIZE_MAX, size_t pieceBytes = 20000,
                         std::vector<size_t> feeds = {}) {
    // Uneven tile sizes by default: 7777, then 7777 * 7 % 30011 + 1000 = 25428, then 25428 * 7 %
    // 30011 + 1000 = 28941, and so on. The last tile is cut to what is left.
    if (feeds.empty())
        for (size_t at = 0, tile = 7777; at < stream.size(); at += tile, tile = tile * 7 % 30011 + 1000)
            feeds.push_back(std::min(tile, stream.size() - at));
    Inflated result;
    size_t emits = 0;
    PieceInflater inflater(
        pieceBytes, 400000, 3,
        [&](const std::uint8_t* data, size_t size) {
            // Emits are counted from 1, so failAt 5 fails the fifth one; the default SIZE_MAX is
            // never reached.
            if (++emits == failAt) return Outcome(result::DiskFull, "the disk is full");
            result.bytes.append(reinterpret_cast<const char*>(data), size);
            return Outcome();
        },
        [](const std::string& what) { return Outcome(result::DamagedArchive, what); });
    size_t at = 0;
    for (const size_t size : feeds) {
        result.outcome = inflater.feed(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, size);
        at += size;
        // The first failing feed ends the run without calling finish, and its outcome is the
        // result.
        if (!result.outcome.ok()) return result;
    }
    result.outcome = inflater.finish();
    // Read after finish, so it counts every piece of the stream.
    result.alone = inflater.piecesAlone();
    return result;
}

std::string tableRows(size_t count) {
    std::string rows;
    for (size_t i = 0; i < count; ++i)
        rows += "row " + std::to_string(i * 7919 % 100003) + " account " + std::to_string(i % 97) + "; ";
    return rows;
}

} // namespace

// Every stream gives exactly its bytes, whether its pieces stand on their own or must be inflated in order:
// chunks that stand alone (as the writer's large files, and full flushes), sync flushes after which the
// stream refers back across the cut, stored blocks whose data hold the cut pattern, a stream with no cut at
// all, and zeros that inflate to more than a piece may hold.
TEST(PieceInflaterTest, EveryStreamGivesItsBytesWhereverItIsCut) {
    const std::string rows = tableRows(30000), many = tableRows(200000);
    std::string patterned;
    // Two of every three steps append the four bytes 00 00 FF FF, the pattern zlib's flushes
    // leave, so the data itself is full of false cut points.
    for (size_t i = 0; i < 60000; ++i)
        patterned += i % 3 ? std::string("\0\0\xFF\xFF", 4) : std::string("ab");
    const struct {
        const char* what;
        std::string stream, data;
        bool standsAlone;
    } cases[] = {
        {"chunks that stand alone", deflated(rows, 6, Z_FULL_FLUSH, 40000), rows, true},
        {"sync flushes that refer back", deflated(rows, 6, Z_SYNC_FLUSH, 40000), rows, false},
        {"stored blocks holding the cut pattern", deflated(patterned, 0, Z_FULL_FLUSH, 30000), patterned,
         false},
        {"no cut at all", deflated(many, 6, Z_NO_FLUSH, 40000), many, false},
        {"zeros beyond a piece's room", deflated(std::string(3 << 20, '\0'), 6, Z_FULL_FLUSH, 100000),
         std::string(3 << 20, '\0'), false},
    };
    for (const auto& c : cases) {
        const Inflated inflated = inflateInPieces(c.stream);
        EXPECT_TRUE(inflated.outcome.ok()) << c.what << ": " << inflated.outcome.detail;
        EXPECT_TRUE(inflated.bytes == c.data) << c.what;
        // Only full flushes cut the stream into pieces that must be inflated on their own, and
        // more than three of them must be.
        if (c.standsAlone) {
            EXPECT_GT(inflated.alone, 3u) << c.what;
        }
    }
}

// A piece that gives less than deflate's 32 KiB of history, ending at a block boundary or inside a block,
// leaves the part after it to refer back across it: a long part, a short record, then the long part's tail
// again, fed a part at a time.
TEST(PieceInflaterTest, ShortPiecesKeepTheHistoryBeforeThem) {
    const std::string text = tableRows(4000), record = "a short record",
                      tail = text.substr(text.size() - 20000);
    for (const int flush : {Z_SYNC_FLUSH, Z_NO_FLUSH}) {
        // A long text, a short record, then the last 20000 bytes of the text again, compressed
        // with a flush after each part so the tail can refer back past the record.
        const auto parts = testsupport::deflatedParts({text, record, tail}, 6, flush);
        // Pieces of 16 bytes, fed exactly one part at a time. Under Z_NO_FLUSH zlib may hold
        // output back, so a part can be short or empty and its bytes arrive with a later part.
        const Inflated inflated = inflateInPieces(parts[0] + parts[1] + parts[2], SIZE_MAX, 16,
                                                  {parts[0].size(), parts[1].size(), parts[2].size()});
        EXPECT_TRUE(inflated.outcome.ok()) << flush << ": " << inflated.outcome.detail;
        EXPECT_TRUE(inflated.bytes == text + record + tail) << flush;
    }
}

// A damaged stream fails as it would inflated in order, naming what is wrong, and what was emitted before
// is the stream's own: cut short, bytes after its end, an invalid block where a piece starts, a failing
// write.
TEST(PieceInflaterTest, DamageAndFailuresEndTheStreamInOrder) {
    const std::string rows = tableRows(30000);
    const std::string good = deflated(rows, 6, Z_FULL_FLUSH, 40000);
    // The first full-flush marker at or after a third of the stream; the damaged case inserts a
    // byte right after it, where a piece begins.
    const size_t third = good.find(std::string("\0\0\xFF\xFF", 4), good.size() / 3) + 4;
    const struct {
        const char* what;
        std::string stream;
        size_t failAt;
        std::int32_t code;
        const char* says;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 50), SIZE_MAX, result::DamagedArchive, "end too early"},
        {"bytes after the end", good + std::string("\x03\x00", 2), SIZE_MAX, result::DamagedArchive,
         "bytes follow the end"},
        {"an invalid block at a cut", good.substr(0, third) + "\x07" + good.substr(third), SIZE_MAX,
         result::DamagedArchive, "invalid"},
        {"a failing write", good, 5, result::DiskFull, "the disk is full"},
    };
    // Each damaged stream must end with its code and a detail naming the problem.
    for (const auto& c : cases) {
        const Inflated inflated = inflateInPieces(c.stream, c.failAt);
        EXPECT_EQ(inflated.outcome.code, c.code) << c.what << ": " << inflated.outcome.detail;
        EXPECT_NE(inflated.outcome.detail.find(c.says), std::string::npos)
            << c.what << ": " << inflated.outcome.detail;
        // Whatever was emitted before the failure must be a prefix of the real data, never bytes
        // that were not in the stream.
        EXPECT_TRUE(rows.compare(0, inflated.bytes.size(), inflated.bytes) == 0) << c.what;
    }
}

namespace {
// Where zlib's inflate, stopping at every block's end, finds the final block and the stream's end.
archive::engine::StreamEnds streamEndsByInflating(const std::string& stream) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("zlib cannot start");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::vector<Bytef> out(1 << 16);
    archive::engine::StreamEnds ends;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Z_BLOCK makes inflate stop at block boundaries; any return but Z_OK throws.
        if (inflate(&z, Z_BLOCK) != Z_OK) throw std::runtime_error("zlib cannot inflate the stream");
        // Bit 128 of data_type is set only when inflate stopped at a block boundary; other stops
        // just continue.
        if (!(z.data_type & 128)) continue;
        // Consumed input in bits, less the unused bits of the last byte given in data_type's low
        // three bits: 10 bytes consumed with 3 unused give 77.
        const size_t bits = (stream.size() - z.avail_in) * 8 - static_cast<size_t>(z.data_type & 7);
        // Bit 64 says inflate is in the last block.
        if (z.data_type & 64) {
            ends.end = bits;
            break;
        }
        ends.lastBlock = bits;
    }
    inflateEnd(&z);
    return ends;
}

std::string libdeflated(const std::string& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    // The buffer is sized by libdeflate's bound for this input, then cut to the length actually
    // written.
    std::string out(libdeflate_deflate_compress_bound(compressor, data.size()), '\0');
    out.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}
} // namespace

// The writer finds a chunk's final block by reading the codes alone: it finds the very bits inflating finds,
// in streams of every block type (stored, fixed, dynamic, empty stored blocks of flushes), and refuses a
// stream cut anywhere or with a block of no known type.
TEST(DeflateBlocksTest, TheFinalBlockIsFoundWhereInflatingFindsItAndDamageIsRefused) {
    std::string random(300000, '\0');
    std::uint32_t seed = 7;
    // High bits of a linear congruential sequence.
    for (auto& c : random)
        c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 23);
    // Copies of every length from every distance, between random bytes: every length and distance code.
    std::string copies = random.substr(0, 40000);
    while (copies.size() < 600000) {
        seed = seed * 1103515245 + 12345;
        // Lengths from 3 to 258 and distances from 1 to 32768, deflate's full ranges; for example,
        // (seed >> 8) % 256 = 255 gives a length of 258.
        const size_t length = 3 + (seed >> 8) % 256, distance = 1 + (seed >> 3) % 32768;
        // Copied one byte at a time, so a distance shorter than the length repeats the bytes just
        // written, as deflate's copies do.
        for (size_t i = 0; i < length; ++i)
            copies += copies[copies.size() - distance];
        // Zero to four random bytes between copies.
        copies += random.substr((seed >> 11) % 1000, (seed >> 13) % 5);
    }
    const std::string rows = tableRows(40000), mixed = rows.substr(0, 200000) + random + rows;
    const struct {
        const char* what;
        std::string stream;
    } cases[] = {
        {"libdeflate 1, table rows", libdeflated(rows, 1)},
        {"libdeflate 6, rows and random bytes", libdeflated(mixed, 6)},
        {"libdeflate 12, table rows", libdeflated(rows, 12)},
        {"libdeflate 6, copies", libdeflated(copies, 6)},
        {"zlib, copies in fixed codes", deflated(copies, 9, Z_NO_FLUSH, 1 << 20, Z_FIXED)},
        {"libdeflate 6, random bytes (stored)", libdeflated(random, 6)},
        {"libdeflate 6, nothing", libdeflated("", 6)},
        {"libdeflate 6, one byte", libdeflated("x", 6)},
        {"zlib, stored with flushes", deflated(rows, 0, Z_SYNC_FLUSH, 70000)},
        {"zlib, fixed codes", deflated(rows, 6, Z_NO_FLUSH, 1 << 20, Z_FIXED)},
        {"zlib, Huffman only with sync flushes", deflated(mixed, 6, Z_SYNC_FLUSH, 50000, Z_HUFFMAN_ONLY)},
        {"zlib, runs", deflated(std::string(500000, 'a') + rows, 9, Z_FULL_FLUSH, 100000, Z_RLE)},
    };
    for (const auto& c : cases) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.stream.data()), c.stream.size());
        // findStreamEnds must agree with zlib on both positions, counted in bits.
        const auto found = archive::engine::findStreamEnds(bytes);
        const auto expected = streamEndsByInflating(c.stream);
        EXPECT_EQ(found.lastBlock, expected.lastBlock) << c.what;
        EXPECT_EQ(found.end, expected.end) << c.what;
        // Cuts at zero, at a third and just before the last byte must all throw.
        for (const size_t cut : {size_t{0}, bytes.size() / 3, bytes.size() - 1})
            if (cut < bytes.size()) {
                EXPECT_THROW(archive::engine::findStreamEnds(bytes.first(cut)), std::runtime_error)
                    << c.what << ", cut at " << cut;
            }
    }
    std::string unknownType = libdeflated(rows, 6);
    unknownType[0] = static_cast<char>(unknownType[0] | 6); // block type 3
    // A dynamic block whose literal code leaves codes unused, which inflating refuses too.
    const std::string incomplete(
        "\xed\xce\x41\x11\x00\x00\x08\x03\xa0\xac\xb3\x7f\x08\x53\xec\xf4\x01\x09\xdc\x48"
        "\x00\xe0\x81\xb9\x8e\x00\x00\x15\x0b",
        29);
    // Both bad streams must be refused by zlib and by findStreamEnds alike.
    for (const auto& bad : {unknownType, incomplete}) {
        EXPECT_THROW(streamEndsByInflating(bad), std::runtime_error);
        EXPECT_THROW(archive::engine::findStreamEnds(
                         std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size())),
                     std::runtime_error);
    }
}

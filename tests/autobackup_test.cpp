/*
 * Tests the automatic backup run of TForm1 against a real program folder. makeCompanies builds an
 * MCOMPANY table plus one dictionary per company, and settingsWithRoot or writeSettings writes
 * KORVA.ini. run() then builds the form with fake dialogs and delivers one timer tick. The tests
 * check what run() leaves behind: the copies under the backup folder against companyDump, the
 * form's fields and visibility, and the lines the fake dialogs recorded. The setup helpers must
 * therefore be called before run().
 */
#include "tests/WindowFixture.h"

#include <QTimer>

using dbserver::admin::Row;

namespace {

// A program folder of five companies, inserted out of code order, one code stored with trailing blanks.
class AutoBackupTest : public WindowTest {
  protected:
    // Each test starts from an empty program folder. The loop in
    // ACompanyTableWithoutItsIndexOrCodeFieldFails repeats these two steps itself, because the
    // constructor runs only once per test.
    AutoBackupTest() {
        std::filesystem::remove_all(pf());
        std::filesystem::create_directories(pf());
    }

    std::filesystem::path pf() const { return dir.path() / "program"; }
    // The trailing slash lets callers append directly, as in folder() + "COMPANY/".
    std::string folder() const { return pf().string() + "/"; }

    // Rows go in exactly in the given order, so any code ordering seen later comes from the form.
    // Each company gets a LEDGER row "of <code>", which makes every dump differ. withIndex false
    // drops the PRIMARY index, and withCodeField false names the key field COMPANY_ID instead of
    // COMPANY_CODE.
    void makeCompanies(const std::vector<std::string>& codes, bool withIndex = true,
                       bool withCodeField = true) {
        dbserver::TDbConnection programFolder;
        programFolder.setConnectPath(folder());
        const std::string codeField = withCodeField ? "COMPANY_CODE" : "COMPANY_ID";
        std::vector<dbserver::admin::IndexDef> indexes;
        if (withIndex) indexes.push_back({"PRIMARY", {codeField}, true});
        dbserver::admin::createTable(
            programFolder, "MCOMPANY",
            {{codeField, "CHAR(8)"}, {"COMPANY_NAME", "CHAR(40)"}, {"TOTAL_STAFF", "INTEGER"}}, indexes);
        std::vector<Row> rows;
        for (const auto& code : codes)
            rows.push_back({code, "Company " + code, "3"});
        dbserver::admin::insertRows(programFolder, "MCOMPANY", rows);
        for (auto code : codes) {
            // Strips trailing blanks so "A1     " maps to folder COMPANY/A1. For an all-blank
            // code, find_last_not_of returns npos, npos + 1 wraps to 0, and the whole string is
            // erased.
            code.erase(code.find_last_not_of(' ') + 1);
            const std::string dictionary = (pf() / "COMPANY" / code / (code + ".ADD")).string();
            dbserver::admin::createDictionary(dictionary, fixed::kPassword);
            dbserver::TDbConnection company;
            company.setConnectPath(dictionary);
            company.Username = fixed::kServerUser;
            company.Password = fixed::kPassword;
            dbserver::admin::createTable(company, "LEDGER", {{"ID", "INTEGER"}, {"TEXT", "CHAR(20)"}}, {});
            dbserver::admin::insertRows(company, "LEDGER", {{"1", "of " + code}});
        }
    }

    void writeSettings(const std::string& content) { testsupport::writeFile(pf() / "KORVA.ini", content); }
    // KORVA.ini naming a backup folder that exists.
    std::string settingsWithRoot(const std::string& section = "BACKUP",
                                 const std::string& key = "BACKUP_FOLDER") {
        // The backup root sits beside the program folder, not inside it.
        const std::string root = (dir.path() / "AUTO").string();
        std::filesystem::create_directories(root);
        // For example, section "backup" and key "backup_folder" give
        // "[backup]\nbackup_folder=<root>\n".
        writeSettings("[" + section + "]\n" + key + "=" + root + "\n");
        return root;
    }

    // The form takes ownership of the fake dialogs, and dialogs keeps only a raw pointer into it.
    // Calling run() again in a loop destroys the previous form and repoints dialogs at the new
    // fake.
    TForm1& run() {
        auto fake = std::make_unique<FakeDialogs>();
        dialogs = fake.get();
        form = std::make_unique<TForm1>(TForm1Parts{std::move(fake), nullptr, folder()});
        form->show();
        // Nothing in the program enables the timer; the test delivers one tick as the timer would.
        form->Timer1->start();
        // With a direct connection the tick is handled inside this call, so the tests read the
        // run's outcome as soon as run() returns.
        QMetaObject::invokeMethod(form->Timer1, "timeout", Qt::DirectConnection);
        return *form;
    }

    std::string companyDump(const std::string& code) {
        return dump(folder() + "COMPANY/" + code + "/" + code + ".ADD");
    }

    // After a run, every listed control is hidden and only btn2 is shown.
    void expectControlsHidden(TForm1& w) {
        for (QWidget* control : std::initializer_list<QWidget*>{
                 w.SpeedButton1, w.btnRestore_btn1, w.DataEdit1, w.Label1, w.Label2, w.Label4, w.edtPwd})
            EXPECT_TRUE(control->isHidden()) << control->objectName().toStdString();
        EXPECT_FALSE(w.btn2->isHidden());
    }
};

// Codes are inserted as E5, B2, A1, D4, C3, yet the copies are checked for A1 through E5.
// Lowercase section and key names are still honoured.
TEST_F(AutoBackupTest, EveryCompanyInCodeOrderIntoItsOwnFolder) {
    makeCompanies({"E5", "B2", "A1     ", "D4", "C3"});
    const std::string root = settingsWithRoot("backup", "backup_folder");
    TForm1& w = run();
    for (const char* code : {"A1", "B2", "C3", "D4", "E5"})
        EXPECT_EQ(dump(root + "/" + code + "/" + code + ".ADD"), companyDump(code)) << code;
    // E5 is the last code in order, so the edits and the recorded statement all show E5. The
    // folder is joined with a backslash, for example root + "\E5".
    EXPECT_EQ(w.edtBackup->text().toStdString(), root + "\\E5");
    EXPECT_EQ(w.edtDatabaselbledt2->text().toStdString(), folder() + "COMPANY\\E5\\E5.ADD");
    EXPECT_EQ(w.edtComID->text(), "E5");
    EXPECT_EQ(statement(), "EXECUTE PROCEDURE sp_BackupDatabase('" + root + "\\E5', NULL )");
    expectControlsHidden(w);
    EXPECT_FALSE(w.isVisible()) << "the window closes, which ends the program";
    EXPECT_FALSE(w.Timer1->isActive());
    EXPECT_TRUE(w.Animate1->Active());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(dialogs->shown.empty());
}

// An operator closing the window during the run does not cut it short: the window stays until the end.
TEST_F(AutoBackupTest, ClosingTheWindowWaitsForTheRunToEnd) {
    makeCompanies({"A1", "B2", "C3"});
    const std::string root = settingsWithRoot();
    std::vector<bool> visibleAfterClose;
    // A zero-interval timer fires the first time the run processes events, so the close request
    // lands mid-run.
    auto start = std::make_unique<QTimer>();
    start->setInterval(0);
    QObject::connect(start.get(), &QTimer::timeout, [&] {
        // Guards against a firing before run() has created the form.
        if (!form) return;
        form->close();
        visibleAfterClose.push_back(form->isVisible());
    });
    start->start();
    TForm1& w = run();
    ASSERT_FALSE(visibleAfterClose.empty());
    // Only the first close, made while the run was going on, must have been refused.
    EXPECT_TRUE(visibleAfterClose.front()) << "closed while the run goes on: refused";
    for (const char* code : {"A1", "B2", "C3"})
        EXPECT_EQ(dump(root + "/" + code + "/" + code + ".ADD"), companyDump(code)) << code;
    EXPECT_FALSE(w.isVisible());
}

TEST_F(AutoBackupTest, AnEmptyCompanyTableClosesAtOnce) {
    makeCompanies({});
    settingsWithRoot();
    TForm1& w = run();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.DbConnection2.IsConnected()) << "no connection is held once the run is over";
    // No per-company folder is created when MCOMPANY has no rows.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "AUTO"));
}

// Without a backup folder that exists, nothing is written anywhere: not at the drive root, not in the
// working folder.
TEST_F(AutoBackupTest, WithoutABackupFolderNothingIsWritten) {
    makeCompanies({"B2", "A1"});
    const auto driveRoot = dir.path() / "drive";
    std::filesystem::create_directories(driveRoot);
    const ScopedDriveRoot root(driveRoot);
    // Each case must produce exactly one dialog line containing its refusal text, leave the window
    // open, and change nothing under dir. In the [OTHER] case the key sits in the wrong section,
    // so it counts as unnamed.
    const struct {
        const char* settings; // nullptr: no KORVA.ini
        const char* refusal;
    } cases[] = {
        {nullptr, "There is no settings file KORVA.ini in "},
        {"[BACKUP]\nOTHER_KEY=x\n", "names no backup folder"},
        {"[BACKUP]\nBACKUP_FOLDER=\n", "names no backup folder"},
        {"[OTHER]\nBACKUP_FOLDER=\\AUTO\n", "names no backup folder"},
        {"[BACKUP]\nBACKUP_FOLDER=\\NOT_MOUNTED\n", "does not exist"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's file; remove returns false without throwing when there is
        // none.
        std::filesystem::remove(pf() / "KORVA.ini");
        if (c.settings) writeSettings(c.settings);
        // The snapshot is taken after writing KORVA.ini, so only writes by the run itself would
        // show up as a difference.
        const auto before = testsupport::folderContents(dir.path());
        TForm1& w = run();
        ASSERT_EQ(dialogs->shown.size(), 1u) << c.refusal;
        EXPECT_NE(dialogs->shown[0].find(c.refusal), std::string::npos) << dialogs->shown[0];
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.AutoBackupCompleted);
        EXPECT_EQ(testsupport::folderContents(dir.path()), before) << c.refusal;
    }
}

TEST_F(AutoBackupTest, ARootEndingInASeparatorGivesTwoInARow) {
    makeCompanies({"A1"});
    // settingsWithRoot already wrote the file; the next line overwrites it with the
    // separator-ended root.
    const std::string root = settingsWithRoot() + "\\";
    writeSettings("[BACKUP]\nBACKUP_FOLDER=" + root + "\n");
    TForm1& w = run();
    // The form appends its own separator, so the text holds two backslashes in a row, yet the copy
    // still lands in AUTO/A1.
    EXPECT_EQ(w.edtBackup->text().toStdString(), root + "\\A1");
    EXPECT_EQ(dump((dir.path() / "AUTO/A1/A1.ADD").string()), companyDump("A1"));
}

// A company that fails is reported on its own and the run goes on with the others; the window stays.
TEST_F(AutoBackupTest, AFailingCompanyIsReportedAndTheOthersGoOn) {
    makeCompanies({"E5", "B2", "A1", "D4", "C3"});
    // Without its table file C3 cannot be backed up. C3 sits mid-order, so D4 and E5 prove the run
    // continues after a failure.
    std::filesystem::remove(pf() / "COMPANY/C3/LEDGER.tbl");
    const auto root = std::filesystem::path(settingsWithRoot());
    TForm1& w = run();
    for (const char* code : {"A1", "B2", "D4", "E5"})
        EXPECT_TRUE(std::filesystem::exists(root / code / (std::string(code) + ".ADD"))) << code;
    EXPECT_FALSE(std::filesystem::exists(root / "C3/C3.ADD"));
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_TRUE(dialogs->shown[0].starts_with(
        "error: company C3: not backed up: dbqry1: sp_BackupDatabase: the table file "))
        << dialogs->shown[0];
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.AutoBackupCompleted);
    expectControlsHidden(w);
    EXPECT_FALSE(w.Timer1->isActive());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the wait cursor is put back";
    // The fields still show E5, the last company, not the failed C3.
    EXPECT_EQ(w.edtComID->text(), "E5");
}

// A company code is a folder name under the backup folder: one that is empty, climbs out, is absolute,
// holds a separator, or differs from an earlier one only in case is refused on its own line, and nothing
// is written outside the backup folder.
TEST_F(AutoBackupTest, UnsafeCompanyCodesAreRefusedOneByOne) {
    // These rows are added after makeCompanies, so only LINK gets a dictionary below; the others
    // are refused on their code alone.
    makeCompanies({"A1", "GOOD"});
    {
        dbserver::TDbConnection programFolder;
        programFolder.setConnectPath(folder());
        dbserver::admin::insertRows(programFolder, "MCOMPANY",
                                    {{"..", "x", "1"},
                                     {"../X", "x", "1"},
                                     {"/tmp", "x", "1"},
                                     {"A\\B", "x", "1"},
                                     {"A/B", "x", "1"},
                                     {"        ", "x", "1"},
                                     {"a1", "x", "1"},
                                     {"LINK", "x", "1"}});
    }
    const auto root = std::filesystem::path(settingsWithRoot());
    std::filesystem::create_directories(dir.path() / "elsewhere");
    // LINK has a real dictionary but its target folder is a symlink leading out of the backup
    // folder, so the link alone causes the refusal.
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", root / "LINK");
    std::filesystem::create_directories(pf() / "COMPANY/LINK");
    std::filesystem::copy(pf() / "COMPANY/GOOD/GOOD.ADD", pf() / "COMPANY/LINK/LINK.ADD");
    const auto outside = testsupport::folderContents(dir.path() / "elsewhere");
    TForm1& w = run();
    std::vector<std::string> refused;
    for (const auto& line : dialogs->shown)
        refused.push_back(line.substr(0, line.find(": not backed up")));
    // Lines follow ascending code order, with the blank code trimmed to empty first. "A/B" comes
    // before "A\B" because '/' sorts below '\'. "a1" is refused as a case-only duplicate of A1.
    EXPECT_EQ(refused,
              (std::vector<std::string>{"error: company ", "error: company ..", "error: company ../X",
                                        "error: company /tmp", "error: company A/B", "error: company A\\B",
                                        "error: company LINK", "error: company a1"}));
    EXPECT_TRUE(std::filesystem::exists(root / "A1/A1.ADD"));
    EXPECT_TRUE(std::filesystem::exists(root / "GOOD/GOOD.ADD"));
    EXPECT_EQ(testsupport::folderContents(dir.path() / "elsewhere"), outside);
    // "../X" would have escaped the backup root and landed at dir/X.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "X"));
    EXPECT_TRUE(w.isVisible());
}

TEST_F(AutoBackupTest, ACompanyTableWithoutItsIndexOrCodeFieldFails) {
    // With the index present, the table has the index but no COMPANY_CODE field. Without it, the
    // field exists but has no index. Each setup expects its own single error line.
    for (const bool withIndex : {false, true}) {
        std::filesystem::remove_all(pf());
        std::filesystem::create_directories(pf());
        makeCompanies({"A1"}, withIndex, /*withCodeField=*/withIndex ? false : true);
        settingsWithRoot();
        TForm1& w = run();
        const std::string expected =
            withIndex ? "error: DbTableMCompany: Field 'COMPANY_code' not found in table MCOMPANY."
                      : "error: DbTableMCompany: table MCOMPANY has no index on COMPANY_CODE.";
        EXPECT_EQ(dialogs->shown, std::vector<std::string>{expected});
        EXPECT_TRUE(w.isVisible());
    }
}

} // namespace

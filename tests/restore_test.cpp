/*
 * Tests the restore button of TForm1 against a backup made through the same window. Each test
 * fills the access and company codes, clicks the button, and checks what was recorded. It reads
 * the dialogs shown from dialogs->shown and the statement sent from statement(). It compares
 * database contents with dump() or folderContents() snapshots, and checks the window's visibility
 * and connection path. Questions are answered from dialogs->answers, one entry per question, and
 * the tests that leave it empty expect No.
 */
#include "tests/WindowFixture.h"

using testsupport::folderContents;

namespace {

class RestoreTest : public WindowTest {
  protected:
    // A backup of company abc made through the window: the image in BACKUP_DBNAME, the zip in C:\TEMP.
    void backupFirst(TForm1& w) {
        // The ASSERT stops the test if the backup failed, and clearing the list leaves only the
        // restore's dialogs for later checks.
        w.btn2->click();
        ASSERT_EQ(dialogs->shown.back(), "plain: - Backup database completed -");
        dialogs->shown.clear();
    }
    // The access code is always the accepted one, so each test that uses this helper reaches the
    // steps after the password check.
    void fillRestore(TForm1& w, const char* code = "abc") {
        w.edtPwd->setText(fixed::kRestoreAccessCode);
        w.edtComID->setText(code);
    }
};

TEST_F(RestoreTest, AccessCodeAndCompanyCodeChecks) {
    TForm1& w = makeForm();
    // Each near miss of the access code, including an empty one, gets the password error. Only a
    // correct code with an empty company code reaches the second check, so the password is checked
    // first.
    const struct {
        const char* password;
        const char* code;
        const char* error;
    } cases[] = {
        {"qvort5807", "abc", "error: Invalid Password!"},
        {"Qvort5807 ", "abc", "error: Invalid Password!"},
        {"Qvort580", "abc", "error: Invalid Password!"},
        {"", "", "error: Invalid Password!"},
        {"Qvort5807", "", "error: Please input the company code!"},
    };
    // The list is cleared per case so each case is compared alone. An empty connection path and an
    // unchanged status label show that a refusal stops before any connection or progress text.
    for (const auto& c : cases) {
        dialogs->shown.clear();
        w.edtPwd->setText(c.password);
        w.edtComID->setText(c.code);
        w.btnRestore_btn1->click();
        EXPECT_EQ(dialogs->shown, std::vector<std::string>{c.error}) << c.password << "/" << c.code;
        EXPECT_EQ(w.con1.ConnectPath(), "") << "nothing touched";
        EXPECT_EQ(w.StatusLb->text(), "Msg:");
    }
}

// The zip name comes from the default backup file field, not from the company code, so " " still
// looks for ABC.ZIP. Each of the two clicks asks about the missing zip once, which uses up one of
// the two queued Yes answers.
TEST_F(RestoreTest, StatementTexts) {
    TForm1& w = makeForm();
    // A company code of one blank passes the check; the zip is missing, so the restore runs from the folder.
    fillRestore(w, " ");
    dialogs->answers = {true, true};
    w.btnRestore_btn1->click();
    EXPECT_EQ(statement(),
              "EXECUTE PROCEDURE sp_RestoreDatabase('D:\\DRAVELL\\BACKUP_DBNAME\\ .add','KESTA7946',"
              "'D:\\DRAVELL\\COMPANY\\abc\\abc.add', NULL )");
    EXPECT_EQ(dialogs->shown.at(0), "plain: Backup file C:\\TEMP\\ABC.ZIP is not exist in Drive !");

    // The image folder and the company code are joined with no separator: "D:\IMG" + "abc" +
    // ".add" gives "D:\IMGabc.add".
    w.edtBackup->setText("D:\\IMG");
    w.edtComID->setText("abc");
    w.edtDatabaselbledt2->setText("D:\\DRAVELL\\COMPANY\\o'brien\\ob.add");
    w.btnRestore_btn1->click();
    EXPECT_EQ(w.con1.ConnectPath(), "D:\\IMGabc.add");
    // The quote in o'brien is doubled to o''brien inside the SQL string literal.
    EXPECT_EQ(statement(), "EXECUTE PROCEDURE sp_RestoreDatabase('D:\\IMGabc.add','KESTA7946',"
                           "'D:\\DRAVELL\\COMPANY\\o''brien\\ob.add', NULL )");
}

TEST_F(RestoreTest, BackupThenRestoreToANewPathGivesTheSameRowsAndEndsTheProgram) {
    TForm1& w = makeForm();
    w.show();
    backupFirst(w);
    // With the image folder emptied and recreated, a restore that still succeeds shows that the
    // image came out of the zip.
    std::filesystem::remove_all("BACKUP_DBNAME"); // the zip alone brings the image back
    std::filesystem::create_directory("BACKUP_DBNAME");
    fillRestore(w);
    w.edtDatabaselbledt2->setText("D:\\DRAVELL\\COMPANY\\o'brien\\ob.add");
    w.btnRestore_btn1->click();
    EXPECT_EQ(dialogs->shown, std::vector<std::string>{"plain: - Restore database completed -"});
    EXPECT_EQ(dump("COMPANY/o'brien/ob.add"), dump("COMPANY/abc/abc.ADD"));
    // The status label keeps the unzip progress text after the restore.
    EXPECT_TRUE(w.StatusLb->text().startsWith("Unzipping "));
    EXPECT_FALSE(w.isVisible()) << "the window closes, which ends the program";
    // The cursor is not left as a bitmap cursor once the work ends.
    EXPECT_NE(w.cursor().shape(), Qt::BitmapCursor);
}

// The final NULL argument is what the statement carries when the image and the target have the
// same database name. Compare the 'FORCE' case further down.
TEST_F(RestoreTest, RestoreOverTheExistingDatabaseWithTheDefaults) {
    TForm1& w = makeForm();
    backupFirst(w);
    const std::string before = dump("COMPANY/abc/abc.ADD");
    dbserver::TDbConnection live;
    live.setConnectPath("COMPANY/abc/abc.ADD");
    live.Username = fixed::kServerUser;
    live.Password = fixed::kPassword;
    // The row is added after the backup, so getting the earlier dump back proves that the restore
    // replaced the live data.
    dbserver::admin::insertRows(live, "CUSTOMER", {{"C999", "Added after the backup", "1"}});
    live.setIsConnected(false);
    fillRestore(w);
    w.btnRestore_btn1->click();
    EXPECT_EQ(statement(),
              "EXECUTE PROCEDURE sp_RestoreDatabase('D:\\DRAVELL\\BACKUP_DBNAME\\abc.add','KESTA7946',"
              "'D:\\DRAVELL\\COMPANY\\abc\\abc.add', NULL )");
    EXPECT_EQ(dialogs->shown, std::vector<std::string>{"plain: - Restore database completed -"});
    EXPECT_EQ(dump("COMPANY/abc/abc.ADD"), before);
}

TEST_F(RestoreTest, AZipWithAnotherPasswordStopsBeforeTheServer) {
    TForm1& w = makeForm();
    w.show();
    // This zip holds the company's files under a different encryption password, written to the
    // path the form reads by default.
    archive::TZipControl other;
    other.SetProperty(archive::dispid::EncryptionPassword, u"another password");
    other.setZipFilename(u"C:\\TEMP\\ABC.ZIP");
    other.setFilesToProcess(u"COMPANY\\abc\\*.*");
    ASSERT_EQ(other.ZipFiles(), archive::result::Success);
    const auto live = folderContents("COMPANY/abc");
    fillRestore(w);
    w.btnRestore_btn1->click();
    // The expected message is the zip control's own text for WrongPassword. Nothing reached the
    // server and the live folder is untouched.
    EXPECT_EQ(dialogs->shown, std::vector<std::string>{"plain: " + fsutil::toUtf8(w.xZip->DescribeResult(
                                                                       0, archive::result::WrongPassword))});
    EXPECT_EQ(w.con1.ConnectPath(), "") << "no server call";
    EXPECT_EQ(folderContents("COMPANY/abc"), live);
    EXPECT_TRUE(w.isVisible());
}

TEST_F(RestoreTest, ServerFailureShowsTheErrorAndTheWindowGoesOn) {
    TForm1& w = makeForm();
    w.show();
    fillRestore(w);
    // With an empty zip name the notice shows an empty path between the two blanks. The single Yes
    // answers the question about restoring from the folder.
    w.DataEdit1->setText(""); // no zip: the restore runs from the empty image folder
    dialogs->answers = {true};
    w.btnRestore_btn1->click();
    // The three dialogs are the missing-zip notice, the question, and the server's error. The
    // image folder holds no abc.add because no backup was made.
    ASSERT_EQ(dialogs->shown.size(), 3u);
    EXPECT_EQ(dialogs->shown[0], "plain: Backup file  is not exist in Drive !");
    EXPECT_EQ(dialogs->shown[2],
              "error: The data dictionary D:\\DRAVELL\\BACKUP_DBNAME\\abc.add does not exist.");
    EXPECT_NE(w.cursor().shape(), Qt::BitmapCursor);
    EXPECT_TRUE(w.isVisible());
}

// A mistyped zip name asks before the stale image in the folder replaces the live database.
TEST_F(RestoreTest, AMissingZipAsksBeforeRestoringFromTheImageFolder) {
    TForm1& w = makeForm();
    w.show();
    backupFirst(w);
    std::filesystem::remove("C:/TEMP/ABC.ZIP");
    const auto live = folderContents("COMPANY/abc");
    fillRestore(w);
    const std::vector<std::string> asked = {
        "plain: Backup file C:\\TEMP\\ABC.ZIP is not exist in Drive !",
        "warning (default No): Restore the database from the backup image already in the folder "
        "D:\\DRAVELL\\BACKUP_DBNAME\\ instead? This replaces the live database "
        "D:\\DRAVELL\\COMPANY\\abc\\abc.add "
        "with that image."};
    w.btnRestore_btn1->click(); // answered No
    EXPECT_EQ(dialogs->shown, asked);
    // The connection path is still the one the backup set, which shows no restore connection was
    // made.
    EXPECT_EQ(w.con1.ConnectPath(), "D:\\DRAVELL\\COMPANY\\abc\\abc.add")
        << "still the backup's: no server call";
    EXPECT_EQ(folderContents("COMPANY/abc"), live);
    EXPECT_TRUE(w.isVisible());

    dialogs->shown.clear();
    dialogs->answers = {true};
    // A relative target path works as well and creates the restored database under
    // COMPANY\restored.
    w.edtDatabaselbledt2->setText("COMPANY\\restored\\r.add");
    w.btnRestore_btn1->click();
    EXPECT_EQ(dialogs->shown.back(), "plain: - Restore database completed -");
    EXPECT_EQ(dump("COMPANY/restored/r.add"), dump("COMPANY/abc/abc.ADD"));
}

TEST_F(RestoreTest, AbortDuringExtractionStopsTheRestore) {
    TForm1& w = makeForm();
    w.show();
    backupFirst(w);
    const auto live = folderContents("COMPANY/abc");
    const auto image = folderContents("BACKUP_DBNAME");
    // The original status handler is kept and called first, then Abort is clicked. The first
    // file's status therefore cancels the extraction.
    auto original = w.xZip->OnFileStatus;
    w.xZip->OnFileStatus = [&](archive::IZipControl& sender, const std::u16string& name, std::int32_t size,
                               std::int32_t comp, std::int32_t processed, std::int16_t percent,
                               std::int16_t ratio, bool completed) {
        original(sender, name, size, comp, processed, percent, ratio, completed);
        w.AbortSb->click();
    };
    // After the disconnect the connection path is still the backup's, so an unchanged path means
    // no restore call happened.
    w.con1.setIsConnected(false);
    fillRestore(w);
    w.btnRestore_btn1->click();
    EXPECT_EQ(dialogs->shown, std::vector<std::string>{"plain: " + fsutil::toUtf8(w.xZip->DescribeResult(
                                                                       0, archive::result::Cancelled))});
    EXPECT_EQ(w.con1.ConnectPath(), "D:\\DRAVELL\\COMPANY\\abc\\abc.add") << "no server call";
    EXPECT_EQ(folderContents("COMPANY/abc"), live);
    EXPECT_EQ(folderContents("BACKUP_DBNAME"), image) << "nothing half-extracted replaced the image";
    EXPECT_TRUE(w.isVisible());
}

// The image restored is the one that came out of the zip: a zip without it (empty, another company's, or
// with the dictionary alone) never brings back what the image folder held from before.
TEST_F(RestoreTest, OnlyTheImageFromTheZipIsRestored) {
    TForm1& w = makeForm();
    w.show();
    // One backup is enough because each refused case leaves the image folder as it was.
    backupFirst(w); // the image folder holds abc's whole image, which each refused restore finds still there
    const auto live = folderContents("COMPANY/abc");
    const struct {
        const char* what;
        std::vector<const char*> entries; // files of the image folder packed into the zip
        const char* refusal;
    } cases[] = {
        {"an empty zip", {}, "holds no backup image abc.add"},
        {"the dictionary alone", {"abc.ADD"}, "does not hold"},
        {"the dictionary and its manifest", {"abc.ADD", "abc.ADD.manifest"}, "does not hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("packed");
        std::filesystem::create_directories("packed");
        for (const char* name : c.entries)
            std::filesystem::copy_file(std::filesystem::path("BACKUP_DBNAME") / name,
                                       std::filesystem::path("packed") / name);
        // The empty case packs one unrelated file, so the archive is made but holds no image
        // entry.
        if (c.entries.empty()) testsupport::writeFile("packed/readme.txt", "nothing of an image");
        archive::TZipControl zip;
        // The zip uses the form's password, so the refusal comes from checking what the zip holds
        // and not from decryption.
        zip.SetProperty(archive::dispid::EncryptionPassword, fsutil::toUtf16(fixed::kPassword));
        zip.setZipFilename(u"C:\\TEMP\\OTHER.ZIP");
        zip.setFilesToProcess(u"packed\\*.*");
        // The old zip is removed so each case packs only its own entries.
        std::filesystem::remove("C:/TEMP/OTHER.ZIP");
        ASSERT_EQ(zip.ZipFiles(), archive::result::Success);
        dialogs->shown.clear();
        fillRestore(w);
        w.DataEdit1->setText("C:\\TEMP\\OTHER.ZIP");
        w.btnRestore_btn1->click();
        ASSERT_EQ(dialogs->shown.size(), 1u);
        // Each refusal is matched by a substring, since the full message names files that differ
        // from case to case.
        EXPECT_NE(dialogs->shown[0].find(c.refusal), std::string::npos) << dialogs->shown[0];
        EXPECT_EQ(folderContents("COMPANY/abc"), live);
        EXPECT_TRUE(w.isVisible());
    }
}

// Another company's image over a live database is asked about first, No by default.
TEST_F(RestoreTest, AnotherCompanysImageOverALiveDatabaseIsAskedAbout) {
    TForm1& w = makeForm();
    w.show();
    // The backup is taken with BETA as the database path, so the image and zip are named after
    // BETA.
    w.edtDatabaselbledt2->setText("D:\\DRAVELL\\COMPANY\\BETA\\BETA.ADD");
    backupFirst(w); // BETA's image and zip
    const auto live = folderContents("COMPANY/abc");
    fillRestore(w, "BETA");
    w.edtDatabaselbledt2->setText("D:\\DRAVELL\\COMPANY\\abc\\abc.add");
    w.btnRestore_btn1->click(); // answered No
    // The two dialogs are the question, answered No by default, and the error saying nothing was
    // restored.
    ASSERT_EQ(dialogs->shown.size(), 2u);
    EXPECT_EQ(
        dialogs->shown[0],
        "warning (default No): The backup image is of the database BETA.ADD, but it would replace the live "
        "database D:\\DRAVELL\\COMPANY\\abc\\abc.add. Restore it over that database?");
    EXPECT_TRUE(dialogs->shown[1].starts_with("error: Nothing was restored")) << dialogs->shown[1];
    EXPECT_EQ(folderContents("COMPANY/abc"), live);

    dialogs->shown.clear();
    dialogs->answers = {true};
    w.btnRestore_btn1->click();
    EXPECT_EQ(dialogs->shown.back(), "plain: - Restore database completed -");
    // After Yes, the statement ends in 'FORCE', because the image's database name differs from the
    // target's.
    EXPECT_EQ(statement(),
              "EXECUTE PROCEDURE sp_RestoreDatabase('D:\\DRAVELL\\BACKUP_DBNAME\\BETA.add','KESTA7946',"
              "'D:\\DRAVELL\\COMPANY\\abc\\abc.add', 'FORCE' )");
    EXPECT_EQ(dump("COMPANY/abc/abc.ADD"), dump("COMPANY/BETA/BETA.ADD"));
}

} // namespace

/*
 * Tests the backup window end to end: each test builds a window with makeForm, sometimes handing
 * it a ScriptedZip, then clicks its buttons or triggers its menu actions and checks the lines the
 * fake dialogs recorded as "kind: text", the zip component's properties, the SQL statement sent
 * and the files on disk. Some tests wrap the component's OnFileStatus or OnProgress handlers to
 * act in the middle of a compression. Others install a SlowStorage or GatedStorage through
 * ScopedStorage so that the server step lasts long enough for timers and clicks to land during it.
 * runProgram is driven through StartHooks to cover start-up failure and the program folder prompt.
 */
#include "app/Program.h"
#include "tests/WindowFixture.h"

#include <QStyle>

#include <QAction>
#include <QTimer>
#include <QToolButton>

#include "core/History.h"
#include "fsutil/Storage.h"
#include "repo/Repository.h"
#include "tests/RemoteSupport.h"
#include "transport/LocalFolder.h"

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using archive::IZipControl;
using archive::ZipValue;
using fsutil::toUtf16;
using testsupport::readFile;

namespace {

// The real component, with a setting that can be made to fail and operations that can be made to return a
// code.
class ScriptedZip final : public IZipControl {
  public:
    // Re-points the real component's events at this wrapper's own handlers and passes *this as
    // sender, so the window's handlers query this object and see its ActiveOperation override
    // rather than the inner one.
    ScriptedZip() {
        inner.OnFileStatus = [this](IZipControl&, const std::u16string& name, std::int32_t size,
                                    std::int32_t compressed, std::int32_t processed, std::int16_t percent,
                                    std::int16_t ratio, bool completed) {
            // Forwards only when the window has installed a handler; until then the inner
            // component's events are dropped.
            if (OnFileStatus)
                OnFileStatus(*this, name, size, compressed, processed, percent, ratio, completed);
        };
        inner.OnProgress = [this](IZipControl&, std::uint64_t done, std::uint64_t total) {
            if (OnProgress) OnProgress(*this, done, total);
        };
    }
    // Throws before the inner component sees the value, so the refused setting keeps whatever
    // value the inner component already held.
    void SetProperty(int id, const ZipValue& value) override {
        if (id == refusedId) throw archive::ZipError("The zip setting cannot take this value");
        inner.SetProperty(id, value);
    }
    // The by-name setter has no refusal path; only the numeric id can be made to fail.
    void SetProperty(std::string_view name, const ZipValue& value) override {
        inner.SetProperty(name, value);
    }
    ZipValue GetProperty(int id) const override { return inner.GetProperty(id); }
    ZipValue GetProperty(std::string_view name) const override { return inner.GetProperty(name); }
    // With zipResult set, the stored code is returned and nothing is compressed, so no archive is
    // written or replaced.
    std::int32_t ZipFiles() override { return zipResult ? *zipResult : inner.ZipFiles(); }
    std::int32_t UnzipFiles() override { return inner.UnzipFiles(); }
    std::int32_t TestZipFile() override { return inner.TestZipFile(); }
    std::int32_t ListZipFile(std::vector<archive::ZipEntryInfo>& entries) override {
        return inner.ListZipFile(entries);
    }
    std::u16string DescribeResult(std::int32_t kind, std::int32_t code) const override {
        return inner.DescribeResult(kind, code);
    }
    // Lets a test force the operation that the status handler sees, whatever the inner component
    // is doing.
    std::int32_t ActiveOperation() const override { return operation ? *operation : inner.ActiveOperation(); }
    void Abort() override { inner.Abort(); }
    // The three start-up calls are only counted and never forwarded; a count of 0 shows that
    // start-up stopped before reaching them.
    void CheckLibraries() override { ++startupCalls; }
    void ResetStatistics() override { ++startupCalls; }
    void ClearLastResult() override { ++startupCalls; }

    // Every call not scripted above goes to this real component, so archives are genuinely
    // written.
    archive::TZipControl inner;
    // Setting id to refuse; -1 is the starting value.
    int refusedId = -1;
    std::optional<std::int32_t> zipResult;
    std::optional<std::int32_t> operation;
    int startupCalls = 0;
};

// std::get throws std::bad_variant_access if the property does not hold a string, which fails the
// test instead of comparing.
std::u16string property(TForm1& form, int id) {
    return std::get<std::u16string>(form.xZip->GetProperty(id));
}

// Checks the window as first shown, its default texts, geometry, focus order and panel bevels,
// then checks which widgets follow a resize.
TEST_F(WindowTest, StartState) {
    TForm1& w = makeForm();
    w.show();
    w.activateWindow();
    // Lets the show and activation events run, so the focus widget has been set before it is
    // checked.
    QApplication::processEvents();
    EXPECT_EQ(w.windowTitle(), "Backup & Restore Utility");
    EXPECT_EQ(w.size(), QSize(761, 334));
    const std::pair<QLineEdit*, const char*> edits[] = {
        {w.edtBackup, "D:\\DRAVELL\\BACKUP_DBNAME\\"},
        {w.edtDatabaselbledt2, "D:\\DRAVELL\\COMPANY\\abc\\abc.add"},
        {w.edtComID, ""},
        {w.DataEdit1, "C:\\TEMP\\ABC.ZIP"},
        {w.edtPwd, ""}};
    for (const auto& [edit, text] : edits)
        EXPECT_EQ(edit->text().toStdString(), text) << edit->objectName().toStdString();
    EXPECT_EQ(w.edtPwd->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.Label1->text(), "To backup Enter the  path eg : D:\\VELMORIS\\NW4\\BACKUP_FOLDER\\");
    EXPECT_EQ(w.StatusLb->text(), "Msg:");
    EXPECT_EQ(w.ProgressBar1->value(), 0);
    EXPECT_FALSE(w.Animate1->Active());
    EXPECT_FALSE(w.Timer1->isActive());
    EXPECT_EQ(w.Timer1->interval(), 2000);
    EXPECT_EQ(QApplication::focusWidget(), w.btnRestore_btn1);
    // Neither button may be default or auto-default, so pressing Enter in a field does not start a
    // backup or restore.
    for (QPushButton* button : {w.btnRestore_btn1, w.btn2})
        EXPECT_FALSE(button->isDefault() || button->autoDefault());

    const std::pair<QWidget*, QRect> places[] = {
        {w.edtBackup, {115, 4, 569, 21}},     {w.DataEdit1, {115, 154, 559, 21}},
        {w.SpeedButton1, {676, 154, 25, 21}}, {w.Panel3, {0, 230, 761, 31}},
        {w.StatusPn, {0, 261, 761, 32}},      {w.pnl1, {0, 293, 761, 41}},
        {w.StatusLb, {8, 8, 705, 13}},        {w.btn2, {96, 8, 75, 25}},
    };
    for (const auto& [widget, place] : places)
        EXPECT_EQ(widget->geometry(), place) << widget->objectName().toStdString();

    // Keyboard order: Restore, Backup, image folder, database path, zip file name, password, company code.
    std::vector<QWidget*> order;
    // nextInFocusChain walks the Tab chain; widgets without Tab focus, such as labels and panels,
    // are skipped until seven focusable widgets have been collected.
    for (QWidget* next = w.btnRestore_btn1; order.size() < 7; next = next->nextInFocusChain())
        if (next->focusPolicy() & Qt::TabFocus) order.push_back(next);
    const std::vector<QWidget*> expected = {w.btnRestore_btn1, w.btn2,   w.edtBackup, w.edtDatabaselbledt2,
                                            w.DataEdit1,       w.edtPwd, w.edtComID};
    EXPECT_EQ(order, expected);

    // From 761x334 to 900x400 the height grows by 66: the bottom panels move down by that much
    // (293 to 359, 230 to 296) and stretch to the new width, while the top edit keeps its place
    // and size.
    w.resize(900, 400);
    QApplication::processEvents();
    EXPECT_EQ(w.pnl1->geometry(), QRect(0, 359, 900, 41));
    EXPECT_EQ(w.Panel3->geometry(), QRect(0, 296, 900, 31));
    EXPECT_EQ(w.Panel1->width(), 892);
    EXPECT_EQ(w.edtBackup->geometry(), QRect(115, 4, 569, 21));
    EXPECT_EQ(w.AbortSb->geometry(), QRect(726, 2, 22, 21));
    // The password field must mask with '*', whatever the platform style would otherwise use.
    EXPECT_EQ(w.edtPwd->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, w.edtPwd), '*');
    struct Bevels {
        TPanel* panel;
        int outer, inner, border;
    };
    // Each row gives outer bevel, inner bevel and border width; the bevel width is 1 for all four
    // panels.
    for (const Bevels& b : {Bevels{w.Panel3, TPanel::bvRaised, TPanel::bvNone, 3},
                            Bevels{w.StatusPn, TPanel::bvRaised, TPanel::bvNone, 3},
                            Bevels{w.Panel1, TPanel::bvLowered, TPanel::bvNone, 1},
                            Bevels{w.pnl1, TPanel::bvRaised, TPanel::bvLowered, 0}}) {
        // Names the panel in any failure message, since the four rows share the same assertions.
        SCOPED_TRACE(b.panel->objectName().toStdString());
        EXPECT_EQ(b.panel->bevelOuter(), b.outer);
        EXPECT_EQ(b.panel->bevelInner(), b.inner);
        EXPECT_EQ(b.panel->bevelWidth(), 1);
        EXPECT_EQ(b.panel->borderWidth(), b.border);
    }
}

// The settings applied at start-up must be readable back from the component, and start-up must
// show no dialog.
TEST_F(WindowTest, StartUpSettingsReachTheComponent) {
    TForm1& w = makeForm();
    using namespace archive::dispid;
    EXPECT_EQ(property(w, EncryptionPassword), u"KESTA7946");
    EXPECT_EQ(property(w, FilesToExclude), u"TEMP_*.*");
    EXPECT_EQ(std::get<bool>(w.xZip->GetProperty(PreservePaths)), false);
    EXPECT_EQ(std::get<std::int32_t>(w.xZip->GetProperty(ExcludedFileAttributes)), 0);
    EXPECT_EQ(std::get<std::int32_t>(w.xZip->GetProperty(ExtraHeaders)), 0);
    EXPECT_TRUE(dialogs->shown.empty());
}

// When the component refuses one setting, start-up shows one error, keeps the values written
// before the failure, skips the later ones and still produces a window that can be shown.
TEST_F(WindowTest, ARefusedSettingStopsTheRestAndTheWindowStillOpens) {
    auto zip = std::make_unique<ScriptedZip>();
    ScriptedZip* scripted = zip.get();
    scripted->refusedId = archive::dispid::PreservePaths; // the 13th setting
    TForm1& w = makeForm(std::move(zip));
    // errorBoxText adds the full stop to the exception text.
    EXPECT_EQ(dialogs->shown, std::vector<std::string>{"error: The zip setting cannot take this value."});
    // ExtraHeaders is written after the refused setting, so it keeps the component's own value of
    // 10 and not the 0 set on a normal start.
    EXPECT_EQ(std::get<std::int32_t>(w.xZip->GetProperty(archive::dispid::ExtraHeaders)), 10)
        << "stored value kept";
    // PreservePaths still holds the inner component's value, because the refused write never
    // reached it.
    EXPECT_EQ(std::get<bool>(w.xZip->GetProperty(archive::dispid::PreservePaths)), true);
    EXPECT_EQ(property(w, archive::dispid::FilesToExclude), u"TEMP_*.*") << "written before the failure";
    EXPECT_EQ(scripted->startupCalls, 0);
    w.show();
    EXPECT_TRUE(w.isVisible());
}

// An exception from building the window's parts reaches the fatalError hook with the exception
// type in front of its text; runProgram returns 1, and the global Form1 stays null.
TEST_F(WindowTest, FatalStartUpErrorEndsWithExitCodeOne) {
    std::string fatal;
    StartHooks hooks;
    hooks.parts = []() -> TForm1Parts { throw archive::ZipError("The zip component cannot be created"); };
    hooks.fatalError = [&](const std::string& text) { fatal = text; };
    // Without the message loop, runProgram returns as soon as start-up has finished or failed.
    hooks.runMessageLoop = false;
    EXPECT_EQ(runProgram(static_cast<BackupApplication&>(*qApp), hooks), 1);
    EXPECT_EQ(fatal, "archive::ZipError: The zip component cannot be created");
    EXPECT_EQ(Form1, nullptr);
}

// The zip picker passes the typed name as the starting file, adds ".ZIP" to an answer without an
// extension, keeps an answer that has one (lowercase here), and leaves the field alone when the
// dialog is cancelled.
TEST_F(WindowTest, PickingTheZipFile) {
    TForm1& w = makeForm();
    const struct {
        std::string typedBefore;
        std::optional<std::string> answer;
        std::string expected;
    } cases[] = {
        {"C:\\TEMP\\ABC.ZIP", "D:\\SAVE\\BACKUP1", "D:\\SAVE\\BACKUP1.ZIP"},
        {"C:\\TEMP\\ABC.ZIP", "/new/place/backup.zip", "/new/place/backup.zip"},
        {"typed by hand", std::nullopt, "typed by hand"},
        {"", "D:\\SAVE\\x.ZIP", "D:\\SAVE\\x.ZIP"},
    };
    for (const auto& c : cases) {
        w.DataEdit1->setText(QString::fromStdString(c.typedBefore));
        dialogs->fileAnswer = c.answer;
        w.SpeedButton1->click();
        // Each click must hand the dialog the current field text, including an empty one, together
        // with the fixed start folder and filter.
        EXPECT_EQ(dialogs->lastRequest.fileName, c.typedBefore);
        EXPECT_EQ(dialogs->lastRequest.initialDir, "\\VELMORIS\\NW4");
        EXPECT_EQ(dialogs->lastRequest.filter, "*.ZIP|*.ZIP");
        EXPECT_EQ(w.DataEdit1->text().toStdString(), c.expected);
    }
}

// The status label changes only for a running zip or unzip with nothing processed yet; otherwise
// it keeps "Msg:". Each event must also handle pending messages.
TEST_F(WindowTest, StatusLineRules) {
    auto zip = std::make_unique<ScriptedZip>();
    ScriptedZip* scripted = zip.get();
    TForm1& w = makeForm(std::move(zip));
    const struct {
        std::int32_t operation;
        std::int32_t processed;
        const char* expected;
    } cases[] = {
        {archive::zoZip, 0, "Zipping abc.ADD"},
        {archive::zoUnzip, 0, "Unzipping abc.ADD"},
        {archive::zoZip, 512, "Msg:"},
        {archive::zoNone, 0, "Msg:"},
    };
    for (const auto& c : cases) {
        w.StatusLb->setText("Msg:");
        scripted->operation = c.operation;
        bool pendingHandled = false;
        // Queued before the handler is called, so the flag can be true afterwards only if the
        // handler itself pumped the event queue.
        QMetaObject::invokeMethod(
            &w, [&] { pendingHandled = true; }, Qt::QueuedConnection);
        w.xZipFileStatus(*scripted, u"abc.ADD", 100, 50, c.processed, 0, 50, false);
        EXPECT_EQ(w.StatusLb->text().toStdString(), c.expected);
        EXPECT_TRUE(pendingHandled) << "pending messages are handled at every event";
    }
}

// Per these cases, the full stop is added only after a letter or digit; text ending in '.', '!',
// ')' or a space, and empty text, are left unchanged. The title is the file name cut at its first
// dot; the all-caps name becomes "Backuptool", while lowercase and mixed-case names stay as they
// are.
TEST(TextRulesTest, ErrorBoxFullStopAndApplicationTitle) {
    const std::pair<const char*, const char*> messages[] = {
        {"Cannot open", "Cannot open."},
        {"code 7", "code 7."},
        {"done.", "done."},
        {"Invalid Password!", "Invalid Password!"},
        {"f(x)", "f(x)"},
        {"trailing ", "trailing "},
        {"", ""},
    };
    for (const auto& [message, shown] : messages)
        EXPECT_EQ(errorBoxText(message), shown);
    const std::pair<const char*, const char*> titles[] = {{"C:\\APP\\BACKUPTOOL.EXE", "Backuptool"},
                                                          {"/usr/bin/backuptool", "backuptool"},
                                                          {"/x/My.Tool.exe", "My"}};
    for (const auto& [path, title] : titles)
        EXPECT_EQ(applicationTitle(path), title);
}

// A backup with the default fields: connect to the database path, run the server backup into the
// image folder, then zip that folder with the password and report both steps.
TEST_F(WindowTest, BackupWithTheDefaults) {
    TForm1& w = makeForm();
    w.btn2->click();
    EXPECT_EQ(w.con1.ConnectPath(), "D:\\DRAVELL\\COMPANY\\abc\\abc.add");
    EXPECT_EQ(statement(), "EXECUTE PROCEDURE sp_BackupDatabase('D:\\DRAVELL\\BACKUP_DBNAME\\', NULL )");
    EXPECT_EQ(property(w, archive::dispid::ZipFilename), u"C:\\TEMP\\ABC.ZIP");
    // The folder text already ends in a backslash, so appending "\\*.*" leaves a doubled
    // separator, and the component must accept it.
    EXPECT_EQ(property(w, archive::dispid::FilesToProcess), u"D:\\DRAVELL\\BACKUP_DBNAME\\\\*.*");
    // The add message keeps its trailing space and no full stop is added, because it goes through
    // an information box and not an error box.
    EXPECT_EQ(dialogs->shown, (std::vector<std::string>{"information: Add operation completed. ",
                                                        "plain: - Backup database completed -"}));
    EXPECT_TRUE(w.StatusLb->text().startsWith("Zipping "));
    // After the command, the busy cursor and the animation must be gone again.
    EXPECT_NE(w.cursor().shape(), Qt::BitmapCursor);
    EXPECT_TRUE(w.Animate1->isHidden());
    EXPECT_EQ(dump("BACKUP_DBNAME/abc.add"), dump("COMPANY/abc/abc.ADD"));
    // The archive is checked with the system 7z only where that tool is installed; elsewhere this
    // check is skipped.
    if (std::system("command -v 7z >/dev/null") == 0) {
        EXPECT_EQ(std::system("7z t -pKESTA7946 C:/TEMP/ABC.ZIP >/dev/null"), 0);
    }
}

// The quote in the folder name is doubled inside the SQL string literal, and the image still lands
// in the folder with the real name.
TEST_F(WindowTest, BackupIntoAFolderWithAQuote) {
    TForm1& w = makeForm();
    w.edtBackup->setText("D:\\DRAVELL\\it's here\\");
    w.btn2->click();
    EXPECT_EQ(statement(), "EXECUTE PROCEDURE sp_BackupDatabase('D:\\DRAVELL\\it''s here\\', NULL )");
    EXPECT_EQ(dump("it's here/abc.add"), dump("COMPANY/abc/abc.ADD"));
    EXPECT_EQ(dialogs->shown.back(), "plain: - Backup database completed -");
}

// Answering No to the overwrite question skips the zip and keeps the old file and the label, yet
// the backup is still reported as complete. Answering Yes replaces the file.
TEST_F(WindowTest, OverwriteQuestion) {
    TForm1& w = makeForm();
    testsupport::writeFile("C:/TEMP/ABC.ZIP", "an older backup");
    dialogs->answers = {false};
    w.btn2->click();
    EXPECT_EQ(dialogs->shown,
              (std::vector<std::string>{"warning: Zip file already exists,Do you wish to overwrite it?",
                                        "plain: - Backup database completed -"}));
    EXPECT_EQ(readFile("C:/TEMP/ABC.ZIP"), "an older backup");
    EXPECT_EQ(w.StatusLb->text(), "Msg:");

    dialogs->shown.clear();
    dialogs->answers = {true};
    w.btn2->click();
    // Index 1, because the overwrite warning is asked again and comes first.
    EXPECT_EQ(dialogs->shown.at(1), "information: Add operation completed. ");
    EXPECT_NE(readFile("C:/TEMP/ABC.ZIP"), "an older backup");
}

// When the server call fails, only its error is shown, no zip is created, and the cursor and
// animation are restored.
TEST_F(WindowTest, ServerFailureShowsTheErrorAndSkipsTheZip) {
    TForm1& w = makeForm();
    w.edtDatabaselbledt2->setText("D:\\DRAVELL\\COMPANY\\nope\\nope.add");
    w.btn2->click();
    EXPECT_EQ(dialogs->shown,
              std::vector<std::string>{
                  "error: The data dictionary D:\\DRAVELL\\COMPANY\\nope\\nope.add does not exist."});
    EXPECT_NE(w.cursor().shape(), Qt::BitmapCursor);
    EXPECT_TRUE(w.Animate1->isHidden());
    EXPECT_FALSE(std::filesystem::exists("C:/TEMP/ABC.ZIP"));
}

// A failed compression shows the component's own text for the code as a plain message, with no
// completion lines, and the existing zip is not removed before compressing.
TEST_F(WindowTest, CompressionFailureKeepsTheOldZipAndReportsNoCompletion) {
    auto zip = std::make_unique<ScriptedZip>();
    zip->zipResult = archive::result::DiskFull;
    TForm1& w = makeForm(std::move(zip));
    testsupport::writeFile("C:/TEMP/ABC.ZIP", "the previous good backup");
    dialogs->answers = {true};
    w.btn2->click();
    const std::string diskFull = fsutil::toUtf8(w.xZip->DescribeResult(0, archive::result::DiskFull));
    EXPECT_EQ(dialogs->shown,
              (std::vector<std::string>{"warning: Zip file already exists,Do you wish to overwrite it?",
                                        "plain: " + diskFull}));
    EXPECT_EQ(readFile("C:/TEMP/ABC.ZIP"), "the previous good backup");
}

// Both clicks land inside the first file event of a running compression; each is refused with the
// same message, while the running backup finishes and reports its two lines.
TEST_F(WindowTest, CommandsAreRefusedWhileTheArchiveIsBusy) {
    TForm1& w = makeForm();
    auto original = w.xZip->OnFileStatus;
    bool clicked = false;
    w.xZip->OnFileStatus = [&](IZipControl& sender, const std::u16string& name, std::int32_t size,
                               std::int32_t comp, std::int32_t processed, std::int16_t percent,
                               std::int16_t ratio, bool completed) {
        original(sender, name, size, comp, processed, percent, ratio, completed);
        // The flag makes the nested clicks happen only once, although the handler runs for every
        // file.
        if (clicked) return;
        clicked = true;
        w.btn2->click();
        w.btnRestore_btn1->click();
    };
    w.btn2->click();
    ASSERT_EQ(dialogs->shown.size(), 4u);
    EXPECT_TRUE(dialogs->shown[0].starts_with("plain: A compression or extraction is still running"));
    EXPECT_EQ(dialogs->shown[1], dialogs->shown[0]);
    EXPECT_EQ(dialogs->shown[2], "information: Add operation completed. ");
    // Still the backup statement, which shows that the refused restore sent nothing to the server.
    EXPECT_EQ(statement(), "EXECUTE PROCEDURE sp_BackupDatabase('D:\\DRAVELL\\BACKUP_DBNAME\\', NULL )");
}

// The bar must reach 100 at some progress event and be reset to 0 once the command has finished.
TEST_F(WindowTest, ProgressBarFillsAndEmptiesAgain) {
    TForm1& w = makeForm();
    auto original = w.xZip->OnProgress;
    int highest = 0;
    w.xZip->OnProgress = [&](IZipControl& sender, std::uint64_t done, std::uint64_t total) {
        original(sender, done, total);
        highest = std::max(highest, w.ProgressBar1->value());
    };
    w.btn2->click();
    EXPECT_EQ(highest, 100);
    EXPECT_EQ(w.ProgressBar1->value(), 0);
}

// Abort is a no-op while idle and shows nothing. Pressed at every file event, it cancels the
// compression: the cancel text is shown, the previous zip is kept and the bar returns to 0.
TEST_F(WindowTest, AbortDuringCompressionKeepsTheOldZip) {
    TForm1& w = makeForm();
    testsupport::writeFile("C:/TEMP/ABC.ZIP", "the previous good backup");
    dialogs->answers = {true};
    w.AbortSb->click(); // no operation running: nothing happens
    auto original = w.xZip->OnFileStatus;
    w.xZip->OnFileStatus = [&](IZipControl& sender, const std::u16string& name, std::int32_t size,
                               std::int32_t comp, std::int32_t processed, std::int16_t percent,
                               std::int16_t ratio, bool completed) {
        original(sender, name, size, comp, processed, percent, ratio, completed);
        w.AbortSb->click();
    };
    w.btn2->click();
    const std::string cancelled = fsutil::toUtf8(w.xZip->DescribeResult(0, archive::result::Cancelled));
    EXPECT_EQ(dialogs->shown,
              (std::vector<std::string>{"warning: Zip file already exists,Do you wish to overwrite it?",
                                        "plain: " + cancelled}));
    EXPECT_EQ(readFile("C:/TEMP/ABC.ZIP"), "the previous good backup");
    EXPECT_EQ(w.ProgressBar1->value(), 0);
}

// A storage whose every write takes a while: a server call that lasts long enough to be watched.
class SlowStorage final : public fsutil::ForwardingStorage {
  public:
    // Forwards every storage call to the system storage and overrides only write.
    SlowStorage() : ForwardingStorage(fsutil::systemStorage()) {}
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        // Adds 30 ms to every write, so a server backup takes long enough for a 20 ms timer to
        // fire during it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return inner_.write(fd, data, size, offset);
    }
};

// A storage whose writes wait until the test lets them go (or five seconds have passed): a server call held
// in its first write, however slowly a loaded machine runs the window's timer.
class GatedStorage final : public fsutil::ForwardingStorage {
  public:
    GatedStorage() : ForwardingStorage(fsutil::systemStorage()) {}
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        // Polls in 1 ms steps up to 5000 times, so a forgotten open() delays the write by about
        // five seconds instead of hanging the test.
        for (int waited = 0; !open_ && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return inner_.write(fd, data, size, offset);
    }
    // Called from the timer on the window's thread while another thread waits in write, hence the
    // atomic flag.
    void open() { open_ = true; }

  private:
    std::atomic<bool> open_{false};
};

// During the server's backup the window goes on handling its messages (a timer fires, a click lands), the
// abort button stops the call, and nothing of the image folder changes.
TEST_F(WindowTest, TheWindowStaysLiveDuringTheServerStepAndAbortStopsIt) {
    // Shown so that timers and clicks are delivered as they would be on screen.
    TForm1& w = makeForm();
    w.show();
    // Runs ungated, leaving an image whose contents must survive the aborted second backup.
    w.btn2->click(); // a first image to keep
    const auto image = testsupport::folderContents("BACKUP_DBNAME");
    dialogs->shown.clear();
    GatedStorage gated;
    // The gated storage applies only within this scope; the first backup above used the plain
    // system storage.
    fsutil::ScopedStorage scope(gated);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Waits for three ticks, which proves that the window kept handling events during the
        // call; the abort is asked for before the gate opens, so the held write resumes into a
        // stop.
        if (++ticks != 3) return;
        w.AbortSb->click();
        gated.open(); // the call goes on only once the stop is asked for
    });
    ticker.start(10);
    w.btn2->click();
    ticker.stop();
    EXPECT_GE(ticks, 3) << "the window handled its messages during the call";
    EXPECT_EQ(dialogs->shown,
              std::vector<std::string>{"error: dbqry1: sp_BackupDatabase: stopped on request."});
    // The aborted call must leave the image folder exactly as the first backup left it.
    EXPECT_EQ(testsupport::folderContents("BACKUP_DBNAME"), image);
    EXPECT_NE(w.cursor().shape(), Qt::BitmapCursor);
}

// A command started while another runs is refused with a message, and the running one goes on.
TEST_F(WindowTest, ACommandDuringAServerStepIsRefused) {
    // The timer clicks Restore and closes the window 20 ms into a slowed backup: the click is
    // refused, the backup still completes, and the close waits, so the window stays visible.
    TForm1& w = makeForm();
    w.show();
    SlowStorage slow;
    fsutil::ScopedStorage scope(slow);
    bool clicked = false;
    QTimer::singleShot(20, [&] {
        clicked = true;
        w.btnRestore_btn1->click();
        w.close();
    });
    w.btn2->click();
    ASSERT_TRUE(clicked);
    ASSERT_GE(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0],
              "plain: A backup or restore is still running. Wait until it has finished before "
              "you start another command.");
    // The refusal comes first because it is shown while the backup is still running.
    EXPECT_EQ(dialogs->shown.back(), "plain: - Backup database completed -");
    EXPECT_TRUE(w.isVisible()) << "closing waits for the command";
}

// The window holds no connection while idle, so another program may restore into the database's folder,
// and it cannot be shrunk until its controls overlap.
TEST_F(WindowTest, NoConnectionHeldWhileIdleAndAMinimumSize) {
    // After a backup the window has dropped its connection, so a separate connection can restore
    // from the image folder; the window also refuses to shrink below 740x320.
    TForm1& w = makeForm();
    w.show();
    w.btn2->click();
    ASSERT_EQ(dialogs->shown.back(), "plain: - Backup database completed -");
    EXPECT_FALSE(w.con1.IsConnected());
    dbserver::TDbConnection other;
    other.setConnectPath("BACKUP_DBNAME/abc.add");
    other.Username = fixed::kServerUser;
    other.Password = fixed::kPassword;
    dbserver::TDbQuery query;
    query.Connection = &other;
    query.SQL.Add("EXECUTE PROCEDURE "
                  "sp_RestoreDatabase('BACKUP_DBNAME/abc.add','KESTA7946','COMPANY/abc/abc.ADD', NULL)");
    EXPECT_NO_THROW(query.ExecSQL()) << "the folder is not held by the window";

    EXPECT_EQ(w.minimumSize(), QSize(740, 320));
    // The request is below the minimum size, so width and height must stay clamped to it.
    w.resize(300, 100);
    EXPECT_GE(w.width(), 740);
    EXPECT_GE(w.height(), 320);
}

// Started without a program folder of its own, the window asks for one once, remembers it, and offers to
// change it from its menu.
TEST_F(WindowTest, AProgramFolderIsAskedForOnceAndRemembered) {
    // Clears the stored folder so that the first run has to ask.
    rememberProgramFolder("");
    FakeDialogs* seen = nullptr;
    std::string folderSeen;
    StartHooks hooks;
    hooks.runMessageLoop = false;
    // runProgram calls this hook on each run, so the second run gets fresh dialogs; seen keeps a
    // raw pointer while ownership moves into the window's parts.
    hooks.parts = [&] {
        auto fake = std::make_unique<FakeDialogs>();
        fake->folderAnswer = ws().string();
        seen = fake.get();
        return TForm1Parts{std::move(fake), nullptr, ""};
    };
    std::vector<std::string> asked;
    // Called once the window is shown; copying the lines there avoids reading them through seen
    // after the window and its dialogs are gone.
    hooks.shown = [&](TForm1& window) {
        folderSeen = window.ProgramFolder();
        asked = seen->shown; // the dialogs go with the window
    };
    ASSERT_EQ(runProgram(static_cast<BackupApplication&>(*qApp), hooks), 0);
    // The chosen folder is stored without a trailing slash but reported by the window with one.
    EXPECT_EQ(folderSeen, ws().string() + "/");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[0].starts_with("information: Choose the program folder")) << asked[0];
    EXPECT_EQ(asked[1], "choose folder: Program folder");
    EXPECT_EQ(rememberedProgramFolder(), ws().string());

    std::filesystem::create_directories(dir.path() / "other");
    // On the second run the remembered folder is used with no prompt; the menu action then asks
    // again and both the window and the stored value switch to the new folder.
    hooks.shown = [&](TForm1& window) {
        EXPECT_TRUE(seen->shown.empty()) << "remembered: not asked again";
        EXPECT_EQ(window.ProgramFolder(), ws().string() + "/");
        seen->folderAnswer = (dir.path() / "other").string();
        for (QAction* action : window.actions())
            if (action->text() == "Program folder...") action->trigger(); // the window's menu
        folderSeen = window.ProgramFolder();
    };
    ASSERT_EQ(runProgram(static_cast<BackupApplication&>(*qApp), hooks), 0);
    EXPECT_EQ(folderSeen, (dir.path() / "other").string() + "/");
    EXPECT_EQ(rememberedProgramFolder(), (dir.path() / "other").string());
    // Clears the stored folder so that later tests also start without one.
    rememberProgramFolder("");
}

// Answers nothing and never stops: a job run by the test itself.
struct QuietOperator : core::Operator {
    // Takes the default answer only when it is Yes; every other default counts as No.
    bool ask(const std::string&, core::Answer defaultAnswer) override {
        return defaultAnswer == core::Answer::Yes;
    }
    void tell(core::Tone, const std::string&) override {}
    void status(const std::string&) override {}
    void progress(const std::string&, std::uint64_t, std::uint64_t) override {}
    bool cancelled() override { return false; }
};

// The History command lists a company's generations and restores the chosen one after the access code.
TEST_F(WindowTest, HistoryRestoresTheChosenGeneration) {
    // Builds a repository with a password file and an ini file pointing to both, so the window's
    // History command can find them.
    std::filesystem::create_directories("repo");
    testsupport::writeFile("nightly.pw", "a nightly password\n");
    {
        transport::LocalFolder folder(std::filesystem::absolute("repo"));
        repo::Repository::init(folder, "a nightly password");
    }
    testsupport::writeFile("KORVA.ini", "[HISTORY]\nREPOSITORY=repo\nPASSWORD_FILE=nightly.pw\n");
    const auto settings = core::readHistorySettings(std::filesystem::absolute("KORVA.ini"));
    ASSERT_TRUE(settings);
    QuietOperator quiet;
    std::vector<std::string> nights;
    // Each night stores an image as a generation and records the database contents, then inserts a
    // row so the live database differs from every stored night.
    for (int night = 0; night < 2; ++night) {
        const std::string image = "night" + std::to_string(night);
        core::takeImage("COMPANY/abc/abc.ADD", image, quiet);
        core::History::open(*settings)->addGeneration(image, "abc");
        nights.push_back(dump("COMPANY/abc/abc.ADD"));
        dbserver::TDbConnection live;
        live.setConnectPath("COMPANY/abc/abc.ADD");
        live.Username = fixed::kServerUser;
        live.Password = fixed::kPassword;
        dbserver::admin::insertRows(live, "CUSTOMER", {{"C9" + std::to_string(night), "After night", "1"}});
    }
    TForm1& w = makeForm();
    w.edtDatabaselbledt2->setText("COMPANY\\abc\\abc.ADD");
    w.edtComID->setText("abc");
    QAction* history = nullptr;
    for (QAction* action : w.actions())
        if (action->text() == "History...") history = action;
    ASSERT_NE(history, nullptr);

    // Generations are listed newest first, so index 1 is night 0.
    dialogs->generationAnswer = 1; // the older night: rows come newest first
    w.edtPwd->setText("wrong");
    history->trigger();
    // A wrong access code is refused after the list is shown, with no full stop added after '!',
    // and the database is left unchanged.
    EXPECT_EQ(dialogs->shown, (std::vector<std::string>{"history: abc", "error: Invalid Password!"}));
    EXPECT_NE(dump("COMPANY/abc/abc.ADD"), nights[0]);

    dialogs->shown.clear();
    w.edtPwd->setText(fixed::kRestoreAccessCode);
    history->trigger();
    ASSERT_EQ(dialogs->generationsShown.size(), 2u);
    // The listed generation's size must be at least its added amount.
    EXPECT_GE(dialogs->generationsShown[1].size, dialogs->generationsShown[1].added);
    EXPECT_EQ(dialogs->shown,
              (std::vector<std::string>{"history: abc", "plain: - Restore database completed -"}));
    // The live database must now match night 0, without the rows inserted after it.
    EXPECT_EQ(dump("COMPANY/abc/abc.ADD"), nights[0]);
}

// A database on a server this desktop does not know: the window shows the server's fingerprint and asks for
// the account before the first connection, and only then; declined, nothing is done.
TEST_F(WindowTest, AnUnknownServerIsTrustedOnlyOnTheOperatorsWord) {
    // Starts a real database server on a free port with one account, then backs up through it
    // three times: prompt declined, prompt answered with a login, and no prompt once trusted.
    const unsigned short port = testsupport::freePort();
    const auto config = dir.path() / "server/dbserverd.conf";
    const std::string fingerprint =
        testsupport::initServer(config, port, {{"COMPANY", ws() / "COMPANY"}}, {{"alice", ""}});
    const pid_t server = testsupport::startServer(config.string(), dir.path() / "server.log");
    // The destructor stops and reaps the server even when an ASSERT leaves the test early.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{server};
    ASSERT_TRUE(testsupport::waitForServer(port));
    ::setenv("BACKUPTOOL_SERVERS", (dir.path() / "servers.ini").c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("BACKUPTOOL_SERVERS"); }
    } unset;

    TForm1& w = makeForm();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // A path of the form \\host:port\share\... sends the backup to that server instead of opening
    // a local file.
    w.edtDatabaselbledt2->setText(QString::fromStdString("\\\\" + address + "\\COMPANY\\abc\\abc.ADD"));
    // With no trust answer set, the prompt counts as declined and the command stops before any
    // server work.
    w.btn2->click(); // declined
    const std::string asked = "trust server: " + address + " " + fingerprint;
    ASSERT_EQ(dialogs->shown.size(), 2u) << testing::PrintToString(dialogs->shown);
    EXPECT_EQ(dialogs->shown[0], asked);
    EXPECT_EQ(dialogs->shown[1],
              "error: The database server " + address + " is not trusted: nothing was done.");
    EXPECT_FALSE(std::filesystem::exists("BACKUP_DBNAME/abc.ADD"));

    dialogs->shown.clear();
    dialogs->trustAnswer = ServerLogin{"alice", "alice-secret"};
    w.btn2->click();
    EXPECT_EQ(dialogs->shown.front(), asked);
    EXPECT_EQ(dialogs->shown.back(), "plain: - Backup database completed -");
    // The image written locally matches the live database, which shows the backup went through the
    // server.
    EXPECT_EQ(dump("BACKUP_DBNAME/abc.ADD"), dump("COMPANY/abc/abc.ADD")) << "the image came from the server";

    dialogs->shown.clear();
    w.btn2->click();
    EXPECT_EQ(dialogs->shown.back(), "plain: - Backup database completed -");
    // The third backup must not show the trust prompt again, because the server was trusted on the
    // previous run.
    for (const auto& line : dialogs->shown)
        EXPECT_FALSE(line.starts_with("trust server")) << "trusted once: " << line;
}

} // namespace

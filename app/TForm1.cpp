/*
 * Implements the main window. It wires each button, the timer, each menu action and the
 * zip-control callbacks to command handlers, and runs every handler through guarded so a thrown
 * std::exception ends in the error box. Commands share the connection con1, the queries, the zip
 * control xZip and the flags commandRunning_ and abortRequested_. refuseWhileBusy rejects a new
 * command while a zip operation or a command is running, and the Running guard marks a command for
 * its whole run. The jobs talk back through WindowOperator, which turns questions and messages
 * into dialogs_ calls and handles pending events at each progress report so the abort button can
 * still be clicked. The global Form1 points at the live window so BackupApplication::notify can
 * reach its error box.
 */
#include "app/TForm1.h"

#include "app/Pictures.h"
#include "app/ProgramFolder.h"
#include "archive/StartupSettings.h"
#include "archive/TZipControl.h"
#include "core/AutoBackupRun.h"
#include "core/BackupJob.h"
#include "core/History.h"
#include "core/RestoreJob.h"
#include "dbserver/remote/Client.h"
#include "dbserver/remote/KnownServers.h"
#include "dbserver/remote/RemotePath.h"
#include "fsutil/Paths.h"
#include "fsutil/Secret.h"
#include "fsutil/Utf.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <filesystem>

// Set by the constructor, and cleared by the destructor only when it still points at that window.
TForm1* Form1 = nullptr;

namespace {

std::string text(const QLineEdit* edit) {
    return edit->text().toStdString();
}
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Draws a password edit's hidden characters as "*", as the stored layout asks.
class PasswordStars final : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

// Restores the window's cursor when a command step ends, however it ends.
class WindowCursor {
  public:
    // The wait cursor is set on construction and removed on destruction, so a step that throws
    // still leaves the normal cursor behind.
    explicit WindowCursor(QWidget& window) : window_(window) { window_.setCursor(crSQLWait()); }
    ~WindowCursor() { window_.unsetCursor(); }
    WindowCursor(const WindowCursor&) = delete;
    WindowCursor& operator=(const WindowCursor&) = delete;

  private:
    QWidget& window_;
};

class ApplicationCursor {
  public:
    // Qt stacks override cursors, so each construction is paired with exactly one restore by the
    // destructor.
    ApplicationCursor() { QGuiApplication::setOverrideCursor(crSQLWait()); }
    ~ApplicationCursor() { QGuiApplication::restoreOverrideCursor(); }
    ApplicationCursor(const ApplicationCursor&) = delete;
    ApplicationCursor& operator=(const ApplicationCursor&) = delete;
};

constexpr const char* kBusyMessage = "A compression or extraction is still running. Wait until it has "
                                     "finished before you start another command.";
constexpr const char* kServerBusyMessage = "A backup or restore is still running. Wait until it has finished "
                                           "before you start another command.";

// Marks a command as running for as long as it runs, however it ends.
class Running {
  public:
    // The flag is cleared in the destructor even when the command throws, so closeEvent and
    // refuseWhileBusy do not stay blocked after an error.
    explicit Running(bool& flag) : flag_(flag) { flag_ = true; }
    ~Running() { flag_ = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

  private:
    bool& flag_;
};

} // namespace

// The window as the jobs' operator: its message boxes, status line, progress bar and abort button. While a
// job runs, the window goes on handling its messages at every progress report.
class TForm1::WindowOperator final : public core::Operator {
  public:
    explicit WindowOperator(TForm1& window) : window_(window) {}
    bool ask(const std::string& question, core::Answer defaultAnswer) override {
        // A job's No default maps to the box's No default; any other answer maps to Yes.
        return window_.dialogs_->warningQuestion(
            question, defaultAnswer == core::Answer::No ? DefaultAnswer::No : DefaultAnswer::Yes);
    }
    void tell(core::Tone tone, const std::string& text) override {
        switch (tone) {
        case core::Tone::Plain:
            window_.dialogs_->plainMessage(text);
            break;
        case core::Tone::Information:
            window_.dialogs_->information(text);
            break;
        case core::Tone::Error:
            // Error texts get their full stop here, as they do in HandleException.
            window_.dialogs_->errorBox(errorBoxText(text));
            break;
        }
    }
    void status(const std::string& text) override { window_.StatusLb->setText(qtext(text)); }
    void progress(const std::string&, std::uint64_t done, std::uint64_t total) override {
        // done is clamped to total, and a zero total shows 0. For example, 25 of 200 gives 12, and
        // 150 of 100 gives 100.
        window_.ProgressBar1->setValue(total == 0 ? 0
                                                  : static_cast<int>(std::min(done, total) * 100 / total));
        // Handling events here is what lets an abort click set abortRequested_, which cancelled()
        // then reports to the job.
        QCoreApplication::processEvents();
    }
    bool cancelled() override { return window_.abortRequested_; }
    void serverCall(bool running) override {
        // Outside the automatic backup, the commands show their own busy signs, so server calls
        // change nothing here.
        if (!autoBackup_) return;
        if (running) {
            window_.Animate1->setActive(true);
            // Each start sets one override cursor and each end restores one, so the running and
            // finished calls have to come in pairs.
            QGuiApplication::setOverrideCursor(crSQLWait());
        } else {
            QGuiApplication::restoreOverrideCursor();
        }
    }
    void companyStarting(const std::string& code, const std::string& databasePath,
                         const std::string& imageFolder) override {
        // Shows which company the automatic backup is working on, in the same edits the manual
        // commands read.
        window_.edtBackup->setText(qtext(imageFolder));
        window_.edtDatabaselbledt2->setText(qtext(databasePath));
        window_.edtComID->setText(qtext(code));
        QCoreApplication::processEvents();
    }
    // The automatic backup shows its busy signs application-wide, as each company's backup runs.
    bool autoBackup_ = false;

  private:
    TForm1& window_;
};

bool TOpenDialog::Execute(IDialogs& dialogs) {
    // The open-file dialog is pre-filled from FileName, InitialDir and Filter.
    const auto chosen = dialogs.openFile({FileName, InitialDir, Filter});
    if (!chosen) return false;
    std::string name = *chosen;
    const size_t base = name.find_last_of("/\\");
    const std::string file = base == std::string::npos ? name : name.substr(base + 1);
    // DefaultExt is added only when the file part has no dot. With DefaultExt "ZIP", "C:\a.b\DATA"
    // becomes "C:\a.b\DATA.ZIP". "DATA.OLD" and a name ending in a separator stay as they are.
    if (!file.empty() && file.find('.') == std::string::npos && !DefaultExt.empty()) name += "." + DefaultExt;
    FileName = name;
    return true;
}

TForm1::TForm1(TForm1Parts parts)
    : dialogs_(parts.dialogs ? std::move(parts.dialogs) : std::make_unique<QtDialogs>(this)),
      operator_(std::make_unique<WindowOperator>(*this)),
      programFolder_(parts.programFolder.empty() ? fsutil::programFolder() : parts.programFolder) {
    Form1 = this;
    // The zip control is taken from the parts too when one is supplied.
    xZip = parts.zip ? std::move(parts.zip) : std::make_unique<archive::TZipControl>();
    setupUi(this);
    SpeedButton1->setIcon(folderTreeGlyph());
    AbortSb->setIcon(abortGlyph());
    AbortSb->setIconSize(QSize(13, 13));
    Panel1Caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* stars = new PasswordStars;
    // The style is parented to the window so it is deleted with it, since setStyle does not take
    // ownership of a style.
    stars->setParent(this);
    edtPwd->setStyle(stars);

    // Both queries run over con1 under the database name "con1", with rights checks turned off.
    dbqry1.Connection = &con1;
    dbqry1.DatabaseName = "con1";
    dbqry1.TableOptions.RightsCheck = false;
    DbQuery1.Connection = &con1;
    DbQuery1.DatabaseName = "con1";
    DbQuery1.TableOptions.RightsCheck = false;
    core::setUpCompanyTable(DbTableMCompany, DbConnection2);

    Timer1 = new QTimer(this);
    // Only the interval is set here. Timer1Timer stops the timer at its first timeout, so it fires
    // once per start.
    Timer1->setInterval(2000);

    // Each connection runs its handler through guarded, so an exception becomes an error box
    // instead of escaping the slot.
    connect(SpeedButton1, &QToolButton::clicked, this,
            [this] { guarded([this] { SpeedButton1Click(SpeedButton1); }); });
    connect(btn2, &QPushButton::clicked, this, [this] { guarded([this] { btn2Click(btn2); }); });
    connect(btnRestore_btn1, &QPushButton::clicked, this,
            [this] { guarded([this] { btnRestore_btn1Click(btnRestore_btn1); }); });
    connect(Timer1, &QTimer::timeout, this, [this] { guarded([this] { Timer1Timer(Timer1); }); });
    connect(AbortSb, &QToolButton::clicked, this, [this] { guarded([this] { AbortSbClick(AbortSb); }); });
    xZip->OnFileStatus = [this](archive::IZipControl& sender, const std::u16string& name, std::int32_t size,
                                std::int32_t compressed, std::int32_t processed, std::int16_t percent,
                                std::int16_t ratio, bool completed) {
        guarded(
            [&] { xZipFileStatus(sender, name, size, compressed, processed, percent, ratio, completed); });
    };
    xZip->OnProgress = [this](archive::IZipControl&, std::uint64_t done, std::uint64_t total) {
        // A zero total shows the bar as full.
        ProgressBar1->setValue(total == 0 ? 100 : static_cast<int>(done * 100 / total));
        QCoreApplication::processEvents(); // the abort button stays live during long files
    };

    // The window's own menu (right mouse button): what the stored layout has no control for.
    auto* history = new QAction(tr("History..."), this);
    connect(history, &QAction::triggered, this, [this] { guarded([this] { HistoryClick(this); }); });
    addAction(history);
    auto* chooseFolder = new QAction(tr("Program folder..."), this);
    connect(chooseFolder, &QAction::triggered, this, [this] { guarded([this] { ChooseProgramFolder(); }); });
    addAction(chooseFolder);
    // With ActionsContextMenu, the right mouse button shows the two actions added above.
    setContextMenuPolicy(Qt::ActionsContextMenu);

    // FormCreate runs last, after the controls and callbacks exist, and through guarded, so a
    // failure shows an error box instead of failing construction.
    guarded([this] { FormCreate(this); });
}

void TForm1::TrustServersOf(const std::vector<std::string>& paths) {
    // Paths that are not remote are skipped. Each remote server is probed, and its fingerprint is
    // compared with the one known for its address.
    for (const auto& path : paths) {
        if (!dbserver::remote::isRemotePath(path)) continue;
        const std::string address = dbserver::remote::parseRemotePath(path).address();
        const auto known = dbserver::remote::findKnownServer(address);
        const auto identity = dbserver::remote::probeServer(address);
        // A known server that presents the same fingerprint needs no question. An unknown server,
        // or one whose fingerprint changed, is asked about, with the old fingerprint passed along.
        if (known && known->fingerprint == identity.fingerprint) continue;
        const auto login = dialogs_->trustServer(
            {address, identity.fingerprint, known ? std::optional(known->fingerprint) : std::nullopt});
        // Declining throws, so the calling command stops before any backup, extraction or restore
        // starts.
        if (!login)
            throw core::CommandError("The database server " + address + " is not trusted: nothing was done");
        fsutil::Secret password(login->password);
        dbserver::remote::trustServer(address, login->account, password.get(), identity.fingerprint);
    }
}

void TForm1::HistoryClick(QObject*) {
    // These checks run before the command is marked running, so a refusal or a missing setting
    // leaves commandRunning_ as it was.
    if (refuseWhileBusy()) return;
    const std::string code = text(edtComID);
    if (code.empty()) throw core::CommandError("Please input the company code!");
    const auto settings = core::readHistorySettings(fsutil::resolve(programFolder_ + "KORVA.ini"));
    // No settings means KORVA.ini in the program folder names no repository.
    if (!settings)
        throw core::CommandError(
            "KORVA.ini in " + programFolder_ +
            " names no repository of generations: set REPOSITORY and PASSWORD_FILE in its "
            "section [HISTORY]");
    const Running running(commandRunning_);
    abortRequested_ = false;
    auto history = core::History::open(*settings);
    auto generations = history->generations(code);
    if (generations.empty()) {
        dialogs_->plainMessage("The repository holds no generation of the company " + code + ".");
        return;
    }
    // The vector is reversed in place, so the index chooseGeneration returns points into this same
    // vector. With generations A, B and C from the repository, row 0 is C.
    std::reverse(generations.begin(), generations.end()); // newest first
    std::vector<GenerationRow> rows;
    for (const auto& generation : generations)
        rows.push_back(
            {generation.id.shortHex(), core::localTime(generation.time), generation.size, generation.added});
    const auto chosen = dialogs_->chooseGeneration(code, rows);
    if (!chosen) return;
    // The access code is checked only after a generation is chosen, and before any server is
    // trusted or any database is written.
    core::RestoreJob::checkAccess(text(edtPwd), code);
    TrustServersOf({text(edtDatabaselbledt2)});
    {
        // The wait cursor is removed before the completion message is shown.
        WindowCursor cursor(*this);
        history->restoreIntoDatabase(generations[*chosen], text(edtDatabaselbledt2), *operator_);
    }
    dialogs_->plainMessage("- Restore database completed -");
}

void TForm1::ChooseProgramFolder() {
    if (refuseWhileBusy()) return;
    const std::string chosen = askForProgramFolder(*dialogs_, programFolder_);
    if (chosen.empty()) return;
    // Changing the working folder keeps relative paths in line with programFolder_. programFolder_
    // keeps the trailing "/" that other code appends file names to.
    std::filesystem::current_path(chosen); // the window's relative paths lead inside it
    programFolder_ = std::filesystem::current_path().string() + "/";
}

TForm1::~TForm1() {
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        // Only std::exception is caught. The error box gets the message with a full stop added by
        // errorBoxText.
        HandleException(error);
    }
}

void TForm1::HandleException(const std::exception& error) {
    dialogs_->errorBox(errorBoxText(error.what()));
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Centring and focus happen only at the first show, so a window the operator has moved is not
    // moved back.
    if (focusGiven_) return;
    focusGiven_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    btnRestore_btn1->setFocus();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A running command ends first (the automatic backup closes the window itself when it has finished).
    if (commandRunning_) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The three bottom panels follow the lower edge and take the whole width.
    const int width = event->size().width();
    int bottom = event->size().height();
    // The panels are stacked upward from the bottom edge in this order. With a height of 300 and
    // panel heights of 40, 30 and 50, pnl1 starts at 260, StatusPn at 230 and Panel3 at 180.
    for (TPanel* panel : {pnl1, StatusPn, Panel3}) {
        bottom -= panel->height();
        panel->setGeometry(0, bottom, width, panel->height());
    }
    // Panel1 and Bevel1 are inset 4 pixels on each side. Panel1 takes its height from StatusPn's
    // height.
    Panel1->setGeometry(4, 4, width - 8, StatusPn->height() - 8);
    Bevel1->setGeometry(4, 4, width - 8, Bevel1->height());
}

void TForm1::FormCreate(QObject*) {
    using namespace archive::dispid;
    // A preset zip name that the operator can overwrite.
    DataEdit1->setText("C:\\TEMP\\ABC.ZIP");
    // Each startup setting is applied to the zip control by its property id, before the libraries
    // are checked and the statistics and last result are reset.
    for (const auto& [id, value] : archive::startupSettings(fsutil::toUtf16(fixed::kPassword)))
        xZip->SetProperty(id, value);
    xZip->CheckLibraries();
    xZip->ResetStatistics();
    xZip->ClearLastResult();
}

void TForm1::SpeedButton1Click(QObject*) {
    OpenDialog1.FileName = DataEdit1->text().toStdString();
    if (OpenDialog1.Execute(*dialogs_)) DataEdit1->setText(qtext(OpenDialog1.FileName));
}

void TForm1::xZipFileStatus(archive::IZipControl& ASender, const std::u16string& sFilename, std::int32_t,
                            std::int32_t, std::int32_t lBytesProcessed, std::int16_t, std::int16_t, bool) {
    // Only the first report for a file, with nothing processed yet, changes the status line. Every
    // report still handles pending events so the abort button stays clickable.
    if (lBytesProcessed == 0) {
        const std::int32_t operation = ASender.ActiveOperation();
        if (operation == archive::zoZip)
            StatusLb->setText(QString::fromStdU16String(u"Zipping " + sFilename));
        else if (operation == archive::zoUnzip)
            StatusLb->setText(QString::fromStdU16String(u"Unzipping " + sFilename));
    }
    QCoreApplication::processEvents();
}

bool TForm1::refuseWhileBusy() {
    // A running zip operation is checked first, so its message is the one shown when both are
    // busy.
    if (xZip->ActiveOperation() != archive::zoNone) {
        dialogs_->plainMessage(kBusyMessage);
        return true;
    }
    if (!commandRunning_) return false;
    dialogs_->plainMessage(kServerBusyMessage);
    return true;
}

void TForm1::btn2Click(QObject*) {
    if (refuseWhileBusy()) return;
    // The flag covers both the server backup and the zip that follows, since the guard lives in
    // the outer scope.
    const Running running(commandRunning_);
    abortRequested_ = false;
    {
        Animate1->setVisible(true);
        WindowCursor cursor(*this);
        // Hides the animation when the block ends, whether by return or by exception.
        struct HideAnimation {
            QWidget* animation;
            explicit HideAnimation(QWidget* shown) : animation(shown) {}
            ~HideAnimation() { animation->setVisible(false); }
            HideAnimation(const HideAnimation&) = delete;
            HideAnimation& operator=(const HideAnimation&) = delete;
        } hideAnimation(Animate1);
        // Both paths are checked, since either one may name a remote server.
        TrustServersOf({text(edtDatabaselbledt2), text(edtBackup)});
        core::BackupJob(con1, dbqry1, *xZip)
            .backupDatabase(text(edtDatabaselbledt2), text(edtBackup), *operator_);
    }
    // The cursor and the animation are gone before zipping starts. The completion message shows
    // only when zipImage returns true.
    if (ZipClick(this)) dialogs_->plainMessage("- Backup database completed -");
}

bool TForm1::ZipClick(QObject*) {
    return core::BackupJob(con1, dbqry1, *xZip).zipImage(text(edtBackup), text(DataEdit1), *operator_);
}

void TForm1::btnRestore_btn1Click(QObject* Sender) {
    if (refuseWhileBusy()) return;
    // The access code is checked before the command is marked running, so a wrong code throws
    // without touching the flag.
    core::RestoreJob::checkAccess(text(edtPwd), text(edtComID));
    const Running running(commandRunning_);
    abortRequested_ = false;
    TrustServersOf({text(edtBackup), text(edtDatabaselbledt2)});
    if (!ExtractClick(Sender)) return; // a failed extraction may leave a broken image: never restore it
    {
        WindowCursor cursor(*this);
        // restoreJob_ is the job ExtractClick just built, so the restore runs on the same job as
        // the extraction.
        restoreJob_->restoreDatabase(text(edtBackup), text(edtComID), text(edtDatabaselbledt2), *operator_);
    }
    dialogs_->plainMessage("- Restore database completed -");
    // Cleared by hand before close(), since closeEvent ignores a close while a command runs. The
    // window closes only after a successful restore.
    commandRunning_ = false;
    close();
}

bool TForm1::ExtractClick(QObject*) {
    // Each extraction builds a new job, which replaces any earlier one.
    restoreJob_ = std::make_unique<core::RestoreJob>(con1, dbqry1, *xZip);
    return restoreJob_->extract(text(DataEdit1), text(edtBackup), text(edtDatabaselbledt2), *operator_);
}

void TForm1::AbortSbClick(QObject*) {
    abortRequested_ = true;
    // Sets the flag the jobs poll through cancelled(), and calls the zip control's Abort directly.
    xZip->Abort();
}

void TForm1::Timer1Timer(QObject*) {
    // The timer is stopped first, so the automatic backup runs once however long it takes.
    Timer1->stop();
    AutoBackup();
}

void TForm1::AutoBackup() {
    const Running running(commandRunning_);
    abortRequested_ = false;
    // The restore and file controls are hidden during the automatic backup.
    for (QWidget* control : std::initializer_list<QWidget*>{SpeedButton1, btnRestore_btn1, DataEdit1, Label1,
                                                            Label2, Label4, edtPwd})
        control->setVisible(false);
    operator_->autoBackup_ = true;
    // Resets autoBackup_ however run ends, so later server calls stop changing the cursor.
    struct Done {
        WindowOperator& op;
        ~Done() { op.autoBackup_ = false; }
    } done{*operator_};
    const core::AutoBackupOutcome outcome =
        core::AutoBackupRun(DbConnection2, DbTableMCompany, con1, dbqry1).run(programFolder_, *operator_);
    AutoBackupCompleted = outcome.ok();
    // After a failure the window stays, with what it showed; each failure has had its own error box.
    if (!AutoBackupCompleted) return;
    // Cleared before close() for the same reason as after a restore: closeEvent ignores a close
    // while a command runs.
    commandRunning_ = false;
    close();
}

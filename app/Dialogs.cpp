/*
 * Implements the Qt side of the dialog seam. Each QtDialogs method turns its std::string arguments
 * into a Qt dialog parented to owner_, runs it modally, and hands back a plain value or an empty
 * optional. The four message methods share showBox, which builds a box with one or two buttons and
 * reports whether its first button was clicked. openFile and chooseFolder wrap QFileDialog,
 * chooseGeneration defers to HistoryDialog, and trustServer builds its own form. errorBoxText and
 * applicationTitle are free text helpers for error boxes and for the application name.
 */
#include "app/Dialogs.h"

#include "app/HistoryDialog.h"

#include "fsutil/Paths.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace {

// This is the name BackupApplication sets from applicationTitle, so plain messages and error boxes
// carry the program file's name.
QString title() {
    return QCoreApplication::applicationName();
}

// Returns 1 only when the first button (Yes or OK) was clicked, and 0 otherwise. For a question,
// Escape or closing the box counts as No, because No is made the escape button.
int showBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const std::string& text,
            bool question, DefaultAnswer defaultAnswer = DefaultAnswer::Yes) {
    QMessageBox box(icon, caption, QString::fromStdString(text), QMessageBox::NoButton, owner);
    QPushButton* first = box.addButton(question ? QObject::tr("&Yes") : QObject::tr("OK"),
                                       question ? QMessageBox::YesRole : QMessageBox::AcceptRole);
    QPushButton* second = question ? box.addButton(QObject::tr("&No"), QMessageBox::NoRole) : nullptr;
    // No is the default button only when a question asks for it; in every other case the first
    // button is the default.
    box.setDefaultButton(second && defaultAnswer == DefaultAnswer::No ? second : first);
    box.setEscapeButton(second ? second : first);
    box.adjustSize();
    // The box is centred on the primary screen, not on its owner. adjustSize runs first so that
    // rect() already holds the final size.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        box.move(screen->geometry().center() - box.rect().center());
    box.exec();
    return box.clickedButton() == first ? 1 : 0;
}

} // namespace

void QtDialogs::plainMessage(const std::string& text) {
    showBox(owner_, QMessageBox::NoIcon, title(), text, false);
}

bool QtDialogs::warningQuestion(const std::string& text, DefaultAnswer defaultAnswer) {
    return showBox(owner_, QMessageBox::Warning, QObject::tr("Warning"), text, true, defaultAnswer) == 1;
}

void QtDialogs::information(const std::string& text) {
    showBox(owner_, QMessageBox::Information, QObject::tr("Information"), text, false);
}

void QtDialogs::errorBox(const std::string& text) {
    // The box is parented to the active window when there is one, so it is not hidden behind an
    // open dialog such as the History dialog.
    QWidget* active = QApplication::activeWindow();
    showBox(active ? active : owner_, QMessageBox::Critical, title(), text, false);
}

std::optional<std::string> QtDialogs::openFile(const OpenFileRequest& request) {
    const QString current = QDir::currentPath(); // the program's folder is kept as it was
    QFileDialog dialog(owner_);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile); // neither the file nor its folder has to exist
    // The filter "Zip files|*.ZIP" becomes "Zip files (*.ZIP)". With no bar the whole string
    // serves as both parts, so "*.ZIP" becomes "*.ZIP (*.ZIP)".
    const auto bar = request.filter.find('|');
    dialog.setNameFilter(
        QString::fromStdString(request.filter.substr(0, bar)) + " (" +
        QString::fromStdString(bar == std::string::npos ? request.filter : request.filter.substr(bar + 1)) +
        ")");
    dialog.setOption(QFileDialog::HideNameFilterDetails); // the filter shows as the layout gives it: "*.ZIP"
    dialog.setDirectory(QString::fromStdString(fsutil::toNative(request.initialDir).string()));
    if (!request.fileName.empty()) dialog.selectFile(QString::fromStdString(request.fileName));
    dialog.setSizeGripEnabled(false);
    // A dialog that was accepted but has nothing selected counts as cancelled.
    const bool confirmed = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    // The working folder is restored on both outcomes before returning. The window resolves its
    // relative paths against the working folder that enterProgramFolder and ChooseProgramFolder
    // set.
    QDir::setCurrent(current);
    if (!confirmed) return std::nullopt;
    // Only the first selected name is returned, converted to the platform's separators.
    return QDir::toNativeSeparators(dialog.selectedFiles().first()).toStdString();
}

std::optional<std::string> QtDialogs::chooseFolder(const std::string& title, const std::string& start) {
    const QString folder = QFileDialog::getExistingDirectory(owner_, QString::fromStdString(title),
                                                             QString::fromStdString(start));
    // getExistingDirectory gives an empty string on cancel. Unlike openFile, the returned folder
    // keeps Qt's separators.
    if (folder.isEmpty()) return std::nullopt;
    return folder.toStdString();
}

std::optional<size_t> QtDialogs::chooseGeneration(const std::string& company,
                                                  const std::vector<GenerationRow>& rows) {
    HistoryDialog dialog(owner_, company, rows);
    // The exec result is not read here, because chosen() checks it itself.
    dialog.exec();
    return dialog.chosen();
}

std::optional<ServerLogin> QtDialogs::trustServer(const ServerTrustRequest& request) {
    QDialog dialog(owner_);
    dialog.setWindowTitle(QObject::tr("Database server %1").arg(QString::fromStdString(request.address)));
    auto* form = new QFormLayout(&dialog);
    // Whether a fingerprint was trusted before picks the wording. Only its presence matters; the
    // old fingerprint itself is not displayed.
    QString text =
        request.trustedBefore
            ? QObject::tr(
                  "The server at %1 presents ANOTHER certificate than the one trusted before. Trust it only "
                  "if its administrator says it was renewed.")
                  .arg(QString::fromStdString(request.address))
            : QObject::tr(
                  "This desktop does not know the server at %1 yet. Compare the fingerprint with the one "
                  "its administrator gave you before you trust it.")
                  .arg(QString::fromStdString(request.address));
    auto* explanation = new QLabel(text, &dialog);
    explanation->setWordWrap(true);
    form->addRow(explanation);
    auto* fingerprint = new QLabel(QString::fromStdString(request.fingerprint), &dialog);
    // The fingerprint is made selectable so the operator can copy it to compare it.
    fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QObject::tr("Fingerprint:"), fingerprint);
    auto* account = new QLineEdit(&dialog);
    auto* password = new QLineEdit(&dialog);
    password->setEchoMode(QLineEdit::Password);
    form->addRow(QObject::tr("Account:"), account);
    form->addRow(QObject::tr("Password:"), password);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QObject::tr("&Trust"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    // Any ending other than Trust, including closing the window, declines.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    ServerLogin login{account->text().toStdString(), password->text().toStdString()};
    // The password field is emptied once its text has been copied into the result.
    password->clear();
    return login;
}

std::string errorBoxText(const std::string& message) {
    // The raw byte of the last character is compared. "Disk full" gains a full stop because 'l' is
    // above '.'. "Done!" and "Done." stay as they are, since neither '!' nor '.' is above '.'.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

std::string applicationTitle(const std::string& programPath) {
    // A colon counts as a folder end too, so "C:BACKUP.EXE" gives "BACKUP.EXE".
    const size_t folderEnd = programPath.find_last_of("/\\:");
    std::string name = programPath.substr(folderEnd == std::string::npos ? 0 : folderEnd + 1);
    name = name.substr(0, name.find('.'));
    // Only the first character keeps its case: "/opt/tools/BACKUPTOOL.bin.exe" is cut to
    // "BACKUPTOOL" and ends as "Backuptool".
    for (size_t i = 1; i < name.size(); ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

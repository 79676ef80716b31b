/*
 * Starts the program. parseCommandLine fills ProgramOptions, BackupApplication sets up the Qt
 * application, and runProgram settles the program folder, builds the main window TForm1 and runs
 * the event loop. The program folder comes from --workspace or BACKUPTOOL_WORKSPACE; failing that,
 * from the folder remembered in the user's settings or asked for; failing that, from the
 * executable's folder. enterProgramFolder also makes that folder the working folder. An error
 * while the window is being built ends the program with one fatal box, while errors in later event
 * handlers reach the window's error box through notify.
 */
#include "app/Program.h"

#include "cli/CommandLine.h"
#include "fsutil/Paths.h"

#include <QDir>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

namespace {

// This box is used before any window exists, so it has no owner and a fixed title. Application
// modality blocks every other window while it shows.
void showFatalError(const std::string& text) {
    QMessageBox box(QMessageBox::Critical, "Application Error", QString::fromStdString(text),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// The kind of error, by its class name.
std::string kindOf(const std::exception& error) {
    // __cxa_demangle returns a malloc'ed buffer and sets status to 0 on success, which is why the
    // buffer is released with free. If demangling fails, the mangled name is used instead. When it
    // works, a std::runtime_error shows as "std::runtime_error".
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : typeid(error).name();
}

} // namespace

// The icon's resource sits in a static library, which the linker would otherwise leave out.
static void initResources() {
    // Q_INIT_RESOURCE has to be used outside any namespace, so this helper is a static function at
    // file scope rather than inside the anonymous namespace.
    Q_INIT_RESOURCE(app);
}

BackupApplication::BackupApplication(int& argc, char** argv) : QApplication(argc, argv) {
    initResources();
    // A program file "/opt/tools/BACKUPTOOL" gives the application name "Backuptool", which the
    // message boxes then use as their title.
    setApplicationName(QString::fromStdString(applicationTitle(applicationFilePath().toStdString())));
    setApplicationVersion(PROJECT_VERSION);
    setWindowIcon(QIcon(":/backuptool.svg"));
    setQuitOnLastWindowClosed(true);
    // The layout's font is rarely installed here; these narrow faces keep its texts inside their labels.
    QFont::insertSubstitutions("MS Sans Serif", {"Nimbus Sans Narrow", "Liberation Sans Narrow",
                                                 "Arial Narrow", "Nimbus Sans", "DejaVu Sans"});
}

bool BackupApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        // When no window exists yet, the error is dropped. Returning false reports the event as
        // not handled, and the event loop goes on.
        if (Form1) Form1->HandleException(error);
        return false;
    }
}

std::optional<int> parseCommandLine(int argc, char** argv, ProgramOptions& options) {
    // The environment is read before the arguments, so a --workspace on the command line overrides
    // it. In the same way, a later option replaces an earlier one of the same kind.
    if (const char* fromEnvironment = std::getenv("BACKUPTOOL_WORKSPACE"))
        options.workspace = fromEnvironment;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout
                << "usage: backuptool [--workspace DIR] [--auto-backup]\n"
                   "       backuptool [--workspace DIR] [--yes] [--quiet] --backup DATABASE IMAGE_FOLDER "
                   "ZIPFILE\n"
                   "       backuptool [--workspace DIR] [--yes] [--quiet] [--access-code-file FILE]\n"
                   "                  --restore ZIPFILE IMAGE_FOLDER COMPANY_CODE DATABASE\n"
                   "       backuptool [--workspace DIR] --status | --notify-failure UNIT\n"
                   "       backuptool -h | --help | --version\n\n"
                   "The window \"Backup & Restore Utility\".\n"
                   "  --workspace DIR  the program folder (MCOMPANY, COMPANY/, KORVA.ini), also the working\n"
                   "                   folder; default $BACKUPTOOL_WORKSPACE, else the executable's folder\n"
                   "  --auto-backup    back up every company of MCOMPANY into KORVA.ini's BACKUP_FOLDER, "
                   "then\n"
                   "                   end; needs no display; messages go to stderr and backuptool.log in "
                   "the\n"
                   "                   program folder; exit status 0 when every company was backed up\n"
                   "  --backup         the Backup command without the window: the server's backup of "
                   "DATABASE\n"
                   "                   into IMAGE_FOLDER, then the folder packed into ZIPFILE\n"
                   "  --restore        the Restore command without the window: ZIPFILE extracted into\n"
                   "                   IMAGE_FOLDER, then the server's restore of IMAGE_FOLDER + "
                   "COMPANY_CODE +\n"
                   "                   \".add\" to DATABASE; the restore access code is asked for on the\n"
                   "                   terminal, or read from --access-code-file\n"
                   "  --yes            answer every question Yes (replacing a zip, another database's "
                   "image)\n"
                   "  --quiet          no progress lines\n\n" +
                       cli::exitCodesHelp();
            return 0;
        }
        if (arg == "--version") {
            std::cout << "backuptool " << PROJECT_VERSION << "\n";
            return 0;
        }
        // take claims the next count arguments only when that many are left. With argc 3 and
        // "--workspace" at index 1, take(1) moves i to 2. With "--workspace" at index 2 it fails,
        // and the option falls through to the error branch.
        const auto take = [&](int count) {
            if (i + count >= argc) return false;
            i += count;
            return true;
        };
        if (arg == "--auto-backup") {
            options.autoBackup = true;
        } else if (arg == "--workspace" && take(1)) {
            options.workspace = argv[i];
        } else if (arg == "--backup" && take(3)) {
            // After take(3), i points at the third argument, so i - 2, i - 1 and i are DATABASE,
            // IMAGE_FOLDER and ZIPFILE.
            options.backup = core::BackupSettings{argv[i - 2], argv[i - 1], argv[i]};
        } else if (arg == "--restore" && take(4)) {
            // After take(4), i points at DATABASE. The settings get an empty first field, then
            // COMPANY_CODE (i - 1), ZIPFILE (i - 3), IMAGE_FOLDER (i - 2) and DATABASE (i).
            options.restore = core::RestoreSettings{"", argv[i - 1], argv[i - 3], argv[i - 2], argv[i]};
        } else if (arg == "--access-code-file" && take(1)) {
            options.accessCodeFile = argv[i];
        } else if (arg == "--status") {
            options.status = true;
        } else if (arg == "--notify-failure" && take(1)) {
            options.notifyFailure = argv[i];
        } else if (arg == "--yes") {
            options.console.yes = true;
        } else if (arg == "--quiet") {
            options.console.quiet = true;
        } else {
            std::cerr << "backuptool: "
                      << (arg.starts_with("--") && arg != "--help"
                              ? "'" + arg + "' is unknown or lacks its arguments"
                              : "unknown argument '" + arg + "'")
                      << "; try backuptool --help\n";
            // Exit code 2 marks a bad command line, as opposed to 0 for help and version.
            return 2;
        }
    }
    // No exit code means the caller goes on to run what the options ask for.
    return std::nullopt;
}

std::string enterProgramFolder(const ProgramOptions& options) {
    if (options.workspace.empty()) return fsutil::programFolder();
    // std::filesystem::current_path throws filesystem_error for a folder that cannot be entered.
    // Inside runProgram, that ends in the fatal error box.
    std::filesystem::current_path(options.workspace);
    // Returns the absolute working folder with "/" appended, so callers can add file names such as
    // "KORVA.ini" directly.
    return std::filesystem::current_path().string() + "/";
}

int runProgram(BackupApplication& application, const StartHooks& hooks) {
    const ProgramOptions& options = hooks.options;
    std::unique_ptr<TForm1> window;
    try {
        // The parts hook lets the caller supply its own dialogs, zip control or program folder.
        TForm1Parts parts = hooks.parts();
        ProgramOptions chosen = options;
        // Started without a program folder of its own (an installed program, from the desktop's menu): the
        // one the operator chose before, or asked for once.
        if (chosen.workspace.empty() && parts.programFolder.empty() &&
            lacksCompanyTable(fsutil::programFolder())) {
            chosen.workspace = rememberedProgramFolder();
            // A remembered folder that no longer exists is asked for again. Cancelling leaves the
            // workspace empty, and the window then falls back to the executable's folder.
            if (chosen.workspace.empty() || !std::filesystem::is_directory(chosen.workspace)) {
                // The window is not built yet, so these fallback dialogs have no owner.
                QtDialogs ownDialogs(nullptr);
                chosen.workspace = askForProgramFolder(parts.dialogs ? *parts.dialogs : ownDialogs,
                                                       QDir::homePath().toStdString());
            }
        }
        if (!chosen.workspace.empty()) parts.programFolder = enterProgramFolder(chosen);
        window = std::make_unique<TForm1>(std::move(parts));
    } catch (const std::exception& error) {
        (hooks.fatalError ? hooks.fatalError : showFatalError)(kindOf(error) + ": " + error.what());
        return 1;
    }
    window->show();
    if (hooks.shown) hooks.shown(*window);
    // Without a message loop, the call returns right after the window is shown and the shown hook
    // has run.
    if (!hooks.runMessageLoop) return 0;
    // Any nonzero status from the event loop is reported as 1.
    return application.exec() == 0 ? 0 : 1;
}

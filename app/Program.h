#pragma once
#include "app/ProgramFolder.h"
#include "app/TForm1.h"
#include "core/ConsoleJobs.h"

#include <QApplication>

#include <functional>
#include <optional>

// The application object: its title comes from the program file's name, and an error that escapes an event
// handler is shown in the error box while the event loop goes on.
class BackupApplication : public QApplication {
  public:
    BackupApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// What the command line asks for.
struct ProgramOptions {
    std::string workspace; // the program folder; empty: the executable's folder
    bool autoBackup = false;
    // The Backup or Restore command without the window: --backup DATABASE IMAGE_FOLDER ZIPFILE, or
    // --restore ZIPFILE IMAGE_FOLDER COMPANY_CODE DATABASE.
    std::optional<core::BackupSettings> backup;
    std::optional<core::RestoreSettings> restore;
    std::string accessCodeFile;               // the restore access code, else asked for on the terminal
    bool status = false;                      // each company's last automatic backup, from the log
    std::optional<std::string> notifyFailure; // the unit whose failure to tell of
    core::ConsoleOptions console;
};

// Reads the command line and BACKUPTOOL_WORKSPACE into options; prints help and version itself. An exit code
// when the program is to end at once (help, version, a bad command line).
std::optional<int> parseCommandLine(int argc, char** argv, ProgramOptions& options);

// The program folder the options name, ending in its separator: the workspace, which also becomes the
// working folder (the window's relative paths lead inside it), else the executable's folder.
std::string enterProgramFolder(const ProgramOptions& options);

struct StartHooks {
    ProgramOptions options;
    std::function<TForm1Parts()> parts = [] { return TForm1Parts{}; };
    // The task-modal "Application Error" box.
    std::function<void(const std::string& text)> fatalError;
    bool runMessageLoop = true;
    // Called once the window is shown, before the message loop.
    std::function<void(TForm1&)> shown;
};

// Builds and shows the main window and runs the message loop until it closes: 0, or 1 when the window
// could not be built.
int runProgram(BackupApplication& application, const StartHooks& hooks = {});

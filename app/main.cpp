/*
 * Starts the backup tool. Secrets are protected in memory first, then the command line is parsed.
 * The status, failure notice, backup, restore and automatic backup modes each run without a
 * window, and each returns its own exit status. Any other start builds the Qt application and runs
 * the window.
 */
#include "app/Program.h"
#include "core/AutoBackupRun.h"
#include "core/RunReport.h"
#include "fsutil/Secret.h"

#include <cstdio>

int main(int argc, char** argv) {
    fsutil::protectSecretsInMemory();
    StartHooks hooks;
    // A parse result that carries a value ends the run at once, with that value as the exit
    // status.
    if (const auto done = parseCommandLine(argc, argv, hooks.options)) return *done;
    // The unattended run needs no display and touches no part of Qt's window system.
    ProgramOptions& options = hooks.options;
    if (options.autoBackup || options.backup || options.restore || options.status || options.notifyFailure) {
        try {
            const std::string programFolder = enterProgramFolder(options);
            if (options.status) return core::printStatus(programFolder);
            if (options.notifyFailure) return core::notifyFailure(programFolder, *options.notifyFailure);
            if (options.backup) return core::runBackupCommand(*options.backup, options.console);
            if (options.restore) {
                // An access code file named on the command line takes the place of the prompt.
                const fsutil::Secret code = options.accessCodeFile.empty()
                                                ? fsutil::promptSecret("Restore access code: ")
                                                : fsutil::readSecretFile(options.accessCodeFile);
                options.restore->accessCode = code.get();
                const int status = core::runRestoreCommand(*options.restore, options.console);
                // The code copied into the restore options is wiped before the status is returned.
                fsutil::wipe(options.restore->accessCode);
                return status;
            }
            return core::runUnattendedAutoBackup(programFolder);
        } catch (const std::exception& error) {
            // Any error from these modes is printed with the tool's prefix, and it is mapped to an
            // exit status rather than escaping main.
            std::fprintf(stderr, "backuptool: %s\n", error.what());
            return core::exitStatusOf(error);
        }
    }
    BackupApplication application(argc, argv);
    return runProgram(application, hooks);
}

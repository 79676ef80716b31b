#include "app/Program.h"
#include "core/AutoBackupRun.h"
#include "fsutil/Secret.h"

#include <cstdio>

int main(int argc, char** argv) {
    fsutil::protectSecretsInMemory();
    StartHooks hooks;
    if (const auto done = parseCommandLine(argc, argv, hooks.options)) return *done;
    // The unattended run needs no display and touches no part of Qt's window system.
    if (hooks.options.autoBackup) {
        try {
            return core::runUnattendedAutoBackup(enterProgramFolder(hooks.options));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "backuptool: %s\n", error.what());
            return 1;
        }
    }
    BackupApplication application(argc, argv);
    return runProgram(application, hooks);
}

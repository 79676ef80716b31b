#pragma once
// The Backup and Restore commands run from a command line: questions asked on the terminal (or answered by
// --yes, or by their defaults when there is nobody), messages and progress on stderr, an exit status.
#include "core/BackupJob.h"
#include "core/RestoreJob.h"

#include <exception>
#include <memory>

namespace core {

struct ConsoleOptions {
    bool yes = false;   // every question answered Yes
    bool quiet = false; // no progress line
};

// 0 on success; the status of the failure otherwise (see cli/CommandLine.h).
int runBackupCommand(const BackupSettings& settings, const ConsoleOptions& options);
int runRestoreCommand(const RestoreSettings& settings, const ConsoleOptions& options);

// Questions on the terminal (or answered as `options` say), messages and progress on stderr, each line
// starting with the program's name.
std::unique_ptr<Operator> consoleOperator(const std::string& program, const ConsoleOptions& options);

// The exit status that tells a failure's kind: a missing file, a wrong password, damage, the disk.
int exitStatusOf(const std::exception& error);

} // namespace core

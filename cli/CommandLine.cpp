/*
 * Implements the conventions shared by the front ends: the exit-code help text, the version line,
 * error printing, and run. run calls a command's body and turns its result or exception into an
 * exit status, passing it through an optional Report so that a --json run still prints its result
 * object.
 */
#include "cli/CommandLine.h"

#include "fsutil/StopSignals.h"

#include <iostream>

namespace cli {

std::string exitCodesHelp() {
    return "exit status:\n"
           "  0  success\n"
           "  1  another failure\n"
           "  2  a bad command line\n"
           "  3  a file, folder or database that does not exist\n"
           "  4  a wrong or missing password, or a refused login\n"
           "  5  a damaged, invalid or unsupported archive, image or database\n"
           "  6  the disk is full or reported an error\n"
           "  7  a file to be written exists, and replacing it was not asked for (zipctl: --force)\n"
           "  8  the repository is locked by another run (backupctl)\n"
           "  128+N  stopped by signal N (SIGINT, SIGTERM), after cleaning up\n";
}

std::string versionLine(std::string_view program) {
    return std::string(program) + " " + PROJECT_VERSION;
}

void printError(std::string_view program, std::string_view message) {
    std::cerr << program << ": " << message << "\n";
}

int run(std::string_view program, const std::function<int()>& body,
        const std::function<int(const std::exception&)>& classify, Report* report) {
    // Every exit, success or failure, passes through report->finish when a report is given, so a
    // --json object is printed once. Without a report the status is returned unchanged.
    const auto end = [&](int status, const std::string& error) {
        return report ? report->finish(status, error) : status;
    };
    try {
        // A successful body passes an empty failure, so the object carries any error the command
        // recorded itself through Report::error.
        return end(body(), "");
    } catch (const UsageError& error) {
        const std::string message = std::string(error.what()) + "; try " + std::string(program) + " --help";
        printError(program, message);
        return end(exitcode::Usage, message);
    } catch (const std::exception& error) {
        printError(program, error.what());
        // A stop signal outranks classify: a run stopped by SIGINT (2) exits 130, whatever the
        // exception was.
        return end(fsutil::stopSignal() ? 128 + fsutil::stopSignal() : classify(error), error.what());
    }
}

} // namespace cli

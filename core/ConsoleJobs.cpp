/*
 * Runs the Backup and Restore jobs from a command line. ConsoleOperator answers the jobs'
 * questions and shows their messages and progress on stderr. run installs the stop-signal
 * handling, makes the operator, calls the job, and turns its result or exception into an exit
 * status. exitStatusOf maps repository, transport, server and system errors to the statuses of
 * cli::exitcode. Each command builds its own connection, statement and zip component for its one
 * job.
 */
#include "core/ConsoleJobs.h"

#include "archive/StartupSettings.h"
#include "archive/TZipControl.h"
#include "cli/CommandLine.h"
#include "core/Fixed.h"
#include "dbserver/DbComponents.h"
#include "fsutil/StopSignals.h"
#include "fsutil/Utf.h"
#include "repo/Error.h"
#include "transport/Transport.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <system_error>

namespace core {
namespace {

class ConsoleOperator final : public Operator {
  public:
    // Questions are typed at a prompt only when stdin and stderr are both terminals: someone must
    // see the prompt and be able to answer it.
    ConsoleOperator(std::string program, const ConsoleOptions& options)
        : prefix_(std::move(program) + ": "), options_(options),
          terminal_(::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {}
    // Closes an open progress line, so whatever the shell prints next starts on a fresh line.
    ~ConsoleOperator() override { endLine(); }

    bool ask(const std::string& question, Answer defaultAnswer) override {
        endLine();
        // --yes comes first, then the default when there is no terminal, and only then a prompt.
        // The first two cases echo the question with the answer taken, so the output records it.
        if (options_.yes) {
            std::cerr << prefix_ << question << " (answered Yes: --yes)\n";
            return true;
        }
        if (!terminal_) {
            std::cerr << prefix_ << question << " (answered " << (defaultAnswer == Answer::Yes ? "Yes" : "No")
                      << ", its default; --yes answers Yes)\n";
            return defaultAnswer == Answer::Yes;
        }
        std::cerr << prefix_ << question << (defaultAnswer == Answer::Yes ? " [Y/n] " : " [y/N] ")
                  << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        // An empty line gives the default; so does end of input, since getline then leaves the
        // string empty. Otherwise only the first character counts: "Yes" and "y" mean Yes, while
        // "ok" or "n" mean No.
        if (answer.empty()) return defaultAnswer == Answer::Yes;
        return answer[0] == 'y' || answer[0] == 'Y';
    }
    void tell(Tone tone, const std::string& text) override {
        endLine();
        // Only the Error tone gets the "error: " marker; the other tones print the same way.
        std::cerr << prefix_ << (tone == Tone::Error ? "error: " : "") << text << "\n";
    }
    void status(const std::string& text) override {
        // --quiet hides status lines and progress but not tell, so results and errors are still
        // shown.
        if (options_.quiet) return;
        endLine();
        std::cerr << prefix_ << text << "\n";
    }
    void progress(const std::string& step, std::uint64_t done, std::uint64_t total) override {
        // A zero total draws nothing, which also keeps the percentage from dividing by zero.
        if (options_.quiet || !terminal_ || total == 0) return;
        // The carriage return redraws the same line. done is capped at total, so 150 of 100 shows
        // 100%, and 37 of 200 shows 18% because of integer division. The step text is padded or
        // cut to 60 characters.
        std::fprintf(stderr, "\r%3d%%  %-60.60s", static_cast<int>(std::min(done, total) * 100 / total),
                     step.c_str());
        // Marks that the cursor sits at the end of a progress line with no newline; endLine adds
        // that newline before the next text.
        lineOpen_ = true;
    }
    bool cancelled() override { return fsutil::stopSignal() != 0; }

  private:
    void endLine() {
        if (lineOpen_) std::fputs("\n", stderr);
        lineOpen_ = false;
    }
    std::string prefix_;
    ConsoleOptions options_;
    bool terminal_;
    bool lineOpen_ = false;
};

// The zip component with the window's start-up settings, its per-file lines on stderr.
std::unique_ptr<archive::TZipControl> startedZip(bool quiet) {
    auto zip = std::make_unique<archive::TZipControl>();
    // Applies the same start-up settings as the window, built from the fixed password converted to
    // UTF-16.
    for (const auto& [id, value] : archive::startupSettings(fsutil::toUtf16(fixed::kPassword)))
        zip->SetProperty(id, value);
    if (!quiet)
        zip->OnFileStatus = [](archive::IZipControl& sender, const std::u16string& name, std::int32_t,
                               std::int32_t, std::int32_t processed, std::int16_t, std::int16_t, bool) {
            // A line is printed only for calls whose processed count is 0; other calls for the
            // same file print nothing.
            if (processed != 0) return;
            std::cerr << "\rbackuptool: "
                      << (sender.ActiveOperation() == archive::zoZip ? "Zipping " : "Unzipping ")
                      << fsutil::toUtf8(name) << "\n";
        };
    return zip;
}

template <typename Job> int run(const ConsoleOptions& options, Job&& job) {
    // Signal handling is installed before the job starts, so a stop request during the job is seen
    // by cancelled().
    fsutil::stopOnSignals();
    ConsoleOperator op("backuptool", options);
    try {
        // A job that returns false without throwing ends with the plain Failure status.
        return job(op) ? cli::exitcode::Ok : cli::exitcode::Failure;
    } catch (const std::exception& error) {
        op.tell(Tone::Error, error.what());
        // A stop signal outranks the error's own kind, giving the shell convention of 128 plus the
        // signal number. For example, SIGINT (2) gives 130.
        if (fsutil::stopSignal()) return 128 + fsutil::stopSignal();
        return exitStatusOf(error);
    }
}

} // namespace

std::unique_ptr<Operator> consoleOperator(const std::string& program, const ConsoleOptions& options) {
    return std::make_unique<ConsoleOperator>(program, options);
}

// The error families are checked in a fixed order: repository, transport, database server, system
// errors. Any kind not listed, and any other exception, gives Failure.
int exitStatusOf(const std::exception& error) {
    using namespace cli::exitcode;
    if (const auto* failure = dynamic_cast<const repo::RepoError*>(&error)) {
        switch (failure->kind()) {
        case repo::ErrorKind::NotFound:
            return NotFound;
        case repo::ErrorKind::WrongPassword:
            return WrongPassword;
        case repo::ErrorKind::Damaged:
            return Damaged;
        case repo::ErrorKind::Io:
            return IoError;
        case repo::ErrorKind::Locked:
            return Locked;
        default:
            return Failure;
        }
    }
    if (const auto* failure = dynamic_cast<const transport::TransportError*>(&error)) {
        switch (failure->kind()) {
        case transport::ErrorKind::NotFound:
            return NotFound;
        case transport::ErrorKind::Denied:
            // A transport refusal counts as a wrong password. A full disk and an unavailable
            // service both count as I/O errors.
            return WrongPassword;
        case transport::ErrorKind::Full:
        case transport::ErrorKind::Unavailable:
            return IoError;
        case transport::ErrorKind::Garbage:
            return Damaged;
        default:
            return Failure;
        }
    }
    if (const auto* failure = dynamic_cast<const dbserver::DbError*>(&error)) {
        switch (failure->kind()) {
        case dbserver::DbErrorKind::NotFound:
            return NotFound;
        case dbserver::DbErrorKind::Login:
            return WrongPassword;
        case dbserver::DbErrorKind::Damaged:
            return Damaged;
        case dbserver::DbErrorKind::Io:
            return IoError;
        default:
            return Failure;
        }
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code().value() == ENOENT ? NotFound : IoError;
    return Failure;
}

int runBackupCommand(const BackupSettings& settings, const ConsoleOptions& options) {
    return run(options, [&](Operator& op) {
        // The components are made inside the job, so an exception while building them also goes
        // through run's exit-status mapping.
        dbserver::TDbConnection connection("con1");
        dbserver::TDbQuery query("dbqry1");
        query.Connection = &connection;
        const auto zip = startedZip(options.quiet);
        BackupJob job(connection, query, *zip);
        job.backupDatabase(settings.databasePath, settings.imageFolder, op);
        // A failed zip ends with Failure and without the completion message. A server error has
        // already left by the exception path.
        if (!job.zipImage(settings.imageFolder, settings.zipFile, op)) return false;
        op.tell(Tone::Plain, "- Backup database completed -");
        return true;
    });
}

int runRestoreCommand(const RestoreSettings& settings, const ConsoleOptions& options) {
    return run(options, [&](Operator& op) {
        dbserver::TDbConnection connection("con1");
        dbserver::TDbQuery query("dbqry1");
        query.Connection = &connection;
        const auto zip = startedZip(options.quiet);
        return RestoreJob(connection, query, *zip).run(settings, op);
    });
}

} // namespace core

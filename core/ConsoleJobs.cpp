#include "core/ConsoleJobs.h"

#include "archive/StartupSettings.h"
#include "archive/TZipControl.h"
#include "cli/CommandLine.h"
#include "core/Fixed.h"
#include "dbserver/DbComponents.h"
#include "fsutil/StopSignals.h"
#include "fsutil/Utf.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <system_error>

namespace core {
namespace {

class ConsoleOperator final : public Operator {
  public:
    explicit ConsoleOperator(const ConsoleOptions& options)
        : options_(options), terminal_(::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {}
    ~ConsoleOperator() override { endLine(); }

    bool ask(const std::string& question, Answer defaultAnswer) override {
        endLine();
        if (options_.yes) {
            std::cerr << "backuptool: " << question << " (answered Yes: --yes)\n";
            return true;
        }
        if (!terminal_) {
            std::cerr << "backuptool: " << question << " (answered "
                      << (defaultAnswer == Answer::Yes ? "Yes" : "No")
                      << ", its default; --yes answers Yes)\n";
            return defaultAnswer == Answer::Yes;
        }
        std::cerr << "backuptool: " << question << (defaultAnswer == Answer::Yes ? " [Y/n] " : " [y/N] ")
                  << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        if (answer.empty()) return defaultAnswer == Answer::Yes;
        return answer[0] == 'y' || answer[0] == 'Y';
    }
    void tell(Tone tone, const std::string& text) override {
        endLine();
        std::cerr << "backuptool: " << (tone == Tone::Error ? "error: " : "") << text << "\n";
    }
    void status(const std::string& text) override {
        if (options_.quiet) return;
        endLine();
        std::cerr << "backuptool: " << text << "\n";
    }
    void progress(const std::string& step, std::uint64_t done, std::uint64_t total) override {
        if (options_.quiet || !terminal_ || total == 0) return;
        std::fprintf(stderr, "\r%3d%%  %-60.60s", static_cast<int>(std::min(done, total) * 100 / total),
                     step.c_str());
        lineOpen_ = true;
    }
    bool cancelled() override { return fsutil::stopSignal() != 0; }

  private:
    void endLine() {
        if (lineOpen_) std::fputs("\n", stderr);
        lineOpen_ = false;
    }
    ConsoleOptions options_;
    bool terminal_;
    bool lineOpen_ = false;
};

// The zip component with the window's start-up settings, its per-file lines on stderr.
std::unique_ptr<archive::TZipControl> startedZip(bool quiet) {
    auto zip = std::make_unique<archive::TZipControl>();
    for (const auto& [id, value] : archive::startupSettings(fsutil::toUtf16(fixed::kPassword)))
        zip->SetProperty(id, value);
    if (!quiet)
        zip->OnFileStatus = [](archive::IZipControl& sender, const std::u16string& name, std::int32_t,
                               std::int32_t, std::int32_t processed, std::int16_t, std::int16_t, bool) {
            if (processed != 0) return;
            std::cerr << "\rbackuptool: "
                      << (sender.ActiveOperation() == archive::zoZip ? "Zipping " : "Unzipping ")
                      << fsutil::toUtf8(name) << "\n";
        };
    return zip;
}

template <typename Job> int run(const ConsoleOptions& options, Job&& job) {
    fsutil::stopOnSignals();
    ConsoleOperator op(options);
    try {
        return job(op) ? cli::exitcode::Ok : cli::exitcode::Failure;
    } catch (const std::exception& error) {
        op.tell(Tone::Error, error.what());
        if (fsutil::stopSignal()) return 128 + fsutil::stopSignal();
        return exitStatusOf(error);
    }
}

} // namespace

int exitStatusOf(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code().value() == ENOENT ? cli::exitcode::NotFound : cli::exitcode::IoError;
    const auto* db = dynamic_cast<const dbserver::DbError*>(&error);
    switch (db ? db->kind() : dbserver::DbErrorKind::Other) {
    case dbserver::DbErrorKind::NotFound:
        return cli::exitcode::NotFound;
    case dbserver::DbErrorKind::Login:
        return cli::exitcode::WrongPassword;
    case dbserver::DbErrorKind::Damaged:
        return cli::exitcode::Damaged;
    case dbserver::DbErrorKind::Io:
        return cli::exitcode::IoError;
    default:
        return cli::exitcode::Failure;
    }
}

int runBackupCommand(const BackupSettings& settings, const ConsoleOptions& options) {
    return run(options, [&](Operator& op) {
        dbserver::TDbConnection connection("con1");
        dbserver::TDbQuery query("dbqry1");
        query.Connection = &connection;
        const auto zip = startedZip(options.quiet);
        BackupJob job(connection, query, *zip);
        job.backupDatabase(settings.databasePath, settings.imageFolder, op);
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

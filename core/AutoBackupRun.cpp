/*
 * Runs the unattended nightly backup configured by KORVA.ini in the program folder. It first
 * checks that the backup root, and any zip folder, exist. It then walks the company table; for
 * each company it validates the code, has the database server write an image into <root>\<code>,
 * and, when configured, zips the image, stores it as a generation and copies the zip off-site.
 * After all companies are done, the history step applies the keep policy and the periodic check,
 * and the off-site step copies the repository. Failures are recorded per company in
 * AutoBackupOutcome and do not stop the walk.
 */
#include "core/AutoBackupRun.h"

#include "archive/StartupSettings.h"
#include "archive/TZipControl.h"
#include "core/BackupJob.h"
#include "core/Fixed.h"
#include "core/History.h"
#include "core/ServerCall.h"
#include "fsutil/Ini.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"
#include "fsutil/StopSignals.h"
#include "fsutil/Utf.h"
#include "repo/Copy.h"
#include "transport/MemoryTransport.h"
#include "transport/Open.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>

namespace core {
namespace {

namespace fs = std::filesystem;

// Why a company code cannot name a folder of its own under the backup root, or empty when it can.
std::string codeRefusal(const std::string& code, const std::set<std::string>& seen) {
    if (code.empty()) return "the company code is empty";
    // "." and ".." would resolve to the root itself or to its parent.
    if (code == "." || code == "..") return "the company code '" + code + "' names no folder of its own";
    // Slashes, backslashes and colons would let a code add path levels or a drive prefix. Control
    // bytes are refused as well.
    for (const char c : code)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20)
            return "the company code '" + code + "' holds a character that cannot be part of a folder name";
    // seen holds the upper-cased codes of companies already accepted, so "acme" after "ACME" is
    // refused because both give "ACME".
    if (seen.count(fsutil::toUpper(code)))
        return "the company code '" + code +
               "' differs from another company's only in case: both would share one backup folder";
    return "";
}

// Sums the sizes of regular files directly in the folder, not in its subfolders. Any error ends
// the walk through ec without throwing, and the sum counted so far is returned.
std::uint64_t folderBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
}

// Formats with two decimals: 3.14159 gives "3.14 s".
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

// Lines for nobody to read at once: the log, with each question answered by its default.
class LogOperator final : public Operator {
  public:
    explicit LogOperator(RunLog& log) : log_(log) {}
    // Nobody is present to answer, so each question takes its default, and the log records both
    // the question and the answer.
    bool ask(const std::string& question, Answer defaultAnswer) override {
        const bool yes = defaultAnswer == Answer::Yes;
        log_.line("question: " + question + " (answered " + (yes ? "Yes" : "No") + ", its default)");
        return yes;
    }
    void tell(Tone tone, const std::string& text) override {
        log_.line(std::string(tone == Tone::Error         ? "error: "
                              : tone == Tone::Information ? "information: "
                                                          : "message: ") +
                  text);
    }
    // Status and progress lines have no place in the log and are dropped.
    void status(const std::string&) override {}
    void progress(const std::string&, std::uint64_t, std::uint64_t) override {}
    // A run counts as cancelled once a stop signal has been caught.
    bool cancelled() override { return fsutil::stopSignal() != 0; }

  private:
    RunLog& log_;
};

// The nightly zips (KORVA.ini's [BACKUP] ZIP_FOLDER=): each company's new image packed into
// <ZIP_FOLDER>\<code>.zip as the Backup command packs it, the old zip kept until the new one is whole.
class ZipStep {
  public:
    // An empty folder turns the step off and skips applying the control's startup settings.
    explicit ZipStep(std::string folder) : folder_(std::move(folder)) {
        if (folder_.empty()) return;
        for (const auto& [id, value] : archive::startupSettings(fsutil::toUtf16(fixed::kPassword)))
            zip_.SetProperty(id, value);
    }
    explicit operator bool() const { return !folder_.empty(); }
    const std::string& folder() const { return folder_; }

    // The zip's size, for the company's log line.
    std::string add(const std::string& imageFolder, const std::string& code) {
        // Backslashes join the parts: ZIP_FOLDER "Z:\zips" and code "ACME" give Z:\zips\ACME.zip.
        const std::string zipFile = folder_ + "\\" + code + ".zip";
        zip_.SetProperty(archive::dispid::ZipFilename, fsutil::toUtf16(zipFile));
        // The control packs every file that matches the *.* pattern in the image folder.
        zip_.SetProperty(archive::dispid::FilesToProcess, fsutil::toUtf16(imageFolder + "\\*.*"));
        // Any result other than Success throws. run catches it as the company's error, which also
        // skips the company's generation and off-site zip.
        if (const std::int32_t result = zip_.ZipFiles(); result != archive::result::Success)
            throw std::runtime_error("its image was backed up, but not packed into " + zipFile + ": " +
                                     fsutil::toUtf8(zip_.DescribeResult(0, result)));
        std::error_code ec;
        // The error_code keeps a failed size lookup from throwing after the zip has been made.
        return "zip " + std::to_string(fs::file_size(fsutil::resolve(zipFile), ec)) + " bytes";
    }

  private:
    std::string folder_;
    archive::TZipControl zip_;
};

// The nightly generations (KORVA.ini's [HISTORY]): each company's new image stored as a generation, then
// the keep policy and, once in a while, a check of the repository.
class HistoryStep {
  public:
    // readHistorySettings gives no value when generations are not configured, which turns the step
    // off. The check's timestamp file is joined directly to programFolder, so that folder must end
    // with a separator.
    HistoryStep(const std::string& settingsFile, const std::string& programFolder)
        : settings_(readHistorySettings(settingsFile)),
          stateFile_(programFolder + "backuptool.history-check") {}
    explicit operator bool() const { return settings_.has_value(); }
    // The repository, once a generation was stored in it.
    History* opened() const { return history_.get(); }

    // What the generation added, for the company's log line.
    std::string add(const std::string& imageFolder, const std::string& code) try {
        // The repository is opened by the first company that reaches this step and reused for the
        // rest. If no company gets this far, opened() stays null and the off-site repository copy
        // is skipped.
        if (!history_) history_ = History::open(*settings_);
        const auto stats = history_->addGeneration(fsutil::resolve(imageFolder), code);
        return "generation " + stats.snapshot.id.shortHex() + ", " + std::to_string(stats.snapshot.added) +
               " bytes new";
    } catch (const std::exception& error) {
        // The message is rewrapped so the company's error says the image itself was made.
        throw std::runtime_error(std::string("its image was backed up, but not stored as a generation: ") +
                                 error.what());
    }

    // The keep policy (with the admin key only: the nightly key may be append-only) and the periodic check;
    // false when either failed, which has been said.
    bool finish(Operator& op, const std::function<void(const std::string&)>& note) {
        bool ok = true;
        // An empty keep policy forgets nothing, so no admin key is needed.
        if (!settings_->keep.empty()) {
            if (settings_->adminPasswordFile.empty()) {
                note("generations: the keep policy is applied by a run with ADMIN_PASSWORD_FILE; this run "
                     "has none");
            } else {
                try {
                    auto admin = History::open(*settings_, true);
                    const auto plan = repo::forget(admin->repository(), settings_->keep, false);
                    const auto pruned = repo::prune(admin->repository());
                    // The freed bytes are the repository's size before prune minus its size after.
                    note("generations: " + std::to_string(plan.remove.size()) +
                         " forgotten by the keep policy, " +
                         std::to_string(pruned.bytesBefore - pruned.bytesAfter) + " bytes freed");
                } catch (const std::exception& error) {
                    op.tell(Tone::Error, std::string("generations: the keep policy failed: ") + error.what());
                    ok = false;
                }
            }
        }
        // The check runs even when no company stored a generation; in that case the repository is
        // opened just for the check.
        if (checkDue()) {
            try {
                if (!history_) history_ = History::open(*settings_);
                const auto report = repo::check(history_->repository(), false);
                if (report.problems.empty()) {
                    note("generations: the repository's check found no problem in " +
                         std::to_string(report.snapshots) + " generations");
                    // The timestamp is written only after a clean check, so a check that found
                    // problems or could not run is due again on the next run.
                    fsutil::io::writeFileWhole(stateFile_, std::to_string(std::time(nullptr)) + "\n");
                } else {
                    op.tell(Tone::Error, "generations: the repository's check found " +
                                             std::to_string(report.problems.size()) +
                                             " problems, the first: " + report.problems.front());
                    ok = false;
                }
            } catch (const std::exception& error) {
                op.tell(Tone::Error,
                        std::string("generations: the repository cannot be checked: ") + error.what());
                ok = false;
            }
        }
        return ok;
    }

  private:
    bool checkDue() const {
        std::ifstream in(stateFile_);
        // A missing or unreadable state file leaves last at 0, so the check is due. With
        // checkEveryDays 7, the wait is 7*24*3600 = 604800 seconds.
        long long last = 0;
        in >> last;
        return std::time(nullptr) - last >= static_cast<long long>(settings_->checkEveryDays) * 24 * 3600;
    }

    std::optional<HistorySettings> settings_;
    std::string stateFile_;
    std::unique_ptr<History> history_;
};

// The nightly off-site copy (KORVA.ini's [OFFSITE]): the generations' repository copied to URL= with
// CREDENTIALS_FILE= (only what the target lacks, never deleting there), and, with ZIPS=YES, each company's
// new zip to URL/zips/<code>/<date>.zip, written once. A target that is down fails the off-site step with a
// line that says so; the local backups stand, and the next night tries again.
class OffsiteStep {
  public:
    // An empty URL turns the step off. ZIPS is compared to YES ignoring case, so "yes" counts, and
    // any other value or a missing key means no.
    OffsiteStep(const std::string& settingsFile, const std::string& programFolder)
        : url_(fsutil::readIniString(settingsFile, "OFFSITE", "URL", "")),
          zips_(fsutil::equalsIgnoringCase(fsutil::readIniString(settingsFile, "OFFSITE", "ZIPS", "NO"),
                                           "YES")),
          journal_(programFolder + "backuptool.offsite") {
        const std::string credentials =
            fsutil::readIniString(settingsFile, "OFFSITE", "CREDENTIALS_FILE", "");
        // A relative CREDENTIALS_FILE is resolved against the folder of KORVA.ini, not the current
        // directory.
        if (!credentials.empty())
            options_.credentialsFile = fs::path(credentials).is_absolute()
                                           ? fs::path(credentials)
                                           : fs::path(settingsFile).parent_path() / credentials;
        options_.appendOnly = true; // the nightly run never removes or replaces anything there
    }
    explicit operator bool() const { return !url_.empty(); }

    // Copies a company's zip, when asked; what it did, for the company's log line.
    std::string addZip(const std::string& zipFile, const std::string& code) try {
        // There is nothing to copy when zips are off or no zip name is given; the empty result
        // adds nothing to the log line.
        if (!zips_ || zipFile.empty()) return "";
        // The target is opened on the first zip and reused for every later company in the run.
        if (!zipTarget_) zipTarget_ = transport::open(url_, options_);
        const fs::path local = fsutil::resolve(zipFile);
        // The name takes the first ten characters of the local time, its date part, so a company
        // gets one off-site zip name per day.
        const std::string name = "zips/" + code + "/" + localTime(std::time(nullptr)).substr(0, 10) + ".zip";
        // A zip already present for today is left alone, so a second run on the same day neither
        // rewrites it nor runs into writeOnce.
        if (zipTarget_->stat(name)) return "; off-site zip already there";
        const std::uint64_t size = fs::file_size(local);
        zipTarget_->putStream(name, size, transport::readerOfFile(local), {.writeOnce = true});
        return "; zip copied off-site";
    } catch (const std::exception& error) {
        throw std::runtime_error(
            std::string("its image and zip were made, but the zip was not copied off-site "
                        "(tried again next night): ") +
            error.what());
    }

    // Copies the generations' repository; false when it failed, which has been said.
    bool copyRepository(History* history, Operator& op, const std::function<void(const std::string&)>& note) {
        // No generation was opened during this run, so there is nothing to copy and the step
        // counts as done.
        if (!history) return true;
        try {
            repo::CopyOptions copy;
            // The journal folder sits in the program folder, beside the log.
            copy.journalFolder = journal_;
            const auto summary = repo::copyTo(history->repository(), url_, options_, copy);
            note("off-site: " + std::to_string(summary.copied) + " objects (" +
                 std::to_string(summary.bytesCopied) + " bytes) copied to " + summary.target + ", " +
                 std::to_string(summary.skipped) + " already there");
            return true;
        } catch (const std::exception& error) {
            op.tell(Tone::Error,
                    std::string("off-site: the generations were not copied (tried again next night): ") +
                        error.what());
            return false;
        }
    }

  private:
    std::string url_;
    bool zips_;
    std::string journal_;
    transport::OpenOptions options_;
    std::unique_ptr<transport::Transport> zipTarget_;
};

} // namespace

// A refusal, a failed after-step, or any company's local or off-site error makes the run fail, and
// runUnattendedAutoBackup then exits 1.
bool AutoBackupOutcome::ok() const {
    if (!failure.empty() || !afterwards.empty()) return false;
    for (const auto& company : companies)
        if (!company.error.empty() || !company.offsiteError.empty()) return false;
    return true;
}

void setUpCompanyTable(dbserver::TDbTable& table, dbserver::TDbConnection& connection) {
    table.Connection = &connection;
    table.TableName = "MCOMPANY";
    table.IndexFieldNames = "COMPANY_CODE";
    table.TableOptions.RightsCheck = false;
}

AutoBackupOutcome AutoBackupRun::run(const std::string& programFolder, Operator& op, RunLog* log) {
    AutoBackupOutcome outcome;
    // Without a log, notes are dropped, while errors still reach the operator.
    const auto note = [&](const std::string& line) {
        if (log) log->line(line);
    };
    note("automatic backup: starting");
    // A refusal stops the run before any company is handled. outcome then carries only failure,
    // which ok() turns into a failed run.
    const auto refuseRun = [&](const std::string& why) {
        outcome.failure = why;
        op.tell(Tone::Error, why);
        note("automatic backup: nothing was backed up");
        return outcome;
    };
    // programFolder is joined without a separator, so it must end with one, as in "C:\Korva\".
    const std::string settingsFile = fsutil::resolve(programFolder + "KORVA.ini").string();
    if (!fsutil::fileExists(settingsFile))
        return refuseRun("There is no settings file KORVA.ini in " + programFolder +
                         ": it must name the backup folder in its section [BACKUP], key BACKUP_FOLDER");
    // The root is taken as written: no separator is added or removed.
    const std::string root = fsutil::readIniString(settingsFile, "BACKUP", "BACKUP_FOLDER", "");
    if (root.empty())
        return refuseRun("KORVA.ini in " + programFolder +
                         " names no backup folder: set BACKUP_FOLDER in its section [BACKUP]");
    std::optional<fsutil::CheckedPath> checkedRoot;
    try {
        checkedRoot = fsutil::CheckedPath::of(root);
    } catch (const std::exception& error) {
        return refuseRun("The backup folder " + root + " cannot be looked up: " + error.what());
    }
    std::error_code ec;
    // The error_code keeps an unreadable root from throwing; such a root is refused just like a
    // missing one.
    if (!fs::is_directory(checkedRoot->native(), ec))
        return refuseRun("The backup folder " + root + " that KORVA.ini names does not exist (" +
                         checkedRoot->string() + "); is its disk mounted?");
    ZipStep zips(fsutil::readIniString(settingsFile, "BACKUP", "ZIP_FOLDER", ""));
    // The zip folder is checked before any company, so a missing one refuses the whole run rather
    // than failing each company's zip.
    if (zips && !fs::is_directory(fsutil::resolve(zips.folder()), ec))
        return refuseRun("The zip folder " + zips.folder() +
                         " that KORVA.ini names does not exist; is its disk mounted?");

    companyConnection_.setIsConnected(false);
    companyConnection_.setConnectPath(programFolder);
    const ClosedAfterUse closed{companyConnection_, &companyTable_}; // open for the run only
    companyConnection_.setIsConnected(true);
    companyTable_.Close();
    companyTable_.Open();
    HistoryStep history(settingsFile, programFolder);
    OffsiteStep offsite(settingsFile, programFolder);
    std::set<std::string> seen;
    // Each row is one company. A failure in one company is recorded in its CompanyOutcome, and the
    // loop moves on to the next.
    for (; !companyTable_.Eof(); companyTable_.Next()) {
        CompanyOutcome company;
        company.code = companyTable_.FieldByName("COMPANY_code").AsString;
        const std::string databasePath =
            programFolder + "COMPANY\\" + company.code + "\\" + company.code + ".ADD";
        // The root is used exactly as written: "D:\Backup" and "ACME" give D:\Backup\ACME, while a
        // root ending in "\" gives a doubled separator.
        company.imageFolder = root + "\\" + company.code;
        const auto started = std::chrono::steady_clock::now();
        try {
            if (const std::string refusal = codeRefusal(company.code, seen); !refusal.empty())
                throw std::runtime_error(refusal);
            // Only accepted codes enter seen, so a refused code does not block a later one.
            seen.insert(fsutil::toUpper(company.code));
            // Containment is checked on the looked-up paths, as a second guard beside codeRefusal.
            if (!checkedRoot->contains(fsutil::CheckedPath::of(company.imageFolder)))
                throw std::runtime_error("its backup folder " + company.imageFolder +
                                         " leads outside the backup folder " + root);
            op.companyStarting(company.code, databasePath, company.imageFolder);
            serverBackup(connection_, query_, databasePath, company.imageFolder, op);
            company.imageBytes = folderBytes(fsutil::resolve(company.imageFolder));
        } catch (const std::exception& error) {
            company.error = error.what();
        }
        // After the image: its zip, its generation and its copy off-site, each when asked for.
        std::string zipped = "zip none", generation, copied;
        try {
            // Each step runs only while the company has no error, so a failed zip also skips its
            // generation.
            if (company.error.empty() && zips) zipped = zips.add(company.imageFolder, company.code);
            if (company.error.empty() && history)
                generation = "; " + history.add(company.imageFolder, company.code);
        } catch (const std::exception& error) {
            company.error = error.what();
        }
        // Off-site stands apart: a target that is down does not undo the local backup.
        if (company.error.empty() && offsite && zips) try {
                copied = offsite.addZip(zips.folder() + "\\" + company.code + ".zip", company.code);
            } catch (const std::exception& error) {
                company.offsiteError = error.what();
                op.tell(Tone::Error, "company " + company.code + ": " + company.offsiteError);
            }
        // The time covers the image, the zip, the generation and the off-site copy.
        company.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (company.error.empty()) {
            note("company " + company.code + ": backed up into " + company.imageFolder + "; image " +
                 std::to_string(company.imageBytes) + " bytes; " + zipped + generation + copied + "; " +
                 seconds(company.seconds));
        } else {
            op.tell(Tone::Error, "company " + company.code + ": not backed up: " + company.error);
        }
        outcome.companies.push_back(std::move(company));
    }
    size_t failed = 0;
    std::string failedCodes;
    for (const auto& company : outcome.companies)
        if (!company.error.empty()) failedCodes += (failed++ ? ", " : "") + company.code;
    // The after-steps run once, after every company. If both fail, afterwards holds the off-site
    // message, because it is written later.
    if (history && !history.finish(op, note))
        outcome.afterwards = "the generations' keep policy or check failed";
    if (offsite && !offsite.copyRepository(history.opened(), op, note))
        outcome.afterwards = "the off-site copy failed";
    // Companies with only an off-site error count as backed up here: 5 companies with 1 failure
    // give "4 of 5".
    note("automatic backup: " + std::to_string(outcome.companies.size() - failed) + " of " +
         std::to_string(outcome.companies.size()) + " companies backed up" +
         (failed ? "; failed: " + failedCodes : ""));
    return outcome;
}

int runUnattendedAutoBackup(const std::string& programFolder) {
    // Signal handling is set up first, so that LogOperator::cancelled can see a stop signal during
    // the run.
    fsutil::stopOnSignals();
    RunLog log(programFolder + "backuptool.log");
    LogOperator op(log);
    dbserver::TDbConnection companyConnection("DbConnection2"), connection("con1");
    dbserver::TDbTable companyTable("DbTableMCompany");
    dbserver::TDbQuery query("dbqry1");
    query.Connection = &connection;
    setUpCompanyTable(companyTable, companyConnection);
    try {
        // The outcome maps to exit status 0 when ok() holds, and to 1 otherwise.
        return AutoBackupRun(companyConnection, companyTable, connection, query)
                       .run(programFolder, op, &log)
                       .ok()
                   ? 0
                   : 1;
    } catch (const std::exception& error) {
        // An exception that escapes run is written to the log, and the run ends with status 1.
        op.tell(Tone::Error, error.what());
        log.line("automatic backup: stopped");
        return 1;
    }
}

} // namespace core

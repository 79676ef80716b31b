#pragma once
// Generations: each night's image of each company kept in a repository (repo/), and what the program does
// with them that needs the database server: taking an image for a generation, restoring a generation into a
// live database through the server's safe restore, and proving that a generation restores.
#include "core/Fixed.h"
#include "core/Operator.h"
#include "repo/Operations.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace core {

// KORVA.ini's [HISTORY] section.
struct HistorySettings {
    std::string repository;   // REPOSITORY: a folder or a URL
    std::string passwordFile; // PASSWORD_FILE: the key the nightly run opens it with (append-only is enough)
    std::string
        adminPasswordFile; // ADMIN_PASSWORD_FILE: an admin key; without it the keep policy is not applied
    std::string credentialsFile; // CREDENTIALS_FILE: for a URL
    repo::KeepPolicy keep;       // KEEP_LAST, KEEP_DAILY, KEEP_WEEKLY, KEEP_MONTHLY
    int checkEveryDays = 7;      // CHECK_EVERY_DAYS: how often the nightly run checks the repository
};
// The section of a settings file, or nothing when it names no repository. Paths in it are taken relative
// to the folder of the settings file.
std::optional<HistorySettings> readHistorySettings(const std::filesystem::path& settingsFile);

// A repository opened for the program's work, and the transport under it.
class History {
  public:
    // Opens with the password file's key, or with the admin key when `admin`; throws repo::RepoError or
    // transport::TransportError naming what failed.
    static std::unique_ptr<History> open(const HistorySettings& settings, bool admin = false);
    // Over a repository opened elsewhere (a tool's).
    explicit History(repo::Repository& repository);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    repo::Repository& repository() { return *repository_; }

    // The generations of one company (by tag), oldest first.
    std::vector<repo::Snapshot> generations(const std::string& tag);
    // Stores an image folder as a generation of a company.
    repo::BackupStats addGeneration(const std::filesystem::path& imageFolder, const std::string& tag);
    // Restores a generation into the database at `databasePath`, through the server's checked,
    // all-or-nothing restore from a temporary image folder.
    void restoreIntoDatabase(const repo::Snapshot& generation, const std::string& databasePath, Operator& op,
                             const std::string& password = fixed::kPassword, bool force = false);
    // Restores a generation into a temporary folder and runs the server's checks there: the proof that it
    // restores. Throws naming what failed.
    void restoreTest(const repo::Snapshot& generation, Operator& op,
                     const std::string& password = fixed::kPassword);

  private:
    struct State;
    explicit History(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    repo::Repository* repository_;
};

// Seconds since 1970 as local time, "YYYY-MM-DD HH:MM:SS".
std::string localTime(std::int64_t seconds);

// A fresh image of the database at `databasePath` into `folder`, through the server's backup, logged in as
// DBSYS with `password`.
void takeImage(const std::string& databasePath, const std::filesystem::path& folder, Operator& op,
               const std::string& password = fixed::kPassword);
// Restores the database at `databasePath` from the image whose dictionary is `imageDictionary`, through
// the server's checked, all-or-nothing restore.
void restoreImage(const std::string& imageDictionary, const std::string& databasePath, Operator& op,
                  const std::string& password = fixed::kPassword, bool force = false);
// Checks an image against its manifest and runs the server's full integrity check of it.
void checkImage(const std::string& imageDictionary, Operator& op,
                const std::string& password = fixed::kPassword);

// The data dictionary of an image restored from a generation: its one file named *.ADD.
std::filesystem::path dictionaryOf(const repo::Snapshot& generation, const std::filesystem::path& folder);

// A private temporary folder, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace core

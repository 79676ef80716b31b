/*
 * Keeps database backup images as generations in a repository and turns them back into databases.
 * readHistorySettings reads the [HISTORY] section of the settings file. History::open opens the
 * transport, reads the password file and opens the repository, which History then holds through
 * State. Restoring or checking a generation first restores its files into a TemporaryFolder.
 * dictionaryOf then finds the single *.ADD data dictionary among them, and restoreImage or
 * checkImage hands it to the server. takeImage, restoreImage and checkImage each log in as the
 * fixed server user on a fresh Admin connection.
 */
#include "core/History.h"

#include "core/BackupJob.h"
#include "core/Fixed.h"
#include "core/RestoreJob.h"
#include "core/ServerCall.h"
#include "dbserver/DbAdmin.h"
#include "fsutil/Ini.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"
#include "fsutil/Secret.h"
#include "transport/Open.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace core {

namespace fs = std::filesystem;

std::optional<HistorySettings> readHistorySettings(const fs::path& settingsFile) {
    const std::string file = settingsFile.string();
    const auto value = [&](const char* key) { return fsutil::readIniString(file, "HISTORY", key, ""); };
    HistorySettings settings;
    settings.repository = value("REPOSITORY");
    // Without REPOSITORY the section counts as absent, and no other key is read.
    if (settings.repository.empty()) return std::nullopt;
    const fs::path folder = settingsFile.parent_path();
    const auto path = [&](const std::string& text) {
        // A relative path is taken from the settings file's folder, and an empty one stays empty.
        // For example, /opt/k/KORVA.ini with PASSWORD_FILE=pw.txt gives /opt/k/pw.txt.
        return text.empty() || fs::path(text).is_absolute() ? text : (folder / text).string();
    };
    // A repository containing "://" is taken as an address and left as written.
    if (settings.repository.find("://") == std::string::npos) settings.repository = path(settings.repository);
    settings.passwordFile = path(value("PASSWORD_FILE"));
    settings.adminPasswordFile = path(value("ADMIN_PASSWORD_FILE"));
    settings.credentialsFile = path(value("CREDENTIALS_FILE"));
    // An empty value gives the fallback, and text with no leading number throws with the key
    // named. std::stoi reads a leading number and ignores the rest, so "12x" gives 12.
    const auto number = [&](const char* key, int fallback) {
        const std::string text = value(key);
        if (text.empty()) return fallback;
        try {
            return std::stoi(text);
        } catch (const std::exception&) {
            throw std::runtime_error("KORVA.ini: [HISTORY] " + std::string(key) + "=" + text +
                                     " is not a number");
        }
    };
    // Every keep count defaults to 0, and the keep rule's last field is left empty.
    settings.keep = {number("KEEP_LAST", 0), number("KEEP_DAILY", 0), number("KEEP_WEEKLY", 0),
                     number("KEEP_MONTHLY", 0), ""};
    settings.checkEveryDays = number("CHECK_EVERY_DAYS", 7);
    return settings;
}

struct History::State {
    // The transport is declared before the repository, so it is destroyed after it; the repository
    // is opened on it in open.
    std::unique_ptr<transport::Transport> transport;
    std::unique_ptr<repo::Repository> repository;
};

// This constructor owns the repository through state_. The other one borrows the caller's
// repository, which must outlive the History.
History::History(std::unique_ptr<State> state)
    : state_(std::move(state)), repository_(state_->repository.get()) {}
History::History(repo::Repository& repository) : repository_(&repository) {}
History::~History() = default;

std::unique_ptr<History> History::open(const HistorySettings& settings, bool admin) {
    const std::string& passwordFile = admin ? settings.adminPasswordFile : settings.passwordFile;
    // The missing password file is reported before any transport is opened.
    if (passwordFile.empty())
        throw std::runtime_error(std::string("KORVA.ini's [HISTORY] section names no ") +
                                 (admin ? "ADMIN_PASSWORD_FILE" : "PASSWORD_FILE") + " for the repository " +
                                 settings.repository);
    auto state = std::make_unique<State>();
    transport::OpenOptions options;
    options.credentialsFile = settings.credentialsFile;
    state->transport = transport::open(settings.repository, options);
    const fsutil::Secret password = fsutil::readSecretFile(passwordFile);
    state->repository = repo::Repository::open(*state->transport, password.get());
    return std::unique_ptr<History>(new History(std::move(state)));
}

std::vector<repo::Snapshot> History::generations(const std::string& tag) {
    // The lock is held while the listing is read and released when `lock` goes out of scope.
    const auto lock = repository_->lock(false, "list");
    std::vector<repo::Snapshot> result;
    for (auto& snapshot : repository_->snapshots())
        if (fsutil::equalsIgnoringCase(snapshot.tag, tag)) result.push_back(std::move(snapshot));
    return result;
}

repo::BackupStats History::addGeneration(const fs::path& imageFolder, const std::string& tag) {
    return repo::backup(*repository_, {{imageFolder}, tag});
}

namespace {
// Restores a generation into a fresh temporary image folder, which the server's restore or check reads.
void restoreIntoScratch(repo::Repository& repository, const repo::Snapshot& generation,
                        const std::filesystem::path& folder, Operator& op) {
    // The repository restore runs under runServerCall, like the server statements, though the call
    // options themselves are not used.
    runServerCall(op, [&](const dbserver::CallOptions&) {
        repo::restore(repository, generation, folder, repo::RestoreTarget::Scratch);
    });
}
} // namespace

void History::restoreIntoDatabase(const repo::Snapshot& generation, const std::string& databasePath,
                                  Operator& op, const std::string& password, bool force) {
    // The temporary folder and its restored files are removed when `image` leaves scope, which is
    // after the server's restore has finished.
    TemporaryFolder image;
    op.status("Restoring generation " + generation.id.shortHex() + " into a temporary image folder.");
    restoreIntoScratch(*repository_, generation, image.path(), op);
    op.status("Restoring the database " + databasePath + ".");
    restoreImage(dictionaryOf(generation, image.path()).string(), databasePath, op, password, force);
}

void History::restoreTest(const repo::Snapshot& generation, Operator& op, const std::string& password) {
    TemporaryFolder image;
    restoreIntoScratch(*repository_, generation, image.path(), op);
    checkImage(dictionaryOf(generation, image.path()).string(), op, password);
}

namespace {
// A connection as DBSYS to a data dictionary, and a statement component on it.
struct Admin {
    // The constructor only sets the path and login; it does not connect.
    Admin(const std::string& dictionary, const std::string& password) : connection("con1"), query("dbqry1") {
        connection.setConnectPath(dictionary);
        connection.Username = fixed::kServerUser;
        connection.Password = password;
        query.Connection = &connection;
    }
    dbserver::TDbConnection connection;
    dbserver::TDbQuery query;
};
} // namespace

void takeImage(const std::string& databasePath, const fs::path& folder, Operator& op,
               const std::string& password) {
    Admin admin(databasePath, password);
    serverBackup(admin.connection, admin.query, databasePath, folder.string(), op, password);
}

void restoreImage(const std::string& imageDictionary, const std::string& databasePath, Operator& op,
                  const std::string& password, bool force) {
    Admin admin(imageDictionary, password);
    // The statement runs on a connection to the image's own dictionary, not to the target
    // database.
    admin.query.SQL.Add(restoreStatement(imageDictionary, databasePath, force, password));
    runServerCall(op, [&](const dbserver::CallOptions& options) { admin.query.ExecSQL(options); });
}

void checkImage(const std::string& imageDictionary, Operator& op, const std::string& password) {
    Admin admin(imageDictionary, password);
    runServerCall(op, [&](const dbserver::CallOptions& options) {
        // The image is verified first, and only then is the session's check run.
        dbserver::admin::verifyImage(imageDictionary);
        admin.connection.Session().check(options);
    });
}

// Formats Unix seconds in local time as "YYYY-MM-DD HH:MM:SS"; 19 characters fit the 32-byte
// buffer. For example, 0 in a UTC zone gives "1970-01-01 00:00:00".
std::string localTime(std::int64_t seconds) {
    const std::time_t time = seconds;
    std::tm parts{};
    ::localtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

fs::path dictionaryOf(const repo::Snapshot& generation, const fs::path& folder) {
    std::optional<fs::path> found;
    for (const auto& file : generation.files) {
        // The extension is compared in upper case, so "Data.add" counts as a dictionary.
        if (!fsutil::toUpper(file.name).ends_with(".ADD")) continue;
        // A second dictionary throws at once. None at all throws NotFound after the loop, so
        // exactly one is accepted.
        if (found)
            throw repo::RepoError(repo::ErrorKind::Other, "generation " + generation.id.shortHex() +
                                                              " holds more than one data dictionary");
        found = folder / file.name;
    }
    if (!found)
        throw repo::RepoError(repo::ErrorKind::NotFound,
                              "generation " + generation.id.shortHex() + " holds no data dictionary (*.ADD)");
    return *found;
}

TemporaryFolder::TemporaryFolder() {
    // mkdtemp replaces the XXXXXX in place, so `pattern` becomes the path of the folder it made.
    std::string pattern = (fs::temp_directory_path() / "backuptool-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(),
                                "cannot make a temporary folder in " + fs::temp_directory_path().string());
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // Removes the whole tree, including every file restored into it.
    fsutil::io::removeTree(path_);
}

} // namespace core

/*
 * Opens database sessions on either a folder of table files or a data dictionary file, lists and
 * finds a session's tables, and runs procedure statements on a session. connect picks the kind
 * from the path and takes a shared folder lock through lockFolder before it checks the dictionary,
 * so the session keeps that lock for as long as it lives. tables and tableFile read the table list
 * from the dictionary, or scan the folder for it. execute parses a statement and calls the handler
 * whose upper-cased name matches.
 */
#include "dbserver/internal/Engine.h"

#include "dbserver/DbError.h"
#include "dbserver/internal/Dictionary.h"
#include "dbserver/internal/Procedures.h"
#include "dbserver/internal/StatementParser.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Paths.h"

#include <algorithm>
#include <map>

namespace dbserver::engine {

// Both ways fsutil::lockFolder can fail become a DbError. A system_error becomes an Io error that
// names the folder. A returned lock that tests false becomes Busy, with the caller's refusal text.
fsutil::FileLock lockFolder(const fs::path& folder, bool exclusive, const std::string& refusal) {
    fsutil::FileLock lock;
    try {
        lock = fsutil::lockFolder(folder, exclusive);
    } catch (const std::system_error& error) {
        throw DbError("cannot open the folder " + folder.string() + ": " + error.what(), DbErrorKind::Io);
    }
    if (!lock) throw DbError(refusal, DbErrorKind::Busy);
    return lock;
}

std::vector<TableFile> Session::tables() const {
    std::vector<TableFile> result;
    // For a dictionary session, a read-only connection lists the tables. Each stored file name is
    // resolved against folder(). The list keeps the dictionary's order and is not sorted.
    if (kind == Kind::Dictionary) {
        sqlite::Database db(location, sqlite::Database::Mode::ReadOnly);
        for (const auto& entry : dictionary::tables(db))
            result.push_back({entry.name, fsutil::resolveNative(folder() / entry.file)});
        return result;
    }
    std::error_code ec;
    // For a folder session, an error from the directory scan ends the loop without throwing, so an
    // unreadable folder gives an empty or partial list. The extension test ignores case, and the
    // file's stem becomes the table name.
    for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (it->is_regular_file() &&
            fsutil::equalsIgnoringCase(file.extension().string(), dictionary::kTableExtension))
            result.push_back({file.stem().string(), file});
    }
    // Names are compared by byte value, so upper case sorts first: "Orders" comes before "items".
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return result;
}

fs::path Session::tableFile(std::string_view tableName) const {
    if (kind == Kind::Dictionary) {
        // A linear search that reopens the dictionary through tables() on each call. The first
        // name that matches, ignoring case, wins.
        for (auto& table : tables())
            if (fsutil::equalsIgnoringCase(table.name, tableName)) return table.file;
        throw DbError("Table " + std::string(tableName) + " is not in the data dictionary " + connectPath);
    }
    // In a folder, the table's file is the name plus the table extension. A stat error is
    // swallowed into ec, so an unreadable file is reported as not found.
    fs::path file =
        fsutil::resolveNative(location / (std::string(tableName) + std::string(dictionary::kTableExtension)));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw DbError("Table " + std::string(tableName) + " not found in the folder " + connectPath);
    return file;
}

bool isDictionaryPath(std::string_view path) {
    // The test is a plain substring search: "C:/data/Shop.add" matches, and so does any path with
    // a component such as "x.addons".
    return fsutil::toUpper(path).find(".ADD") != std::string::npos;
}

std::unique_ptr<Session> connect(const std::string& path, bool localServerAllowed, const std::string& user,
                                 const std::string& password) {
    if (path.empty()) throw DbError("Must specify connection string before getting a server connection.");
    if (!localServerAllowed)
        throw DbError("No remote server is available to open " + path + "; the local server is not allowed");
    auto session = std::make_unique<Session>();
    session->connectPath = path;
    session->location = fsutil::resolve(path);
    std::error_code ec;
    // Both lock attempts below share this refusal text.
    const std::string busy = "The database " + path + " is being restored or backed up by another connection";
    if (!isDictionaryPath(path)) {
        if (!fs::is_directory(session->location, ec))
            throw DbError("The folder " + path + " does not exist or is not a folder", DbErrorKind::NotFound);
        // The lock is shared, so any number of sessions can hold the folder at once. Only an
        // exclusive holder makes this call refuse.
        session->lock = lockFolder(session->location, false, busy);
        return session;
    }
    session->kind = Kind::Dictionary;
    session->user = user;
    // openableFolder turns an empty parent into ".", so "shop.add" locks the current directory.
    const fs::path folder = session->openableFolder();
    // When the folder does not exist, no lock is taken, and the file check below reports NotFound.
    if (fs::is_directory(folder, ec)) {
        session->lock = lockFolder(folder, false, busy);
        session->location = fsutil::resolve(path); // a recovery may have put the dictionary back
    }
    if (!fs::is_regular_file(session->location, ec))
        throw DbError("The data dictionary " + path + " does not exist", DbErrorKind::NotFound);
    {
        // The inner scope closes this read-only connection before the session is returned. If a
        // check throws, the session is destroyed together with its lock.
        sqlite::Database db(session->location, sqlite::Database::Mode::ReadOnly);
        if (!dictionary::isDictionary(db)) throw DbError("The file " + path + " is not a data dictionary");
        if (!dictionary::checkLogin(db, user, password))
            throw DbError("Login refused for user '" + user + "' on the data dictionary " + path +
                              ": wrong user name or password",
                          DbErrorKind::Login);
    }
    return session;
}

void execute(Session& session, std::string_view statement) {
    using Procedure = void (*)(Session&, const procedures::Arguments&);
    // Built once. The keys are upper case, so toUpper(call.name) matches any spelling, such as
    // "sp_BackupDatabase".
    static const std::map<std::string, Procedure> known = {
        {"SP_BACKUPDATABASE", procedures::backupDatabase},
        {"SP_RESTOREDATABASE", procedures::restoreDatabase},
    };
    const ProcedureCall call = parseStatement(statement);
    const auto procedure = known.find(fsutil::toUpper(call.name));
    // Errors from parseStatement pass straight through. Only a name that parses but has no entry
    // is reported as unknown.
    if (procedure == known.end()) throw DbError("Unknown procedure " + call.name);
    procedure->second(session, call.arguments);
}

} // namespace dbserver::engine

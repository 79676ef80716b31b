// The embedded server: sessions over the engine's own files, and the server-wide administration.
#include "dbserver/internal/DatabaseFiles.h"
#include "dbserver/internal/Dictionary.h"
#include "dbserver/internal/LocalSession.h"
#include "dbserver/internal/Manifest.h"
#include "dbserver/internal/Procedures.h"
#include "dbserver/internal/Sqlite.h"
#include "dbserver/internal/StatementParser.h"
#include "dbserver/remote/Client.h"
#include "dbserver/remote/RemotePath.h"
#include "fsutil/FileSystems.h"

#include <map>
#include <regex>

namespace dbserver {
namespace {

namespace fs = std::filesystem;
using sqlite::quoteIdentifier;

// The separator goes only between parts: {"a","b","c"} with ";" gives "a;b;c", and an empty vector
// gives "".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// True when the table has an index on exactly these fields, in this order.
bool hasIndexOn(sqlite::Database& db, const std::string& table, const std::vector<std::string>& fields) {
    // Walks every index on the table and reads its columns in seqno order, so the position of each
    // column counts.
    auto indexes = db.prepare("SELECT name FROM pragma_index_list(?1)");
    indexes.bind(1, table);
    while (indexes.step()) {
        auto columns = db.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
        columns.bind(1, indexes.text(0));
        size_t i = 0;
        bool same = true;
        // same holds only while each position matches ignoring case. i counts the columns read, so
        // an index (a,b,c) against fields {A,B} fails at the third column because i < 2 is false,
        // and an index (a) fails i == fields.size().
        while (columns.step())
            same = same && i < fields.size() && fsutil::equalsIgnoringCase(columns.text(0), fields[i++]);
        if (same && i == fields.size()) return true;
    }
    return false;
}

// Runs one lookup per field, ignoring case. The first missing field returns false, and an empty
// list returns true.
bool hasFields(sqlite::Database& db, const std::string& table, const std::vector<std::string>& fields) {
    for (const auto& field : fields) {
        auto column = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
        column.bind(1, table).bind(2, field);
        if (!column.step()) return false;
    }
    return true;
}

// The padded width of each column declared CHAR(n), 0 for the others.
std::vector<size_t> charWidths(sqlite::Database& db, const std::string& table) {
    std::vector<size_t> widths;
    // cid order is the column order that SELECT * and a positional INSERT VALUES use, so widths
    // line up with both.
    auto info = db.prepare("SELECT type FROM pragma_table_info(?1) ORDER BY cid");
    info.bind(1, table);
    // regex_match has to match the whole type: "char( 10 )" gives 10, while "VARCHAR(10)" and a
    // bare "CHAR" give 0.
    static const std::regex charType(R"(\s*CHAR\s*\(\s*(\d+)\s*\)\s*)", std::regex::icase);
    while (info.step()) {
        std::smatch match;
        const std::string type = info.text(0);
        widths.push_back(std::regex_match(type, match, charType) ? std::stoul(match[1]) : 0);
    }
    return widths;
}

// Reads a whole table through its own read-only connection. The constructor steps to the first
// row, so eof() and value() are valid at once, and next() moves forward one row at a time.
class LocalCursor final : public TableCursor {
  public:
    LocalCursor(const fs::path& file, const std::string& table, const std::vector<std::string>& orderFields)
        : db_(file, sqlite::Database::Mode::ReadOnly) {
        if (!db_.hasTable(table)) throw DbError("the file of table " + table + " holds no such table");
        std::string order;
        // A table that lacks the index's fields has no order to keep; reading those fields then fails by
        // name.
        if (!orderFields.empty() && hasFields(db_, table, orderFields)) {
            // When the table has the order fields but no index on exactly them, the cursor refuses
            // rather than sorting without an index.
            if (!hasIndexOn(db_, table, orderFields))
                throw DbError("table " + table + " has no index on " + joined(orderFields, ";"));
            for (const auto& field : orderFields)
                order += (order.empty() ? " ORDER BY " : ", ") + quoteIdentifier(field);
        }
        // rows_ is optional so that it can be built in the body after db_ is open. Being declared
        // after db_, it is destroyed before db_.
        rows_.emplace(db_, "SELECT * FROM " + quoteIdentifier(table) + order);
        for (int column = 0; column < rows_->columnCount(); ++column)
            columns_.push_back(rows_->columnName(column));
        // The first step decides eof_: an empty table starts at end of file.
        eof_ = !rows_->step();
    }
    const std::vector<std::string>& columns() const override { return columns_; }
    bool eof() const override { return eof_; }
    void next() override {
        // Once at the end, the cursor stays there and never steps again.
        if (!eof_) eof_ = !rows_->step();
    }
    std::optional<std::string> value(size_t column) const override {
        const int c = static_cast<int>(column);
        // Past the end, and for a NULL value, the result is nullopt.
        if (eof_ || rows_->isNull(c)) return std::nullopt;
        return rows_->text(c);
    }

  private:
    sqlite::Database db_;
    std::optional<sqlite::Statement> rows_;
    std::vector<std::string> columns_;
    bool eof_ = true;
};

// SQLite's locks are not safe on a network file system: two desktops could write one database at once.
void refuseNetworkFileSystem(const fsutil::CheckedPath& folder, const std::string& path) {
    // networkFileSystem gives the file system's name when the folder is on one. An empty result
    // lets the path through.
    if (const auto kind = fsutil::networkFileSystem(folder.native()))
        throw DbError("The database " + path + " lies on a network file system (" + *kind +
                          "), where the local server cannot lock it safely; serve its folder with the remote "
                          "server dbserverd and open it as \\\\host\\ROOT\\... instead",
                      DbErrorKind::Denied);
}

std::string busyRefusal(const std::string& path) {
    return "The database " + path + " is being restored or backed up by another connection";
}

// The server for local paths. It keeps no state, and localServer() hands out one static instance.
class LocalServer final : public Server {
  public:
    std::unique_ptr<Session> connect(const ConnectRequest& request) override {
        if (request.path.empty())
            throw DbError("Must specify connection string before getting a server connection.");
        // serverTypes is a bit mask, and the local server needs the stLOCAL bit.
        if (!(request.serverTypes & stLOCAL))
            throw DbError("No remote server is available to open " + request.path +
                              "; the local server is not allowed",
                          DbErrorKind::Unreachable);
        // The login decision compares the stored password record with the password the request
        // sent.
        return openLocalSession(
            request, [&](const auto& record) { return dictionary::checkPassword(record, request.password); });
    }

    void createDictionary(const std::string& path, const std::string& adminPassword) override {
        // The parent folder is created first, so that the dictionary file can be written into it.
        const auto file = fsutil::CheckedPath::of(path);
        files::createFolder(file.parent());
        dictionary::create(file.native(), adminPassword);
    }

    ImageInfo describeImage(const std::string& dictionaryPath) override {
        return procedures::describeImage(fsutil::CheckedPath::of(dictionaryPath));
    }

    void verifyImage(const std::string& dictionaryPath) override {
        procedures::verifyImage(fsutil::CheckedPath::of(dictionaryPath));
    }

    void undoRestore(const std::string& dictionary, const std::string& user,
                     const std::string& password) override {
        procedures::undoRestore(fsutil::CheckedPath::of(dictionary), user, password);
    }
};

} // namespace

// For a folder, the session checks the directory, refuses a network file system, and then takes a
// shared lock. For a dictionary, it locks the parent folder when that exists, then checks the
// file, its contents and the login through `login`.
std::unique_ptr<LocalSession> openLocalSession(const ConnectRequest& request, const LoginCheck& login) {
    const std::string& path = request.path;
    if (path.empty()) throw DbError("Must specify connection string before getting a server connection.");
    std::error_code ec;
    if (!files::isDictionaryPath(path)) {
        const auto folder = fsutil::CheckedPath::of(path);
        if (!fs::is_directory(folder.native(), ec))
            throw DbError("The folder " + path + " does not exist or is not a folder", DbErrorKind::NotFound);
        // The network check runs before any lock is taken, so a refused folder is never locked.
        refuseNetworkFileSystem(folder, path);
        auto session = std::make_unique<LocalSession>(path, SessionKind::Folder, folder, "");
        // If lockFolder throws, the session just built is destroyed and never returned.
        session->holdFolderLock(files::lockFolder(folder, false, busyRefusal(path)));
        return session;
    }
    const auto given = fsutil::CheckedPath::of(path);
    fsutil::FileLock lock;
    // When the parent folder is missing, no lock is taken, and the file check below reports
    // NotFound.
    if (fs::is_directory(given.parent().native(), ec)) {
        refuseNetworkFileSystem(given.parent(), path);
        lock = files::lockFolder(given.parent(), false, busyRefusal(path));
    }
    const auto location = fsutil::CheckedPath::of(path); // a recovery may have put the dictionary back
    if (!fs::is_regular_file(location.native(), ec))
        throw DbError("The data dictionary " + path + " does not exist", DbErrorKind::NotFound);
    {
        sqlite::Database db(location.native(), sqlite::Database::Mode::ReadOnly);
        if (!dictionary::isDictionary(db)) throw DbError("The file " + path + " is not a data dictionary");
        // passwordRecord's result goes to `login` unexamined. The caller decides what an absent
        // record means.
        if (!login(dictionary::passwordRecord(db, request.user)))
            throw DbError("Login refused for user '" + request.user + "' on the data dictionary " + path +
                              ": wrong user name or password",
                          DbErrorKind::Login);
    }
    auto session = std::make_unique<LocalSession>(path, SessionKind::Dictionary, location, request.user);
    // The lock moves into the session only once every check has passed. On any throw before this,
    // it goes out of scope with the local variable.
    session->holdFolderLock(std::move(lock));
    return session;
}

LocalSession::LocalSession(std::string connectPath, SessionKind kind, fsutil::CheckedPath location,
                           std::string user)
    : connectPath_(std::move(connectPath)), kind_(kind), location_(std::move(location)),
      user_(std::move(user)) {}

// An image on this desktop restored into a remote server's database: the image's files go to the server,
// which checks and restores them. The image's folder is share-locked meanwhile, so that no restore or
// backup replaces it while it is read.
void LocalSession::restoreIntoRemote(const std::string& source, std::string_view statement,
                                     const std::string& destination, const CallOptions& options) {
    // Only the admin user on a dictionary session may restore into a remote server. The user name
    // is compared ignoring case.
    if (kind_ != SessionKind::Dictionary || !fsutil::equalsIgnoringCase(user_, dictionary::kAdminUser))
        throw DbError("sp_RestoreDatabase may be run by DBSYS on a data dictionary connection only");
    const auto image = fsutil::CheckedPath::of(source);
    std::error_code ec;
    if (!fs::is_regular_file(image.native(), ec))
        throw DbError("sp_RestoreDatabase: the source data dictionary " + source + " does not exist",
                      DbErrorKind::NotFound);
    fsutil::FileLock lock;
    // An image in this session's own folder is already covered by the session's shared lock, so no
    // second lock is taken for it.
    if (!(image.parent() == folder()))
        lock = files::lockFolder(image.parent(), false,
                                 "sp_RestoreDatabase: the image " + source +
                                     " is being restored or backed up by another connection");
    // The files are sent in this order: the dictionary file, each table file it lists, then the
    // manifest if there is one.
    std::vector<fs::path> imageFiles{image.native()};
    for (const auto& table : files::listedTables(image.native()))
        imageFiles.push_back(table.file);
    // The manifest sits beside the image: "shop.add" has "shop.add.manifest".
    const fs::path list =
        fsutil::resolveNative(image.parent().native() / manifest::fileName(image.fileName()));
    if (fs::is_regular_file(list, ec)) imageFiles.push_back(list);
    remote::restoreFromClient(imageFiles, image.fileName(), std::string(statement), destination, options);
}

void LocalSession::execute(std::string_view statement, const CallOptions& options) {
    using Procedure = void (*)(LocalSession&, const procedures::Arguments&, const CallOptions&);
    static const std::map<std::string, Procedure> known = {
        {"SP_BACKUPDATABASE", procedures::backupDatabase},
        {"SP_RESTOREDATABASE", procedures::restoreDatabase},
    };
    const ProcedureCall call = parseStatement(statement);
    // Only a four-argument sp_RestoreDatabase, with both source and destination given and a remote
    // destination, goes to the remote server. Every other call, sp_RestoreDatabase included, takes
    // the local procedures below.
    if (fsutil::equalsIgnoringCase(call.name, "sp_RestoreDatabase") && call.arguments.size() == 4 &&
        call.arguments[0] && call.arguments[2] && remote::isRemotePath(*call.arguments[2])) {
        restoreIntoRemote(*call.arguments[0], statement, *call.arguments[2], options);
        return;
    }
    const auto procedure = known.find(fsutil::toUpper(call.name));
    if (procedure == known.end()) throw DbError("Unknown procedure " + call.name);
    procedure->second(*this, call.arguments, options);
}

fs::path LocalSession::tableFile(const std::string& table) const {
    // In a dictionary, the first listed name that matches ignoring case wins. In a folder, the
    // file must exist as a regular file.
    if (kind_ == SessionKind::Dictionary) {
        for (auto& listed : files::listedTables(location_.native()))
            if (fsutil::equalsIgnoringCase(listed.name, table)) return listed.file;
        throw DbError("Table " + table + " is not in the data dictionary " + connectPath_);
    }
    fs::path file =
        fsutil::resolveNative(location_.native() / (table + std::string(dictionary::kTableExtension)));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw DbError("Table " + table + " not found in the folder " + connectPath_);
    return file;
}

std::unique_ptr<TableCursor> LocalSession::openTable(const std::string& table,
                                                     const std::vector<std::string>& orderFields) {
    // tableFile throws for an unknown table before any connection is opened.
    return std::make_unique<LocalCursor>(tableFile(table), table, orderFields);
}

std::vector<std::string> LocalSession::tableNames() {
    // The names come in the order of listedTables or folderTables, whichever matches the session's
    // kind.
    std::vector<std::string> names;
    for (const auto& table : kind_ == SessionKind::Dictionary ? files::listedTables(location_.native())
                                                              : files::folderTables(location_.native()))
        names.push_back(table.name);
    return names;
}

void LocalSession::createTable(const std::string& table, const std::vector<FieldDef>& fields,
                               const std::vector<IndexDef>& indexes) {
    // The new file goes into the database folder, which for a dictionary is the folder holding the
    // dictionary file.
    const std::string fileName = table + std::string(dictionary::kTableExtension);
    const fs::path file = fsutil::resolveNative(folder().native() / fileName);
    // An existing file is never overwritten. The check comes before Mode::Create opens the file.
    if (fs::exists(file)) throw DbError("The table file " + file.string() + " already exists");
    {
        sqlite::Database db(file, sqlite::Database::Mode::Create);
        std::vector<std::string> columns;
        for (const auto& field : fields)
            columns.push_back(quoteIdentifier(field.name) + " " + field.type);
        // The CREATE TABLE and every CREATE INDEX go into one SQL string, run by a single exec in
        // one transaction, so they commit together.
        std::string sql = "CREATE TABLE " + quoteIdentifier(table) + "(" + joined(columns, ", ") + ");";
        for (const auto& index : indexes) {
            std::vector<std::string> quoted;
            for (const auto& field : index.fields)
                quoted.push_back(quoteIdentifier(field));
            sql += std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                   quoteIdentifier(index.name) + " ON " + quoteIdentifier(table) + "(" +
                   joined(quoted, ", ") + ");";
        }
        sqlite::Transaction transaction(db);
        db.exec(sql);
        transaction.commit();
    }
    // The table is registered in the dictionary only after its own file has committed.
    if (kind_ == SessionKind::Dictionary) {
        sqlite::Database db(location_.native(), sqlite::Database::Mode::ReadWrite);
        dictionary::addTable(db, table, fileName);
    }
}

void LocalSession::insertRows(const std::string& table, const std::vector<Row>& rows) {
    sqlite::Database db(tableFile(table), sqlite::Database::Mode::ReadWrite);
    // widths also fixes the column count that every row must match.
    const auto widths = charWidths(db, table);
    std::string placeholders;
    for (size_t i = 0; i < widths.size(); ++i)
        placeholders += (i ? ", ?" : "?") + std::to_string(i + 1);
    sqlite::Transaction transaction(db);
    auto insert = db.prepare("INSERT INTO " + quoteIdentifier(table) + " VALUES(" + placeholders + ")");
    for (const auto& row : rows) {
        // A row of the wrong length throws before any of its values is bound.
        if (row.size() != widths.size())
            throw DbError("A row for " + table + " has " + std::to_string(row.size()) +
                          " values, the table " + std::to_string(widths.size()) + " fields");
        // One prepared statement serves every row. reset readies it for the next set of bindings.
        insert.reset();
        for (size_t i = 0; i < row.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            if (!row[i]) {
                insert.bindNull(index);
            } else {
                std::string value = *row[i];
                // CHAR columns are padded with spaces: with width 5, "ab" becomes "ab   ". Longer
                // values are kept as they are.
                if (widths[i] > value.size()) value.resize(widths[i], ' ');
                insert.bind(index, value);
            }
        }
        insert.step();
    }
    transaction.commit();
}

// Each table produces a "TABLE name" line, a line of its column names joined by "|", and one line
// per row. Rows are sorted by every column, so equal contents always give equal text.
std::string LocalSession::dump() {
    std::string text;
    for (const auto& table : kind_ == SessionKind::Dictionary ? files::listedTables(location_.native())
                                                              : files::folderTables(location_.native())) {
        sqlite::Database db(table.file, sqlite::Database::Mode::ReadOnly);
        std::vector<std::string> columns, values, order;
        auto info = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
        info.bind(1, table.name);
        while (info.step()) {
            columns.push_back(info.text(0));
            // quote() writes each value as an SQL literal, which keeps NULL apart from the text
            // 'NULL' and from an empty string.
            values.push_back("quote(" + quoteIdentifier(info.text(0)) + ")");
            order.push_back(quoteIdentifier(info.text(0)));
        }
        text += "TABLE " + table.name + "\n" + joined(columns, "|") + "\n";
        auto rows = db.prepare("SELECT " + joined(values, " || '|' || ") + " FROM " +
                               quoteIdentifier(table.name) + " ORDER BY " + joined(order, ", "));
        while (rows.step())
            text += rows.text(0) + "\n";
    }
    return text;
}

// A dictionary is verified as a whole database. A folder has each of its table files checked on
// its own.
void LocalSession::check(const CallOptions& options) {
    if (kind_ == SessionKind::Dictionary) {
        files::verifyDatabase(location_.native(), options);
        return;
    }
    for (const auto& table : files::folderTables(location_.native()))
        files::requireIntact(table.file, "table file", options);
}

// A function-local static, built on first use and shared by every caller.
Server& localServer() {
    static LocalServer server;
    return server;
}

Server& serverFor(const std::string& path, unsigned serverTypes) {
    // A remote path is the remote server's alone: when it cannot be reached, or refuses, nothing else may
    // stand in for it. A local path is the local server's.
    if (!remote::isRemotePath(path)) return localServer();
    // A remote path needs the stREMOTE bit. Without it the call refuses outright, even if the
    // local server would be allowed.
    if (!(serverTypes & stREMOTE))
        throw DbError("The path " + path +
                          " is on a remote server, which the connection's server types do not allow",
                      DbErrorKind::Denied);
    // The address part of the parsed path picks the remote server to use.
    return remote::serverAt(remote::parseRemotePath(path).address());
}

} // namespace dbserver

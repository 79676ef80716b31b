#pragma once
// The database server as its clients see it: a connection hands out a session, and tables, statements
// and administration all go through it. The embedded server in this process implements it over its own
// files; a remote server implements it over the network. Nothing above this header opens the engine's
// files itself.
#include "dbserver/DbError.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbserver {

enum class SessionKind { Dictionary, Folder };

// Which servers a connection may use, as its ServerTypes say.
enum TServerType : unsigned { stREMOTE = 1, stLOCAL = 2 };

// How far a long call (a backup, a restore, a check) has come. Called on the thread that runs the call,
// often; `done` and `total` count the call's bytes.
struct CallProgress {
    std::string step; // what it does now, for a status line: "copying CUSTOMER.tbl"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct CallOptions {
    std::function<void(const CallProgress&)> progress;
    // Set from another thread to stop the call: it then fails with DbErrorKind::Cancelled and leaves
    // everything as it was before the call, unless its result had already been committed.
    const std::atomic<bool>* cancel = nullptr;
};

struct FieldDef {
    std::string name;
    std::string type; // CHAR(n) (kept padded with blanks to n), INTEGER, DATE, BLOB, ...
};

struct IndexDef {
    std::string name;
    std::vector<std::string> fields;
    bool unique = false;
};

using Row = std::vector<std::optional<std::string>>; // nullopt for NULL

// The rows of one table in the order asked for, one at a time.
class TableCursor {
  public:
    virtual ~TableCursor() = default;
    virtual const std::vector<std::string>& columns() const = 0;
    virtual bool eof() const = 0;
    virtual void next() = 0;
    // The current row's value of a column as text, nullopt for NULL.
    virtual std::optional<std::string> value(size_t column) const = 0;
};

// What a backup image consists of, as its backup recorded it.
struct ImageInfo {
    std::string dictionary;         // the file name of the image's data dictionary when it was backed up
    std::vector<std::string> files; // every file of the image, the dictionary and its manifest included
    bool hasManifest = false;
};

class Session {
  public:
    virtual ~Session() = default;

    virtual SessionKind kind() const = 0;
    // The path the connection was opened with, as given.
    virtual const std::string& connectPath() const = 0;

    // Runs one statement (EXECUTE PROCEDURE ...); a result set that comes back is closed unread.
    virtual void execute(std::string_view statement, const CallOptions& options = {}) = 0;

    // The rows of a table of the dictionary, or a free table of the folder, ordered by an index on exactly
    // `orderFields` (none: stored order); throws when the table has no such index.
    virtual std::unique_ptr<TableCursor> openTable(const std::string& table,
                                                   const std::vector<std::string>& orderFields) = 0;
    virtual std::vector<std::string> tableNames() = 0;

    // Administration, for operators, tests and demos.
    virtual void createTable(const std::string& table, const std::vector<FieldDef>& fields,
                             const std::vector<IndexDef>& indexes) = 0;
    virtual void insertRows(const std::string& table, const std::vector<Row>& rows) = 0;
    // Every table by name and its rows in key order, one line a row.
    virtual std::string dump() = 0;
    // The full integrity check of the database; throws DbError naming the first damaged file.
    virtual void check(const CallOptions& options = {}) = 0;
};

struct ConnectRequest {
    std::string path; // a data dictionary (".ADD" anywhere in it, any case) or a folder
    unsigned serverTypes = stREMOTE | stLOCAL;
    std::string user;     // sent on a data dictionary connection only
    std::string password; // likewise
};

// A server, local or remote, and what it does beside sessions. Paths are as the program writes them
// ("\" a separator); a remote server's are those of its roots.
class Server {
  public:
    virtual ~Server() = default;
    virtual std::unique_ptr<Session> connect(const ConnectRequest& request) = 0;
    virtual void createDictionary(const std::string& path, const std::string& adminPassword) = 0;
    // What the backup image whose data dictionary is at `dictionaryPath` holds.
    virtual ImageInfo describeImage(const std::string& dictionaryPath) = 0;
    // Checks an image against the manifest its backup wrote; throws DbError naming the first file that
    // differs.
    virtual void verifyImage(const std::string& dictionaryPath) = 0;
    // Puts back the database the last restore replaced; the one it replaces becomes the pre-restore copy.
    virtual void undoRestore(const std::string& dictionary, const std::string& user,
                             const std::string& password) = 0;
};

// The server in this process, over its own files.
Server& localServer();

// The server that a path reaches as the server types allow: a remote one for a remote path, else the
// local one.
Server& serverFor(const std::string& path, unsigned serverTypes = stREMOTE | stLOCAL);

} // namespace dbserver

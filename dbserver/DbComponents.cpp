/*
 * Component-style wrappers over a server session: TDbConnection opens its session lazily from the
 * connect path, and TDbQuery and TDbTable work through their connection's session. Session errors
 * are rethrown with the component's name in front.
 */
#include "dbserver/DbComponents.h"

#include "fsutil/Paths.h"

#include <sstream>

namespace dbserver {

std::string TStringList::Text() const {
    std::string text;
    for (const auto& line : lines_)
        text += line + "\n";
    return text;
}

TDbConnection::TDbConnection(std::string name) : Name(std::move(name)) {}
TDbConnection::~TDbConnection() = default;

void TDbConnection::setConnectPath(std::string path) {
    if (IsConnected())
        throw DbError("The TDbConnection.ConnectPath may not be changed when IsConnected is TRUE");
    connectPath_ = std::move(path);
}

bool TDbConnection::IsDictionaryConnection() const {
    // Any ".ADD" in the upper-cased path counts: "C:\Data\acme.add" is a dictionary connection,
    // and only those pass the user name and password.
    return fsutil::toUpper(connectPath_).find(".ADD") != std::string::npos;
}

void TDbConnection::setIsConnected(bool connected) {
    if (!connected) {
        // Disconnecting drops the session; connecting while one is open keeps it.
        session_.reset();
        return;
    }
    if (session_) return;
    const bool dictionary = IsDictionaryConnection();
    session_ = serverFor(connectPath_, ServerTypes)
                   .connect({connectPath_, ServerTypes, dictionary ? Username : std::string(),
                             dictionary ? Password : std::string()});
}

dbserver::Session& TDbConnection::Session() {
    // Connects on demand, so each query or table use opens a closed connection.
    setIsConnected(true);
    return *session_;
}

TDbQuery::TDbQuery(std::string name) : Name(std::move(name)) {}

void TDbQuery::ExecSQL(const CallOptions& options) {
    if (!Connection) throw DbError(Name + ": no connection is assigned");
    dbserver::Session& session = Connection->Session();
    try {
        session.execute(SQL.Text(), options);
    } catch (const DbError& error) {
        throw DbError(Name + ": ", error);
    }
}

TDbTable::TDbTable(std::string name) : Name(std::move(name)) {}
TDbTable::~TDbTable() = default;

void TDbTable::fail(const std::string& message) const {
    throw DbError(Name + ": " + message);
}

namespace {
std::vector<std::string> splitFields(const std::string& names) {
    std::vector<std::string> fields;
    std::stringstream stream(names);
    // Empty names are dropped: "Code;;Name;" gives Code and Name.
    for (std::string field; std::getline(stream, field, ';');)
        if (!field.empty()) fields.push_back(field);
    return fields;
}
} // namespace

void TDbTable::Open() {
    // A second Open keeps the existing cursor and its position.
    if (cursor_) return;
    if (!Connection) fail("no connection is assigned");
    try {
        cursor_ = Connection->Session().openTable(TableName, splitFields(IndexFieldNames));
    } catch (const DbError& error) {
        throw DbError(Name + ": ", error); // the component's name, once
    }
}

void TDbTable::Close() {
    cursor_.reset();
}

bool TDbTable::Eof() const {
    // A table that is not open reads as at its end.
    return !cursor_ || cursor_->eof();
}

void TDbTable::Next() {
    if (!cursor_) fail("table " + TableName + " is not open");
    try {
        cursor_->next();
    } catch (const DbError& error) {
        throw DbError(Name + ": ", error);
    }
}

TDbField TDbTable::FieldByName(std::string_view fieldName) const {
    if (!cursor_) fail("table " + TableName + " is not open");
    const auto& columns = cursor_->columns();
    for (size_t column = 0; column < columns.size(); ++column) {
        if (!fsutil::equalsIgnoringCase(columns[column], fieldName)) continue;
        if (cursor_->eof()) fail("table " + TableName + " has no current row");
        // A null value reads as empty and trailing spaces are cut: "ABC  " gives "ABC", and all
        // spaces give an empty string because npos + 1 is zero.
        std::string value = cursor_->value(column).value_or("");
        value.erase(value.find_last_not_of(' ') + 1);
        return {columns[column], value};
    }
    // fail always throws, so an unknown field name never falls through without an error.
    fail("Field '" + std::string(fieldName) + "' not found in table " + TableName);
}

} // namespace dbserver

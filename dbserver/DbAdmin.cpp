/*
 * Thin forwards: path-based operations go to the server serverFor picks for the path,
 * connection-based ones to the connection's session, which Session() opens when not yet connected.
 */
#include "dbserver/DbAdmin.h"

namespace dbserver::admin {

void createDictionary(const std::string& path, const std::string& adminPassword) {
    serverFor(path).createDictionary(path, adminPassword);
}

void createTable(TDbConnection& connection, const std::string& table, const std::vector<FieldDef>& fields,
                 const std::vector<IndexDef>& indexes) {
    connection.Session().createTable(table, fields, indexes);
}

void insertRows(TDbConnection& connection, const std::string& table, const std::vector<Row>& rows) {
    connection.Session().insertRows(table, rows);
}

std::string dump(TDbConnection& connection) {
    return connection.Session().dump();
}

void check(TDbConnection& connection) {
    connection.Session().check();
}

void verifyImage(const std::string& dictionary) {
    serverFor(dictionary).verifyImage(dictionary);
}

std::string preRestoreFolder(const std::string& dictionary) {
    // Only a name beside the dictionary: "/data/acme.add" gives "/data/acme.add.pre-restore";
    // nothing is created or checked.
    return dictionary + ".pre-restore";
}

void undoRestore(const std::string& dictionary, const std::string& user, const std::string& password) {
    serverFor(dictionary).undoRestore(dictionary, user, password);
}

} // namespace dbserver::admin

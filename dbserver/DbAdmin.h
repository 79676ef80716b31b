#pragma once
// Administration of the server for operators, tests and demos: creating dictionaries and tables, loading
// rows, and reading a database back in a stable text form. Each goes to the server that the path reaches.
#include "dbserver/DbComponents.h"

#include <string>
#include <vector>

namespace dbserver::admin {

using dbserver::FieldDef;
using dbserver::IndexDef;
using dbserver::Row;

void createDictionary(const std::string& path, const std::string& adminPassword);
// A table of the connection's dictionary, or a free table in the connection's folder.
void createTable(TDbConnection& connection, const std::string& table, const std::vector<FieldDef>& fields,
                 const std::vector<IndexDef>& indexes);
void insertRows(TDbConnection& connection, const std::string& table, const std::vector<Row>& rows);

// Every table by name and its rows in key order, one line a row.
std::string dump(TDbConnection& connection);
// The integrity check that a restore makes of its image; throws DbError naming the first damaged file.
void check(TDbConnection& connection);

// Checks a backup image against the manifest its backup wrote; throws DbError naming the first file that
// differs.
void verifyImage(const std::string& dictionary);

// The folder beside a data dictionary where a restore keeps the database it replaced.
std::string preRestoreFolder(const std::string& dictionary);
// Puts the database that the last restore replaced back in place, with the checks and the all-or-nothing
// swap of a restore; the database it replaces becomes the pre-restore copy in turn. The password is the
// DBSYS password of the copy being put back.
void undoRestore(const std::string& dictionary, const std::string& user, const std::string& password);

} // namespace dbserver::admin

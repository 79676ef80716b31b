#pragma once
// The Backup command: the server writes a backup image of one database into the image folder, then the
// folder's files are packed into one encrypted zip file.
#include "archive/IZipControl.h"
#include "core/Fixed.h"
#include "core/Operator.h"
#include "dbserver/DbComponents.h"

#include <string>

namespace core {

struct BackupSettings {
    std::string databasePath; // the data dictionary to back up
    std::string imageFolder;  // where the server writes the image
    std::string zipFile;      // the zip to make of the image folder
};

class BackupJob {
  public:
    // The connection, statement and zip components are the caller's (the window owns its own), set up
    // anew by each step.
    BackupJob(dbserver::TDbConnection& connection, dbserver::TDbQuery& query, archive::IZipControl& zip)
        : connection_(connection), query_(query), zip_(zip) {}

    // The server's backup of the database into the image folder; throws the server's error.
    void backupDatabase(const std::string& databasePath, const std::string& imageFolder, Operator& op);
    // The image folder's files into the zip, after asking before an existing zip is replaced. False when the
    // archive reported a failure, which the operator has been told.
    bool zipImage(const std::string& imageFolder, const std::string& zipFile, Operator& op);
    // Both steps and the closing message.
    void run(const BackupSettings& settings, Operator& op);

  private:
    dbserver::TDbConnection& connection_;
    dbserver::TDbQuery& query_;
    archive::IZipControl& zip_;
};

// The server's backup of the database at `databasePath` into the image folder, over the given connection
// and statement components, logged in as DBSYS with `password`; throws the server's error.
void serverBackup(dbserver::TDbConnection& connection, dbserver::TDbQuery& query,
                  const std::string& databasePath, const std::string& imageFolder, Operator& op,
                  const std::string& password = fixed::kPassword);

// Runs a zip or unzip operation of the component with its progress going to the operator and its abort
// wired to the operator's stop request; a failure's text goes to the operator as a plain message. True on
// success.
bool runArchiveOperation(archive::IZipControl& zip, std::int32_t (archive::IZipControl::*operation)(),
                         Operator& op);

// The statement that backs the connected database up into a folder.
std::string backupStatement(const std::string& imageFolder);

} // namespace core

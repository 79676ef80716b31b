#pragma once
// The Restore command: after the access-code check, the zip is extracted into the image folder and the
// server restores the database from the image's data dictionary to its place.
#include "archive/IZipControl.h"
#include "core/Fixed.h"
#include "core/Operator.h"
#include "dbserver/DbComponents.h"

#include <stdexcept>
#include <string>

namespace core {

// A command refused before it touched anything; its message is for the operator as it stands.
class CommandError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RestoreSettings {
    std::string accessCode;   // as typed
    std::string companyCode;  // names the image's dictionary: <image folder><code>.add
    std::string zipFile;      // the zip to extract
    std::string imageFolder;  // where it is extracted
    std::string databasePath; // the database to restore to
};

class RestoreJob {
  public:
    RestoreJob(dbserver::TDbConnection& connection, dbserver::TDbQuery& query, archive::IZipControl& zip)
        : connection_(connection), query_(query), zip_(zip) {}

    // The access code must be the restore access code, byte for byte, and a company code must be given;
    // throws CommandError.
    static void checkAccess(const std::string& accessCode, const std::string& companyCode);
    // Extracts the zip into the image folder. False when the archive reported a failure, or when the zip is
    // missing and the operator declined a restore from what the image folder already holds over the
    // database at `databasePath`.
    bool extract(const std::string& zipFile, const std::string& imageFolder, const std::string& databasePath,
                 Operator& op);
    // The server's restore from <image folder><code>.add to the database path. The image must be the one
    // the last extraction brought (unless it was skipped on the operator's word); another database's image
    // over a live one is asked about first.
    void restoreDatabase(const std::string& imageFolder, const std::string& companyCode,
                         const std::string& databasePath, Operator& op);
    // All of it, and the closing message; false when it stopped before the server's restore.
    bool run(const RestoreSettings& settings, Operator& op);

  private:
    void requireImageFromZip(const std::string& imageDictionary);

    dbserver::TDbConnection& connection_;
    dbserver::TDbQuery& query_;
    archive::IZipControl& zip_;
    std::string extractedZip_; // the zip the image folder was last filled from, by this job
};

// The restore statement; `sourcePassword` is the image's DBSYS password.
std::string restoreStatement(const std::string& imageDictionary, const std::string& databasePath,
                             bool force = false, const std::string& sourcePassword = fixed::kPassword);

} // namespace core

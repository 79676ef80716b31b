/*
 * Runs the Restore command: run checks the codes, extract unpacks the zip into the image folder
 * through the zip control, and restoreDatabase has the server restore the live database from the
 * image's dictionary. extractedZip_ links the last two steps: extract clears it and sets it only
 * after a successful unpack, and restoreDatabase then requires every image file to come from that
 * zip. When the zip is missing and the operator agrees, it stays empty and the folder's existing
 * image is restored unchecked.
 */
#include "core/RestoreJob.h"

#include "core/BackupJob.h"
#include "core/Fixed.h"
#include "core/ServerCall.h"
#include "dbserver/StatementText.h"
#include "fsutil/Paths.h"
#include "fsutil/Utf.h"

#include <algorithm>

namespace core {
namespace {

// Compares in a time that depends on the code's length only, so it tells nothing about how much was right.
bool sameBytes(const std::string& typed, const std::string& code) {
    // Seeding with the length difference keeps a prefix from matching: typed "ab" against code
    // "abc" starts at 2 ^ 3 = 1.
    size_t difference = typed.size() ^ code.size();
    for (size_t i = 0; i < code.size(); ++i)
        difference |= static_cast<unsigned char>((i < typed.size() ? typed[i] : 0) ^ code[i]);
    return difference == 0;
}

// The last part of a path as the program writes them, "\" or "/" before it.
std::string fileNameOf(const std::string& path) {
    // Either separator counts, so "C:\Backup\ACME.ADD" and "img/ACME.ADD" both give "ACME.ADD"; a
    // path with neither comes back whole.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace

std::string restoreStatement(const std::string& imageDictionary, const std::string& databasePath, bool force,
                             const std::string& sourcePassword) {
    // Arguments in order: image dictionary, the image's DBSYS password, target database path, then
    // 'FORCE' or SQL NULL; each text passes through dbserver::sqlLiteralBody before it goes
    // between single quotes.
    return "EXECUTE PROCEDURE sp_RestoreDatabase('" + dbserver::sqlLiteralBody(imageDictionary) + "','" +
           dbserver::sqlLiteralBody(sourcePassword) + "','" + dbserver::sqlLiteralBody(databasePath) + "', " +
           (force ? "'FORCE'" : "NULL") + " )";
}

void RestoreJob::checkAccess(const std::string& accessCode, const std::string& companyCode) {
    if (!sameBytes(accessCode, fixed::kRestoreAccessCode)) throw CommandError("Invalid Password!");
    if (companyCode.empty()) throw CommandError("Please input the company code!");
}

bool RestoreJob::extract(const std::string& zipFile, const std::string& imageFolder,
                         const std::string& databasePath, Operator& op) {
    // Cleared first, so a failed or skipped extraction never leaves an earlier zip vouching for
    // the folder.
    extractedZip_.clear();
    zip_.SetProperty(archive::dispid::ZipFilename, fsutil::toUtf16(zipFile));
    const std::string zipName =
        fsutil::toUtf8(std::get<std::u16string>(zip_.GetProperty(archive::dispid::ZipFilename)));
    if (!fsutil::fileExists(zipName)) {
        op.tell(Tone::Plain, "Backup file " + zipFile + " is not exist in Drive !");
        // A mistyped zip name must not silently bring back a stale image over the live data.
        return op.ask("Restore the database from the backup image already in the folder " + imageFolder +
                          " instead? This replaces the live database " + databasePath + " with that image.",
                      Answer::No);
    }
    zip_.SetProperty(archive::dispid::UnzipToFolder, fsutil::toUtf16(imageFolder));
    op.status("Extracting selected files.");
    if (!runArchiveOperation(zip_, &archive::IZipControl::UnzipFiles, op)) return false;
    extractedZip_ = zipName;
    return true;
}

// The image restored must be the one that came out of the zip: every file it consists of is an entry of
// the zip, so nothing left in the image folder from before is read.
void RestoreJob::requireImageFromZip(const std::string& imageDictionary) {
    std::vector<archive::ZipEntryInfo> entries;
    // Set again from extractedZip_ so the listing reads the zip this job extracted, whatever the
    // control was pointed at since.
    zip_.SetProperty(archive::dispid::ZipFilename, fsutil::toUtf16(extractedZip_));
    const std::int32_t listed = zip_.ListZipFile(entries);
    if (listed != archive::result::Success)
        throw CommandError("The zip file " + extractedZip_ +
                           " cannot be listed: " + fsutil::toUtf8(zip_.DescribeResult(0, listed)));
    // Entries match by file name alone, ignoring case and any folder inside the zip: an entry
    // "data/ACME.ADD" covers a dictionary "C:\Backup\acme.add".
    const auto inZip = [&](const std::string& name) {
        return std::any_of(entries.begin(), entries.end(), [&](const archive::ZipEntryInfo& entry) {
            return fsutil::equalsIgnoringCase(fileNameOf(fsutil::toUtf8(entry.name)), name);
        });
    };
    const std::string dictionaryName = fileNameOf(imageDictionary);
    if (!inZip(dictionaryName))
        throw CommandError("The zip file " + extractedZip_ + " holds no backup image " + dictionaryName +
                           ": check the zip file and the company code. Nothing was restored.");
    // Each file the server lists for the image must also be in the zip; the first one missing
    // stops the restore before the server is called.
    for (const auto& file : dbserver::serverFor(imageDictionary).describeImage(imageDictionary).files)
        if (!inZip(file))
            throw CommandError("The zip file " + extractedZip_ + " does not hold " + file +
                               " of the backup image " + dictionaryName +
                               "; the image folder holds it from elsewhere. Nothing was restored.");
}

void RestoreJob::restoreDatabase(const std::string& imageFolder, const std::string& companyCode,
                                 const std::string& databasePath, Operator& op) {
    // imageFolder is joined without a separator, so it must end in one: "C:\Backup\" with code
    // "ACME" gives "C:\Backup\ACME.add".
    const std::string imageDictionary = imageFolder + companyCode + ".add";
    if (!extractedZip_.empty()) requireImageFromZip(imageDictionary);
    bool force = false;
    // Where both lie on this machine; a remote server refuses such a restore itself.
    if (fsutil::fileExists(databasePath) && fsutil::fileExists(imageDictionary)) {
        const std::string imageName =
            dbserver::serverFor(imageDictionary).describeImage(imageDictionary).dictionary;
        const std::string liveName = fileNameOf(databasePath);
        // Compares the database the image was taken of with the live file's name, ignoring case;
        // only a mismatch the operator accepts sets force, which puts 'FORCE' into the statement.
        if (!fsutil::equalsIgnoringCase(imageName, liveName)) {
            if (!op.ask("The backup image is of the database " + imageName +
                            ", but it would replace the live database " + databasePath +
                            ". Restore it over that database?",
                        Answer::No))
                throw CommandError("Nothing was restored: the image is of the database " + imageName +
                                   ", not of " + liveName);
            force = true;
        }
    }
    // Disconnected first, since setConnectPath throws while connected; the connection then reaches
    // the image dictionary with the fixed DBSYS credentials.
    connection_.setIsConnected(false);
    connection_.setConnectPath(imageDictionary);
    connection_.Password = fixed::kPassword;
    connection_.Username = fixed::kServerUser;
    query_.SQL.Clear();
    query_.SQL.Add(restoreStatement(imageDictionary, databasePath, force));
    runServerCall(op, [&](const dbserver::CallOptions& options) {
        // Closes the connection on the worker thread as soon as ExecSQL returns or throws, so no
        // connection to the image stays open afterwards.
        const ClosedAfterUse closed{connection_};
        query_.ExecSQL(options);
    });
}

bool RestoreJob::run(const RestoreSettings& settings, Operator& op) {
    checkAccess(settings.accessCode, settings.companyCode);
    // A failed extraction may leave a broken image: it is never restored.
    if (!extract(settings.zipFile, settings.imageFolder, settings.databasePath, op)) return false;
    restoreDatabase(settings.imageFolder, settings.companyCode, settings.databasePath, op);
    op.tell(Tone::Plain, "- Restore database completed -");
    return true;
}

} // namespace core

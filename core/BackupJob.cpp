/*
 * Backs up one database and packs its image into a zip. serverBackup points the given connection
 * at the database, logs in as the fixed server user and runs the backup statement through
 * runServerCall. zipImage packs the image folder through runArchiveOperation. BackupJob::run
 * chains the two, so a server error thrown by the backup means no zip is made. runArchiveOperation
 * takes over the zip component's progress handler for one operation and puts the caller's handler
 * back afterwards.
 */
#include "core/BackupJob.h"

#include "core/Fixed.h"
#include "core/ServerCall.h"
#include "dbserver/StatementText.h"
#include "fsutil/Paths.h"
#include "fsutil/Utf.h"

namespace core {

std::string backupStatement(const std::string& imageFolder) {
    // The folder goes through dbserver::sqlLiteralBody before it is placed between the single
    // quotes of the procedure's first argument.
    return "EXECUTE PROCEDURE sp_BackupDatabase('" + dbserver::sqlLiteralBody(imageFolder) + "', NULL )";
}

void serverBackup(dbserver::TDbConnection& connection, dbserver::TDbQuery& query,
                  const std::string& databasePath, const std::string& imageFolder, Operator& op,
                  const std::string& password) {
    // The connection is taken down before its path and login change, and it is connected again
    // only inside the server call.
    connection.setIsConnected(false);
    connection.setConnectPath(databasePath);
    connection.Password = password;
    connection.Username = fixed::kServerUser;
    // The statement component is shared with the caller, so any earlier text is cleared and it
    // holds only the backup statement.
    query.SQL.Clear();
    query.SQL.Add(backupStatement(imageFolder));
    runServerCall(op, [&](const dbserver::CallOptions& options) {
        // The guard is made before connecting, so it covers both the connect and the statement.
        const ClosedAfterUse closed{connection};
        connection.setIsConnected(true);
        query.ExecSQL(options);
    });
}

void BackupJob::backupDatabase(const std::string& databasePath, const std::string& imageFolder,
                               Operator& op) {
    serverBackup(connection_, query_, databasePath, imageFolder, op);
}

bool BackupJob::zipImage(const std::string& imageFolder, const std::string& zipFile, Operator& op) {
    // Declining the overwrite returns true, not false: nothing is zipped, and run still shows its
    // closing message. The question's default is Yes.
    if (fsutil::fileExists(zipFile) &&
        !op.ask("Zip file already exists,Do you wish to overwrite it?", Answer::Yes))
        return true;
    // The old zip stays until the new one is complete: the component replaces it in one rename.
    zip_.SetProperty(archive::dispid::ZipFilename, fsutil::toUtf16(zipFile));
    // The mask takes every file directly in the image folder, for example C:\img\*.*.
    zip_.SetProperty(archive::dispid::FilesToProcess, fsutil::toUtf16(imageFolder + "\\*.*"));
    op.status("Adding selected files.");
    // False means the archive failed, and runArchiveOperation has already given the operator the
    // component's description of it.
    if (!runArchiveOperation(zip_, &archive::IZipControl::ZipFiles, op)) return false;
    op.tell(Tone::Information, "Add operation completed. ");
    return true;
}

void BackupJob::run(const BackupSettings& settings, Operator& op) {
    backupDatabase(settings.databasePath, settings.imageFolder, op);
    // backupDatabase throws on a server error, so the zip step is reached only after a backup that
    // did not throw.
    if (zipImage(settings.imageFolder, settings.zipFile, op))
        op.tell(Tone::Plain, "- Backup database completed -");
}

bool runArchiveOperation(archive::IZipControl& zip, std::int32_t (archive::IZipControl::*operation)(),
                         Operator& op) {
    // The caller's handler is kept and called first from the new one, so its progress reporting
    // goes on during the operation.
    archive::ProgressHandler before = zip.OnProgress;
    zip.OnProgress = [&](archive::IZipControl& sender, std::uint64_t done, std::uint64_t total) {
        if (before) before(sender, done, total);
        op.progress("", done, total);
        if (op.cancelled()) sender.Abort();
    };
    // The handler captures `op` by reference. This guard puts the caller's handler back on every
    // exit, including a throw, so the component never keeps a handler that refers to an operator
    // that is gone.
    struct Restore {
        archive::IZipControl& zip;
        archive::ProgressHandler handler;
        ~Restore() { zip.OnProgress = std::move(handler); }
    } restore{zip, before};
    const std::int32_t code = (zip.*operation)();
    op.progress("", 0, 0); // the step is over
    // Only a non-success code is described, using the component's own text converted to UTF-8.
    if (code != archive::result::Success) op.tell(Tone::Plain, fsutil::toUtf8(zip.DescribeResult(0, code)));
    return code == archive::result::Success;
}

} // namespace core

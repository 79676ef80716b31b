#pragma once
// A session of the embedded server: the database it is open on and the shared lock that keeps a restore or
// a backup out of that folder while it is open.
#include "dbserver/Session.h"
#include "dbserver/internal/Dictionary.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <functional>
#include <optional>

namespace dbserver {

class LocalSession final : public Session {
  public:
    LocalSession(std::string connectPath, SessionKind kind, fsutil::CheckedPath location, std::string user);

    SessionKind kind() const override { return kind_; }
    const std::string& connectPath() const override { return connectPath_; }
    void execute(std::string_view statement, const CallOptions& options = {}) override;
    std::unique_ptr<TableCursor> openTable(const std::string& table,
                                           const std::vector<std::string>& orderFields) override;
    std::vector<std::string> tableNames() override;
    void createTable(const std::string& table, const std::vector<FieldDef>& fields,
                     const std::vector<IndexDef>& indexes) override;
    void insertRows(const std::string& table, const std::vector<Row>& rows) override;
    std::string dump() override;
    void check(const CallOptions& options = {}) override;

    // The dictionary file, or the folder.
    const fsutil::CheckedPath& location() const { return location_; }
    // The folder of the database.
    fsutil::CheckedPath folder() const {
        return kind_ == SessionKind::Dictionary ? location_.parent() : location_;
    }
    const std::string& user() const { return user_; }
    // Lets go of the folder's shared lock, for a restore that must take the exclusive one itself.
    void releaseFolderLock() { lock_ = {}; }
    void holdFolderLock(fsutil::FileLock lock) { lock_ = std::move(lock); }

  private:
    void restoreIntoRemote(const std::string& source, std::string_view statement,
                           const std::string& destination, const CallOptions& options);
    // The file of a table by name; throws DbError when there is none.
    std::filesystem::path tableFile(const std::string& table) const;

    std::string connectPath_;
    SessionKind kind_;
    fsutil::CheckedPath location_;
    std::string user_;
    fsutil::FileLock lock_;
};

// Decides a data dictionary login from the user's stored password record (nothing for an unknown user).
using LoginCheck = std::function<bool(const std::optional<dictionary::PasswordRecord>&)>;
// Opens a session of the embedded server on the request's path, a dictionary's login decided by `login`
// (the remote server's way, where the client proves the password without sending it).
std::unique_ptr<LocalSession> openLocalSession(const ConnectRequest& request, const LoginCheck& login);

} // namespace dbserver

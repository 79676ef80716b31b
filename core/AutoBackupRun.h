#pragma once
// The automatic backup of all companies: every company of the company table MCOMPANY, in order of company
// code, is backed up by the server into its own folder under the backup root that KORVA.ini names. A
// company that cannot be backed up is reported on its own and the run goes on with the others.
#include "core/Operator.h"
#include "core/RunLog.h"
#include "dbserver/DbComponents.h"

#include <string>
#include <vector>

namespace core {

struct CompanyOutcome {
    std::string code;
    std::string imageFolder;
    std::string error;        // empty when the company was backed up
    std::string offsiteError; // empty when its off-site step went well (or there is none)
    std::uint64_t imageBytes = 0;
    double seconds = 0;
};

struct AutoBackupOutcome {
    std::string failure; // why the run could not start, empty when it ran
    std::vector<CompanyOutcome> companies;
    std::string afterwards; // what failed after the companies (the generations' keep policy or check)
    bool ok() const;
};

// The table component's settings for the company table, on a connection to the program folder.
void setUpCompanyTable(dbserver::TDbTable& table, dbserver::TDbConnection& connection);

class AutoBackupRun {
  public:
    // The company table on its own connection, and the connection and statement of the backups.
    AutoBackupRun(dbserver::TDbConnection& companyConnection, dbserver::TDbTable& companyTable,
                  dbserver::TDbConnection& connection, dbserver::TDbQuery& query)
        : companyConnection_(companyConnection), companyTable_(companyTable), connection_(connection),
          query_(query) {}

    // Backs up every company it can; each failure goes to the operator as an error. `log`, when given, gets
    // one line per company and one for the run.
    AutoBackupOutcome run(const std::string& programFolder, Operator& op, RunLog* log = nullptr);

  private:
    dbserver::TDbConnection& companyConnection_;
    dbserver::TDbTable& companyTable_;
    dbserver::TDbConnection& connection_;
    dbserver::TDbQuery& query_;
};

// The unattended run (`backuptool --auto-backup`): no window, no display; messages go to stderr and to
// backuptool.log in the program folder. 0 when every company was backed up, 1 otherwise.
int runUnattendedAutoBackup(const std::string& programFolder);

} // namespace core

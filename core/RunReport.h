#pragma once
// What the automatic backup's log tells afterwards: the last run, for a failure notice, and the last backup
// of each company, for a morning check.
#include <string>
#include <vector>

namespace core {

// The lines the last run wrote (from its "starting" line on), without their time stamps' program name.
std::vector<std::string> lastRunLines(const std::string& logText);

struct CompanyStatus {
    std::string code;
    std::string when;   // the time stamp of its last line
    bool ok = false;    // backed up, or not
    std::string detail; // where the image went and its size, or why it failed
};
// Each company's last outcome in the log, in order of company code.
std::vector<CompanyStatus> companyStatus(const std::string& logText);

// `backuptool --status`: a table on stdout; 0 when every company's last run backed it up.
int printStatus(const std::string& programFolder);

// `backuptool --notify-failure UNIT`: tells whom KORVA.ini's [NOTIFY] section names (MAILTO=, through the
// system's sendmail; COMMAND=, with the message on its stdin) that the automatic backup failed, with the
// last run's lines. 0 when every notice went out (or none is asked for).
int notifyFailure(const std::string& programFolder, const std::string& unit);

} // namespace core

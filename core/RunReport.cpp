/*
 * Reads the log RunLog writes: entries splits each line into time stamp and text, lastRunLines
 * keeps the last run, and companyStatus keeps each company's latest outcome. printStatus prints
 * that as a table with an exit code; notifyFailure sends the last run's lines to a shell command
 * and/or sendmail as KORVA.ini's [NOTIFY] section asks.
 */
#include "core/RunReport.h"

#include "fsutil/Ini.h"
#include "fsutil/Paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace core {
namespace {

// The separator RunLog::line puts between the time stamp and the text.
constexpr std::string_view kTag = " backuptool: ";

std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log's lines as (time stamp, text after the program's name).
std::vector<std::pair<std::string, std::string>> entries(const std::string& logText) {
    std::vector<std::pair<std::string, std::string>> result;
    std::istringstream lines(logText);
    for (std::string line; std::getline(lines, line);) {
        const size_t tag = line.find(kTag);
        if (tag == std::string::npos) continue;
        result.emplace_back(line.substr(0, tag), line.substr(tag + kTag.size()));
    }
    return result;
}

// Runs a program with `input` on its stdin; its exit status, or -1 when it could not be started.
int runWithInput(const std::vector<std::string>& argv, const std::string& input) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // In the child the pipe's read end becomes stdin; an exec that fails exits with 127, which the
    // caller sees as a non-zero status.
    if (pid == 0) {
        ::dup2(pipeFds[0], STDIN_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    // Writes until all input is out or a write fails; closing the write end then gives the child
    // end of input.
    for (size_t at = 0; at < input.size();) {
        const ssize_t n = ::write(pipeFds[1], input.data() + at, input.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(pipeFds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed by a signal gives -1, like one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string hostName() {
    char name[256] = "this machine";
    ::gethostname(name, sizeof name - 1);
    return name;
}

} // namespace

std::vector<std::string> lastRunLines(const std::string& logText) {
    const auto all = entries(logText);
    size_t start = 0;
    // The last "starting" line wins, dropping earlier runs; a log with no such line yields all its
    // lines.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].second == "automatic backup: starting") start = i;
    std::vector<std::string> lines;
    for (size_t i = start; i < all.size(); ++i)
        lines.push_back(all[i].first + " " + all[i].second);
    return lines;
}

std::vector<CompanyStatus> companyStatus(const std::string& logText) {
    std::map<std::string, CompanyStatus> last;
    for (const auto& [when, text] : entries(logText)) {
        const bool failed = text.starts_with("error: company ");
        if (!failed && !text.starts_with("company ")) continue;
        // 15 and 8 are the lengths of "error: company " and "company ": "error: company ACME: disk
        // full" gives code "ACME", ok false, detail "disk full".
        const std::string rest = text.substr(failed ? 15 : 8);
        const size_t colon = rest.find(": ");
        if (colon == std::string::npos) continue;
        CompanyStatus status{rest.substr(0, colon), when, !failed, rest.substr(colon + 2)};
        // A later line overwrites an earlier one for the same code, and the map yields codes in
        // sorted order.
        last[status.code] = status;
    }
    std::vector<CompanyStatus> result;
    for (auto& [code, status] : last)
        result.push_back(std::move(status));
    return result;
}

int printStatus(const std::string& programFolder) {
    const std::string log = programFolder + "backuptool.log";
    const auto companies = companyStatus(readText(log));
    if (companies.empty()) {
        std::cout << "No automatic backup has been logged in " << log << "\n";
        // A missing or empty log gives no companies and exit code 1.
        return 1;
    }
    bool allOk = true;
    for (const auto& company : companies) {
        std::cout << company.code << "\t" << company.when << "\t" << (company.ok ? "ok" : "FAILED") << "\t"
                  << company.detail << "\n";
        allOk = allOk && company.ok;
    }
    return allOk ? 0 : 1;
}

int notifyFailure(const std::string& programFolder, const std::string& unit) {
    const std::string settings = fsutil::resolve(programFolder + "KORVA.ini").string();
    const std::string mailTo = fsutil::readIniString(settings, "NOTIFY", "MAILTO", "");
    const std::string command = fsutil::readIniString(settings, "NOTIFY", "COMMAND", "");
    if (mailTo.empty() && command.empty()) {
        std::cerr << "backuptool: " << unit
                  << " failed; KORVA.ini names nobody to tell ([NOTIFY] MAILTO=, COMMAND=)\n";
        // Nothing configured is not a failure: a note goes to stderr and 0 is returned.
        return 0;
    }
    std::string summary = "The automatic backup (" + unit + ") failed on " + hostName() + ".\n\n";
    const auto lines = lastRunLines(readText(programFolder + "backuptool.log"));
    if (lines.empty())
        summary += "It wrote nothing to " + programFolder + "backuptool.log; see its journal.\n";
    for (const auto& line : lines)
        summary += line + "\n";
    int status = 0;
    // The command and the mail are tried independently, each failure setting status 1 without
    // stopping the other.
    if (!command.empty() && runWithInput({"/bin/sh", "-c", command}, summary) != 0) {
        std::cerr << "backuptool: the notice command failed: " << command << "\n";
        status = 1;
    }
    if (!mailTo.empty()) {
        // sendmail -t takes the recipient from the To: header and -oi keeps a lone dot line from
        // ending the message; the blank line separates headers from the summary.
        const std::string mail = "To: " + mailTo + "\nSubject: backuptool: the automatic backup failed on " +
                                 hostName() + "\n\n" + summary;
        if (runWithInput({"sendmail", "-t", "-oi"}, mail) != 0) {
            std::cerr << "backuptool: no mail could be sent to " << mailTo
                      << " (is a mail system with sendmail installed?)\n";
            status = 1;
        }
    }
    return status;
}

} // namespace core

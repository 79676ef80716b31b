/*
 * Appends time-stamped lines to stderr and a log file, renaming the file into numbered older
 * copies once it reaches maxBytes_.
 */
#include "core/RunLog.h"

#include "fsutil/Io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace core {

RunLog::RunLog(std::filesystem::path file, std::uint64_t maxBytes, int keep)
    : file_(std::move(file)), maxBytes_(maxBytes), keep_(keep) {}

void RunLog::rotate() {
    struct stat info {};
    // A log that does not exist yet, or is still below the limit, is left alone.
    if (::stat(file_.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < maxBytes_) return;
    const auto numbered = [&](int n) { return file_.string() + "." + std::to_string(n); };
    // With keep 3: .3 is removed, .2 becomes .3, .1 becomes .2, and the log becomes .1; the next
    // line starts a new file.
    fsutil::io::remove(numbered(keep_));
    for (int n = keep_ - 1; n >= 1; --n)
        fsutil::io::rename(numbered(n), numbered(n + 1));
    fsutil::io::rename(file_, numbered(1));
}

void RunLog::line(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
    const std::string stamped = std::string(stamp) + " backuptool: " + text + "\n";
    std::fputs(stamped.c_str(), stderr);
    rotate();
    const fsutil::Fd fd = fsutil::io::openForAppending(file_);
    int error = fd ? fsutil::io::writeAll(fd.get(), stamped.data(), stamped.size()) : errno;
    // failed_ lets only the first write failure reach stderr.
    if (error != 0 && !failed_) {
        failed_ = true;
        std::fprintf(stderr, "backuptool: cannot write the log %s: %s\n", file_.c_str(),
                     std::strerror(error));
    }
}

} // namespace core

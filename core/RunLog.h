#pragma once
// The unattended run's log: time-stamped lines on stderr and in a log file that is rotated at a size, so it
// never grows without end.
#include <cstdint>
#include <filesystem>
#include <string>

namespace core {

class RunLog {
  public:
    // Keeps `keep` older files (backuptool.log.1, .2, ...) beside the log once it passes `maxBytes`.
    explicit RunLog(std::filesystem::path file, std::uint64_t maxBytes = 1 << 20, int keep = 3);
    // "<local time, ISO 8601> backuptool: <text>"; a log file that cannot be written is said once on stderr.
    void line(const std::string& text);
    const std::filesystem::path& file() const { return file_; }

  private:
    void rotate();
    std::filesystem::path file_;
    std::uint64_t maxBytes_;
    int keep_;
    bool failed_ = false;
};

} // namespace core

#pragma once
// Passwords held by the program: kept out of core dumps, and wiped from memory once used.
#include <string>

namespace fsutil {

// No core dump of this process, and no other process of the user's may read its memory: a dump would hold
// the passwords the program read.
void protectSecretsInMemory();

// Overwrites a string's bytes (and its spare capacity) before it lets go of them.
void wipe(std::string& secret);

// A password that is wiped when it goes.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    ~Secret() { wipe(value_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
    Secret& operator=(Secret&& other) noexcept {
        wipe(value_);
        value_ = std::move(other.value_);
        wipe(other.value_);
        return *this;
    }
    const std::string& get() const { return value_; }
    bool empty() const { return value_.empty(); }

  private:
    std::string value_;
};

// The first line of a file, without its line break; throws std::system_error naming the file.
Secret readSecretFile(const std::string& file);
// Asks on the terminal without echo; throws std::runtime_error when there is no terminal.
Secret promptSecret(const std::string& prompt);

} // namespace fsutil

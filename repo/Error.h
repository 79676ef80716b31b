#pragma once
#include <stdexcept>
#include <string>

namespace repo {

// What kind of failure an error is, for a tool's exit status.
enum class ErrorKind {
    Other,
    NotFound,      // no repository, generation, file or key by that name
    WrongPassword, // no key of the repository opens with the password
    Damaged,       // an object fails its authentication or hash, or does not parse
    Locked,        // another run holds the repository's lock
    Refused,       // the key is append-only, or the request would lose data
    Io,            // the disk or the transport failed
};

class RepoError : public std::runtime_error {
  public:
    RepoError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

  private:
    ErrorKind kind_;
};

} // namespace repo

/*
 * Maps errno values from failing system calls to the engine's result codes. It also builds the
 * operator's failure messages, so a message and its code always agree.
 */
#include "archive/internal/Outcome.h"

#include <cerrno>
#include <system_error>

namespace archive::engine {

// Only the errno values listed get their own code; every other value, including 0, yields
// `otherwise`.
std::int32_t codeForError(int error, std::int32_t otherwise) {
    switch (error) {
    case ECANCELED:
        return result::Cancelled; // a stop was requested
    case ENOSPC:
    case EDQUOT:
        return result::DiskFull;
    case EIO:
        return result::DeviceError;
    case EMFILE:
    case ENFILE:
        return result::TooManyOpenFiles;
    case ENOMEM:
        return result::OutOfMemory;
    default:
        return otherwise;
    }
}

Outcome systemFailure(int error, const std::string& verb, const std::filesystem::path& path,
                      std::int32_t otherwise) {
    // For example, ENOSPC while writing /x/y.zip gives DiskFull and "cannot write /x/y.zip: No
    // space left on device".
    return {codeForError(error, otherwise),
            "cannot " + verb + " " + path.string() + ": " + std::generic_category().message(error)};
}

} // namespace archive::engine

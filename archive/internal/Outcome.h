#pragma once
// What an operation of the zip engine gives back: its result code and, when it failed, what went wrong and
// where, in the operator's words ("cannot write /x/y.zip: No space left on device", "the entry a.tbl ...").
#include "archive/IZipControl.h"

#include <filesystem>
#include <string>

namespace archive::engine {

struct Outcome {
    std::int32_t code = result::Success;
    std::string detail; // empty, or a phrase that names the file, entry or method concerned

    Outcome() = default;
    Outcome(std::int32_t resultCode, std::string what = {}) : code(resultCode), detail(std::move(what)) {}
    bool ok() const { return code == result::Success; }
};

// The result a failing system call gives, by its errno value: a full disk, a failing device, too many open
// files, no memory or a stop request as such; anything else as `otherwise`.
std::int32_t codeForError(int error, std::int32_t otherwise);

// "cannot <verb> <path>: <the system's reason>", with the result code the error gives.
Outcome systemFailure(int error, const std::string& verb, const std::filesystem::path& path,
                      std::int32_t otherwise);

} // namespace archive::engine

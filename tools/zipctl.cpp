// zipctl: packs, unpacks, tests and lists backup zip files with the window's start-up settings.
#include "archive/StartupSettings.h"
#include "archive/TZipControl.h"
#include "cli/CommandLine.h"
#include "fsutil/Secret.h"
#include "fsutil/StopSignals.h"
#include "fsutil/Utf.h"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>

using namespace archive;
using fsutil::toUtf16;
using fsutil::toUtf8;

namespace {

constexpr const char* kProgram = "zipctl";

// count is the exact number of arguments the command takes after its name.
struct Command {
    const char* arguments;
    const char* description;
    size_t count;
};

const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"zip", {"ZIPFILE FOLDER", "pack the folder's own files (TEMP_* left out) into a new zip file", 2}},
        {"unzip",
         {"ZIPFILE FOLDER",
          "extract every entry into the folder, all or nothing; existing files are "
          "replaced only with --force",
          2}},
        {"test", {"ZIPFILE", "read every entry back: decrypt, authenticate, inflate and check it", 1}},
        {"list", {"ZIPFILE", "each entry's name, size, stored size and encryption", 1}},
    };
    return table;
}

// Shared by the full usage and by a single command's help.
const char* const kOptions =
    "options:\n"
    "  --password P         the zip password (shown by ps: prefer the next two)\n"
    "  --password-file FILE the password is the first line of FILE\n"
    "                       (without either, $ZIPCTL_PASSWORD, else the program's fixed password)\n"
    "  --force              zip: replace an existing zip file; unzip: replace existing files\n"
    "  --quiet              nothing on stdout, no progress line on stderr: errors only\n"
    "  --json               one result object on stdout: the command's fields, \"items\" (the entries),\n"
    "                       \"ok\", \"exit\" and \"error\"\n"
    "  -h, --help           this text (after a command: that command's)\n"
    "  --version            the version\n";

std::string usage() {
    std::string text = "usage: zipctl [OPTIONS] COMMAND ARGUMENTS...\n\n";
    for (const auto& [name, command] : commands())
        text += "  zipctl " + name + " " + command.arguments + "\n    " + command.description + "\n";
    return text + "\n" + kOptions + "\n" + cli::exitCodesHelp();
}

// Maps a TZipControl result to the tool's exit code. The command is needed only for DuplicateName:
// packing treats it as a clash of names (Failure), and reading treats it as a malformed archive
// (Damaged).
int exitCodeOf(std::int32_t code, const std::string& command) {
    switch (code) {
    case result::Success:
        return cli::exitcode::Ok;
    case result::ZipFileNotFound:
    case result::FolderNotFound:
        return cli::exitcode::NotFound;
    case result::WrongPassword:
    case result::PasswordRequired:
        return cli::exitcode::WrongPassword;
    case result::DamagedArchive:
    case result::NotAZipFile:
    case result::VerifyFailed:
    case result::UnsafeEntryName:
    case result::UnsupportedEntry:
    case result::UnsupportedArchive:
        return cli::exitcode::Damaged;
    case result::DuplicateName: // in a zip read, a malformed zip; in files to pack, a clash of names
        return command == "zip" ? cli::exitcode::Failure : cli::exitcode::Damaged;
    case result::DiskFull:
    case result::DeviceError:
        return cli::exitcode::IoError;
    case result::TargetExists:
        return cli::exitcode::Exists;
    default: // a permission, a folder in use, memory, the limit of open files
        return cli::exitcode::Failure;
    }
}

// Decimal megabytes with one decimal place: 1,500,000 bytes gives "1.5 MB".
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Points to the running TZipControl so that main's stop-signal callback can abort it.
TZipControl* running = nullptr;

// Unlike dbadmin, options are recognised anywhere on the line, before or after the command and its
// arguments.
int run(std::vector<std::string> args, cli::Report& report) {
    std::optional<std::string> password;
    std::optional<std::string> passwordFile;
    bool force = false, quiet = false, json = false, help = false;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Consumes the word after the option, moving i past it, so that word is never read as a
        // command or option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw cli::UsageError(arg + " needs a value");
            return args[++i];
        };
        // Help is only noted here, so it can show the command's own help once the command is
        // known.
        if (cli::isHelp(arg)) {
            help = true;
        } else if (arg == "--version") {
            std::cout << cli::versionLine(kProgram) << "\n";
            return cli::exitcode::Ok;
        } else if (arg == "--password") {
            password = value();
        } else if (arg == "--password-file") {
            passwordFile = value();
        } else if (arg == "--force") {
            force = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg.starts_with("--")) {
            throw cli::UsageError("unknown option '" + arg + "'");
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        if (help) {
            std::cout << usage();
            return cli::exitcode::Ok;
        }
        throw cli::UsageError("no command given");
    }
    const auto found = commands().find(words[0]);
    if (found == commands().end()) throw cli::UsageError("unknown command '" + words[0] + "'");
    const auto& [name, command] = *found;
    report.setMode(json    ? cli::Report::Mode::Json
                   : quiet ? cli::Report::Mode::Quiet
                           : cli::Report::Mode::Lines);
    report.setCommand(name);
    // The password file is read before help is shown. A failure is reported and returned as an
    // exit code rather than thrown, with errno saved at once so later calls cannot change it. Its
    // first line replaces any --password value.
    if (passwordFile) {
        std::ifstream in(*passwordFile);
        if (!in) {
            const int error = errno;
            report.error("cannot read the password file " + *passwordFile + ": " +
                         std::generic_category().message(error));
            return error == ENOENT ? cli::exitcode::NotFound : cli::exitcode::Failure;
        }
        std::getline(in, password.emplace());
    }
    if (help) {
        std::cout << "usage: zipctl [OPTIONS] " << name << " " << command.arguments << "\n  "
                  << command.description << "\n\n"
                  << kOptions;
        return cli::exitcode::Ok;
    }
    // words is not empty here, so words.size() - 1 cannot wrap.
    if (words.size() - 1 < command.count)
        throw cli::UsageError(name + " needs " + command.arguments + "; " + std::to_string(words.size() - 1) +
                              " argument(s) given");
    if (words.size() - 1 > command.count)
        throw cli::UsageError(name + ": unexpected argument '" + words[command.count + 1] + "'");
    // Order of precedence: --password-file, then --password, then $ZIPCTL_PASSWORD, then
    // kFixedPassword.
    if (const char* fromEnvironment = std::getenv("ZIPCTL_PASSWORD"); !password && fromEnvironment)
        password = fromEnvironment;
    // Kept so a WrongPassword result can explain that no password was given.
    const bool builtInPassword = !password; // the operator gave none: the program's fixed one is tried
    if (!password) password = kFixedPassword;

    TZipControl zip;
    running = &zip;
    // The start-up settings, built from the password, are applied as properties before any
    // operation runs.
    for (const auto& [id, value] : startupSettings(toUtf16(*password)))
        zip.SetProperty(id, value);
    // Only entries that have finished are reported: each gives one text line and one JSON item.
    zip.OnFileStatus = [&report](IZipControl&, const std::u16string& entry, std::int32_t size,
                                 std::int32_t compressed, std::int32_t, std::int16_t, std::int16_t ratio,
                                 bool completed) {
        if (!completed) return;
        report.line(toUtf8(entry) + "  " + std::to_string(size) + " -> " + std::to_string(compressed) +
                    " bytes (" + std::to_string(ratio) + "% saved)");
        report.item(
            cli::JsonObject().add("name", toUtf8(entry)).add("size", size).add("compressed", compressed));
    };
    // The progress line is drawn only when stderr is a terminal and neither --quiet nor --json is
    // set.
    const bool progressLine = !quiet && !json && ::isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    if (progressLine)
        zip.OnProgress = [started](IZipControl&, std::uint64_t done, std::uint64_t total) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(
                stderr, "\r%3d%%  %s of %s  %s/s   ", total ? static_cast<int>(done * 100 / total) : 100,
                megabytes(done).c_str(), megabytes(total).c_str(),
                megabytes(seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(done) / seconds) : 0)
                    .c_str());
        };
    zip.setZipFilename(toUtf16(words[1]));
    report.fields().add("zip", words[1]);
    if (command.count > 1) report.fields().add("folder", words[2]);
    std::int32_t code;
    if (name == "zip") {
        // zip checks for an existing target itself, before packing, and refuses it unless --force
        // is given.
        if (std::filesystem::exists(words[1]) && !force) {
            report.error(words[1] + " exists; add --force to replace it");
            return cli::exitcode::Exists;
        }
        // The pattern selects the files directly inside the folder.
        zip.setFilesToProcess(toUtf16(words[2] + "/*.*"));
        code = zip.ZipFiles();
    } else if (name == "unzip") {
        zip.setUnzipToFolder(toUtf16(words[2]));
        zip.setReplaceExisting(force);
        code = zip.UnzipFiles();
    } else if (name == "test") {
        code = zip.TestZipFile();
        if (code == result::Success) report.line("ok");
    } else {
        std::vector<ZipEntryInfo> entries;
        code = zip.ListZipFile(entries);
        for (const auto& entry : entries) {
            report.line(toUtf8(entry.name) + "  " + std::to_string(entry.size) + "  " +
                        std::to_string(entry.compressedSize) + "  " + toUtf8(entry.method));
            report.item(cli::JsonObject()
                            .add("name", toUtf8(entry.name))
                            .add("size", entry.size)
                            .add("compressed", entry.compressedSize)
                            .add("method", toUtf8(entry.method)));
        }
    }
    // Cleared once the operation is over, so a later stop signal has nothing to abort.
    running = nullptr;
    // Ends the progress line, which was drawn with carriage returns only.
    if (progressLine) std::fputs("\n", stderr);
    report.fields().add("result", code);
    if (code != result::Success) {
        if (code == result::WrongPassword && builtInPassword)
            report.error(words[1] + " needs its password: the program's built-in password does not "
                                    "open it; give the zip's password with --password-file FILE, "
                                    "the ZIPCTL_PASSWORD environment variable or --password P");
        else
            report.error("result " + std::to_string(code) + ": " + toUtf8(zip.DescribeResult(0, code)) +
                         (code == result::TargetExists ? " Add --force to replace existing files." : ""));
        // A stop signal takes precedence and gives 128 plus the signal's number, for example 130
        // for SIGINT; otherwise the result is mapped by exitCodeOf.
        return fsutil::stopSignal() ? 128 + fsutil::stopSignal() : exitCodeOf(code, name);
    }
    return cli::exitcode::Ok;
}

} // namespace

int main(int argc, char** argv) {
    fsutil::protectSecretsInMemory();
    // A stop signal aborts the operation in progress, if there is one.
    fsutil::stopOnSignals([] {
        if (running) running->Abort();
    });
    cli::Report report(kProgram);
    // Any exception escaping run becomes the Failure exit code.
    return cli::run(
        kProgram, [&] { return run(std::vector<std::string>(argv + 1, argv + argc), report); },
        [](const std::exception&) { return cli::exitcode::Failure; }, &report);
}

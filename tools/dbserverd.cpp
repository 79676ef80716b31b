// dbserverd: the remote database server, serving the embedded engine's databases under its roots over TLS.
#include "cli/CommandLine.h"
#include "core/ConsoleJobs.h"
#include "dbserver/DbError.h"
#include "dbserver/remote/Daemon.h"
#include "dbserver/remote/ServerConfig.h"
#include "fsutil/Secret.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <iostream>
#include <mutex>

using namespace dbserver;
using namespace dbserver::remote;

namespace {

constexpr const char* kProgram = "dbserverd";

std::string usage() {
    return "usage: dbserverd --config FILE\n"
           "         serve in the foreground until SIGTERM or SIGINT\n"
           "       dbserverd init --config FILE --listen HOST:PORT --root NAME=FOLDER [--root NAME=FOLDER "
           "...]\n"
           "         write a new server's configuration, certificate and key beside FILE; print the\n"
           "         certificate's SHA-256 fingerprint, which clients trust with dbadmin server-add\n"
           "       dbserverd user add --config FILE NAME --password-file F [--read-only] [--roots A,B]\n"
           "         add an account (or replace its password and rights); without --roots it reaches every "
           "root\n"
           "       dbserverd --help | --version\n\n" +
           cli::exitCodesHelp();
}

// An empty first line is refused, so an account never gets a verifier built from an empty
// password.
fsutil::Secret passwordFrom(const std::string& file) {
    fsutil::Secret password = fsutil::readSecretFile(file);
    if (password.empty()) throw DbError("the password file " + file + " holds no password on its first line");
    return password;
}

// Splits at commas and drops empty items: "A,,B," gives A and B. find's npos is clamped to the
// text's size, so the last item ends at the end of the text and the loop then stops.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        if (comma > at) parts.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return parts;
}

// Given to the Daemon as its log sink. The timestamp is formatted before the lock is taken, and
// the mutex keeps lines written at the same time from interleaving; endl flushes each line.
void logLine(const std::string& message) {
    static std::mutex mutex;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard lock(mutex);
    std::cerr << stamp << " " << kProgram << ": " << message << std::endl;
}

// Options "--name value" and flags "--name" after the subcommand; anything else is positional.
struct Options {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flags, positional;

    // Parsing starts at from, past the subcommand's words. A value option takes the next word even
    // when that word starts with "--", and an unknown "--" word is refused rather than treated as
    // positional.
    Options(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& withValue,
            const std::vector<std::string>& withoutValue) {
        for (size_t i = from; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (std::find(withValue.begin(), withValue.end(), arg) != withValue.end()) {
                if (i + 1 >= args.size()) throw cli::UsageError(arg + " needs a value");
                values.emplace_back(arg, args[++i]);
            } else if (std::find(withoutValue.begin(), withoutValue.end(), arg) != withoutValue.end()) {
                flags.push_back(arg);
            } else if (arg.starts_with("--")) {
                throw cli::UsageError("unknown option '" + arg + "'");
            } else {
                positional.push_back(arg);
            }
        }
    }
    // The option must appear exactly once. An empty value is treated as missing.
    std::string one(const std::string& name) const {
        std::string found;
        for (const auto& [key, value] : values)
            if (key == name) {
                if (!found.empty()) throw cli::UsageError(name + " is given twice");
                found = value;
            }
        if (found.empty()) throw cli::UsageError(name + " is missing");
        return found;
    }
    // Returns every value given for the option, in command-line order; the result is empty when it
    // is absent.
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& [key, value] : values)
            if (key == name) found.push_back(value);
        return found;
    }
    bool has(const std::string& flag) const {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    }
};

// A help flag anywhere on the line shows the usage, even after a subcommand, and nothing else
// runs.
int run(const std::vector<std::string>& args) {
    if (args.empty()) throw cli::UsageError("no command given");
    for (const auto& arg : args)
        if (cli::isHelp(arg)) {
            std::cout << usage();
            return cli::exitcode::Ok;
        }
    if (args[0] == "--version") {
        std::cout << cli::versionLine(kProgram) << "\n";
        return cli::exitcode::Ok;
    }
    if (args[0] == "init") {
        const Options options(args, 1, {"--config", "--listen", "--root"}, {});
        if (!options.positional.empty())
            throw cli::UsageError("unexpected argument '" + options.positional[0] + "'");
        const auto roots = options.all("--root");
        if (roots.empty()) throw cli::UsageError("init needs at least one --root NAME=FOLDER");
        // Prints what initServer returns once it has written the new configuration.
        std::cout << initServer(options.one("--config"), options.one("--listen"), roots) << "\n";
        return cli::exitcode::Ok;
    }
    if (args[0] == "user") {
        if (args.size() < 2 || args[1] != "add") throw cli::UsageError("the user command is: user add");
        const Options options(args, 2, {"--config", "--password-file", "--roots"}, {"--read-only"});
        if (options.positional.size() != 1) throw cli::UsageError("user add needs one account NAME");
        const ServerConfig config = ServerConfig::load(options.one("--config"));
        Account account;
        account.name = options.positional[0];
        account.verifier = scram::makeVerifier(passwordFrom(options.one("--password-file")).get());
        account.readOnly = options.has("--read-only");
        // Without --roots, account.roots keeps its default; given twice, one() refuses it.
        if (!options.all("--roots").empty()) account.roots = splitList(options.one("--roots"));
        addAccount(config, account);
        std::cout << "account " << account.name << " added" << (account.readOnly ? ", read-only" : "")
                  << "\n";
        return cli::exitcode::Ok;
    }
    // With no subcommand, only --config is accepted, and serve() runs in the foreground.
    const Options options(args, 0, {"--config"}, {});
    if (!options.positional.empty()) throw cli::UsageError("unknown command '" + options.positional[0] + "'");
    Daemon daemon(ServerConfig::load(options.one("--config")), logLine);
    daemon.serve();
    return cli::exitcode::Ok;
}

} // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a client that has closed its connection fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    fsutil::protectSecretsInMemory(); // the key and the passwords read stay out of core dumps
    return cli::run(
        kProgram, [&] { return run(std::vector<std::string>(argv + 1, argv + argc)); }, core::exitStatusOf);
}

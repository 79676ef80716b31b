// backupctl: keeps generations of company backup images in a repository, stored as page deltas.
#include "cli/CommandLine.h"
#include "cli/Report.h"
#include "core/ConsoleJobs.h"
#include "core/History.h"
#include "fsutil/Io.h"
#include "fsutil/Secret.h"
#include "fsutil/StopSignals.h"
#include "repo/Copy.h"
#include "repo/Operations.h"
#include "transport/Open.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
// A command-line front end that keeps a repository of backup generations: it parses the arguments,
// looks the command up in a fixed table, opens the storage at a folder or URL, opens the
// repository with a password or master key material, and hands the work to the repo and core
// operations. main installs signal handling and passes run to cli::run together with
// core::exitStatusOf, so any exception thrown below ends up as an exit status. Inside run the
// order matters: parse, then --version and help, then operand counts, then the store, the deletion
// refusal, init, the repository, and last the command's own branch.
constexpr const char* kProgram = "backupctl";

// One row of the command table. arguments and description are only help text. least and most bound
// the number of operands after the command name, and run checks them before anything is opened.
struct Command {
    const char* arguments;
    const char* description;
    size_t least, most;
};

// A function-local static, so the table is built once, on first use. std::map keeps it sorted by
// name, which is why usage lists the commands alphabetically. most is SIZE_MAX for backup, meaning
// any number of paths.
const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"init", {"", "make a new repository; the password becomes its first, admin key", 0, 0}},
        {"backup",
         {"[PATH...] [--tag COMPANY] [--from-database DICT]",
          "store an image folder (its files) as a new generation; --from-database first takes a fresh\n"
          "    image of the database through the server's backup, into a temporary folder",
          0, SIZE_MAX}},
        {"list", {"[--json]", "the generations: id, date, tag, size, new bytes", 0, 0}},
        {"restore",
         {"ID TARGET | ID --into-database DICT",
          "restore a generation (an id, its first digits, or latest) into a folder, every file checked,\n"
          "    written aside and renamed into place; --into-database restores the database through the\n"
          "    server's safe restore from a temporary image folder",
          1, 2}},
        {"diff", {"ID1 ID2", "which files changed between two generations, and by how many pages", 2, 2}},
        {"forget",
         {"[--keep-last N] [--keep-daily N] [--keep-weekly N] [--keep-monthly N] [--tag COMPANY] [--dry-run] "
          "[--prune]",
          "remove the generations the policy does not keep (each company on its own); needs an admin key", 0,
          0}},
        {"prune", {"", "remove or repack the packs no generation needs; needs an admin key", 0, 0}},
        {"check",
         {"[--read-data]",
          "check the repository's structure; --read-data also reads, hashes and decrypts every pack and\n"
          "    names the generations a damaged pack hurts",
          0, 0}},
        {"verify",
         {"--restore-test ID",
          "restore a generation into a temporary folder and run the server's integrity check on it", 0, 0}},
        {"key",
         {"list | export | add [--admin] [--new-password-file F] | remove KEY",
          "the repository's keys: export prints the master key material for the office's safe; add makes\n"
          "    an append-only key (an admin key with --admin); remove never removes the last key",
          1, 2}},
        {"unlock", {"[--remove-all]", "remove stale locks (all locks with --remove-all)", 0, 0}},
        {"copy",
         {"--to URL [--quiet]",
          "copy what the target lacks (keys, the config, packs, index objects, generations) to another\n"
          "    place, typically off-site; an interrupted copy goes on where it stopped; nothing there is\n"
          "    deleted, and nothing whole replaced; progress on stderr unless --quiet",
          0, 0}},
    };
    return table;
}

// The global options text, shared by the full usage and by each command's own help.
const char* const kOptions =
    "options:\n"
    "  -r, --repo REPO          the repository: a folder, or sftp://user@host/folder, https://host/folder\n"
    "                           (WebDAV), s3://bucket/prefix; else $BACKUPCTL_REPOSITORY\n"
    "  --password-file FILE     the password is the first line of FILE; else $BACKUPCTL_PASSWORD_FILE,\n"
    "                           $BACKUPCTL_PASSWORD, or a prompt on a terminal\n"
    "  --key-file FILE          open with master key material that key export printed\n"
    "  --append-only            refuse to delete or rewrite anything, even with an admin key\n"
    "  --db-password-file FILE  the DBSYS password for --from-database, --into-database and verify; else\n"
    "                           $BACKUPCTL_DB_PASSWORD, else the program's fixed password\n"
    "  --credentials-file FILE  the credentials of a URL (-r, copy --to), key = value lines (chmod 600);\n"
    "                           else $BACKUPTOOL_CREDENTIALS_FILE and the scheme's usual variables. They\n"
    "                           are taken as the nightly ones: nothing is deleted or replaced with them\n"
    "  --admin-credentials-file FILE\n"
    "                           credentials that may delete, for forget, prune, key remove and unlock on a\n"
    "                           repository named by a URL; keep them off the database server\n"
    "  --cacert FILE            a private CA or self-signed certificate to trust for https and s3\n"
    "  --limit-rate RATE        bytes per second up and down (each), with K, M or G (1024-based)\n"
    "  -h, --help               this text (after a command: that command's)\n"
    "  --version                the version\n";

// The full help: every command in name order with its arguments and description, then the options,
// then the exit code text from cli.
std::string usage() {
    std::string text = "usage: backupctl [OPTIONS] COMMAND ARGUMENTS...\n\n";
    for (const auto& [name, command] : commands())
        text += "  backupctl " + name + " " + command.arguments + "\n    " + command.description + "\n";
    return text + "\n" + kOptions + "\n" + cli::exitCodesHelp();
}

// What parse produces. words holds the positional words, with the command name first. values maps
// the canonical option name to its last given value. flags only records that a flag appeared.
struct Arguments {
    std::vector<std::string> words;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
    bool help = false;

    // Returns nullopt when the option was not given, so callers can tell an absent option from an
    // empty value.
    std::optional<std::string> value(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    bool flag(const std::string& name) const { return flags.count(name) > 0; }
    // An absent option counts as 0. Only plain digits, at most 6 of them, are accepted, so stoi
    // cannot overflow. For example "--keep-last 7" gives 7, while "-1" or "1e3" throws a
    // UsageError.
    int number(const std::string& name) const {
        const auto text = value(name);
        if (!text) return 0;
        if (text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 6)
            throw cli::UsageError(name + " needs a number, not '" + *text + "'");
        return std::stoi(*text);
    }
};

// A single pass in which options may come before or after the command name. An option taking a
// value consumes the next argument even when it starts with a dash, and a repeated option keeps
// its last value. A lone "-" is taken as a word. Help only sets a flag, and parsing goes on.
Arguments parse(const std::vector<std::string>& args) {
    // Maps each accepted spelling to one canonical key, so "-r" and "--repo" fill the same entry.
    static const std::map<std::string, std::string> withValue = {
        {"-r", "--repo"},
        {"--repo", "--repo"},
        {"--password-file", "--password-file"},
        {"--key-file", "--key-file"},
        {"--db-password-file", "--db-password-file"},
        {"--tag", "--tag"},
        {"--from-database", "--from-database"},
        {"--into-database", "--into-database"},
        {"--keep-last", "--keep-last"},
        {"--keep-daily", "--keep-daily"},
        {"--keep-weekly", "--keep-weekly"},
        {"--keep-monthly", "--keep-monthly"},
        {"--restore-test", "--restore-test"},
        {"--new-password-file", "--new-password-file"},
        {"--credentials-file", "--credentials-file"},
        {"--admin-credentials-file", "--admin-credentials-file"},
        {"--cacert", "--cacert"},
        {"--limit-rate", "--limit-rate"},
        {"--to", "--to"},
    };
    static const char* const flags[] = {"--json",  "--read-data",  "--dry-run",     "--prune",
                                        "--admin", "--remove-all", "--append-only", "--quiet"};
    Arguments parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (cli::isHelp(arg)) {
            parsed.help = true;
        } else if (const auto found = withValue.find(arg); found != withValue.end()) {
            // The check runs before ++i, so reading args[++i] never goes past the end.
            if (i + 1 >= args.size()) throw cli::UsageError(arg + " needs a value");
            parsed.values[found->second] = args[++i];
        } else if (std::find(std::begin(flags), std::end(flags), arg) != std::end(flags)) {
            parsed.flags[arg] = true;
        } else if (arg == "--version") {
            // --version is recorded as a flag so that run can test it first. It is not in the
            // flags array.
            parsed.flags[arg] = true;
        } else if (arg.starts_with("-") && arg != "-") {
            throw cli::UsageError("unknown option '" + arg + "'");
        } else {
            parsed.words.push_back(arg);
        }
    }
    return parsed;
}

// The repository password: a file, the environment, or a prompt without echo on a terminal.
std::string password(const Arguments& args, bool twice) {
    // Precedence is --password-file, then $BACKUPCTL_PASSWORD_FILE, then $BACKUPCTL_PASSWORD, then
    // a prompt. twice only adds a confirmation on the prompt path, and only init passes true.
    if (const auto file = args.value("--password-file")) return fsutil::readSecretFile(*file).get();
    if (const char* file = std::getenv("BACKUPCTL_PASSWORD_FILE")) return fsutil::readSecretFile(file).get();
    if (const char* text = std::getenv("BACKUPCTL_PASSWORD")) return text;
    // With no terminal on stdin there is nobody to prompt, so this fails at once with the
    // WrongPassword kind instead of blocking.
    if (!::isatty(STDIN_FILENO))
        throw repo::RepoError(repo::ErrorKind::WrongPassword,
                              "no password: give --password-file or BACKUPCTL_PASSWORD_FILE");
    const std::string first = fsutil::promptSecret("password for the repository: ").get();
    if (twice && fsutil::promptSecret("the same password again: ").get() != first)
        throw repo::RepoError(repo::ErrorKind::WrongPassword, "the two passwords differ");
    return first;
}

// The password for key add. Unlike password, no environment variable is consulted, and a prompted
// password is always asked twice.
std::string newPassword(const Arguments& args) {
    if (const auto file = args.value("--new-password-file")) return fsutil::readSecretFile(*file).get();
    if (!::isatty(STDIN_FILENO))
        throw cli::UsageError("key add needs --new-password-file (or a terminal to ask on)");
    const std::string first = fsutil::promptSecret("the new key's password: ").get();
    if (fsutil::promptSecret("the same password again: ").get() != first)
        throw repo::RepoError(repo::ErrorKind::WrongPassword, "the two passwords differ");
    return first;
}

// Precedence is --db-password-file, then $BACKUPCTL_DB_PASSWORD, then the fixed password from
// core::fixed, so this never fails for lack of input.
std::string dbPassword(const Arguments& args) {
    if (const auto file = args.value("--db-password-file")) return fsutil::readSecretFile(*file).get();
    if (const char* text = std::getenv("BACKUPCTL_DB_PASSWORD")) return text;
    return core::fixed::kPassword;
}

// Makes each missing folder down to `folder`, as a new repository's place.
void makeFolders(const fs::path& folder) {
    // A nonzero error code from making the folders is handed to fail along with the folder, for it
    // to report.
    if (const int error = fsutil::io::makeFolders(folder); error != 0)
        fsutil::io::fail(error, "cannot make the folder", folder);
}

// Messages of the database-facing steps on stderr; nobody is asked anything.
std::unique_ptr<core::Operator> console(const Arguments& args) {
    // Builds a fresh operator at each use in run. Only --quiet comes from the arguments.
    return core::consoleOperator(kProgram, core::ConsoleOptions{false, args.flag("--quiet")});
}

// Decimal megabytes with two decimals, for example 1,234,567 bytes gives "1.23 MB". Even the
// largest 64-bit value fits the 32-byte buffer.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// ---- where the repository lies, and the credentials for it

// A place on another machine: sftp://, https://, http:// or s3://. A folder and file:// are this machine's.
bool isUrl(const std::string& location) {
    const size_t scheme = location.find("://");
    return scheme != std::string::npos && location.compare(0, scheme, "file") != 0;
}

// Bytes per second: "500000", "500K", "2M", "1G", the units counting 1024.
std::uint64_t byteRate(const std::string& text) {
    // end is the index of the first non-digit, or the length. For example "2M" gives end 1, unit
    // "M", shift 20, so 2 << 20 = 2097152. "1.5M" leaves the unit ".5M", which fails. At most 9
    // digits keeps stoull and the shift within 64 bits, since 999999999 << 30 is below 2^60.
    const size_t end = std::min(text.find_first_not_of("0123456789"), text.size());
    const std::string unit = text.substr(end);
    const int shift = unit.empty()                 ? 0
                      : unit == "K" || unit == "k" ? 10
                      : unit == "M" || unit == "m" ? 20
                      : unit == "G" || unit == "g" ? 30
                                                   : -1;
    if (end == 0 || end > 9 || shift < 0)
        throw cli::UsageError("--limit-rate needs bytes per second, such as 500K or 2M, not '" + text + "'");
    return std::stoull(text.substr(0, end)) << shift;
}

// The caller picks which credentials file to use. A --limit-rate value caps upload and download
// each at the same rate.
transport::OpenOptions transportOptions(const Arguments& args,
                                        const std::optional<std::string>& credentials) {
    transport::OpenOptions options;
    if (credentials) options.credentialsFile = *credentials;
    if (const auto certificate = args.value("--cacert")) options.caCertificate = *certificate;
    if (const auto rate = args.value("--limit-rate"))
        options.uploadBytesPerSecond = options.downloadBytesPerSecond = byteRate(*rate);
    return options;
}

// Commands that remove objects from the repository's storage.
bool deletes(const std::string& name, const Arguments& args, const std::vector<std::string>& operands) {
    // operands[0] is read only when the name is "key", and key needs at least one operand, so the
    // index is in range. forget with --dry-run removes nothing, and copy is not counted here.
    return name == "prune" || name == "unlock" || (name == "forget" && !args.flag("--dry-run")) ||
           (name == "key" && operands[0] == "remove");
}

// Where copy remembers the objects it found whole on each target, so that later copies need not read them
// back.
fs::path copyJournalFolder() {
    // $XDG_CACHE_HOME takes precedence over $HOME/.cache. An empty path is returned when neither
    // variable is set or both are empty.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        return fs::path(cache) / "backupctl" / "copies";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".cache" / "backupctl" / "copies";
    return {};
}

// The copy's progress on stderr: one line redrawn on a terminal, else a line every 10 seconds and at the end.
class ProgressLine {
  public:
    // Whether stderr is a terminal is decided once, at construction, and it fixes both the redraw
    // style and the throttle interval.
    ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}
    // Ends a redrawn line with a newline, so output that follows starts on a fresh line. Nothing
    // is written when nothing was drawn or stderr is not a terminal.
    ~ProgressLine() {
        if (drawn_ && terminal_) std::cerr << "\n";
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Updates are throttled to one every 500 ms on a terminal and one every 10 s otherwise. The
    // final update, when every object is done, is always shown. An empty copy with zero objects
    // counts as done on every call.
    void show(const repo::CopyProgress& progress) {
        const auto now = std::chrono::steady_clock::now();
        const bool done = progress.objectsDone == progress.objects;
        if (!done && now - shown_ < (terminal_ ? std::chrono::milliseconds(500) : std::chrono::seconds(10)))
            return;
        shown_ = now;
        // Elapsed time is floored at 1 ms to avoid dividing by zero. The rate is bytesSent / 1e6 /
        // seconds, so 50,000,000 bytes sent over 20 s shows 2.50 MB/s.
        const double seconds = std::max(1e-3, std::chrono::duration<double>(now - start_).count());
        char line[200];
        std::snprintf(line, sizeof line, "copy: %zu of %zu objects, %s of %s, %.2f MB/s",
                      progress.objectsDone, progress.objects, megabytes(progress.bytesSent).c_str(),
                      megabytes(progress.bytes).c_str(),
                      static_cast<double>(progress.bytesSent) / 1e6 / seconds);
        // On a terminal, "\r" returns to the line's start and "\033[K" erases what is left of a
        // longer earlier line. Otherwise each update is its own line.
        std::cerr << (terminal_ ? "\r" : "") << line << (terminal_ ? "\033[K" : "\n") << std::flush;
        drawn_ = true;
    }

  private:
    bool terminal_;
    bool drawn_ = false;
    // start_ is declared first, so shown_ can copy it. Because of this, the first update that is
    // not final also waits a full interval.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), shown_ = start_;
};

// The lock returned by repository.lock is held until the function returns. The JSON is built by
// hand: a comma goes before every element except the first, and parent is null when a generation
// has none.
void list(repo::Repository& repository, bool json) {
    const auto lock = repository.lock(false, "list");
    const auto snapshots = repository.snapshots();
    if (json) {
        std::cout << "[";
        for (size_t i = 0; i < snapshots.size(); ++i) {
            const auto& s = snapshots[i];
            std::cout << (i ? ",\n " : "") << "{\"id\":" << cli::jsonString(s.id.hex())
                      << ",\"short_id\":" << cli::jsonString(s.id.shortHex()) << ",\"time\":" << s.time
                      << ",\"date\":" << cli::jsonString(core::localTime(s.time))
                      << ",\"tag\":" << cli::jsonString(s.tag) << ",\"host\":" << cli::jsonString(s.host)
                      << ",\"files\":" << s.files.size() << ",\"size\":" << s.size << ",\"added\":" << s.added
                      << ",\"parent\":" << (s.parent ? cli::jsonString(s.parent->hex()) : "null") << "}";
        }
        std::cout << "]\n";
        return;
    }
    // The table columns are fixed-width. Size and New are in decimal megabytes, and a tag longer
    // than 12 characters widens its row.
    std::printf("%-8s  %-19s  %-12s  %5s  %12s  %12s\n", "ID", "Date", "Tag", "Files", "Size", "New");
    for (const auto& s : snapshots)
        std::printf("%-8s  %-19s  %-12s  %5zu  %12s  %12s\n", s.id.shortHex().c_str(),
                    core::localTime(s.time).c_str(), s.tag.c_str(), s.files.size(), megabytes(s.size).c_str(),
                    megabytes(s.added).c_str());
    std::printf("%zu generation(s)\n", snapshots.size());
}

// Returns the exit code for the paths that succeed. Usage and repository errors are thrown to
// cli::run in main, which turns them into statuses.
int run(const std::vector<std::string>& rawArgs) {
    const Arguments args = parse(rawArgs);
    // --version wins over everything else, even an unknown or missing command.
    if (args.flag("--version")) {
        std::cout << cli::versionLine(kProgram) << "\n";
        return cli::exitcode::Ok;
    }
    // Help with no command prints the full usage. Help after a valid command prints only that
    // command's text further down.
    if (args.words.empty()) {
        if (args.help) {
            std::cout << usage();
            return cli::exitcode::Ok;
        }
        throw cli::UsageError("no command given");
    }
    const auto found = commands().find(args.words[0]);
    if (found == commands().end()) throw cli::UsageError("unknown command '" + args.words[0] + "'");
    const auto& [name, command] = *found;
    if (args.help) {
        std::cout << "usage: backupctl [OPTIONS] " << name << " " << command.arguments << "\n  "
                  << command.description << "\n\n"
                  << kOptions;
        return cli::exitcode::Ok;
    }
    // The operands exclude the command name, which is what the table's least and most count.
    const std::vector<std::string> operands(args.words.begin() + 1, args.words.end());
    if (operands.size() < command.least)
        throw cli::UsageError(name + " needs " + command.arguments + "; " + std::to_string(operands.size()) +
                              " argument(s) given");
    if (operands.size() > command.most)
        throw cli::UsageError(name + ": unexpected argument '" + operands[command.most] + "'");

    std::string location;
    if (const auto repoOption = args.value("--repo")) {
        location = *repoOption;
    } else if (const char* fromEnvironment = std::getenv("BACKUPCTL_REPOSITORY")) {
        location = fromEnvironment;
    } else {
        throw cli::UsageError("no repository: give -r REPO or BACKUPCTL_REPOSITORY");
    }

    // A repository on another machine is reached with the nightly credentials, which only add objects,
    // unless the admin credentials are given for a command that deletes.
    const bool remote = isUrl(location);
    const auto adminCredentials = args.value("--admin-credentials-file");
    if (location.find("://") == std::string::npos && name == "init") makeFolders(location);
    transport::OpenOptions storeOptions = transportOptions(
        args, remote && adminCredentials ? adminCredentials : args.value("--credentials-file"));
    // A remote store without admin credentials is opened append-only for every command, including
    // ones that do not delete.
    storeOptions.appendOnly = remote && !adminCredentials;
    const auto store = transport::open(location, storeOptions);
    // The refusal comes before any password is read or the repository is opened.
    if (storeOptions.appendOnly && deletes(name, args, operands))
        throw repo::RepoError(
            repo::ErrorKind::Refused,
            name + " removes objects from " + store->describe() +
                ", and the nightly credentials are not to be able to: run it with the admin "
                "credentials (--admin-credentials-file), from a machine that keeps them");

    if (name == "init") {
        // Passing true makes a prompted password be asked twice.
        repo::Repository::init(*store, password(args, true));
        std::cout << "made a repository in " << store->describe()
                  << "; its password is its admin key: keep it safe, it cannot be recovered\n";
        return cli::exitcode::Ok;
    }

    repo::OpenOptions options;
    // The repository is append-only when the user asked for it or the store is append-only.
    options.appendOnly = args.flag("--append-only") || storeOptions.appendOnly;
    // With --key-file no password is asked. The lambda runs immediately and reads the whole file
    // into a string before openWithMasterKey is called.
    const auto repository = args.value("--key-file")
                                ? repo::Repository::openWithMasterKey(
                                      *store,
                                      [&] {
                                          std::ifstream in(*args.value("--key-file"));
                                          if (!in) throw cli::UsageError("cannot read the key file");
                                          std::stringstream text;
                                          text << in.rdbuf();
                                          return text.str();
                                      }(),
                                      options)
                                : repo::Repository::open(*store, password(args, false), options);

    if (name == "backup") {
        repo::BackupRequest request;
        request.tag = args.value("--tag").value_or("");
        // Declared outside the if, so the temporary image folder still exists while repo::backup
        // reads it.
        std::optional<core::TemporaryFolder> temporary;
        if (const auto dictionary = args.value("--from-database")) {
            if (!operands.empty()) throw cli::UsageError("backup --from-database takes no PATH");
            temporary.emplace();
            // The image is taken into an "image" subfolder, and that subfolder becomes the only
            // path backed up.
            core::takeImage(*dictionary, temporary->path() / "image", *console(args), dbPassword(args));
            request.paths.push_back(temporary->path() / "image");
        } else {
            if (operands.empty()) throw cli::UsageError("backup needs a PATH or --from-database DICT");
            request.paths.assign(operands.begin(), operands.end());
        }
        const auto stats = repo::backup(*repository, request);
        std::cout << "generation " << stats.snapshot.id.shortHex()
                  << " stored: " << megabytes(stats.snapshot.size) << " in " << stats.snapshot.files.size()
                  << " file(s), " << megabytes(stats.snapshot.added) << " new; pages: " << stats.pagesSame
                  << " unchanged, " << stats.pagesKnown << " found elsewhere, " << stats.pagesDelta
                  << " stored as changes, " << stats.pagesWhole << " stored whole\n";
    } else if (name == "list") {
        list(*repository, args.flag("--json"));
    } else if (name == "restore") {
        // The generation is resolved first, together with --tag when given, so an id that is not
        // found fails before any database or file work begins.
        const auto snapshot = repository->findSnapshot(operands[0], args.value("--tag").value_or(""));
        if (const auto dictionary = args.value("--into-database")) {
            // Here restore accepts at most one operand, the ID. The table allows two, so this rule
            // is checked in the branch.
            if (operands.size() > 1) throw cli::UsageError("restore --into-database takes no TARGET");
            core::History(*repository)
                .restoreIntoDatabase(snapshot, *dictionary, *console(args), dbPassword(args));
            std::cout << "generation " << snapshot.id.shortHex() << " restored into the database "
                      << *dictionary << "\n";
        } else {
            if (operands.size() < 2)
                throw cli::UsageError("restore needs ID TARGET (or --into-database DICT)");
            repo::restore(*repository, snapshot, operands[1]);
            std::cout << "generation " << snapshot.id.shortHex() << " restored into " << operands[1] << "\n";
        }
    } else if (name == "diff") {
        const auto older = repository->findSnapshot(operands[0]),
                   newer = repository->findSnapshot(operands[1]);
        // kinds is indexed by the integer value of change.kind, so its order must follow that
        // enumeration.
        for (const auto& change : repo::diff(*repository, older, newer)) {
            static const char* const kinds[] = {"same", "added", "removed", "changed"};
            std::cout << kinds[static_cast<int>(change.kind)] << "  " << change.name;
            // The page counts are printed only when the change reports a nonzero page count.
            if (change.pages) std::cout << "  " << change.pagesChanged << " of " << change.pages << " pages";
            std::cout << "\n";
        }
    } else if (name == "forget") {
        // Any keep option that was not given counts as 0 through number.
        repo::KeepPolicy policy{args.number("--keep-last"), args.number("--keep-daily"),
                                args.number("--keep-weekly"), args.number("--keep-monthly"),
                                args.value("--tag").value_or("")};
        const bool dryRun = args.flag("--dry-run");
        const auto plan = repo::forget(*repository, policy, dryRun);
        for (const auto& s : plan.keep)
            std::cout << "keep    " << s.id.shortHex() << "  " << core::localTime(s.time) << "  " << s.tag
                      << "\n";
        for (const auto& s : plan.remove)
            std::cout << (dryRun ? "would remove  " : "removed ") << s.id.shortHex() << "  "
                      << core::localTime(s.time) << "  " << s.tag << "\n";
        // --prune after a dry run is ignored, so a dry run never prunes.
        if (args.flag("--prune") && !dryRun) {
            const auto stats = repo::prune(*repository);
            std::cout << "pruned: " << stats.packsRemoved << " pack(s) removed, " << stats.packsRepacked
                      << " repacked; " << megabytes(stats.bytesBefore) << " -> "
                      << megabytes(stats.bytesAfter) << "\n";
        }
    } else if (name == "prune") {
        const auto stats = repo::prune(*repository);
        std::cout << "pruned: " << stats.packsRemoved << " pack(s) removed, " << stats.packsRepacked
                  << " repacked, " << stats.packsKept << " kept; " << megabytes(stats.bytesBefore) << " -> "
                  << megabytes(stats.bytesAfter) << "\n";
    } else if (name == "check") {
        const auto report = repo::check(*repository, args.flag("--read-data"));
        for (const auto& note : report.notes)
            std::cout << "note: " << note << "\n";
        for (const auto& problem : report.problems)
            std::cerr << kProgram << ": " << problem << "\n";
        std::cout << report.snapshots << " generation(s), " << report.packs << " pack(s), " << report.blobs
                  << " blob(s)";
        if (args.flag("--read-data")) std::cout << ", " << report.packsRead << " pack(s) read";
        std::cout << (report.problems.empty()
                          ? ": no problems\n"
                          : ": " + std::to_string(report.problems.size()) + " problem(s)\n");
        // Any problem gives the Damaged exit code. Problems go to stderr and notes to stdout.
        return report.problems.empty() ? cli::exitcode::Ok : cli::exitcode::Damaged;
    } else if (name == "verify") {
        const auto id = args.value("--restore-test");
        if (!id) throw cli::UsageError("verify needs --restore-test ID");
        const auto snapshot = repository->findSnapshot(*id);
        core::History(*repository).restoreTest(snapshot, *console(args), dbPassword(args));
        std::cout << "generation " << snapshot.id.shortHex()
                  << " restores: every file matches, and the server's integrity check passes\n";
    } else if (name == "key") {
        // The table allows one or two operands for key, so operands[0] always exists. The second
        // is checked only by remove.
        const std::string& action = operands[0];
        if (action == "list") {
            for (const auto& key : repository->keys())
                std::cout << (key.current ? "* " : "  ") << key.id.substr(0, 8) << "  "
                          << (key.admin ? "admin      " : "append-only") << "  " << key.user << "@"
                          << key.host << "  " << key.created << "\n";
        } else if (action == "export") {
            // The warning goes to stderr and the key material to stdout, so redirecting stdout
            // captures only the key.
            std::cerr
                << "WARNING: whoever holds these lines can read every generation in the repository without "
                   "a password.\nPrint them for the office's safe; do not keep them on this computer.\n";
            std::cout << repository->exportMasterKey();
        } else if (action == "add") {
            // The new password is asked only after the repository has opened, so a wrong
            // repository password fails before that prompt.
            const std::string id = repository->addKey(newPassword(args), args.flag("--admin"));
            std::cout << "added " << (args.flag("--admin") ? "admin" : "append-only") << " key "
                      << id.substr(0, 8) << "\n";
        } else if (action == "remove") {
            if (operands.size() < 2) throw cli::UsageError("key remove needs KEY");
            repository->removeKey(operands[1]);
            std::cout << "removed key " << operands[1] << "\n";
        } else {
            throw cli::UsageError("key needs list, export, add or remove, not '" + action + "'");
        }
    } else if (name == "unlock") {
        std::cout << "removed " << repository->removeLocks(args.flag("--remove-all")) << " lock(s)\n";
    } else if (name == "copy") {
        // The target always uses --credentials-file, never the admin credentials. It is
        // append-only only when --append-only is given, unlike the source.
        const auto to = args.value("--to");
        if (!to) throw cli::UsageError("copy needs --to URL (or a folder)");
        // A target without "://" is taken as a local folder and created first.
        if (to->find("://") == std::string::npos) makeFolders(*to);
        transport::OpenOptions targetOptions = transportOptions(args, args.value("--credentials-file"));
        targetOptions.appendOnly = args.flag("--append-only");
        repo::CopyOptions copyOptions;
        copyOptions.journalFolder = copyJournalFolder();
        std::optional<ProgressLine> progress;
        if (!args.flag("--quiet")) {
            progress.emplace();
            // The callback captures progress by reference. progress outlives copyTo, so the
            // reference stays valid during the copy.
            copyOptions.progress = [&](const repo::CopyProgress& now) { progress->show(now); };
        }
        const auto summary = repo::copyTo(*repository, *to, targetOptions, copyOptions);
        // Resetting here runs the destructor, which finishes the progress line before the warnings
        // and summary are printed.
        progress.reset();
        for (const auto& warning : summary.warnings)
            cli::printError(kProgram, "warning: " + warning);
        std::cout << "copied " << summary.copied << " object(s) (" << megabytes(summary.bytesCopied)
                  << ") to " << summary.target << "; " << summary.skipped << " already there";
        if (summary.verified) std::cout << " (" << summary.verified << " read back and checked)";
        if (summary.repaired)
            std::cout << "; " << summary.repaired << " stored again over a cut-short object";
        std::cout << "\n";
    }
    return cli::exitcode::Ok;
}

} // namespace

// Stop-signal handling is installed before any work starts. argv + 1 skips the program name, and
// cli::run maps what run returns or throws to the process status through core::exitStatusOf.
int main(int argc, char** argv) {
    fsutil::stopOnSignals();
    return cli::run(
        kProgram, [&] { return run(std::vector<std::string>(argv + 1, argv + argc)); }, core::exitStatusOf);
}

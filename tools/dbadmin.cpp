// dbadmin: the embedded database server's command-line tool for operators, tests and demos.
#include "dbserver/DbAdmin.h"
#include "cli/CommandLine.h"
#include "core/ConsoleJobs.h"
#include "dbserver/remote/Client.h"
#include "fsutil/Secret.h"
#include "fsutil/StopSignals.h"
#include "workspace/DemoWorkspace.h"

#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

using namespace dbserver;

namespace {

constexpr const char* kProgram = "dbadmin";
// The DBSYS password that demo passes to the workspace builder when its optional second argument
// is left out.
constexpr const char* kDemoPassword = "KESTA7946";

// One row of the command table: usage() builds its help text from it, and run() uses it to check
// argument counts and to place the password.
struct Command {
    const char* arguments;
    const char* description;
    // Both bounds are checked against the words after the command's name, counted after any
    // password from --password-file has been inserted; create-table uses SIZE_MAX so it can take
    // any number of index arguments.
    size_t least, most;    // arguments after the command's name
    // An index into run's args, where args[0] is the command's name: for exec, 3 means args[3].
    // Commands left at 0 (verify-image, server-add, server-status) make a leading --password-file
    // a usage error.
    size_t passwordAt = 0; // the place of its PASSWORD argument (1 for the first), 0 when it has none
};

// A function-local static, so the table is built on the first call. std::map keeps the names
// sorted, so usage lists the commands alphabetically.
const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"demo",
         {"FOLDER [DBSYS_PASSWORD]", "lay out a demo workspace (a program folder) in FOLDER", 1, 2, 2}},
        {"exec",
         {"CONNECT_PATH USER PASSWORD STATEMENT",
          "run one statement: EXECUTE PROCEDURE sp_BackupDatabase('FOLDER', NULL) or\n"
          "    EXECUTE PROCEDURE sp_RestoreDatabase('IMAGE.ADD', 'PASSWORD', 'DESTINATION.ADD', NULL)\n"
          "    (the last argument 'FORCE' restores another database's image over a live one)",
          4, 4, 3}},
        {"dump", {"CONNECT_PATH USER PASSWORD", "every table and its rows, in a stable text form", 3, 3, 3}},
        {"check", {"CONNECT_PATH USER PASSWORD", "the full integrity check of a database or image", 3, 3, 3}},
        {"create-dictionary", {"DICTIONARY DBSYS_PASSWORD", "a new, empty data dictionary", 2, 2, 2}},
        {"create-table",
         {"CONNECT_PATH USER PASSWORD TABLE NAME:TYPE,... [INDEX:FIELD;...[:unique] ...]",
          "a table of a dictionary, or a free table of a folder", 5, SIZE_MAX, 3}},
        {"load",
         {"CONNECT_PATH USER PASSWORD TABLE CSV_FILE", "append the rows of a CSV file to a table", 5, 5, 3}},
        {"undo-restore",
         {"DICTIONARY USER PASSWORD",
          "put back the database the last restore replaced (its pre-restore copy); the one it replaces\n"
          "    becomes the pre-restore copy in turn. PASSWORD is the DBSYS password of the copy",
          3, 3, 3}},
        {"verify-image", {"DICTIONARY", "check a backup image against the manifest its backup wrote", 1, 1}},
        {"server-add",
         {"//HOST:PORT --account NAME --password-file FILE --trust FINGERPRINT",
          "trust a remote database server (dbserverd) for this user: log in once with the account's "
          "password\n"
          "    and record the server, its certificate's fingerprint and the account's login keys in\n"
          "    $BACKUPTOOL_SERVERS or $XDG_CONFIG_HOME/backuptool/servers.ini (not the password)",
          7, 7}},
        {"server-status",
         {"//HOST:PORT", "a remote server's version, uptime, sessions and the locks they hold", 1, 1}},
    };
    return table;
}

std::string usage() {
    std::string text =
        "usage: dbadmin COMMAND ARGUMENTS...\n       dbadmin COMMAND --help | --help | --version\n\n";
    for (const auto& [name, command] : commands())
        text += "  dbadmin " + name + " " + command.arguments + "\n    " + command.description + "\n";
    return text + "\nUSER is DBSYS for the server procedures. Paths may use \"\\\" as a separator.\n" +
           "A PASSWORD of - is asked for on the terminal, without echo. With --password-file FILE (before\n"
           "the command) the password is the first line of FILE and the PASSWORD argument is left out.\n"
           "Before the command, --quiet prints nothing but errors, and --json one result object on stdout\n"
           "(\"program\", \"command\", the command's fields, \"ok\", \"exit\" and \"error\").\n\n" +
           cli::exitCodesHelp();
}

// Built on getline, so leading or doubled separators give empty parts, a trailing separator adds
// no empty last part, and empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

// One CSV record: fields separated by commas, "..." quoting with "" for a quote; an empty field is NULL.
admin::Row parseCsvLine(const std::string& line) {
    admin::Row row;
    std::string field;
    bool quoted = false, wasQuoted = false;
    // The loop runs one step past the end and treats that step as a comma, so the last field is
    // pushed by the same branch as the others. For a,,"" this gives "a", NULL and "".
    for (size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ',';
        if (quoted) {
            // Inside quotes, a doubled quote stands for one literal quote, and the second one is
            // skipped.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            // wasQuoted tells a quoted empty field ("") apart from an unquoted one, so the first
            // becomes an empty string and the second NULL.
            quoted = wasQuoted = true;
        } else if (c == ',') {
            row.push_back(field.empty() && !wasQuoted ? std::nullopt : std::optional<std::string>(field));
            field.clear();
            wasQuoted = false;
        } else if (c != '\r') {
            field += c;
        }
    }
    return row;
}

// The components are named after the command, so that their errors read "dbadmin: exec: ...".
std::unique_ptr<TDbConnection> connection(const std::vector<std::string>& args) {
    // args[0] is the command's name and serves as the component's name; args[1] to args[3] are the
    // connect path, user and password. Callers that write *connection(args) rely on the temporary
    // living until the end of the full expression.
    auto connection = std::make_unique<TDbConnection>(args[0]);
    connection->setConnectPath(args[1]);
    connection->Username = args[2];
    connection->Password = args[3];
    return connection;
}

// Reads the options that come before the command, sets the report's mode, checks the arguments
// against the table, then dispatches on the command's name. Failures leave as exceptions
// (cli::UsageError for bad usage), so every branch that finishes returns Ok.
int run(std::vector<std::string> args, cli::Report& report) {
    std::optional<std::string> passwordFile;
    bool quiet = false, json = false;
    // Only words before the command are taken as these options. Parsing stops at the first other
    // word, so the same spellings after the command are ordinary arguments.
    while (!args.empty() && (args[0] == "--password-file" || args[0] == "--quiet" || args[0] == "--json")) {
        if (args[0] == "--quiet") {
            quiet = true;
        } else if (args[0] == "--json") {
            json = true;
        } else {
            if (args.size() < 2) throw cli::UsageError("--password-file needs a file");
            passwordFile = args[1];
            // This first erase removes --password-file; the erase after the if/else chain removes
            // its FILE.
            args.erase(args.begin());
        }
        args.erase(args.begin());
    }
    // --json takes precedence over --quiet when both are given.
    report.setMode(json    ? cli::Report::Mode::Json
                   : quiet ? cli::Report::Mode::Quiet
                           : cli::Report::Mode::Lines);
    if (args.empty()) throw cli::UsageError("no command given");
    if (cli::isHelp(args[0])) {
        std::cout << usage();
        return cli::exitcode::Ok;
    }
    if (args[0] == "--version") {
        std::cout << cli::versionLine(kProgram) << "\n";
        return cli::exitcode::Ok;
    }
    const auto found = commands().find(args[0]);
    if (found == commands().end()) throw cli::UsageError("unknown command '" + args[0] + "'");
    const std::string& name = found->first;
    const Command& command = found->second;
    report.setCommand(name);
    // Per-command help applies only to exactly "dbadmin NAME --help"; with more words, a help flag
    // is taken as an ordinary argument.
    if (args.size() == 2 && cli::isHelp(args[1])) {
        std::cout << "usage: dbadmin " << name << " " << command.arguments << "\n  " << command.description
                  << "\n";
        return cli::exitcode::Ok;
    }
    // The password comes from the file, or from the terminal for "-": never through the command line.
    fsutil::Secret password;
    if (passwordFile) {
        if (!command.passwordAt) throw cli::UsageError(name + " takes no password");
        password = fsutil::readSecretFile(*passwordFile);
        // The file's password is inserted at its slot. For "exec PATH USER STATEMENT", args
        // becomes exec, PATH, USER, secret, STATEMENT. The index is clamped to args.size(), so a
        // short line still gets the password appended and the count check below reports what is
        // missing.
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(std::min(command.passwordAt, args.size())),
                    password.get());
    } else if (command.passwordAt && command.passwordAt < args.size() && args[command.passwordAt] == "-") {
        password = fsutil::promptSecret("Password: ");
        args[command.passwordAt] = password.get();
    }
    // The destructor wipes the password slot whenever run exits, including by a throw. It is built
    // after the insertion or replacement above, so it targets the slot that finally holds the
    // password; at is 0 when there is no such slot.
    struct WipeArgument {
        std::vector<std::string>& args;
        size_t at;
        ~WipeArgument() {
            if (at && at < args.size()) fsutil::wipe(args[at]);
        }
    } wipeArgument{args, passwordFile || (command.passwordAt && command.passwordAt < args.size())
                             ? command.passwordAt
                             : 0};
    // The number of words after the command's name, including a password inserted from the file.
    const size_t given = args.size() - 1;
    if (given < command.least)
        throw cli::UsageError(name + " needs " + command.arguments + "; " + std::to_string(given) +
                              " argument(s) given");
    if (given > command.most)
        throw cli::UsageError(name + ": unexpected argument '" + args[command.most + 1] + "'");

    if (name == "server-add") {
        std::map<std::string, std::string> options;
        // Reads args[2] to args[7] as three name/value pairs. A repeated option overwrites its map
        // entry, so a missing option and a duplicate both leave fewer than three entries and fail
        // the size check.
        for (size_t i = 2; i + 1 < args.size(); i += 2) {
            if (args[i] != "--account" && args[i] != "--password-file" && args[i] != "--trust")
                throw cli::UsageError("server-add: unknown option '" + args[i] + "'");
            options[args[i]] = args[i + 1];
        }
        if (options.size() != 3) throw cli::UsageError("server-add needs " + std::string(command.arguments));
        // server-add reads the account's password from its own --password-file option; the leading
        // --password-file is refused for this command because its passwordAt is 0.
        const fsutil::Secret accountPassword = fsutil::readSecretFile(options["--password-file"]);
        remote::trustServer(args[1], options["--account"], accountPassword.get(), options["--trust"]);
        std::cout << "The server " << args[1] << " is trusted with the account " << options["--account"]
                  << "\n";
    } else if (name == "server-status") {
        const remote::ServerStatus status = remote::serverStatus(args[1]);
        std::cout << "version " << status.version << "\nuptime " << status.uptimeSeconds << " s\nconnections "
                  << status.connections << "\nsessions " << status.sessions << "\nlocks "
                  << status.locks.size() << "\n";
        for (const auto& lock : status.locks)
            std::cout << "  " << lock << "\n";
    } else if (name == "demo") {
        workspace::makeDemoWorkspace(args[1], args.size() > 2 ? args[2] : kDemoPassword);
        report.line("Demo workspace created in " + args[1]);
        report.fields().add("folder", args[1]);
    } else if (name == "create-dictionary") {
        admin::createDictionary(args[1], args[2]);
    } else if (name == "verify-image") {
        admin::verifyImage(args[1]);
        report.line("ok: every file of the image matches its manifest");
        report.fields().add("image", args[1]);
    } else if (name == "undo-restore") {
        admin::undoRestore(args[1], args[2], args[3]);
        std::cout << "The database replaced by the last restore is back in " << args[1]
                  << "; the one it replaced is now the pre-restore copy\n";
    } else if (name == "exec") {
        auto db = connection(args);
        // The query is named after the command, like the connection, so its errors carry the
        // command's name.
        TDbQuery query(name);
        query.Connection = db.get();
        query.SQL.Add(args[4]);
        query.ExecSQL();
    } else if (name == "dump") {
        const std::string dump = admin::dump(*connection(args));
        // The dump is printed raw only in Lines mode; in Json mode it travels as a field, and in
        // Quiet mode nothing is printed.
        if (report.mode() == cli::Report::Mode::Lines) std::cout << dump;
        report.fields().add("database", args[1]).add("dump", dump);
    } else if (name == "check") {
        admin::check(*connection(args));
        report.line("ok");
        report.fields().add("database", args[1]);
    } else if (name == "create-table") {
        std::vector<admin::FieldDef> fields;
        for (const auto& field : split(args[5], ',')) {
            const auto colon = field.find(':');
            if (colon == std::string::npos)
                throw cli::UsageError("a field is NAME:TYPE, not '" + field + "'");
            // Each field is split at its first colon, so "id:integer,name:char(20)" gives
            // id/integer and name/char(20); any later colons stay in the type.
            fields.push_back({field.substr(0, colon), field.substr(colon + 1)});
        }
        std::vector<admin::IndexDef> indexes;
        for (size_t i = 6; i < args.size(); ++i) {
            const auto parts = split(args[i], ':');
            if (parts.size() < 2)
                throw cli::UsageError("an index is NAME:FIELD;...[:unique], not '" + args[i] + "'");
            // "byName:last;first:unique" gives the index byName on the fields last and first,
            // unique; a third part other than "unique" leaves the index non-unique, and parts past
            // the third are ignored.
            indexes.push_back({parts[0], split(parts[1], ';'), parts.size() > 2 && parts[2] == "unique"});
        }
        admin::createTable(*connection(args), args[4], fields, indexes);
    } else if (name == "load") {
        std::ifstream csv(args[5]);
        if (!csv) throw DbError("cannot read " + args[5], DbErrorKind::NotFound);
        std::vector<admin::Row> rows;
        // Empty lines are skipped, and the whole file is parsed before any row is inserted.
        for (std::string line; std::getline(csv, line);)
            if (!line.empty()) rows.push_back(parseCsvLine(line));
        admin::insertRows(*connection(args), args[4], rows);
    }
    return cli::exitcode::Ok;
}

} // namespace

int main(int argc, char** argv) {
    // Memory protection is set up before anything reads a password.
    fsutil::protectSecretsInMemory();
    fsutil::stopOnSignals();
    cli::Report report(kProgram);
    // core::exitStatusOf is passed as the function that turns an exception escaping run into the
    // exit status; the report goes along as well.
    return cli::run(
        kProgram, [&] { return run(std::vector<std::string>(argv + 1, argv + argc), report); },
        core::exitStatusOf, &report);
}

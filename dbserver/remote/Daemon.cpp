/*
 * Runs the remote database server. serve() binds the configured address, accepts TLS connections
 * on an asio event loop and hands each one to its own detached thread, where a Connection runs the
 * hello, the account login and then one request after another. Shared bookkeeping lives in
 * DaemonState under one mutex: the peer map, failed-login counts per host and the stop flag, which
 * the connection threads, the status reply and a 250 ms watch timer all read. A stop, from
 * SIGTERM, SIGINT or Daemon::stop, closes the acceptor, shuts idle sockets, gives running calls a
 * grace period, then cancels them all; serve() returns once every connection thread has removed
 * its peer.
 */
#include "dbserver/remote/Daemon.h"

#include "dbserver/internal/LocalSession.h"
#include "dbserver/internal/Manifest.h"
#include "dbserver/internal/Procedures.h"
#include "dbserver/internal/StatementParser.h"
#include "dbserver/remote/RemotePath.h"
#include "dbserver/remote/internal/Channel.h"
#include "dbserver/remote/internal/ImageTransfer.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace dbserver::remote {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Counts every entry in peers, logged in or not; a connection accepted beyond this is closed at
// once and the acceptor is armed again.
constexpr size_t kMaxConnections = 512;
// watch() checks this on each 250 ms tick, so a connection that has not logged in is shut down at
// most about a quarter second late.
constexpr auto kLoginTimeout = std::chrono::seconds(30);
// Time between beginStop() and watch() cancelling every call and shutting every socket.
constexpr auto kStopGrace = std::chrono::seconds(20);
// sendRows() ends a batch at whichever limit comes first; the row that crosses the byte limit is
// still sent whole.
constexpr size_t kRowBatch = 500;
constexpr size_t kRowBatchBytes = 1u << 20;

// The separator goes in only once the text built so far is non-empty; the quoted arguments joined
// here are never empty, since each is at least NULL or two quotes.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// Makes a single-quoted literal with each quote doubled: it's becomes 'it''s'. An absent argument
// becomes NULL, unquoted.
std::string quotedArgument(const std::optional<std::string>& argument) {
    if (!argument) return "NULL";
    std::string text = "'";
    for (char c : *argument)
        text += c == '\'' ? "''" : std::string(1, c);
    return text + "'";
}

// Rebuilds the statement from the parsed call, so paths replaced in call.arguments are what the
// session runs: name sp_X with arguments "a" and absent gives EXECUTE PROCEDURE sp_X('a', NULL).
std::string statementText(const ProcedureCall& call) {
    std::vector<std::string> arguments;
    for (const auto& argument : call.arguments)
        arguments.push_back(quotedArgument(argument));
    return "EXECUTE PROCEDURE " + call.name + "(" + joined(arguments, ", ") + ")";
}

// A private folder in the spool, removed with all it holds.
class SpoolFolder {
  public:
    // mkdtemp replaces the six X characters with a unique suffix and makes the folder, readable by
    // the owner only; the kTempPrefix start lets serve() find and remove folders left by a killed
    // server.
    SpoolFolder(const fs::path& spool, const std::string& kind) {
        std::string pattern = (spool / (std::string(fsutil::kTempPrefix) + kind + ".XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw DbError("cannot make a folder in the server's spool " + spool.string() + ": " +
                              std::strerror(errno),
                          DbErrorKind::Io);
        path_ = pattern;
    }
    // The folder lives as long as the object, so callers keep it in scope until their work on its
    // files is done; copying is deleted so no two objects remove the same tree.
    ~SpoolFolder() { fsutil::io::removeTree(path_); }
    SpoolFolder(const SpoolFolder&) = delete;
    SpoolFolder& operator=(const SpoolFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// While a call runs, a client that closes its side of the connection wants the call stopped: this watches
// for that and sets the call's stop flag at once.
class HangupWatch {
  public:
    // Without an eventfd there is nothing to wake the thread with, so no thread is started and the
    // destructor does nothing.
    HangupWatch(int socket, std::atomic<bool>& cancel) : wake_(::eventfd(0, EFD_CLOEXEC)) {
        if (wake_ < 0) return;
        thread_ = std::thread([this, socket, &cancel] {
            pollfd watched[2] = {{socket, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
            // Retries only on EINTR; any other poll failure ends the thread without touching the
            // stop flag.
            while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
            }
            // Watches once: only a hangup or error on the socket sets the flag, while a wake from
            // the destructor returns with the flag as it was.
            if (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) cancel = true;
        });
    }
    ~HangupWatch() {
        if (wake_ < 0) return;
        const std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable, which ends the poll so the join below can return.
        if (::write(wake_, &one, sizeof one) < 0) {
        }
        thread_.join();
        ::close(wake_);
    }
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

  private:
    int wake_;
    std::thread thread_;
};

} // namespace

// One client connection, as the server's bookkeeping sees it.
struct Peer {
    std::uint64_t id = 0;
    std::string address; // host:port
    std::string host;    // failed logins are counted by it
    // Cleared to -1 by servePeer before the socket closes; beginStop() and watch() only shut down
    // non-negative descriptors.
    int fd = -1;
    Clock::time_point opened = Clock::now();
    bool loggedIn = false;
    // Set while a request is handled; beginStop() leaves the sockets of busy peers open so their
    // calls can finish within the grace period.
    bool busy = false;
    std::string account;
    std::string session;              // the server path of the open session, if any
    std::string activity;             // what the running call does, if any
    // Reset to false at the start of each request, so a stop of one call does not stop the next.
    std::atomic<bool> cancel = false; // set when the client went away or the server stops
};

struct DaemonState {
    DaemonState(ServerConfig c, Daemon::Log l) : config(std::move(c)), log(std::move(l)) {}

    ServerConfig config;
    Daemon::Log log;
    Clock::time_point started = Clock::now();

    // Guards the maps, nextId, stopping, stopDeadline, requestStop and the Peer fields read by the
    // status and the watch.
    std::mutex mutex;
    // Notified each time a connection thread removes its peer; serve() waits on it for an empty
    // map before returning.
    std::condition_variable ended;
    std::map<std::uint64_t, std::shared_ptr<Peer>> peers;
    // The count of recent failed logins from a host and the time of the last one.
    std::map<std::string, std::pair<int, Clock::time_point>> failures; // by client host
    std::uint64_t nextId = 1;
    bool stopping = false;
    Clock::time_point stopDeadline;
    // Posts a stop onto the event loop; Daemon::stop calls it under the mutex, and serve() clears
    // it before returning.
    std::function<void()> requestStop; // set while serve() runs

    void serve();
    void beginStop();
    void watch();
    void servePeer(std::shared_ptr<Peer> peer, Tcp::socket socket, asio::ssl::context& tls);
    void loginDelay(const std::string& host);
    void loginSucceeded(const std::string& host);
    std::vector<std::string> status();
};

namespace {

// What one connection does: its account, its open session and table cursor, and the requests it serves.
class Connection {
  public:
    Connection(DaemonState& daemon, Peer& peer, Channel& channel)
        : daemon_(daemon), peer_(peer), channel_(channel) {}

    void run();

  private:
    void hello();
    void login();
    void handle(Reader& request);
    // An empty payload tells the client the request succeeded with nothing to return.
    void reply(std::string payload = {}) { channel_.send(MessageType::Reply, payload); }
    void requireWritable(const std::string& what) const {
        if (account_.readOnly)
            throw DbError("the account " + account_.name + " is read-only and may not " + what,
                          DbErrorKind::Denied);
    }
    // Turns a server path into the native path it names, through the roots this account may use.
    fs::path map(const std::string& serverPath) const {
        return mapServerPath(daemon_.config, account_, serverPath);
    }
    // A path argument of a statement: the server's when it is a remote path, refused otherwise.
    std::string mapArgument(const std::optional<std::string>& argument, const std::string& procedure) const;
    void setActivity(const std::string& activity) {
        std::lock_guard lock(daemon_.mutex);
        peer_.activity = activity;
    }
    LocalSession& session();
    // The running call's options: its progress goes to the client, and it stops when the client goes away
    // or the server stops.
    CallOptions callOptions();

    void connect(Reader& request);
    void execute(const std::string& statement);
    void backupToClient(const std::string& statement);
    void sendImage(const std::string& statement);
    void restoreUploaded(Reader& request);
    void restoreFromClient(Reader& request);
    void sendRows(bool first);

    DaemonState& daemon_;
    Peer& peer_;
    Channel& channel_;
    Account account_;
    std::unique_ptr<LocalSession> session_;
    std::unique_ptr<TableCursor> cursor_;
    // Serialises progress messages and the file messages of ChannelSink, which can come from
    // several threads at once.
    std::mutex sending_; // progress may come from the call's worker threads
    Clock::time_point lastProgress_{};
};

// Progress is throttled to one message per 100 ms, except that a report with done equal to total
// always goes out: a report 30 ms after the last with 40 of 100 done is dropped, one with 100 of
// 100 is sent.
CallOptions Connection::callOptions() {
    CallOptions options;
    options.cancel = &peer_.cancel;
    options.progress = [this](const CallProgress& progress) {
        std::lock_guard lock(sending_);
        const auto now = Clock::now();
        if (now - lastProgress_ < std::chrono::milliseconds(100) && progress.done < progress.total) return;
        lastProgress_ = now;
        channel_.send(MessageType::Progress,
                      Writer().str(progress.step).u64(progress.done).u64(progress.total).take());
    };
    return options;
}

// Throws before any connect and after a failed one, since connect() drops the old session before
// opening the new.
LocalSession& Connection::session() {
    if (!session_) throw DbError("no database is open on this connection: connect first");
    return *session_;
}

std::string Connection::mapArgument(const std::optional<std::string>& argument,
                                    const std::string& procedure) const {
    // An absent or empty argument is not mapped; an empty string is returned for it.
    if (!argument || argument->empty()) return argument ? *argument : std::string();
    if (!isRemotePath(*argument))
        throw DbError(
            procedure + ": the path " + *argument +
                " is not on this server; give it as \\\\host\\ROOT\\path under one of the server's roots",
            DbErrorKind::Denied);
    // The remote path's server part is mapped through the account's roots like any other served
    // path.
    return map(parseRemotePath(*argument).serverPath()).string();
}

void Connection::run() {
    try {
        hello();
        login();
    } catch (const DbError& error) {
        // Errors of the hello or login are sent to the client unless it is unreachable, then
        // rethrown so servePeer ends the connection.
        if (error.kind() != DbErrorKind::Unreachable) channel_.send(MessageType::Error, encodeError(error));
        throw;
    }
    for (;;) {
        Frame frame = channel_.receive();
        {
            std::lock_guard lock(daemon_.mutex);
            // A request that arrives once the server is stopping gets no reply; the thread ends
            // and its peer is removed.
            if (daemon_.stopping) return;
            peer_.busy = true;
            peer_.cancel = false;
        }
        if (frame.type != MessageType::Request)
            throw protocolError("a request was due, message type " +
                                std::to_string(static_cast<int>(frame.type)) + " came");
        try {
            // The watch lives only while the request runs; its destructor joins its thread before
            // any error is sent.
            const HangupWatch hangup(channel_.socket(), peer_.cancel);
            Reader request(frame.payload);
            handle(request);
        } catch (const DbError& error) {
            if (error.kind() == DbErrorKind::Cancelled)
                daemon_.log("a call of account " + account_.name + " from " + peer_.address +
                            " was stopped, and undid what it began: " + error.what());
            // The remaining errors are sent as an error message and the loop waits for the next
            // request, except that a protocol error ends the connection after it is sent.
            if (error.kind() == DbErrorKind::Unreachable) throw; // the client is gone
            channel_.send(MessageType::Error, encodeError(error));
            if (error.kind() == DbErrorKind::Damaged &&
                std::string_view(error.what()).starts_with("protocol error"))
                throw;
        } catch (const std::exception& error) {
            // Other exceptions are wrapped as a DbError so the client still gets an error message.
            channel_.send(MessageType::Error, encodeError(DbError(error.what())));
        }
        std::lock_guard lock(daemon_.mutex);
        peer_.busy = false;
        peer_.activity.clear();
        // Publishes the session path for status() after each request; the check below ends a
        // connection whose call finished during a stop.
        peer_.session = session_ ? session_->connectPath() : std::string();
        if (daemon_.stopping) return;
    }
}

// The client's version range must include kProtocolVersion: a client offering 2 to 4 is refused by
// a server of version 5. All fields are read before the magic is checked.
void Connection::hello() {
    Reader hello(channel_.expect(MessageType::Hello));
    const std::string magic = hello.str();
    const auto lowest = hello.u16(), highest = hello.u16();
    const auto features = hello.strings();
    if (magic != kMagic) throw protocolError("the client is not a backuptool database client");
    if (lowest > kProtocolVersion || highest < kProtocolVersion) {
        const DbError refusal("the client speaks protocol versions " + std::to_string(lowest) + " to " +
                                  std::to_string(highest) + ", this server version " +
                                  std::to_string(kProtocolVersion) + " only: update the older side",
                              DbErrorKind::Damaged);
        throw refusal;
    }
    // The common features keep the server's order and hold only those the client also named.
    std::vector<std::string> common;
    for (const auto& feature : supportedFeatures())
        if (std::find(features.begin(), features.end(), feature) != features.end()) common.push_back(feature);
    channel_.send(MessageType::Welcome,
                  Writer().u16(kProtocolVersion).strings(common).str(PROJECT_VERSION).take());
}

// SCRAM login over AuthStart, AuthChallenge, AuthProof and AuthOk; the account list is read from
// config.users each time.
void Connection::login() {
    Reader start(channel_.expect(MessageType::AuthStart));
    const std::string mechanism = start.str();
    const std::string clientFirst = start.str();
    start.finish();
    if (mechanism != scram::kMechanism) throw protocolError("unknown login mechanism " + mechanism);
    // Read at each login, so that an account added or changed counts at once.
    std::map<std::string, Account> accounts;
    for (auto& account : readAccounts(daemon_.config.users))
        accounts.emplace(account.name, std::move(account));
    scram::ServerExchange exchange([&](const std::string& name) -> std::optional<scram::Verifier> {
        const auto found = accounts.find(name);
        // An unknown account name gives no verifier; the log line and the refusal below read the
        // same for it as for a wrong password.
        if (found == accounts.end()) return std::nullopt;
        return found->second.verifier;
    });
    channel_.send(MessageType::AuthChallenge, Writer().str(exchange.challenge(clientFirst)).take());
    Reader proof(channel_.expect(MessageType::AuthProof));
    const std::string clientFinal = proof.str();
    proof.finish();
    const auto serverFinal = exchange.verify(clientFinal);
    if (!serverFinal) {
        daemon_.log("login refused for account " + exchange.user() + " from " + peer_.address +
                    ": wrong account name or password");
        // Sleeps in this connection thread before the refusal is thrown; servePeer does not log
        // Login errors, since this line has logged the refusal already.
        daemon_.loginDelay(peer_.host);
        const DbError refusal("the server " + daemon_.config.listen + " refused the login of account " +
                                  exchange.user() + ": wrong account name or password",
                              DbErrorKind::Login);
        throw refusal;
    }
    // Clears the failure count of this host, so the next failure from it starts at the shortest
    // delay.
    daemon_.loginSucceeded(peer_.host);
    account_ = accounts.at(exchange.user());
    channel_.send(MessageType::AuthOk, Writer().str(*serverFinal).take());
    std::lock_guard lock(daemon_.mutex);
    peer_.loggedIn = true;
    peer_.account = account_.name;
    daemon_.log("account " + account_.name + " logged in from " + peer_.address);
}

void Connection::connect(Reader& request) {
    const std::string path = request.str();
    const std::string user = request.str();
    const std::string clientFirst = request.str();
    request.finish();
    // The cursor is dropped before the session it was opened from, and both go before the new
    // open, so a failed connect leaves no database open on this connection.
    cursor_.reset();
    session_.reset();
    const fs::path native = map(path);
    std::string serverFinal;
    bool proved = false;
    // Called by openLocalSession with the dictionary's password record, or none; with none the
    // lookup gives no verifier and the proof fails.
    const auto login = [&](const std::optional<dictionary::PasswordRecord>& record) {
        // The dictionary's salted PBKDF2 hash is SCRAM's salted password: the client proves that it can
        // make the same hash from the password, and the password never leaves the client.
        scram::ServerExchange exchange([&](const std::string&) -> std::optional<scram::Verifier> {
            if (!record) return std::nullopt;
            return scram::verifier(record->hash, record->salt, record->iterations);
        });
        channel_.send(MessageType::AuthChallenge, Writer().str(exchange.challenge(clientFirst)).take());
        // The name in the client's first message must match the requested user, ignoring case.
        if (!fsutil::equalsIgnoringCase(exchange.user(), user))
            throw protocolError("the dictionary login names another user than the connection");
        Reader proof(channel_.expect(MessageType::AuthProof));
        const std::string clientFinal = proof.str();
        proof.finish();
        const auto result = exchange.verify(clientFinal);
        if (result) serverFinal = *result;
        // Records whether the proof passed, so a Login error raised after a passed proof is not
        // counted as a failed login below.
        proved = result.has_value();
        return proved;
    };
    try {
        session_ = openLocalSession({native.string(), stLOCAL, user, ""}, login);
    } catch (const DbError& error) {
        if (error.kind() == DbErrorKind::Login && !proved) {
            daemon_.log("dictionary login refused for user " + user + " on " + path + " (account " +
                        account_.name + " from " + peer_.address + ")");
            daemon_.loginDelay(peer_.host);
        }
        throw;
    }
    {
        // Shown by the status from now on, before the client hears that it is open.
        std::lock_guard lock(daemon_.mutex);
        peer_.session = session_->connectPath();
    }
    // The first byte tells the client whether a dictionary session opened; serverFinal stays empty
    // when the session opened without calling login.
    reply(Writer().u8(session_->kind() == SessionKind::Dictionary ? 1 : 0).str(serverFinal).take());
}

void Connection::execute(const std::string& statement) {
    ProcedureCall call = parseStatement(statement);
    const std::string name = fsutil::toUpper(call.name);
    // Only these two procedures are checked for write access and have their paths mapped; any
    // other statement runs as given.
    if (name == "SP_BACKUPDATABASE" || name == "SP_RESTOREDATABASE") {
        requireWritable("run " + call.name);
        // The paths a procedure writes to or reads from lie in the account's roots.
        std::vector<size_t> paths =
            name == "SP_BACKUPDATABASE" ? std::vector<size_t>{0} : std::vector<size_t>{0, 2};
        for (size_t i : paths)
            if (i < call.arguments.size()) call.arguments[i] = mapArgument(call.arguments[i], call.name);
        // The activity makes status() report an exclusive lock for this call; a backup shows its
        // mapped destination, a restore its last argument.
        setActivity(name == "SP_BACKUPDATABASE" ? "backup into " + call.arguments[0].value_or("")
                                                : "restore into " + call.arguments.back().value_or(""));
    }
    session().execute(statementText(call), callOptions());
    reply();
}

void Connection::backupToClient(const std::string& statement) {
    // The reply waits until sendImage returns, so its SpoolFolder has been removed first.
    sendImage(statement); // the spool folder is gone before the reply
    reply();
}

// A streamed image's files go to the client as they are read from the snapshot.
class ChannelSink : public procedures::ImageSink {
  public:
    ChannelSink(Channel& channel, std::mutex& sending) : channel_(channel), sending_(sending) {}
    void begin(const std::string& name, std::uint64_t size) override {
        std::lock_guard lock(sending_);
        channel_.send(MessageType::FileStart, Writer().str(name).u64(size).take());
    }
    void write(const void* data, size_t size) override {
        std::lock_guard lock(sending_);
        channel_.send(MessageType::FileData, std::string_view(static_cast<const char*>(data), size));
    }
    void end(const std::string& hash) override {
        std::lock_guard lock(sending_);
        channel_.send(MessageType::FileEnd, Writer().str(hash).take());
    }

  private:
    Channel& channel_;
    std::mutex& sending_;
};

void Connection::sendImage(const std::string& statement) {
    const ProcedureCall call = parseStatement(statement);
    // Only the procedure name is checked; the statement's arguments are not used by the streamed
    // backup.
    if (!fsutil::equalsIgnoringCase(call.name, "sp_BackupDatabase"))
        throw protocolError("an image can be sent back for sp_BackupDatabase only, not " + call.name);
    LocalSession& served = session();
    const SpoolFolder spool(daemon_.config.spool, "IMAGE");
    setActivity("backup of " + served.connectPath() + " for the client");
    ChannelSink sink(channel_, sending_);
    // The backup works in the spool folder and writes each file to the client through the sink as
    // it is read.
    procedures::streamBackup(served, fsutil::CheckedPath::ofNative(spool.path()), sink, callOptions());
}

void Connection::restoreFromClient(Reader& request) {
    restoreUploaded(request); // the spool folder is gone before the reply
    reply();
}

void Connection::restoreUploaded(Reader& request) {
    const std::string statement = request.str();
    const std::string dictionaryName = request.str();
    const std::uint32_t count = request.u32();
    request.finish();
    requireWritable("restore a database");
    ProcedureCall call = parseStatement(statement);
    // The destination, argument 2, is mapped into the account's roots; argument 0 is replaced
    // below by the uploaded image, and argument 1 is the password used to open it.
    if (!fsutil::equalsIgnoringCase(call.name, "sp_RestoreDatabase") || call.arguments.size() != 4 ||
        !call.arguments[1] || !call.arguments[2])
        throw DbError(
            "an image is restored by sp_RestoreDatabase(source dictionary, source password, destination "
            "dictionary, NULL)");
    // A plain file name keeps the image path inside the spool folder.
    if (!isPlainFileName(dictionaryName))
        throw protocolError("the image's dictionary name is not a file name");
    call.arguments[2] = mapArgument(call.arguments[2], call.name);
    const SpoolFolder spool(daemon_.config.spool, "UPLOAD");
    setActivity("receiving an image to restore into " + *call.arguments[2]);
    // An empty reply tells the client to start sending the files.
    reply(); // ready for the files
    std::optional<DbError> failure;
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string start = channel_.expect(MessageType::FileStart);
        try {
            receiveFile(channel_, start, [&](const std::string& name) {
                // Names are compared in upper case, so a.dd and A.DD count as the same file and
                // the second is refused.
                if (!names.insert(fsutil::toUpper(name)).second)
                    throw DbError("the image holds the file " + name + " twice", DbErrorKind::Damaged);
                return spool.path() / name;
            });
        } catch (const DbError& error) {
            // An unreachable client or a protocol error ends at once; other errors are kept, the
            // first only, and the loop goes on with the remaining files.
            if (error.kind() == DbErrorKind::Unreachable ||
                std::string_view(error.what()).starts_with("protocol error"))
                throw;
            if (!failure) failure = error;
        }
    }
    if (failure) throw *failure;
    const fs::path image = spool.path() / dictionaryName;
    // The uploaded image is opened as DBSYS with the password of argument 1, and the restore runs
    // on that session.
    auto imageSession = localServer().connect({image.string(), stLOCAL, "DBSYS", *call.arguments[1]});
    call.arguments[0] = image.string();
    setActivity("restore into " + *call.arguments[2]);
    imageSession->execute(statementText(call), callOptions());
}

void Connection::sendRows(bool first) {
    if (!cursor_) throw DbError("no table is open on this connection");
    Writer out;
    // Only the first batch starts with the column names.
    if (first) out.strings(cursor_->columns());
    std::vector<Row> rows;
    size_t bytes = 0;
    while (!cursor_->eof() && rows.size() < kRowBatch && bytes < kRowBatchBytes) {
        Row row;
        for (size_t i = 0; i < cursor_->columns().size(); ++i) {
            row.push_back(cursor_->value(i));
            // A value counts its size plus 5, a NULL counts 1: with ten 1000-byte values a row
            // counts 10050, so 104 rows make 1045200, below 1 MiB, and the 105th row ends the
            // batch.
            bytes += row.back() ? row.back()->size() + 5 : 1;
        }
        rows.push_back(std::move(row));
        cursor_->next();
    }
    out.u32(static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows)
        out.row(row);
    out.u8(cursor_->eof() ? 1 : 0);
    // The last batch drops the cursor, so a further FetchRows fails with no table open.
    if (cursor_->eof()) cursor_.reset();
    reply(out.take());
}

void Connection::handle(Reader& request) {
    // The first byte of every request selects the operation; an unknown value leaves the switch
    // and is refused below.
    const auto operation = static_cast<Operation>(request.u8());
    switch (operation) {
    case Operation::Connect:
        connect(request);
        return;
    case Operation::Execute: {
        const std::string statement = request.str();
        request.finish();
        execute(statement);
        return;
    }
    case Operation::BackupToClient: {
        const std::string statement = request.str();
        request.finish();
        backupToClient(statement);
        return;
    }
    case Operation::RestoreFromClient:
        restoreFromClient(request);
        return;
    case Operation::OpenTable: {
        const std::string table = request.str();
        const auto order = request.strings();
        request.finish();
        cursor_ = session().openTable(table, order);
        sendRows(true);
        return;
    }
    case Operation::FetchRows:
        request.finish();
        sendRows(false);
        return;
    case Operation::TableNames:
        request.finish();
        reply(Writer().strings(session().tableNames()).take());
        return;
    case Operation::CreateTable: {
        const std::string table = request.str();
        std::vector<FieldDef> fields;
        // At most 4096 fields and 4096 indexes are read, whatever count the request gives.
        for (std::uint32_t i = 0, n = request.u32(); i < n && i < 4096; ++i) {
            FieldDef field;
            field.name = request.str();
            field.type = request.str();
            fields.push_back(std::move(field));
        }
        std::vector<IndexDef> indexes;
        for (std::uint32_t i = 0, n = request.u32(); i < n && i < 4096; ++i) {
            IndexDef index;
            index.name = request.str();
            index.fields = request.strings();
            index.unique = request.u8() != 0;
            indexes.push_back(std::move(index));
        }
        request.finish();
        // Write access is checked only after the whole request is read.
        requireWritable("create tables");
        session().createTable(table, fields, indexes);
        reply();
        return;
    }
    case Operation::InsertRows: {
        const std::string table = request.str();
        std::vector<Row> rows;
        for (std::uint32_t i = 0, n = request.u32(); i < n; ++i)
            rows.push_back(request.row());
        request.finish();
        requireWritable("insert rows");
        session().insertRows(table, rows);
        reply();
        return;
    }
    case Operation::Dump:
        request.finish();
        reply(Writer().str(session().dump()).take());
        return;
    case Operation::Check:
        request.finish();
        setActivity("integrity check of " + session().connectPath());
        session().check(callOptions());
        reply();
        return;
    case Operation::CreateDictionary: {
        const std::string path = request.str();
        const std::string password = request.str();
        request.finish();
        requireWritable("create data dictionaries");
        localServer().createDictionary(map(path).string(), password);
        reply();
        return;
    }
    case Operation::DescribeImage: {
        const std::string path = request.str();
        request.finish();
        const ImageInfo info = localServer().describeImage(map(path).string());
        reply(Writer().str(info.dictionary).strings(info.files).u8(info.hasManifest ? 1 : 0).take());
        return;
    }
    case Operation::VerifyImage: {
        const std::string path = request.str();
        request.finish();
        localServer().verifyImage(map(path).string());
        reply();
        return;
    }
    case Operation::UndoRestore: {
        const std::string path = request.str();
        const std::string user = request.str();
        const std::string password = request.str();
        request.finish();
        requireWritable("undo a restore");
        localServer().undoRestore(map(path).string(), user, password);
        reply();
        return;
    }
    case Operation::Status: {
        request.finish();
        const auto lines = daemon_.status();
        // Uptime is counted from the construction of DaemonState.
        const auto uptime =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - daemon_.started).count();
        std::uint32_t connections = 0, sessions = 0;
        {
            std::lock_guard lock(daemon_.mutex);
            for (const auto& [id, peer] : daemon_.peers) {
                // Connections count logged-in peers only; sessions count peers with an open
                // session path.
                connections += peer->loggedIn ? 1 : 0;
                sessions += peer->session.empty() ? 0 : 1;
            }
        }
        reply(Writer()
                  .str(PROJECT_VERSION)
                  .u64(static_cast<std::uint64_t>(uptime))
                  .u32(connections)
                  .u32(sessions)
                  .strings(lines)
                  .take());
        return;
    }
    }
    throw protocolError("unknown operation " + std::to_string(static_cast<int>(operation)));
}

} // namespace

// Gives one line per peer with an open session and one more while it runs a call with a stated
// activity.
std::vector<std::string> DaemonState::status() {
    std::vector<std::string> locks;
    std::lock_guard lock(mutex);
    for (const auto& [id, peer] : peers) {
        if (!peer->session.empty())
            locks.push_back("shared lock on the folder of " + peer->session + " (account " + peer->account +
                            ", " + peer->address + ")");
        if (peer->busy && !peer->activity.empty())
            locks.push_back("exclusive lock for the " + peer->activity + " (account " + peer->account + ", " +
                            peer->address + ")");
    }
    return locks;
}

void DaemonState::loginDelay(const std::string& host) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex);
        // A host not seen before starts with count 0 and the clock's zero time.
        auto& [count, last] = failures[host];
        // A failure more than 10 minutes after the last starts the count again; the cap of 5 gives
        // delays of 0.5, 1, 2, 4 and 8 s.
        if (Clock::now() - last > std::chrono::minutes(10)) count = 0;
        count = std::min(count + 1, 5);
        last = Clock::now();
        delay = std::chrono::milliseconds(500) * (1 << (count - 1)); // 0.5 s, doubling to 8 s
    }
    // Sleeps outside the lock, so other connections are not held up.
    std::this_thread::sleep_for(delay);
}

void DaemonState::loginSucceeded(const std::string& host) {
    std::lock_guard lock(mutex);
    failures.erase(host);
}

void DaemonState::servePeer(std::shared_ptr<Peer> peer, Tcp::socket socket, asio::ssl::context& tls) {
    try {
        TlsStream stream(std::move(socket), tls);
        // The descriptor is forgotten before the socket closes, so that a stop never shuts down a number
        // the system has handed to someone else since.
        struct Forget {
            DaemonState& daemon;
            Peer& peer;
            ~Forget() {
                std::lock_guard lock(daemon.mutex);
                peer.fd = -1;
            }
        } forget{*this, *peer};
        asio::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) {
            log("TLS handshake with " + peer->address + " failed: " + ec.message());
            return;
        }
        Channel channel(stream, "the client " + peer->address);
        Connection(*this, *peer, channel).run();
        // No TLS close exchange: it would wait for a client that may never read again.
        stream.lowest_layer().close(ec);
    } catch (const DbError& error) {
        // Unreachable means the client went away, and Login refusals were logged where they
        // happened.
        if (error.kind() != DbErrorKind::Unreachable && error.kind() != DbErrorKind::Login)
            log("connection from " + peer->address + " ended: " + error.what());
    } catch (const std::exception& error) {
        log("connection from " + peer->address + " ended: " + error.what());
    }
}

void DaemonState::beginStop() {
    std::lock_guard lock(mutex);
    // A second call does nothing, so the deadline is set once.
    if (stopping) return;
    stopping = true;
    stopDeadline = Clock::now() + kStopGrace;
    size_t busy = 0;
    for (const auto& [id, peer] : peers) {
        if (peer->busy)
            ++busy;
        else if (peer->fd >= 0)
            ::shutdown(peer->fd, SHUT_RDWR);
    }
    log("stopping: " + std::to_string(busy) + " running call(s) may finish within " +
        std::to_string(kStopGrace.count()) + " s");
}

// Runs on each 250 ms tick of the event loop, under the mutex.
void DaemonState::watch() {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    for (const auto& [id, peer] : peers) {
        if (peer->fd < 0) continue;
        if (!peer->loggedIn && now - peer->opened > kLoginTimeout) ::shutdown(peer->fd, SHUT_RDWR);
    }
    // Once the grace period is over this repeats on every tick until the last peer is gone.
    if (stopping && now > stopDeadline) {
        // Stop what still runs: each call undoes what it began.
        for (const auto& [id, peer] : peers) {
            peer->cancel = true;
            if (peer->fd >= 0) ::shutdown(peer->fd, SHUT_RDWR);
        }
    }
}

void DaemonState::serve() {
    // Counted for the log line below only.
    const size_t accounts = readAccounts(config.users).size();
    // What a killed server left in its spool is of no use to anyone.
    std::error_code ec;
    if (fs::is_directory(config.spool, ec)) {
        // Errors while clearing the spool are kept in ec and ignored; only a missing spool that
        // cannot be made is fatal.
        for (const auto& entry : fs::directory_iterator(config.spool, ec))
            if (entry.path().filename().string().starts_with(fsutil::kTempPrefix))
                fs::remove_all(entry.path(), ec);
    } else if (const int error = fsutil::io::makeFolder(config.spool)) {
        throw DbError("cannot make the spool folder " + config.spool.string() + ": " + std::strerror(error),
                      DbErrorKind::Io);
    }
    asio::ssl::context tls = serverTlsContext(config.certificate.string(), config.key.string());

    asio::io_context io;
    const std::string address = normaliseAddress(config.listen);
    // The last colon splits off the port, so an IPv6 address in brackets keeps its colons:
    // [::1]:5000 gives host ::1 and port 5000.
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    Tcp::acceptor acceptor(io);
    try {
        const Tcp::endpoint endpoint(asio::ip::make_address(host),
                                     static_cast<unsigned short>(std::stoul(address.substr(colon + 1))));
        acceptor.open(endpoint.protocol());
        // Reusing the address lets a restarted server bind while old connections still close.
        acceptor.set_option(Tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::system_error& error) {
        throw DbError("cannot listen on " + address + ": " + error.what(), DbErrorKind::Io);
    }
    log("listening on " + address + " with " + std::to_string(accounts) + " account(s) and " +
        std::to_string(config.roots.size()) + " root(s)");

    asio::signal_set signals(io, SIGTERM, SIGINT);
    // The signal set waits once, so only the first signal starts a stop.
    signals.async_wait([&](const asio::error_code& error, int signal) {
        if (error) return;
        log("signal " + std::to_string(signal) + " received");
        acceptor.close();
        beginStop();
    });
    {
        std::lock_guard lock(mutex);
        // Posted onto the event loop, so the acceptor is closed on the thread that runs it.
        requestStop = [&] {
            asio::post(io, [&] {
                acceptor.close();
                beginStop();
            });
        };
    }

    // Each completion arms the next accept; once the acceptor is closed the completion gets an
    // error and the chain ends.
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](const asio::error_code& error, Tcp::socket socket) {
            if (error) return; // closed on stop
            asio::error_code ignored;
            const auto remote = socket.remote_endpoint(ignored);
            auto peer = std::make_shared<Peer>();
            peer->host = remote.address().to_string();
            peer->address = peer->host + ":" + std::to_string(remote.port());
            peer->fd = socket.native_handle();
            // The descriptor stays in the peer until servePeer's Forget clears it.
            socket.set_option(Tcp::no_delay(true), ignored); // replies are small and awaited
            {
                std::lock_guard lock(mutex);
                if (peers.size() >= kMaxConnections) {
                    log("refused a connection from " + peer->address + ": " +
                        std::to_string(kMaxConnections) + " connections are open");
                    socket.close(ignored);
                    accept();
                    return;
                }
                peer->id = nextId++;
                // The peer is registered before its thread starts, so the stop and the watch see
                // it at once.
                peers.emplace(peer->id, peer);
            }
            // The thread holds the peer and refers to tls and to this object; serve() waits for
            // the peer map to empty before these go away.
            std::thread([this, peer, socket = std::move(socket), &tls]() mutable {
                servePeer(peer, std::move(socket), tls);
                std::lock_guard lock(mutex);
                peers.erase(peer->id);
                ended.notify_all();
            }).detach();
            accept();
        });
    };
    accept();

    asio::steady_timer timer(io);
    std::function<void()> tick = [&] {
        timer.expires_after(std::chrono::milliseconds(250));
        timer.async_wait([&](const asio::error_code& error) {
            if (error) return;
            watch();
            std::unique_lock lock(mutex);
            // The loop ends only after a stop once every connection thread has removed its peer.
            if (stopping && peers.empty()) {
                io.stop();
                return;
            }
            lock.unlock();
            tick();
        });
    };
    tick();
    io.run();
    // The connection threads hold references into this object: wait until the last has ended.
    std::unique_lock lock(mutex);
    // Waits on ended for an empty peer map before any of its locals or this object can go away.
    ended.wait(lock, [&] { return peers.empty(); });
    // Cleared under the mutex, so a Daemon::stop after serve() returns does nothing.
    requestStop = nullptr;
    log("stopped");
}

Daemon::Daemon(ServerConfig config, Log log)
    : impl_(std::make_unique<DaemonState>(std::move(config), std::move(log))) {}
Daemon::~Daemon() = default;

void Daemon::serve() {
    impl_->serve();
}

// Before serve() sets requestStop and after it returns, this does nothing; otherwise it only posts
// the stop and returns.
void Daemon::stop() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->requestStop) impl_->requestStop();
}

} // namespace dbserver::remote

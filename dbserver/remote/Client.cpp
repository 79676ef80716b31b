/*
 * Client side of remote database servers. Each address maps to one RemoteServer, whose calls each
 * open a fresh Link; a RemoteSession holds one Link. A Link is a TLS connection whose certificate
 * must match the fingerprint recorded for the address; it then agrees the protocol version and
 * logs in with the SCRAM keys kept for the account. Requests go out as one operation byte plus
 * arguments and wait for a Reply, passing Progress frames on and turning Error frames into
 * DbError. A backup into a desktop folder is streamed from the server and swapped in only after
 * its manifest and its databases pass their checks; restoreFromClient sends local image files the
 * other way.
 */
#include "dbserver/remote/Client.h"

#include "dbserver/internal/DatabaseFiles.h"
#include "dbserver/internal/Manifest.h"
#include "dbserver/internal/Procedures.h"
#include "dbserver/internal/StatementParser.h"
#include "dbserver/remote/Certificate.h"
#include "dbserver/remote/ConfigFile.h"
#include "dbserver/remote/KnownServers.h"
#include "dbserver/remote/RemotePath.h"
#include "dbserver/remote/internal/Channel.h"
#include "dbserver/remote/internal/ImageTransfer.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace dbserver::remote {

namespace fs = std::filesystem;

namespace {

KnownServer requireKnown(const std::string& address) {
    // An address with no record is a Login error, and the message tells how to record the server.
    if (auto known = findKnownServer(address)) return *known;
    throw DbError("the database server " + address +
                      " is not known on this desktop: record it with dbadmin " + "server-add //" + address +
                      " --account NAME --password-file FILE --trust FINGERPRINT " +
                      "(dbserverd init printed the fingerprint on the server)",
                  DbErrorKind::Login);
}

// One TLS connection to a server: connected, its certificate checked against the pinned fingerprint, the
// protocol version agreed.
class Link {
  public:
    Link(const std::string& address, const std::string& trustedFingerprint)
        : address_(address), tls_(clientTlsContext()), stream_(io_, tls_),
          channel_(stream_, "the server " + address) {
        // The port follows the last colon, so an IPv6 address in brackets works. For example,
        // "[::1]:5000" gives host "::1" and port "5000".
        const size_t colon = address.rfind(':');
        std::string host = address.substr(0, colon);
        if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
        asio::error_code ec;
        Tcp::resolver resolver(io_);
        const auto endpoints = resolver.resolve(host, address.substr(colon + 1), ec);
        if (!ec) asio::connect(stream_.lowest_layer(), endpoints, ec);
        if (ec)
            throw DbError("cannot reach the database server " + address + ": " + ec.message(),
                          DbErrorKind::Unreachable);
        // Turning off Nagle's algorithm sends small request frames at once.
        stream_.lowest_layer().set_option(Tcp::no_delay(true), ec);
        stream_.handshake(asio::ssl::stream_base::client, ec);
        // A connection that breaks is a server gone; a handshake refused is a server that speaks otherwise.
        if (ec)
            throw DbError(
                "the TLS 1.3 handshake with the database server " + address + " failed: " + ec.message(),
                ec.category() == asio::error::get_ssl_category() && ec != asio::ssl::error::stream_truncated
                    ? DbErrorKind::Damaged
                    : DbErrorKind::Unreachable);
        fingerprint_ = peerFingerprint(stream_);
        // The fingerprint is checked only when one is given. probeServer passes an empty one so
        // that it can read an unknown server's certificate.
        if (!trustedFingerprint.empty() && fingerprint_ != trustedFingerprint)
            throw DbError("the database server " + address + " presents a certificate with the fingerprint " +
                              fingerprint_ + ", but this desktop trusts " + trustedFingerprint +
                              " for it: the server's identity changed. If the server was set up again, check "
                              "the new fingerprint with its operator and record it with dbadmin server-add; "
                              "otherwise someone may be in the way of the connection",
                          DbErrorKind::Denied);
        channel_.send(MessageType::Hello, Writer()
                                              .str(kMagic)
                                              .u16(kProtocolVersion)
                                              .u16(kProtocolVersion)
                                              .strings(supportedFeatures())
                                              .take());
        Reader welcome(channel_.expect(MessageType::Welcome));
        // The server's Welcome names the version it chose, and that version must be this client's
        // kProtocolVersion.
        if (welcome.u16() != kProtocolVersion)
            throw protocolError("the server " + address +
                                " chose a protocol version this client does not speak");
    }
    ~Link() {
        asio::error_code ignored;
        // Closes the socket directly; the TLS session is not shut down first.
        stream_.lowest_layer().close(ignored);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& fingerprint() const { return fingerprint_; }
    Channel& channel() { return channel_; }

    // Logs in with the keys kept for the account.
    void login(const KnownServer& known) {
        authenticate(known.account, [&](const scram::ClientExchange::Challenge& challenge) {
            // If the challenge's salt or iteration count differs from what was recorded, the
            // stored keys cannot match, so this reports a changed password as a Login error
            // instead of sending a proof.
            if (challenge.salt != known.keys.salt || challenge.iterations != known.keys.iterations)
                throw DbError("the password of the account " + known.account + " on the database server " +
                                  address_ +
                                  " was changed there; record the server again with dbadmin server-add",
                              DbErrorKind::Login);
            return known.keys;
        });
    }

    // Logs in with the password; gives the keys that log in from then on.
    scram::ClientKeys login(const std::string& account, const std::string& password) {
        return authenticate(account, [&](const scram::ClientExchange::Challenge& challenge) {
            // Derives the salted password from the challenge's salt and iterations. The returned
            // keys let later logins work without the password.
            return scram::clientKeys(scram::saltedPassword(password, challenge.salt, challenge.iterations),
                                     challenge.salt, challenge.iterations);
        });
    }

    // Sends a request and waits for its reply, passing progress on.
    std::string call(Operation operation, const std::string& arguments, const CallOptions& options = {}) {
        // The cancel flag is watched only while waiting for the reply, not while sending.
        send(operation, arguments);
        return awaitReply(options);
    }
    void send(Operation operation, const std::string& arguments) {
        // The payload is the operation as a single byte, followed by arguments already encoded by
        // a Writer.
        std::string payload(1, static_cast<char>(operation));
        payload += arguments;
        channel_.send(MessageType::Request, payload);
    }
    std::string awaitReply(const CallOptions& options = {}) {
        const Channel::StopWatch watch(channel_, options.cancel);
        for (;;) {
            Frame frame = channel_.receive();
            switch (frame.type) {
            case MessageType::Reply:
                return std::move(frame.payload);
            case MessageType::Error:
                throw decodeError(frame.payload);
            // A Progress frame carries the step name, the count done and the total, in that order.
            case MessageType::Progress: {
                Reader progress(frame.payload);
                CallProgress step;
                step.step = progress.str();
                step.done = progress.u64();
                step.total = progress.u64();
                if (options.progress) options.progress(step);
                break;
            }
            default:
                throw protocolError("the server " + address_ + " sent message type " +
                                    std::to_string(static_cast<int>(frame.type)) + " where a reply was due");
            }
        }
    }

  private:
    template <typename MakeKeys>
    scram::ClientKeys authenticate(const std::string& account, MakeKeys makeKeys) {
        // The exchange runs AuthStart with the mechanism and first message, then AuthChallenge,
        // then AuthProof, then AuthOk. The server's final message is checked last, so the server
        // proves it knows the keys too.
        scram::ClientExchange exchange(account);
        channel_.send(MessageType::AuthStart,
                      Writer().str(scram::kMechanism).str(exchange.firstMessage()).take());
        Reader challenge(channel_.expect(MessageType::AuthChallenge));
        const scram::ClientKeys keys = makeKeys(exchange.readChallenge(challenge.str()));
        channel_.send(MessageType::AuthProof, Writer().str(exchange.finalMessage(keys)).take());
        Reader ok(channel_.expect(MessageType::AuthOk));
        exchange.checkServerFinal(ok.str());
        return keys;
    }

    std::string address_;
    std::string fingerprint_;
    asio::io_context io_;
    asio::ssl::context tls_;
    TlsStream stream_;
    Channel channel_;
};

std::unique_ptr<Link> openLink(const std::string& address) {
    // The link is closed when the returned pointer is destroyed.
    const KnownServer known = requireKnown(address);
    auto link = std::make_unique<Link>(address, known.fingerprint);
    link->login(known);
    return link;
}

// The files a backup sent back must be exactly those its manifest lists, each of the listed size and hash.
void requireManifestMatch(const std::vector<ReceivedFile>& files,
                          const std::map<std::string, fs::path>& staged) {
    // The manifest is the file whose name ends in ".manifest"; if there are several, the last one
    // wins. Every other file must be listed with an equal size and hash, and every listed file
    // must have arrived. For example, a manifest listing a and b with only a received throws for
    // b. Names are compared exactly.
    const ReceivedFile* listFile = nullptr;
    for (const auto& file : files)
        if (file.name.ends_with(".manifest")) listFile = &file;
    if (!listFile) throw DbError("the server sent an image without its manifest", DbErrorKind::Damaged);
    const manifest::Manifest list = manifest::parse(readWholeFile(staged.at(listFile->name)), listFile->name);
    for (const auto& file : files) {
        if (&file == listFile) continue;
        const auto listed = std::find_if(list.files.begin(), list.files.end(),
                                         [&](const auto& entry) { return entry.name == file.name; });
        if (listed == list.files.end())
            throw DbError("the server sent the image file " + file.name +
                              ", which its manifest does not list",
                          DbErrorKind::Damaged);
        if (listed->size != file.size || listed->hash != file.hash)
            throw DbError("the image file " + file.name + " does not match the image's manifest",
                          DbErrorKind::Damaged);
    }
    for (const auto& entry : list.files)
        if (std::none_of(files.begin(), files.end(),
                         [&](const auto& file) { return file.name == entry.name; }))
            throw DbError("the server did not send the image file " + entry.name + " that the manifest lists",
                          DbErrorKind::Damaged);
}

class RemoteSession;

// The rows of a table, fetched from the server in batches.
class RemoteCursor : public TableCursor {
  public:
    // generation_ refers to the session's counter, and mine_ is its value when this cursor opened.
    // A later openTable bumps the counter, which stops this cursor from fetching more batches. The
    // first reply carries the column names and then the first batch.
    RemoteCursor(Link& link, const std::string& reply, const std::uint64_t& generation)
        : link_(link), generation_(generation), mine_(generation) {
        Reader reader(reply);
        columns_ = reader.strings();
        take(reader);
    }
    const std::vector<std::string>& columns() const override { return columns_; }
    // True only once the last batch has been passed.
    bool eof() const override { return at_ >= rows_.size() && last_; }
    void next() override {
        // Once the batch is used up and it was not the last one, FetchRows brings the next batch,
        // and take puts at_ back to 0.
        if (at_ < rows_.size()) ++at_;
        if (at_ < rows_.size() || last_) return;
        if (generation_ != mine_)
            throw DbError("the table's rows were given up: another table was opened on the same connection");
        const std::string reply = link_.call(Operation::FetchRows, {});
        Reader reader(reply);
        take(reader);
    }
    std::optional<std::string> value(size_t column) const override {
        // A row or column out of range gives nullopt, the same as a NULL value.
        if (at_ >= rows_.size() || column >= rows_[at_].size()) return std::nullopt;
        return rows_[at_][column];
    }

  private:
    // A batch is a 32-bit row count, the rows, and a byte that is nonzero on the last batch.
    void take(Reader& reader) {
        rows_.clear();
        at_ = 0;
        for (std::uint32_t i = 0, n = reader.u32(); i < n; ++i)
            rows_.push_back(reader.row());
        last_ = reader.u8() != 0;
        reader.finish();
    }
    Link& link_;
    const std::uint64_t& generation_;
    std::uint64_t mine_;
    std::vector<std::string> columns_;
    std::vector<Row> rows_;
    size_t at_ = 0;
    bool last_ = true;
};

class RemoteSession : public Session {
  public:
    RemoteSession(const ConnectRequest& request, const RemotePath& path)
        : path_(path), connectPath_(request.path) {
        link_ = openLink(path.address());
        // A folder path connects with an empty user and proof, and the reply's byte says whether
        // the path is a dictionary or a folder. For a dictionary, the Connect request carries the
        // user and the SCRAM first message, and the keys are derived here from the password and
        // the challenge's salt.
        const bool dictionary = files::isDictionaryPath(request.path);
        if (!dictionary) {
            Reader reply(
                link_->call(Operation::Connect, Writer().str(path.serverPath()).str("").str("").take()));
            kind_ = reply.u8() ? SessionKind::Dictionary : SessionKind::Folder;
            return;
        }
        // The dictionary's user logs in by the same exchange, over the salted hash the dictionary stores.
        scram::ClientExchange exchange(request.user);
        link_->send(Operation::Connect,
                    Writer().str(path.serverPath()).str(request.user).str(exchange.firstMessage()).take());
        Frame frame = link_->channel().receive();
        if (frame.type == MessageType::Error) throw decodeError(frame.payload);
        if (frame.type != MessageType::AuthChallenge)
            throw protocolError("the server skipped the dictionary login");
        Reader challenge(frame.payload);
        const auto salt = exchange.readChallenge(challenge.str());
        const std::string salted = scram::saltedPassword(request.password, salt.salt, salt.iterations);
        link_->channel().send(
            MessageType::AuthProof,
            Writer()
                .str(exchange.finalMessage(scram::clientKeys(salted, salt.salt, salt.iterations)))
                .take());
        Reader reply(link_->awaitReply());
        kind_ = reply.u8() ? SessionKind::Dictionary : SessionKind::Folder;
        // The reply holds the kind byte, then the server's final SCRAM message, which is checked
        // last.
        exchange.checkServerFinal(reply.str());
    }

    SessionKind kind() const override { return kind_; }
    const std::string& connectPath() const override { return connectPath_; }

    void execute(std::string_view statement, const CallOptions& options) override {
        const ProcedureCall call = parseStatement(statement);
        const std::string name = fsutil::toUpper(call.name);
        // A backup whose first argument is a non-empty local folder is received here through
        // backupToClient, and a filesystem error there counts as Io.
        if (name == "SP_BACKUPDATABASE" && !call.arguments.empty() && call.arguments[0] &&
            !call.arguments[0]->empty() && !isRemotePath(*call.arguments[0])) {
            const std::string& folder = *call.arguments[0];
            try {
                backupToClient(std::string(statement), fsutil::CheckedPath::of(folder), options);
            } catch (const std::system_error& error) {
                throw DbError("sp_BackupDatabase failed for " + folder + ": " + error.what(),
                              DbErrorKind::Io);
            }
            return;
        }
        // Any remote path among the arguments must be on this session's own server.
        for (const auto& argument : call.arguments)
            if (argument && isRemotePath(*argument) &&
                parseRemotePath(*argument).address() != path_.address())
                throw DbError(call.name + ": the path " + *argument +
                              " is on another server than the database " + connectPath_);
        // A four-argument restore whose third argument is a local path is refused. Other
        // statements run on the server.
        if (name == "SP_RESTOREDATABASE" && call.arguments.size() == 4 && call.arguments[2] &&
            !isRemotePath(*call.arguments[2]))
            throw DbError(
                "sp_RestoreDatabase: the image " + call.arguments[0].value_or("") +
                " is on the server, the destination " + *call.arguments[2] +
                " on this desktop; restore from an image on this desktop, or into a database on the server");
        calling([&] { link().call(Operation::Execute, Writer().str(statement).take(), options); });
    }

    std::unique_ptr<TableCursor> openTable(const std::string& table,
                                           const std::vector<std::string>& order) override {
        // Bumping the counter first makes every earlier cursor of this session refuse further
        // fetches.
        ++generation_;
        return std::make_unique<RemoteCursor>(
            link(), link().call(Operation::OpenTable, Writer().str(table).strings(order).take()),
            generation_);
    }

    std::vector<std::string> tableNames() override {
        Reader reply(link().call(Operation::TableNames, {}));
        return reply.strings();
    }

    void createTable(const std::string& table, const std::vector<FieldDef>& fields,
                     const std::vector<IndexDef>& indexes) override {
        // The table name, a 32-bit field count, each field's name and type, then a 32-bit index
        // count and each index's name, fields and unique byte.
        Writer out;
        out.str(table).u32(static_cast<std::uint32_t>(fields.size()));
        for (const auto& field : fields)
            out.str(field.name).str(field.type);
        out.u32(static_cast<std::uint32_t>(indexes.size()));
        for (const auto& index : indexes)
            out.str(index.name).strings(index.fields).u8(index.unique ? 1 : 0);
        link().call(Operation::CreateTable, out.take());
    }

    void insertRows(const std::string& table, const std::vector<Row>& rows) override {
        Writer out;
        out.str(table).u32(static_cast<std::uint32_t>(rows.size()));
        for (const auto& row : rows)
            out.row(row);
        link().call(Operation::InsertRows, out.take());
    }

    std::string dump() override {
        Reader reply(link().call(Operation::Dump, {}));
        return reply.str();
    }

    void check(const CallOptions& options) override {
        calling([&] { link().call(Operation::Check, {}, options); });
    }

  private:
    Link& link() {
        // link_ is null after a call was cancelled or the server became unreachable. Every later
        // call then throws instead of reconnecting.
        if (!link_)
            throw DbError("the connection to the database server " + path_.address() + " was given up");
        return *link_;
    }

    // A call asked to stop closes the connection, and the server stops the call when it sees that: a
    // procedure then undoes what it began, unless it had already finished.
    template <typename Call> void calling(Call&& call) {
        // A Cancelled or Unreachable error drops the link. Cancelled is rethrown with a message
        // about the server undoing the call; other errors keep the link.
        try {
            call();
        } catch (const DbError& error) {
            if (error.kind() == DbErrorKind::Cancelled) {
                link_.reset();
                throw DbError("the call on the database server " + path_.address() +
                                  " was stopped on request; the server undoes what it began unless it had "
                                  "already finished",
                              DbErrorKind::Cancelled);
            }
            if (error.kind() == DbErrorKind::Unreachable) link_.reset();
            throw;
        }
    }

    // The server streams the image from a snapshot of the database; it is written here as a local backup
    // writes one: into a staging folder of the destination, checked against its manifest and by SQLite's
    // quick check, then swapped in whole.
    void backupToClient(const std::string& statement, const fsutil::CheckedPath& folder,
                        const CallOptions& options) {
        // The folder is locked before staging. Received files exist only as staged copies until
        // commit puts them all in place together.
        files::createFolder(folder);
        const fsutil::FileLock lock =
            files::lockFolder(folder, true,
                              "sp_BackupDatabase: the folder " + folder.string() +
                                  " is in use: a database in it is open by another connection, or another "
                                  "backup, restore or extraction runs there");
        std::optional<fsutil::FileSetSwap> swap;
        swap.emplace(folder);
        std::vector<ReceivedFile> files;
        std::map<std::string, fs::path> staged;
        // The bytes come from the server's progress total, the count from what arrived here.
        CallProgress progress{"receiving the image", 0, 0};
        const auto serverProgress = [&](const std::string& payload) {
            Reader reader(payload);
            const std::string step = reader.str();
            progress.step = step.starts_with("sending ") ? "receiving " + step.substr(8) : step;
            reader.u64();
            progress.total = reader.u64();
        };
        // inStep is true while the link sits at a message boundary: before the request goes out
        // and after a Reply or Error frame. An error while it is false drops the link.
        bool inStep = true; // false while the server may still be sending the image
        try {
            const Channel::StopWatch watch(link().channel(), options.cancel);
            link().send(Operation::BackupToClient, Writer().str(statement).take());
            inStep = false;
            for (bool done = false; !done;) {
                // Checked between frames, in addition to the StopWatch, which breaks a read that
                // is blocked.
                if (options.cancel && options.cancel->load())
                    throw DbError("stopped on request", DbErrorKind::Cancelled);
                Frame frame = link().channel().receive();
                switch (frame.type) {
                case MessageType::Progress:
                    serverProgress(frame.payload);
                    break;
                case MessageType::FileStart:
                    // Each file is staged under its own name. A name matching an earlier one
                    // without regard to case is rejected as Damaged. Each received piece adds its
                    // bytes to the progress.
                    files.push_back(receiveFile(
                        link().channel(), frame.payload,
                        [&](const std::string& name) {
                            for (const auto& [other, path] : staged)
                                if (fsutil::equalsIgnoringCase(other, name))
                                    throw DbError("the server sent the image file " + name + " twice",
                                                  DbErrorKind::Damaged);
                            return staged[name] = swap->stage(name);
                        },
                        [&](std::uint64_t bytes) {
                            progress.done += bytes;
                            if (options.progress) options.progress(progress);
                        },
                        serverProgress));
                    break;
                case MessageType::Reply:
                    done = inStep = true;
                    break;
                case MessageType::Error:
                    inStep = true;
                    throw decodeError(frame.payload);
                default:
                    throw protocolError("the server sent message type " +
                                        std::to_string(static_cast<int>(frame.type)) + " during a backup");
                }
            }
            // Runs only after the server's Reply, so every file has been staged.
            requireManifestMatch(files, staged);
            // As a local backup checks its copies: a damaged database never replaces the last good image.
            std::vector<const ReceivedFile*> databases;
            for (const auto& file : files)
                if (!file.name.ends_with(".manifest")) databases.push_back(&file);
            // Every database file gets SQLite's quick check in parallel. A failure becomes Damaged
            // and says the folder was kept; a cancel passes through unchanged.
            try {
                files::inParallel(databases.size(), [&](size_t i) {
                    files::requireQuickCheck(staged.at(databases[i]->name), "image file", databases[i]->name,
                                             options);
                });
            } catch (const DbError& error) {
                if (error.kind() == DbErrorKind::Cancelled) throw;
                throw DbError("sp_BackupDatabase: " + std::string(error.what()) + "; the image in " +
                                  folder.string() + " was kept as it was",
                              DbErrorKind::Damaged);
            }
            // One folder holds one image: the files of any other image there go, as a local backup does.
            std::error_code ec;
            // Retires database files in the folder that were not received, skipping names that are
            // not plain and staging files. A folder that cannot be listed ends the loop without an
            // error.
            for (fs::directory_iterator it(folder.native(), ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (!staged.count(name) && procedures::isDatabaseFile(name) && fsutil::isPlainName(name) &&
                    !fsutil::FileSetSwap::isStagingName(name))
                    swap->retire(name);
            }
        } catch (const DbError& error) {
            // A connection left in the middle of an image cannot carry the next request.
            if (!inStep) link_.reset();
            // Unreachable and Cancelled errors are wrapped with the folder and the note that it is
            // as it was. Other errors pass through unchanged.
            if (error.kind() == DbErrorKind::Unreachable || error.kind() == DbErrorKind::Cancelled)
                throw DbError("sp_BackupDatabase: the backup into " + folder.string() +
                                  " did not finish, and the folder is as it was: ",
                              error);
            throw;
        }
        try {
            // A filesystem error while putting the files in place counts as Io.
            swap->commit();
        } catch (const std::system_error& error) {
            throw DbError("sp_BackupDatabase: cannot put the image in place in " + folder.string() + ": " +
                              error.what(),
                          DbErrorKind::Io);
        }
    }

    RemotePath path_;
    std::string connectPath_;
    SessionKind kind_ = SessionKind::Folder;
    std::unique_ptr<Link> link_;
    // Counts openTable calls; each cursor holds a reference to it.
    std::uint64_t generation_ = 0;
};

class RemoteServer : public Server {
  public:
    explicit RemoteServer(std::string address) : address_(std::move(address)) {}

    std::unique_ptr<Session> connect(const ConnectRequest& request) override {
        // The path's address must be this server's own, and stREMOTE must be allowed in the
        // request's server types.
        const RemotePath path = parseRemotePath(request.path);
        if (path.address() != address_)
            throw DbError("the path " + request.path + " is not on the database server " + address_);
        if (!(request.serverTypes & stREMOTE))
            throw DbError("the path " + request.path +
                          " is on a remote server, which the connection does not allow");
        return std::make_unique<RemoteSession>(request, path);
    }
    void createDictionary(const std::string& path, const std::string& adminPassword) override {
        // Each of these calls opens and logs in a new link for just that one request.
        openLink(address_)->call(Operation::CreateDictionary,
                                 Writer().str(serverPath(path)).str(adminPassword).take());
    }
    ImageInfo describeImage(const std::string& dictionaryPath) override {
        Reader reply(openLink(address_)->call(Operation::DescribeImage,
                                              Writer().str(serverPath(dictionaryPath)).take()));
        // The reply holds the dictionary name, the file names, and a byte that is nonzero when a
        // manifest exists.
        ImageInfo info;
        info.dictionary = reply.str();
        info.files = reply.strings();
        info.hasManifest = reply.u8() != 0;
        return info;
    }
    void verifyImage(const std::string& dictionaryPath) override {
        openLink(address_)->call(Operation::VerifyImage, Writer().str(serverPath(dictionaryPath)).take());
    }
    void undoRestore(const std::string& dictionary, const std::string& user,
                     const std::string& password) override {
        openLink(address_)->call(Operation::UndoRestore,
                                 Writer().str(serverPath(dictionary)).str(user).str(password).take());
    }

  private:
    // Gives the path as the server sees it, after checking that it names this server.
    std::string serverPath(const std::string& path) const {
        const RemotePath remote = parseRemotePath(path);
        if (remote.address() != address_)
            throw DbError("the path " + path + " is not on the database server " + address_);
        return remote.serverPath();
    }
    std::string address_;
};

} // namespace

// Keeps one RemoteServer per normalised address for the life of the program. Entries are never
// removed, so a returned reference stays valid; the mutex guards only the map.
Server& serverAt(const std::string& address) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<RemoteServer>> servers;
    const std::string key = normaliseAddress(address);
    std::lock_guard lock(mutex);
    auto& server = servers[key];
    if (!server) server = std::make_unique<RemoteServer>(key);
    return *server;
}

// Connects without checking the certificate and without logging in. It reports the presented
// fingerprint beside the recorded one, which is empty when the address has no record.
ServerIdentity probeServer(const std::string& address) {
    const std::string key = normaliseAddress(address);
    ServerIdentity identity;
    identity.address = key;
    identity.fingerprint = Link(key, "").fingerprint();
    if (const auto known = findKnownServer(key)) identity.trustedFingerprint = known->fingerprint;
    return identity;
}

// The fingerprint is normalised first, which throws unless it is 64 hex digits. Link checks it
// before the password is used. The record then keeps the derived keys, not the password.
void trustServer(const std::string& address, const std::string& account, const std::string& password,
                 const std::string& fingerprint) {
    KnownServer known;
    known.address = normaliseAddress(address);
    known.fingerprint = normaliseFingerprint(fingerprint);
    known.account = account;
    Link link(known.address, known.fingerprint);
    known.keys = link.login(account, password);
    recordKnownServer(known);
}

ServerStatus serverStatus(const std::string& address) {
    // The reply holds the version, uptime, connection count, session count and lock list, in that
    // order.
    Reader reply(openLink(normaliseAddress(address))->call(Operation::Status, {}));
    ServerStatus status;
    status.version = reply.str();
    status.uptimeSeconds = reply.u64();
    status.connections = reply.u32();
    status.sessions = reply.u32();
    status.locks = reply.strings();
    reply.finish();
    return status;
}

// The request goes first, and its reply is awaited before any file is sent. The total is the sum
// of the files' sizes. The cancel flag is checked on each piece sent, before the server has
// replied to the restore itself.
void restoreFromClient(const std::vector<fs::path>& imageFiles, const std::string& dictionaryName,
                       const std::string& statement, const std::string& destination,
                       const CallOptions& options) {
    const RemotePath path = parseRemotePath(destination);
    auto link = openLink(path.address());
    link->call(Operation::RestoreFromClient, Writer()
                                                 .str(statement)
                                                 .str(dictionaryName)
                                                 .u32(static_cast<std::uint32_t>(imageFiles.size()))
                                                 .take());
    CallProgress progress{"sending the image", 0, 0};
    std::error_code ec;
    for (const auto& file : imageFiles)
        progress.total += fs::file_size(file, ec);
    for (const auto& file : imageFiles)
        sendFile(link->channel(), file, file.filename().string(), [&](std::uint64_t bytes) {
            if (options.cancel && options.cancel->load())
                throw DbError("sp_RestoreDatabase: stopped on request; " + destination + " is as it was",
                              DbErrorKind::Cancelled);
            progress.done += bytes;
            if (options.progress) options.progress(progress);
        });
    try {
        link->awaitReply(options);
    } catch (const DbError& error) {
        // An Unreachable error after all files were sent leaves the outcome unknown, and the
        // message says so.
        if (error.kind() != DbErrorKind::Unreachable) throw;
        throw DbError(
            "sp_RestoreDatabase: the connection to the server ended before it reported the restore into " +
                destination + " done; the database there is either the old one or the restored one: ",
            error);
    }
}

} // namespace dbserver::remote

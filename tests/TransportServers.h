/*
 * Starts and stops real servers for transport tests and provides two in-process fakes. Each server
 * struct picks a port with freePort and writes its config and keys into its TempDir. It then
 * spawns the program through ChildProcess, which gives it its own process group so stopping also
 * ends what it forked, and blocks in waitForPort until the port accepts. TcpProxy relays each
 * connection on its own thread and can drop chosen ones midway; HttpResponder answers one
 * connection at a time with test-written replies.
 */
#pragma once
// Servers the transport tests run on 127.0.0.1, each started as the test's own child process on a free
// port and stopped with it: sshd with a throw-away host key, rclone's WebDAV server, an S3 server from
// tests/servers; and in-process helpers: a TCP proxy that can cut a connection, and an HTTP responder
// whose answers a test writes.
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so each spawned program inherits the test's environment.
extern char** environ;

namespace testservers {

inline bool haveProgram(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// A port of 127.0.0.1 that nothing listens on now.
inline int freePort() {
    // Binding with port zero (address{} leaves sin_port 0) lets the kernel choose; getsockname
    // reads the choice back, and the socket is closed before returning, so the port is known free
    // only at that moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

inline int listenOnLoopback(int& port) {
    // SOCK_CLOEXEC keeps this listener out of programs spawned later; the kernel-chosen port is
    // written to `port` and the listening socket is returned.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

inline int connectToLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // On failure the socket is closed and -1 returned, which waitForPort and the proxy read as not
    // listening yet or refused.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs a program to its end; its output goes to `log`. Returns its exit status.
inline int run(const std::vector<std::string>& arguments, const std::string& log = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to `log` and stderr is duplicated onto it; stdin stays the test's own.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // argv[0] must be a full path, since posix_spawn does not search PATH.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 covers both a failed spawn and a program ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A server program in its own process group, stopped (SIGTERM, then SIGKILL) with the object.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& log) : log_(log) {
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin is /dev/null so a server never waits on the terminal; stdout and stderr both go to
        // `log`.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Process group 0 makes the child lead a new group numbered by its own pid, which is what
        // kill(-pid_) in stop addresses.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int error = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void stop() {
        // A pid_ of 0 means already stopped or already reaped, so repeated calls and the
        // destructor do nothing.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        // Up to 100 polls 50 ms apart, about 5 seconds, for the leader to exit after SIGTERM;
        // reaping it with WNOHANG ends the wait early.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::kill(-pid_, SIGKILL); // children of the server (sshd's sessions) go with it
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // Waits until the port accepts connections; throws with the server's log when it does not.
    void waitForPort(int port) {
        // Up to 300 tries 50 ms apart, about 15 seconds.
        for (int i = 0; i < 300; ++i) {
            if (const int fd = connectToLoopback(port); fd >= 0) {
                ::close(fd);
                return;
            }
            // A server that exited will never listen; it is reaped and pid_ cleared so stop does
            // not signal a group whose id may since be reused.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the server did not start: " + testsupport::readFile(log_));
    }

  private:
    std::string log_;
    pid_t pid_ = 0;
};

// sshd with its own config, a throw-away host key and a user key for the current user.
struct SshServer {
    // The path missingSshServer checks for an executable.
    static constexpr const char* program = "/usr/sbin/sshd";
    testsupport::TempDir dir;
    // Members initialize in declaration order, so dir and port exist before the constructor body
    // writes files that name them.
    int port = freePort();
    // The name of the user running the tests, used in the sftp URL.
    std::string user = ::getpwuid(::getuid())->pw_name;
    std::unique_ptr<ChildProcess> process;

    std::string path(const std::string& name) const { return dir / name; }
    // A known-hosts line for the server's key as seen on `atPort`.
    std::string knownHostsLine(int atPort) const {
        const std::string key = testsupport::readFile(path("hostkey.pub"));
        return "[127.0.0.1]:" + std::to_string(atPort) + " " + key.substr(0, key.rfind(' ')) + "\n";
    }

    SshServer() {
        // Three ed25519 keys with an empty passphrase; only userkey goes into authorized_keys, and
        // otherkey is left unlisted.
        for (const char* key : {"hostkey", "userkey", "otherkey"})
            if (run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path(key)}) != 0)
                throw std::runtime_error("ssh-keygen failed");
        testsupport::writeFile(path("authorized_keys"), testsupport::readFile(path("userkey.pub")));
        testsupport::writeFile(path("known_hosts"), knownHostsLine(port));
        std::filesystem::create_directories(path("files"));
        // Public-key login only, no PAM, and StrictModes off so sshd does not refuse key files in
        // the temporary folder over their permissions; sftp is served in-process.
        testsupport::writeFile(path("sshd_config"),
                               "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                                   path("hostkey") + "\nAuthorizedKeysFile " + path("authorized_keys") +
                                   "\nPasswordAuthentication no\nKbdInteractiveAuthentication "
                                   "no\nUsePAM no\nStrictModes no\nPidFile " +
                                   path("sshd.pid") + "\nSubsystem sftp internal-sftp\nLogLevel ERROR\n");
        // sshd started by root separates privileges into this folder, which the system's service makes.
        if (::getuid() == 0) std::filesystem::create_directories("/run/sshd");
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{program, "-D", "-e", "-f", path("sshd_config")}, path("sshd.log"));
        process->waitForPort(port);
    }
    std::string url(int atPort = 0) const {
        // atPort 0 means the server's own port, and a proxy's port can be given instead; the
        // absolute folder path follows the port directly.
        return "sftp://" + user + "@127.0.0.1:" + std::to_string(atPort ? atPort : port) + path("files");
    }
};

// rclone's WebDAV server over a folder, with basic authentication, over https when asked.
struct WebDavServer {
    static constexpr const char* program = "/usr/bin/rclone";
    testsupport::TempDir dir;
    int port = freePort();
    bool https;
    std::unique_ptr<ChildProcess> process;

    std::string path(const std::string& name) const { return dir / name; }

    explicit WebDavServer(bool overHttps) : https(overHttps) {
        std::filesystem::create_directories(path("files"));
        // An empty config file, passed with --config, keeps rclone from reading the configuration
        // of the user running the tests.
        testsupport::writeFile(path("rclone.conf"), "");
        std::vector<std::string> arguments{
            program,  "serve",   "webdav", path("files"), "--addr",   "127.0.0.1:" + std::to_string(port),
            "--user", "nightly", "--pass", "s3cret-Pass", "--config", path("rclone.conf")};
        if (https) {
            if (run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("key.pem"), "-out",
                     path("cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"},
                    path("openssl.log")) != 0)
                throw std::runtime_error("openssl could not make a certificate");
            arguments.insert(arguments.end(), {"--cert", path("cert.pem"), "--key", path("key.pem")});
        }
        process = std::make_unique<ChildProcess>(arguments, path("rclone.log"));
        process->waitForPort(port);
    }
    std::string url(int atPort = 0) const {
        return std::string(https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(atPort ? atPort : port) + "/backups";
    }
};

// The S3 server installed into tests/servers by setup.sh, with one bucket, "backups".
struct S3Server {
    // s3rver's entry script inside the Node packages under TEST_SERVERS_DIR.
    static std::string script() {
        return std::string(TEST_SERVERS_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    }
    static std::string node() {
        // The first executable node found in the listed places, or empty when none is.
        for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
            if (haveProgram(candidate)) return candidate;
        return "";
    }
    static bool available() { return !node().empty() && ::access(script().c_str(), R_OK) == 0; }

    testsupport::TempDir dir;
    int port = freePort();
    std::unique_ptr<ChildProcess> process;

    S3Server() {
        std::filesystem::create_directories(dir / "data");
        // Objects live under data in the TempDir, and the one bucket, backups, is made at start.
        process = std::make_unique<ChildProcess>(
            // The server's listing tokens use DES, which Node 17 and later load only from the legacy
            // provider.
            std::vector<std::string>{node(), "--openssl-legacy-provider", script(), "-d", dir / "data", "-a",
                                     "127.0.0.1", "-p", std::to_string(port), "--silent",
                                     "--configure-bucket", "backups"},
            dir / "s3rver.log");
        process->waitForPort(port);
    }
    std::string endpoint(int atPort = 0) const {
        return "http://127.0.0.1:" + std::to_string(atPort ? atPort : port);
    }
};

// Forwards connections to a port; the first `cuts` connections are cut once the client has sent
// `cutAfter` bytes, as a dropped line would.
// Why each test server cannot run here, or empty.
inline std::string missingSshServer() {
    // Each returns empty when its server can run, or a reason a test can skip with.
    return haveProgram(SshServer::program) ? "" : "sshd is not installed (setup.sh installs openssh-server)";
}
inline std::string missingWebDavServer() {
    return haveProgram(WebDavServer::program) ? "" : "rclone is not installed (setup.sh installs it)";
}
inline std::string missingS3Server() {
    return S3Server::available() ? "" : "the S3 test server is not installed (run setup.sh)";
}

class TcpProxy {
  public:
    // The listener is made and the accept thread started before the constructor returns, so port()
    // is ready at once.
    TcpProxy(int targetPort, std::uint64_t cutAfter, int cuts)
        : target_(targetPort), cutAfter_(cutAfter), cutsLeft_(cuts) {
        listener_ = listenOnLoopback(port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpProxy() {
        // Order matters. Shutdown wakes the blocked accept, so acceptLoop sees stopping_ and
        // returns, and once it is joined no new pump can be added. Shutting down every live socket
        // then makes each pump's poll return, so the joins finish.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard lock(mutex_);
            for (const int fd : sockets_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& pump : pumps_)
            pump.join();
        for (const int fd : sockets_)
            ::close(fd);
    }
    int port() const { return port_; }
    int cutsMade() const { return cutsMade_; }

  private:
    void acceptLoop() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, as after the listener is shut down, or a connection arriving while
            // stopping ends the loop.
            if (client < 0 || stopping_) {
                if (client >= 0) ::close(client);
                return;
            }
            const int server = connectToLoopback(target_);
            // When the target refuses, the client is dropped and the proxy keeps accepting.
            if (server < 0) {
                ::close(client);
                continue;
            }
            // Post-decrement: with cuts = 2 the first two relayed connections are cut and later
            // ones are not; the counter may go below zero.
            const bool cut = cutsLeft_-- > 0;
            std::lock_guard lock(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            pumps_.emplace_back([this, client, server, cut] { pump(client, server, cut); });
        }
    }
    void pump(int client, int server, bool cut) {
        std::uint64_t sent = 0;
        std::vector<char> buffer(64 * 1024);
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // Polls both ends with no timeout; a zero-byte read or error on either side, or a failed
        // write, ends the relay.
        while (::poll(fds, 2, -1) > 0) {
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    done = true;
                    break;
                }
                if (i == 0) {
                    sent += static_cast<std::uint64_t>(n);
                    // The read that crosses the limit is dropped whole, so the target gets at most
                    // cutAfter bytes: with cutAfter 1000 and reads of 600 and 600, only the first
                    // 600 are passed on.
                    if (cut && sent > cutAfter_) {
                        ++cutsMade_;
                        done = true;
                        break;
                    }
                }
                // Writes loop because a write may take only part of the buffer.
                for (ssize_t at = 0; at < n;) {
                    const ssize_t written =
                        ::write(fds[1 - i].fd, buffer.data() + at, static_cast<size_t>(n - at));
                    if (written <= 0) {
                        done = true;
                        break;
                    }
                    at += written;
                }
            }
            if (done) break;
        }
        // Closed at once, with a reset, so the client sees the line drop instead of a peer that stops
        // reading.
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // Both fds are closed and set to -1 under the lock so the destructor does not shut down a
        // number the system may have reused.
        std::lock_guard lock(mutex_);
        for (int& fd : sockets_)
            if (fd == client || fd == server) {
                ::close(fd);
                fd = -1;
            }
    }

    int target_;
    std::uint64_t cutAfter_;
    std::atomic<int> cutsLeft_;
    // Incremented from pump threads and read by the test through cutsMade().
    std::atomic<int> cutsMade_{0};
    int port_ = 0;
    int listener_ = -1;
    // Set by the destructor and read by the accept thread.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    // Every relayed connection's two fds, guarded by mutex_ since the accept thread, the pumps and
    // the destructor all touch it.
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

// Answers each HTTP request with what `respond` makes of the request's head, then closes the connection;
// keeps the heads it saw.
class HttpResponder {
  public:
    // One thread serves connections one after another, so a slow respond or client holds up the
    // next request.
    explicit HttpResponder(std::function<std::string(const std::string& head)> respond)
        : respond_(std::move(respond)) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpResponder() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, since serve appends from its own thread.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || stopping_) {
                if (client >= 0) ::close(client);
                return;
            }
            std::string request;
            char buffer[65536];
            // Reads until the blank line ending the head; if the client closes first, nothing is
            // recorded or answered.
            size_t headEnd = std::string::npos;
            while (headEnd == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
                headEnd = request.find("\r\n\r\n");
            }
            if (headEnd != std::string::npos) {
                const std::string head = request.substr(0, headEnd + 4);
                // Header names are matched in lowercase, but the length is parsed from the
                // original head at the same offset, 15 being the length of "content-length:";
                // stoull skips the blank after the colon.
                std::string lower = head;
                for (auto& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // Reads the body so that the client is not cut off while still sending it.
                std::uint64_t body = 0;
                if (const size_t at = lower.find("content-length:"); at != std::string::npos)
                    body = std::stoull(head.substr(at + 15));
                // Bytes already read past the head count toward the body, which is read and thrown
                // away.
                for (std::uint64_t have = request.size() - head.size(); have < body;) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    have += static_cast<std::uint64_t>(n);
                }
                {
                    // The head is recorded before respond runs, and respond runs outside the lock.
                    std::lock_guard lock(mutex_);
                    heads_.push_back(head);
                }
                const std::string answer = respond_(head);
                for (size_t at = 0; at < answer.size();) {
                    const ssize_t n = ::write(client, answer.data() + at, answer.size() - at);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    std::function<std::string(const std::string&)> respond_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

// An HTTP answer with a body.
inline std::string httpAnswer(int status, const std::string& reason, const std::string& body = "",
                              const std::string& type = "application/xml") {
    // Content-Length is the body's byte count, and Connection: close matches HttpResponder closing
    // after each answer.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace testservers

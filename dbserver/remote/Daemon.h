#pragma once
// The remote server: serves the embedded engine's sessions, procedures, tables and administration to
// clients over TLS 1.3, each after a SCRAM login of a server account and, on a data dictionary, of the
// dictionary's own user.
#include "dbserver/remote/ServerConfig.h"

#include <functional>
#include <memory>
#include <string>

namespace dbserver::remote {

struct DaemonState;

class Daemon {
  public:
    using Log = std::function<void(const std::string&)>;
    Daemon(ServerConfig config, Log log);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Binds the listen address and serves until SIGTERM or SIGINT: then it takes no new connections,
    // closes the idle ones, lets running calls finish for a grace period and stops the rest (a stopped
    // backup or restore leaves everything as it was), and returns. Throws DbError when it cannot start.
    void serve();
    // Asks a serve() running on another thread to stop as SIGTERM does; for a server inside a program.
    void stop();

  private:
    std::unique_ptr<DaemonState> impl_;
};

} // namespace dbserver::remote

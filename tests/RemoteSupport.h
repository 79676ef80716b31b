#pragma once
// A dbserverd of the test's own on a free port of 127.0.0.1: its configuration and accounts made with the
// program's own commands, the server started as a process, and the small helpers around it.
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

inline std::string tool(const char* name) {
    return std::string(TOOLS_DIR) + "/" + name;
}

// The output of a command line; fails the test when it does not exit 0.
inline std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

inline unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepting(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

inline bool waitForServer(unsigned short port) {
    for (int i = 0; i < 1000 && !accepting(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepting(port);
}

// `dbserverd init` with the roots, then `user add` for each account (its password "<name>-secret", in
// <name>.pw beside the configuration, with the given options); the certificate's fingerprint.
inline std::string initServer(const std::filesystem::path& config, unsigned short port,
                              const std::vector<std::pair<std::string, std::filesystem::path>>& roots,
                              const std::vector<std::pair<std::string, std::string>>& accounts) {
    std::string command = tool("dbserverd") + " init --config " + config.string() +
                          " --listen 127.0.0.1:" + std::to_string(port);
    for (const auto& [name, folder] : roots)
        command += " --root " + name + "=" + folder.string();
    std::string fingerprint = run(command);
    if (!fingerprint.empty()) fingerprint.pop_back();
    for (const auto& [name, options] : accounts) {
        const std::filesystem::path password = config.parent_path() / (name + ".pw");
        writeFile(password, name + "-secret\n");
        run(tool("dbserverd") + " user add --config " + config.string() + " " + name + " --password-file " +
            password.string() + options);
    }
    return fingerprint;
}

// Starts `dbserverd --config` as a process, its output in `log`; its pid.
inline pid_t startServer(const std::string& config, const std::filesystem::path& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        ::execl(tool("dbserverd").c_str(), "dbserverd", "--config", config.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

} // namespace testsupport

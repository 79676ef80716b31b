/*
 * Keeps passwords from leaking out of the process: it turns core dumps off, zeroes buffers, and
 * reads a password from a file's first line or from the terminal with echo off.
 */
#include "fsutil/Secret.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fsutil {

void protectSecretsInMemory() {
    const struct rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void wipe(std::string& secret) {
    // Growing to the capacity first makes explicit_bzero cover the whole buffer, including bytes
    // past the old size.
    secret.resize(secret.capacity());
    ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

Secret readSecretFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the password file " + file);
    std::string text;
    // A password shorter than 256 bytes then never moves to a larger buffer, which would leave an
    // unwiped copy behind.
    text.reserve(256);
    char c;
    ssize_t n;
    // Reading one byte at a time stops at the first newline, so nothing after the first line
    // enters memory.
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n')
        text += c;
    const int error = n < 0 ? errno : 0;
    ::close(fd);
    if (error) {
        wipe(text);
        throw std::system_error(error, std::generic_category(), "cannot read the password file " + file);
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return Secret(std::move(text));
}

Secret promptSecret(const std::string& prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) throw std::runtime_error("no terminal to ask for the password on; give a password file");
    termios saved{};
    const bool terminal = ::tcgetattr(tty, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!::write(tty, prompt.data(), prompt.size());
    std::string text;
    text.reserve(256);
    char c;
    while (::read(tty, &c, 1) == 1 && c != '\n')
        text += c;
    // TCSAFLUSH drops any typed input not read yet. Echo is restored before the newline that
    // stands in for the unechoed Enter.
    if (terminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    return Secret(std::move(text));
}

} // namespace fsutil

/*
 * Reads a server login from the person at the controlling terminal and reads lines from a stream.
 * Terminal owns a descriptor for /dev/tty: it writes whole strings and reads one line, with echo
 * turned off for the password and restored afterwards. promptLogin asks for the user only when
 * none is given, then always asks for the password.
 */
#include "cli/LoginPrompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tdv::cli {
namespace {

// Not copyable, so the descriptor is closed exactly once, by the destructor.
class Terminal {
public:
    // /dev/tty reaches the person even when standard input and output are redirected; O_CLOEXEC
    // keeps the descriptor out of child processes.
    Terminal() : m_fd(::open("/dev/tty", O_RDWR | O_CLOEXEC)) {}
    ~Terminal() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] bool open() const { return m_fd >= 0; }

    void write(const std::string& text) const {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t wrote = ::write(m_fd, text.data() + done, text.size() - done);
            // An error or a zero-byte write stops the loop and drops the rest of the text without
            // reporting it.
            if (wrote <= 0) {
                return;
            }
            done += static_cast<std::size_t>(wrote);
        }
    }

    bool readLine(std::string& line, bool echo) const {
        termios saved{};
        // Echo is turned off only when the current settings could be read, so they can be
        // restored. If tcgetattr fails, the line is read with echo on.
        const bool quiet = !echo && ::tcgetattr(m_fd, &saved) == 0;
        if (quiet) {
            termios silent = saved;
            silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(m_fd, TCSAFLUSH, &silent);
        }
        line.clear();
        char c = 0;
        bool any = false;
        while (::read(m_fd, &c, 1) == 1) {
            any = true;
            // A "\r" is dropped, so "secret\r\n" gives "secret".
            if (c == '\n') {
                break;
            }
            if (c != '\r') {
                line += c;
            }
        }
        if (quiet) {
            ::tcsetattr(m_fd, TCSAFLUSH, &saved);
            // The newline the person typed was not echoed, so one is written to move the cursor
            // down.
            write("\n");
        }
        // True once any byte arrives, even for a bare "\n"; false only at end of input or on a
        // read error before the first byte.
        return any;
    }

private:
    int m_fd;
};

} // namespace

bool promptLogin(const std::string& label, std::string& user, std::string& password) {
    const Terminal terminal;
    if (!terminal.open()) {
        return false;
    }
    if (user.empty()) {
        terminal.write("User for " + label + ": ");
        if (!terminal.readLine(user, true)) {
            return false;
        }
    }
    terminal.write("Password for " + user + " at " + label + ": ");
    // An empty password is accepted, but an empty user name makes the call fail.
    return terminal.readLine(password, false) && !user.empty();
}

// Uses the same line rules as Terminal::readLine: "\r" is dropped, and a lone "\n" still counts as
// a line.
bool readLine(std::FILE* in, std::string& line) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (c != '\r') {
            line += static_cast<char>(c);
        }
    }
    return any;
}

} // namespace tdv::cli

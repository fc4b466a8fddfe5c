/*
 * Splits a command line into words and starts a program without waiting for it. splitCommandLine
 * reads the text once, gathering characters into the current word. startDetached passes the
 * program and its words to posix_spawnp and leaves a detached thread to reap the child.
 */
#include "platform/Spawn.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tdv {

// The inWord flag, not the length of current, decides whether a word ends, so a pair of empty
// quotes still gives an empty word. Example: a 'b c'"d\"e" gives the two words a and b cd"e.
bool splitCommandLine(const std::string& text, std::vector<std::string>& words) {
    words.clear();
    std::string current;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(std::move(current));
                current.clear();
                inWord = false;
            }
        } else if (c == '\'') {
            // Text inside single quotes is appended unchanged, and i jumps to the closing quote.
            const std::size_t closing = text.find('\'', i + 1);
            if (closing == std::string::npos) {
                return false;
            }
            current.append(text, i + 1, closing - i - 1);
            inWord = true;
            i = closing;
        } else if (c == '"') {
            inWord = true;
            for (++i;; ++i) {
                if (i >= text.size()) {
                    return false;
                }
                if (text[i] == '"') {
                    break;
                }
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
                    ++i;
                    // A backslash followed by a line end drops both characters, which joins the
                    // two lines.
                    if (text[i] == '\n') {
                        continue;
                    }
                }
                current += text[i];
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            ++i;
            if (text[i] != '\n') {
                current += text[i];
                inWord = true;
            }
        } else {
            current += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(std::move(current));
    }
    return true;
}

int startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    if (program.empty()) {
        return ENOENT;
    }
    // The argv pointers point into the buffers of program and arguments, which stay alive until
    // posix_spawnp returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a Ctrl+C meant for the CLI does not reach the user's program.
    // The program starts as from a shell: no signal blocked and every signal at its default,
    // whatever the calling thread blocks (workers block SIGINT and SIGTERM for the watcher) or
    // the process ignores.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = 0;
    const int error =
        ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns its errno value instead of setting errno, so the value is passed on
    // unchanged.
    if (error != 0) {
        return error;
    }
    // The thread holds only the pid, retries waitpid when a signal interrupts it, and ends once
    // the child's exit is collected.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

} // namespace tdv

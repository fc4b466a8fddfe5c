/*
 * Starts a command line as a detached program without a shell, and reports failure as an errno
 * code with an optional reason text.
 */
#include "engine/UserCommand.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Spawn.h"

namespace tdv {

int startUserCommand(const std::string& text, std::string* reason) {
    std::vector<std::string> words;
    int error = 0;
    if (!splitCommandLine(text, words)) {
        error = EINVAL;
        if (reason != nullptr) {
            *reason = "a quote is not closed";
        }
        return error;
    }
    // Text that splits into no words starts nothing and gives ENOENT.
    if (words.empty()) {
        error = ENOENT;
    } else {
        // The program name is copied before erase shifts the remaining words.
        const std::string program = words.front();
        words.erase(words.begin());
        error = startDetached(program, words);
    }
    if (error != 0 && reason != nullptr) {
        *reason = std::strerror(error);
    }
    return error;
}

} // namespace tdv

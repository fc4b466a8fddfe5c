// Asking a person at the terminal for a server login; passwords never come from the command
// line, where other users' process listings could see them.
#pragma once

#include <cstdio>
#include <string>

namespace tdv::cli {

// Asks on the controlling terminal for the user (when empty) and the password, without echoing
// the password. False when there is no terminal or the person gave nothing.
bool promptLogin(const std::string& label, std::string& user, std::string& password);

// The first line of in, without its line end. False at the end of the input.
bool readLine(std::FILE* in, std::string& line);

} // namespace tdv::cli

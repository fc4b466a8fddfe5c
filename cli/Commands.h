// The CLI's entry point: parses the command line with the one parser and runs the command.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/RunDriver.h"

namespace tdv::cli {

// Exit statuses shared by every command.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,      // the command ran and some of its work failed (a transfer cut short
                          // by a dropped connection among them)
    kExitUsage = 2,       // the command line was wrong, or the command refused to start
    kExitStopped = 3,     // the person or a signal (SIGINT, SIGTERM) stopped it
    kExitUnreachable = 4, // a location could not be reached or read (a server that could not be
                          // reached, refused the login or whose certificate or host key was
                          // refused, or a connection dropped while a folder was read); nothing
                          // was changed on its account
};

// The exit statuses as the help texts list them.
extern const char* const kExitStatusHelp;

// Runs the command line (without the program name); output and errors go to the given streams.
int run(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err);

// The exit status of a run that has ended; a refusal is written to err, naming the command.
int exitStatusFor(CRunDriver& run, const char* command, std::FILE* err);

} // namespace tdv::cli

// The CLI's command dispatch: the first argument names the command, the rest are its arguments.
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
    kExitFailed = 1,  // the command ran and some of its work failed
    kExitUsage = 2,   // the command line was wrong, or the command refused to start
    kExitStopped = 3, // stopped before it was done
};

// Runs the command line (without the program name); output and errors go to the given streams.
int run(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err);

// The exit status of a run that ended so; a refusal is written to err, naming the command.
int exitStatusFor(RunOutcome outcome, const char* command, const std::string& refusal,
                  std::FILE* err);

} // namespace tdv::cli

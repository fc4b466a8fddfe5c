// The run of a stored task, of the kind its record names, for the front ends that run whatever
// task they are given (the CLI's "task run", the daemon, the desktop program's task views).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/RunDriver.h"

namespace tdv {

// How a run reaches server sides; the kinds without servers ignore it.
struct SServerAccess {
    // The folder of the settings file in use (empty: the user's configuration folder).
    std::string configFolder;
    // Asked for a user and password when a server side has none and the run is not automatic.
    std::function<bool(const std::string& label, std::string& user, std::string& password)>
        loginPrompt;
};

// A backup run for a backup task, a synchronization run for every other kind. The record must
// outlive the run; neither sink nor progress is owned.
[[nodiscard]] std::unique_ptr<CRunDriver> makeTaskRun(STaskRecord& record, LogSink* sink,
                                                      ProgressSink* progress,
                                                      const SServerAccess& servers);

} // namespace tdv

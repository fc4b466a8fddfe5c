// tandrevel-cli backup SOURCE... --to DEST... [options]: one backup run of local folders.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

namespace tdv {
struct STaskRecord;
}

namespace tdv::cli {

int runBackupCommand(const std::vector<std::string_view>& args, std::FILE* out, std::FILE* err);

// Runs a backup task record (also for "task run"); exit statuses as for sync. storeTask, when
// set, is called when the run begins and stores the task.
class Console;
int runBackupTask(STaskRecord& record, bool automatic, std::FILE* out, std::FILE* err,
                  const std::function<void(STaskRecord&)>& storeTask = nullptr);

} // namespace tdv::cli

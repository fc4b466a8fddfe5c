/*
 * Picks the run driver for a stored task: backup records get a backup run, every other kind a
 * synchronization run that also receives the configuration folder and, when one is set, the login
 * prompt.
 */
#include "engine/TaskRun.h"

#include "engine/BackupRun.h"
#include "engine/SyncRun.h"

namespace tdv {

std::unique_ptr<CRunDriver> makeTaskRun(STaskRecord& record, LogSink* sink, ProgressSink* progress,
                                        const SServerAccess& servers) {
    if (record.kind == kTaskBackup) {
        return std::make_unique<CBackupRun>(record, sink, progress);
    }
    auto run = std::make_unique<CSyncRun>(record, sink, progress);
    run->setConfigFolder(servers.configFolder);
    if (servers.loginPrompt) {
        run->setLoginPrompt(servers.loginPrompt);
    }
    return run;
}

} // namespace tdv

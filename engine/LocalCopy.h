// One local file copied the way every task kind copies: through the safe copy (a temporary file
// renamed over the target when complete), honouring the task's stop and skip events between
// chunks; a replaced target keeps its own permissions unless the task copies permissions from
// the source. Source and target are resolved beneath their task roots, never through a link.
// The caller may look at the target once the new copy is complete and before it replaces
// anything, and decline the replacement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/LocalTree.h"
#include "platform/RootedFolder.h"
#include "platform/SafeCopy.h"

namespace tdv {

// SourceChanged: the source moved while it was read (size, modification or change time), and the
// copy was dropped. Declined: beforeReplace said no; the copy was dropped.
enum class LocalCopyResult { Done, Stopped, Skipped, Failed, SourceChanged, Declined };

struct LocalCopyOutcome {
    LocalCopyResult result = LocalCopyResult::Failed;
    int error = 0; // errno of a failed copy
    // A done copy whose later steps were refused (a FAT target takes no mode, owner or ACL):
    // warnings, not failures, since the content arrived. errno codes, 0 when the step worked.
    int securityError = 0; // the source's permissions could not be copied ("CopyACL")
    int modeError = 0;     // the mode bits could not be set
    int timeError = 0;     // the modification time could not be set
};

// The warning texts of a done copy's refused steps, each naming the target.
[[nodiscard]] std::vector<std::string> copyWarnings(const LocalCopyOutcome& outcome,
                                                    const std::string& target);
[[nodiscard]] std::vector<std::string> copyWarnings(const TreeCopyOutcome& outcome,
                                                    const std::string& target);

// beforeReplace (FileSystem.h): asked when the copy is complete, just before it replaces the
// target.
// The target's folder is noted in targetRoot as changed, for its batched sync.
[[nodiscard]] LocalCopyOutcome
copyLocalFile(const RootedFolder& sourceRoot, const std::string& source, RootedFolder& targetRoot,
              const std::string& target, bool copyPermissions, const CXEvent& stop,
              const CXEvent& skip,
              const std::function<void(std::uint64_t done, std::uint64_t total)>& onBytes,
              const BeforeReplace& beforeReplace = {});

// Permissions, owner, ACLs and attributes of source onto target, both pinned beneath their
// roots (copySecurity of Security.h). Returns 0 or errno.
[[nodiscard]] int copyRootedSecurity(const RootedFolder& sourceRoot, const std::string& source,
                                     const RootedFolder& targetRoot, const std::string& target,
                                     bool isFolder);

} // namespace tdv

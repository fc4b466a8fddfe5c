#include "engine/LocalCopy.h"

#include "platform/LocalFiles.h"
#include "platform/SafeCopy.h"
#include "platform/Security.h"

namespace tdv {

LocalCopyOutcome
copyLocalFile(const std::string& source, const std::string& target, bool copyPermissions,
              const CXEvent& stop, const CXEvent& skip,
              const std::function<void(std::uint64_t done, std::uint64_t total)>& onBytes,
              const BeforeReplace& beforeReplace) {
    LocalCopyOutcome outcome;
    LocalStatus replaced;
    const bool replacing = localStatus(target, replaced) == 0 && !replaced.isFolder;
    bool stopped = false;
    bool skipped = false;
    StagedCopy staged;
    const CopyResult result = stageCopy(
        source, target,
        [&](std::uint64_t done, std::uint64_t total) {
            if (stop.isSet()) {
                stopped = true;
                return false;
            }
            if (skip.isSet()) {
                skipped = true;
                return false;
            }
            if (onBytes) {
                onBytes(done, total);
            }
            return true;
        },
        staged, outcome.error);
    if (result == CopyResult::SourceChanged) {
        outcome.result = LocalCopyResult::SourceChanged;
        return outcome;
    }
    if (result != CopyResult::Done) {
        outcome.result = stopped   ? LocalCopyResult::Stopped
                         : skipped ? LocalCopyResult::Skipped
                                   : LocalCopyResult::Failed;
        return outcome;
    }
    if (beforeReplace && !beforeReplace(staged.source())) {
        staged.abandon();
        outcome.result = LocalCopyResult::Declined;
        return outcome;
    }
    if (const int error = staged.commit(); error != 0) {
        outcome.error = error;
        outcome.result = LocalCopyResult::Failed;
        return outcome;
    }
    // A replaced file keeps its own permissions (a read-only target stays read-only) unless the
    // task copies permissions from the source.
    if (replacing && !replaced.isLink) {
        [[maybe_unused]] const int modeError = setLocalMode(target, replaced.mode);
    }
    if (copyPermissions) {
        outcome.securityError = copySecurity(source, target, false);
    }
    outcome.result = LocalCopyResult::Done;
    return outcome;
}

} // namespace tdv

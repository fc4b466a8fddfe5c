#include "engine/LocalCopy.h"

#include <cstring>
#include <sys/stat.h>

#include "platform/SafeCopy.h"
#include "platform/Security.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

int copyRootedSecurity(const RootedFolder& sourceRoot, const std::string& source,
                       const RootedFolder& targetRoot, const std::string& target, bool isFolder) {
    Descriptor sourceHolder;
    Descriptor targetHolder;
    std::string pinnedSource;
    std::string pinnedTarget;
    if (const int error = sourceRoot.pin(source, sourceHolder, pinnedSource); error != 0) {
        return error;
    }
    if (const int error = targetRoot.pin(target, targetHolder, pinnedTarget); error != 0) {
        return error;
    }
    return copySecurity(pinnedSource, pinnedTarget, isFolder);
}

std::vector<std::string> copyWarnings(const LocalCopyOutcome& outcome, const std::string& target) {
    std::vector<std::string> texts;
    const auto add = [&](int error, int text) {
        if (error != 0) {
            texts.push_back(fillText(LookupText(text), {target, std::strerror(error)}));
        }
    };
    add(outcome.modeError, kTextCopiedWithoutPermissions);
    add(outcome.securityError, kTextCopiedWithoutSecurity);
    add(outcome.timeError, kTextCopiedWithoutTime);
    return texts;
}

LocalCopyOutcome
copyLocalFile(const RootedFolder& sourceRoot, const std::string& source, RootedFolder& targetRoot,
              const std::string& target, bool copyPermissions, const CXEvent& stop,
              const CXEvent& skip,
              const std::function<void(std::uint64_t done, std::uint64_t total)>& onBytes,
              const BeforeReplace& beforeReplace) {
    LocalCopyOutcome outcome;
    // Both folders are resolved once, beneath their roots, and held open until the copy is in
    // place: a folder swapped for a link meanwhile cannot redirect it.
    Descriptor sourceFolder;
    Descriptor targetFolder;
    std::string sourceName;
    std::string targetName;
    if (const int error = sourceRoot.openParent(source, sourceFolder, sourceName); error != 0) {
        outcome.error = error;
        return outcome;
    }
    if (const int error = targetRoot.openParent(target, targetFolder, targetName); error != 0) {
        outcome.error = error;
        return outcome;
    }
    struct stat replaced {};
    const bool replacing =
        ::fstatat(targetFolder.get(), targetName.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(replaced.st_mode);
    bool stopped = false;
    bool skipped = false;
    StagedCopy staged;
    const CopyResult result = stageCopy(
        FolderEntry{sourceFolder.get(), sourceName}, FolderEntry{targetFolder.get(), targetName},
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
    targetRoot.noteChanged(targetFolder.get());
    // A replaced file keeps its own permissions (a read-only target stays read-only) unless the
    // task copies permissions from the source.
    if (replacing && !S_ISLNK(replaced.st_mode)) {
        [[maybe_unused]] const int modeError = targetRoot.setMode(target, replaced.st_mode);
    }
    if (copyPermissions) {
        outcome.securityError = copyRootedSecurity(sourceRoot, source, targetRoot, target, false);
    }
    outcome.modeError = staged.details().modeError;
    outcome.timeError = staged.details().timeError;
    outcome.result = LocalCopyResult::Done;
    return outcome;
}

} // namespace tdv

/*
 * Copies one local file through copyBeneath, with a progress callback that checks the stop and
 * skip events and forwards byte counts to onBytes. The tree copy's result is then mapped onto
 * LocalCopyResult, and its errno fields are copied across. copyWarnings turns each non-zero step
 * error of either outcome type into a text naming the target. copyRootedSecurity only forwards to
 * copySecurityBeneath.
 */
#include "engine/LocalCopy.h"

#include <cstring>

#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

int copyRootedSecurity(const RootedFolder& sourceRoot, const std::string& source,
                       const RootedFolder& targetRoot, const std::string& target, bool isFolder) {
    return copySecurityBeneath(sourceRoot, source, targetRoot, target, isFolder);
}

std::vector<std::string> copyWarnings(const TreeCopyOutcome& outcome, const std::string& target) {
    std::vector<std::string> texts;
    // Each non-zero errno adds one looked-up text, filled with the target and strerror of that
    // errno; a zero adds nothing, so a copy with every step applied gives an empty list.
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

std::vector<std::string> copyWarnings(const LocalCopyOutcome& outcome, const std::string& target) {
    // Only the three step errors are carried over; copyWarnings reads nothing else, so result and
    // error keep their defaults.
    TreeCopyOutcome refused;
    refused.modeError = outcome.modeError;
    refused.securityError = outcome.securityError;
    refused.timeError = outcome.timeError;
    return copyWarnings(refused, target);
}

LocalCopyOutcome
copyLocalFile(const RootedFolder& sourceRoot, const std::string& source, RootedFolder& targetRoot,
              const std::string& target, bool copyPermissions, const CXEvent& stop,
              const CXEvent& skip,
              const std::function<void(std::uint64_t done, std::uint64_t total)>& onBytes,
              const BeforeReplace& beforeReplace) {
    bool stopped = false;
    const TreeCopyOutcome copied = copyBeneath(
        sourceRoot, source, targetRoot, target, copyPermissions,
        [&](std::uint64_t done, std::uint64_t total) {
            if (stop.isSet() || skip.isSet()) {
                // When both events are set, stop wins; the flag is needed because the tree copy
                // reports a stop and a skip alike as Stopped.
                stopped = stop.isSet();
                // False makes copyBeneath abandon the copy between chunks, and onBytes is not
                // called for that chunk.
                return false;
            }
            if (onBytes) {
                onBytes(done, total);
            }
            return true;
        },
        beforeReplace);
    LocalCopyOutcome outcome;
    outcome.error = copied.error;
    outcome.securityError = copied.securityError;
    outcome.modeError = copied.modeError;
    outcome.timeError = copied.timeError;
    switch (copied.result) {
    case TreeCopyResult::Done:
        outcome.result = LocalCopyResult::Done;
        break;
    case TreeCopyResult::Stopped:
        // A stop and a skip are told apart only by the flag set in the progress callback.
        outcome.result = stopped ? LocalCopyResult::Stopped : LocalCopyResult::Skipped;
        break;
    case TreeCopyResult::Failed:
        outcome.result = LocalCopyResult::Failed;
        break;
    case TreeCopyResult::SourceChanged:
        outcome.result = LocalCopyResult::SourceChanged;
        break;
    case TreeCopyResult::Declined:
    case TreeCopyResult::TargetChanged: // only with a target check, which is not given here
        outcome.result = LocalCopyResult::Declined;
        break;
    }
    return outcome;
}

} // namespace tdv

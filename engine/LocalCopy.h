// One local file copied the way every task kind copies: through the safe copy (a temporary file
// renamed over the target when complete), honouring the task's stop and skip events between
// chunks; a replaced target keeps its own permissions unless the task copies permissions from
// the source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Event.h"

namespace tdv {

enum class LocalCopyResult { Done, Stopped, Skipped, Failed };

struct LocalCopyOutcome {
    LocalCopyResult result = LocalCopyResult::Failed;
    int error = 0;         // errno of a failed copy
    int securityError = 0; // errno when the copy succeeded but its permissions could not be set
};

[[nodiscard]] LocalCopyOutcome
copyLocalFile(const std::string& source, const std::string& target, bool copyPermissions,
              const CXEvent& stop, const CXEvent& skip,
              const std::function<void(std::uint64_t done, std::uint64_t total)>& onBytes);

} // namespace tdv

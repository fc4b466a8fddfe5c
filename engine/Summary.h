// The line that closes a run in the task's log.
#pragma once

#include <cstdint>
#include <string>

namespace tdv {

// "----- Completed, Total Time: 01:01 Mins -----\n", with ", Errors: N" and then
// ", Warnings: N" before the closing dashes when there were any.
[[nodiscard]] std::string summaryLine(std::uint32_t errorCount, std::int64_t elapsedSeconds,
                                      std::uint32_t warningCount = 0);

} // namespace tdv

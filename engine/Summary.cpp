#include "engine/Summary.h"

#include "platform/Format.h"
#include "text/Formats.h"
#include "text/Texts.h"

namespace tdv {

std::string summaryLine(std::uint32_t errorCount, std::int64_t elapsedSeconds,
                        std::uint32_t warningCount) {
    std::string counts;
    if (errorCount != 0) {
        counts += formatString(", %s: %d", LookupText(118).c_str(), static_cast<int>(errorCount));
    }
    if (warningCount != 0) {
        counts += formatString(", Warnings: %d", static_cast<int>(warningCount));
    }
    return formatString("----- %s, %s: %s%s -----\n", LookupText(53).c_str(),
                        LookupText(54).c_str(), durationText(elapsedSeconds).c_str(),
                        counts.c_str());
}

} // namespace tdv

/*
 * Builds the closing line of a run's log from looked-up texts: the total time, then an error count
 * and a warning count, each added only when it is not zero.
 */
#include "engine/Summary.h"

#include "platform/Format.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

std::string summaryLine(std::uint32_t errorCount, std::int64_t elapsedSeconds,
                        std::uint32_t warningCount) {
    std::string counts;
    if (errorCount != 0) {
        counts +=
            formatString(", %s: %d", LookupText(kTextErrors).c_str(), static_cast<int>(errorCount));
    }
    if (warningCount != 0) {
        counts += formatString(", %s: %d", LookupText(kTextWarnings).c_str(),
                               static_cast<int>(warningCount));
    }
    // With 2 errors and no warnings, counts is ", " + the errors text + ": 2", placed after the
    // duration and before the closing dashes.
    return formatString("----- %s, %s: %s%s -----\n", LookupText(kTextCompleted).c_str(),
                        LookupText(kTextTotalTime).c_str(), durationText(elapsedSeconds).c_str(),
                        counts.c_str());
}

} // namespace tdv

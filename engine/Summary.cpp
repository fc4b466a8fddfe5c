#include "engine/Summary.h"

#include "platform/Format.h"
#include "text/Formats.h"
#include "text/Texts.h"

namespace tdv {

std::string summaryLine(std::uint32_t errorCount, std::int64_t elapsedSeconds) {
    const std::string elapsed = durationText(elapsedSeconds);
    if (errorCount == 0) {
        return formatString("----- %s, %s: %s -----\n", LookupText(53).c_str(),
                            LookupText(54).c_str(), elapsed.c_str());
    }
    return formatString("----- %s, %s: %s, %s: %d -----\n", LookupText(53).c_str(),
                        LookupText(54).c_str(), elapsed.c_str(), LookupText(118).c_str(),
                        static_cast<int>(errorCount));
}

} // namespace tdv

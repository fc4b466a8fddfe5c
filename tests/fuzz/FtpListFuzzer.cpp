// libFuzzer target for the FTP listing line parser: any bytes must parse without a fault, and what
// comes out must keep the parser's promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/FtpListParser.h"

namespace {

bool inside(std::string_view part, std::string_view line) {
    return part.empty() ||
           (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

// Every time the parser builds is a whole second, minute or day after 1601.
constexpr std::int64_t kSecond = 10000000LL;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kDay = 24 * 60 * kMinute;

bool timeFits(const tdv::SParsedLine& parsed) {
    switch (parsed.timeKind) {
    case tdv::ListTimeKind::None:
        return parsed.time == 0;
    case tdv::ListTimeKind::Exact:
        return parsed.time >= 0 && parsed.time % kSecond == 0;
    case tdv::ListTimeKind::Minute:
        return parsed.time >= 0 && parsed.time % kMinute == 0;
    case tdv::ListTimeKind::Day:
        return parsed.time >= 0 && parsed.time % kDay == 0;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    // 2026-12-14 12:00 UTC; any moment would do.
    const tdv::SParsedLine parsed = tdv::parseListLine(line, 1797249600);
    if (tdv::isListSummaryLine(line) && !parsed.name.empty()) {
        std::abort();
    }
    if (!inside(parsed.name, line) || !inside(parsed.identifier, line)) {
        std::abort();
    }
    if (parsed.link && !(parsed.folder && parsed.file)) {
        std::abort();
    }
    if (!parsed.name.empty() && !timeFits(parsed)) {
        std::abort();
    }
    return 0;
}

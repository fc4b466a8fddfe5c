// File times as the engine keeps them: 100-nanosecond units since 1601-01-01 UTC, the unit that
// stored settings, comparisons and remote listings share.
#pragma once

#include <cstdint>
#include <ctime>

namespace tdv {

// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;
inline constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000LL;

[[nodiscard]] constexpr std::int64_t fileTimeFromTimespec(const timespec& time) {
    return kFileTimeEpochOffset + static_cast<std::int64_t>(time.tv_sec) * kFileTimeUnitsPerSecond +
           time.tv_nsec / 100;
}

[[nodiscard]] constexpr timespec timespecFromFileTime(std::int64_t fileTime) {
    std::int64_t units = fileTime - kFileTimeEpochOffset;
    std::int64_t seconds = units / kFileTimeUnitsPerSecond;
    std::int64_t rest = units % kFileTimeUnitsPerSecond;
    if (rest < 0) {
        rest += kFileTimeUnitsPerSecond;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

[[nodiscard]] constexpr std::int64_t fileTimeFromUnixSeconds(std::int64_t seconds) {
    return kFileTimeEpochOffset + seconds * kFileTimeUnitsPerSecond;
}

} // namespace tdv

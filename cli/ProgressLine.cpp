/*
 * Builds the single progress line from calls made during reading and applying. entriesFound puts
 * it in reading mode. operationBegins and bytesCopied put it in transfer mode and accumulate bytes
 * across files. text then renders whichever mode is current, fitted to the terminal width by
 * counting UTF-8 characters.
 */
#include "cli/ProgressLine.h"

#include <algorithm>

#include "cli/Console.h"
#include "cli/RunSummary.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {
namespace {

// Columns of UTF-8 text, taken as one per character.
std::size_t columns(const std::string& text) {
    // Counts bytes that are not UTF-8 continuation bytes.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The end of the text that fits in width columns, "..." in front when it was cut.
std::string fitFromLeft(const std::string& text, std::size_t width) {
    if (columns(text) <= width) {
        return text;
    }
    // With 3 columns or fewer there is no room for any text after the dots, so only dots are
    // returned.
    if (width <= 3) {
        return std::string(width, '.');
    }
    // Walks back from the end until width - 3 characters are kept. For example, "abcdefghij" at
    // width 8 keeps 5 characters and returns "...fghij".
    std::size_t start = text.size();
    std::size_t kept = 0;
    while (start > 0 && kept < width - 3) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            ++kept;
        }
    }
    return "..." + text.substr(start);
}

// The start of the text that fits in width columns.
std::string fitFromRight(const std::string& text, std::size_t width) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Stops at the start of the (width + 1)th character, so a multibyte character is never
        // split.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && kept++ == width) {
            return text.substr(0, i);
        }
    }
    return text;
}

} // namespace

void ProgressLine::entriesFound(std::uint64_t count) {
    m_mode = Mode::Reading;
    m_entries = count;
}

void ProgressLine::operationBegins(const std::string& operation, const std::string& path) {
    m_mode = Mode::Transfer;
    m_operation = operation;
    // Control characters are escaped in the path so it cannot break the terminal line.
    m_path = escapeControls(path);
}

void ProgressLine::bytesCopied(std::uint64_t done, std::uint64_t size, Clock::time_point now) {
    m_mode = Mode::Transfer;
    // The first byte report starts the clock for the rate.
    if (!m_started) {
        m_started = true;
        m_firstByte = now;
    }
    // A new file begins when the previous one reached its size or the count falls. For example,
    // with a 100-byte file reported at 40 and then 100, a next report of 30 resets the per-file
    // count and adds 30.
    if ((m_fileSize > 0 && m_fileDone >= m_fileSize) || done < m_fileDone) {
        m_fileDone = 0;
    }
    m_fileSize = size;
    // Only growth is added, so a repeated count adds nothing.
    if (done > m_fileDone) {
        m_done += done - m_fileDone;
        m_fileDone = done;
    }
}

std::string ProgressLine::text(std::size_t width, Clock::time_point now) const {
    std::string line;
    switch (m_mode) {
    case Mode::None:
        return {};
    case Mode::Reading:
        line = LookupText(kTextProcessing) + "  " + groupedNumber(m_entries) + " " +
               LookupText(kTextFilesAndFolders);
        return fitFromRight(line, width);
    case Mode::Transfer:
        break;
    }
    // Taking the larger value keeps the percentage and the ETA sane when more bytes arrive than
    // were announced.
    const std::uint64_t total = std::max(m_total, m_done);
    if (m_total > 0) {
        line += std::to_string(std::min<std::uint64_t>(100, m_done * 100 / total)) + "%  ";
    }
    line += cliSizeText(m_done);
    if (m_total > 0) {
        line += " / " + cliSizeText(total);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_firstByte);
    // A rate over less than a second says little.
    if (m_started && elapsed.count() >= 1000 && m_done > 0) {
        // The rate is in bytes per second, from the milliseconds since the first byte.
        const std::uint64_t rate = m_done * 1000 / static_cast<std::uint64_t>(elapsed.count());
        line += "  " + cliSizeText(rate) + "/s";
        if (m_total > 0 && rate > 0) {
            // ETA is the remaining bytes divided by the rate, in whole seconds.
            line += "  ETA " + elapsedText(static_cast<std::int64_t>((total - m_done) / rate));
        }
    }
    if (!m_operation.empty()) {
        line += "  " + m_operation + " ";
        const std::size_t used = columns(line);
        // The path gets only the columns left after the counts; the final fit still trims when the
        // counts alone exceed the width.
        line += width > used ? fitFromLeft(m_path, width - used) : std::string();
    }
    return fitFromRight(line, width);
}

} // namespace tdv::cli

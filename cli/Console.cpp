#include "cli/Console.h"

#include <unistd.h>

#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {

Console::Console(std::FILE* out, std::FILE* err) : m_out(out), m_err(err) {
    m_progressOnTerminal = ::isatty(::fileno(err)) != 0;
    m_colour = ::isatty(::fileno(out)) != 0;
}

void Console::clearProgress() {
    if (m_progressShown) {
        std::fputs("\r\033[K", m_err);
        m_progressShown = false;
    }
}

void Console::showProgress(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (!m_progressOnTerminal || now - m_lastProgress < std::chrono::milliseconds(100)) {
        return;
    }
    m_lastProgress = now;
    std::fprintf(m_err, "\r\033[K%s", text.c_str());
    std::fflush(m_err);
    m_progressShown = true;
}

void Console::appendToPane(const std::string& text, LogStyle style) {
    std::lock_guard guard(m_lock);
    clearProgress();
    const bool error = style == LogStyle::Error;
    if (error && m_colour) {
        std::fputs("\033[1;31m", m_out);
    }
    std::fputs(text.c_str(), m_out);
    if (error && m_colour) {
        std::fputs("\033[0m", m_out);
    }
    if (!text.empty()) {
        m_atLineStart = text.back() == '\n';
    }
    // A person watching sees each entry at once; a file or pipe gets whole buffers.
    if (m_colour) {
        std::fflush(m_out);
    }
}

void Console::onEntriesFound(std::uint64_t count) {
    std::lock_guard guard(m_lock);
    showProgress(LookupText(kTextProcessing) + "  " + std::to_string(count) + " " +
                 LookupText(kTextFilesAndFolders));
}

void Console::onBytesCopied(std::uint64_t done, std::uint64_t total) {
    std::lock_guard guard(m_lock);
    showProgress(sizeText(static_cast<std::int64_t>(done)) + " / " +
                 sizeText(static_cast<std::int64_t>(total)));
}

void Console::finish() {
    std::lock_guard guard(m_lock);
    clearProgress();
    if (!m_atLineStart) {
        std::fputc('\n', m_out);
        m_atLineStart = true;
    }
    std::fflush(m_out);
}

} // namespace tdv::cli

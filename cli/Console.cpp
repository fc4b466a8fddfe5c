#include "cli/Console.h"

#include <unistd.h>

#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {

std::string escapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            static const char digits[] = "0123456789abcdef";
            escaped += "\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 0xF];
        }
    }
    return escaped;
}

Console::Console(std::FILE* out, std::FILE* err, Verbosity verbosity)
    : m_out(out), m_err(err), m_verbosity(verbosity) {
    m_errOnTerminal = ::isatty(::fileno(err)) != 0;
    m_outOnTerminal = ::isatty(::fileno(out)) != 0;
    m_progressOnTerminal = m_errOnTerminal;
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

void Console::writeOut(const std::string& line) {
    if (m_verbosity == Verbosity::Quiet || line.empty()) {
        return;
    }
    clearProgress();
    std::fputs(line.c_str(), m_out);
    std::fputc('\n', m_out);
    // A person watching sees each entry at once; a file or pipe gets whole buffers.
    if (m_outOnTerminal) {
        std::fflush(m_out);
    }
}

void Console::writeErr(const std::string& line) {
    clearProgress();
    // Standard output first, so that where both go to one place the lines keep their order.
    std::fflush(m_out);
    std::fputs(m_errOnTerminal ? ("\033[1;31m" + line + "\033[0m\n").c_str()
                               : (line + "\n").c_str(),
               m_err);
    std::fflush(m_err);
}

void Console::closeLine() {
    if (m_lineOpen) {
        writeOut(m_line);
        m_line.clear();
        m_lineOpen = false;
    }
}

void Console::appendToPane(const std::string& text, LogStyle style) {
    std::lock_guard guard(m_lock);
    // The pane starts a new line with a line feed; anything else continues the line.
    const bool newLine = !text.empty() && text.front() == '\n';
    const std::string body = escapeControls(newLine ? std::string_view(text).substr(1) : text);
    switch (style) {
    case LogStyle::OperationHead:
    case LogStyle::OperationTail:
    case LogStyle::Plain:
    case LogStyle::Emphasised:
        if (newLine) {
            closeLine();
        }
        m_line += body;
        m_lineOpen = true;
        return;
    case LogStyle::Outcome:
        // "done", "skipped", "cancelled" end the entry they follow.
        m_line += body;
        m_lineOpen = true;
        closeLine();
        return;
    case LogStyle::Error:
        // An error ends the operation it follows: both go to standard error as one line.
        if (newLine) {
            closeLine();
        }
        writeErr(m_line + body);
        m_line.clear();
        m_lineOpen = false;
        return;
    case LogStyle::Warning:
        closeLine();
        writeErr(body);
        return;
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
    closeLine();
    clearProgress();
    std::fflush(m_out);
}

} // namespace tdv::cli

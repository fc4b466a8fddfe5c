/*
 * Writes a task's log entries to the front end's pane and, when logging is on, to a UTF-16LE log
 * file. The file is opened, locked and closed again for each entry. When it has grown past its
 * size limit it is renamed to its previous generation, or truncated when the rename fails.
 * CTaskLog holds notices and warnings back while an operation or plain line awaits its outcome, so
 * "done" stays on the entry's line. CRunReporter turns hook calls into those entries and counts
 * errors and warnings.
 */
#include "engine/TaskLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/Summary.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Utf.h"
#include "text/Formats.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// Loops over partial writes and retries after EINTR; any other failure returns false.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Low byte first: 'A' (0x0041) becomes 0x41, 0x00.
std::string utf16leBytes(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

} // namespace

std::string logTimestamp(std::time_t time) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    // The fallback has the same shape as a real timestamp.
    if (::localtime_r(&time, &local) == nullptr) {
        return "??? ??? ?? ??:??:?? ????";
    }
    // The day is padded with a space, as in ctime: the 5th gives "Thu Dec  5 09:07:03 2024".
    return formatString("%s %s %2d %02d:%02d:%02d %d", days[local.tm_wday % 7],
                        months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, local.tm_year + 1900);
}

std::string defaultLogFolder() {
    const std::string documents = documentsFolder();
    if (!documents.empty()) {
        return documents + "/Tandrevel-Logs";
    }
    return programFolder() + "/Tandrevel-Logs";
}

std::string logFolder(const STaskRecord& record) {
    std::string folder = record.LogPath.empty() ? defaultLogFolder() : record.LogPath;
    // Trailing slashes go, but a lone "/" is kept: "/logs//" gives "/logs", and "/" stays "/".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

std::string logFilePath(const STaskRecord& record) {
    std::string name = record.name;
    for (char& c : name) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    // A name of "a/b" gives "a_b.log"; ".." gives "_.log".
    if (name == "." || name == "..") {
        name = "_";
    }
    return logFolder(record) + "/" + name + ".log";
}

bool appendToLogFile(const STaskRecord& record, const std::string& text) {
    const std::string folder = logFolder(record);
    // A failure here is not reported; appendToLogFileAt returns false when it cannot open the
    // file.
    if (record.LogPath.empty()) {
        // The default folder may sit in a documents folder that does not exist yet.
        [[maybe_unused]] const int error = makeFolders(folder, 0755);
    }
    return appendToLogFileAt(folder, logFilePath(record), record.MaxLogSize, text,
                             std::time(nullptr));
}

std::string previousLogPath(const std::string& filePath) {
    constexpr std::string_view kExtension = ".log";
    // "/x/a.log" gives "/x/a.old.log"; "/x/a" gives "/x/a.old".
    if (filePath.ends_with(kExtension)) {
        return filePath.substr(0, filePath.size() - kExtension.size()) + ".old.log";
    }
    return filePath + ".old";
}

namespace {

// Opens the log file for appending and locks it. Another writer may have set the file aside
// while this one waited for the lock; then the file now at the path is opened instead. -1 on
// failure.
int openLockedLog(const std::string& filePath, struct stat& info) {
    // Each attempt checks that the locked file is still the one at the path, by device and inode.
    // After 16 mismatches it gives up with -1.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // O_APPEND makes every write land at the current end, even when another process has
        // appended meanwhile.
        const int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return -1;
        }
        struct stat atPath {};
        // flock blocks until the exclusive lock is held; fstat records the size that decides both
        // rotation and the byte-order mark.
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &info) != 0) {
            ::close(fd);
            return -1;
        }
        if (::stat(filePath.c_str(), &atPath) == 0 && atPath.st_dev == info.st_dev &&
            atPath.st_ino == info.st_ino) {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

} // namespace

bool appendToLogFileAt(const std::string& folder, const std::string& filePath,
                       std::int32_t maxLogKilobytes, const std::string& text, std::time_t now) {
    ::mkdir(folder.c_str(), 0755);
    struct stat info {};
    int fd = openLockedLog(filePath, info);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // Kilobytes to bytes in 64 bits: 1024 gives 1048576. A limit of 0 starts the file over
    // whenever it holds anything.
    const auto limit = static_cast<long long>(maxLogKilobytes) * 1024;
    if (static_cast<long long>(info.st_size) > limit) {
        // The log starts over, keeping one previous generation beside it, so the beginning of a
        // long run survives its end. The lock is held on the old file until the new one is
        // open; writers waiting for it then find the new file at the path.
        if (::rename(filePath.c_str(), previousLogPath(filePath).c_str()) == 0) {
            // info now describes the new file, whose size of 0 brings the byte-order mark. The old
            // descriptor, and with it the lock, is closed only after this call.
            const int fresh = openLockedLog(filePath, info);
            ::close(fd);
            fd = fresh;
            ok = fd >= 0;
        } else {
            // Without a rename the file is emptied in place, so no previous generation is kept;
            // the zero size makes the mark be written again.
            ok = ::ftruncate(fd, 0) == 0;
            info.st_size = 0;
        }
    }
    if (ok) {
        std::u16string entry = utf8ToUtf16(logTimestamp(now) + " - " + text + "\r\n");
        // The entry is cut to 4095 units. When the last kept unit is a high surrogate, it goes
        // too, leaving 4094.
        if (entry.size() > kLogEntryLimit) {
            std::size_t cut = kLogEntryLimit;
            // Never leave half of a surrogate pair.
            if (entry[cut - 1] >= 0xD800 && entry[cut - 1] <= 0xDBFF) {
                --cut;
            }
            entry.resize(cut);
        }
        // FF FE marks UTF-16LE, written only at the start of an empty file.
        std::string bytes = info.st_size == 0 ? std::string("\xFF\xFE", 2) : std::string();
        bytes += utf16leBytes(entry);
        ok = writeAll(fd, bytes.data(), bytes.size());
    }
    // fd is -1 when opening the fresh file failed.
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

CTaskLog::CTaskLog(const STaskRecord& record, LogSink* sink) : m_record(record), m_sink(sink) {}

void CTaskLog::toPane(const std::string& text, LogStyle style) {
    if (m_sink != nullptr) {
        m_sink->appendToPane(text, style);
    }
}

void CTaskLog::toFile(const std::string& text) {
    // With logging off, the entry reaches only the pane.
    if (!m_record.UseLog) {
        return;
    }
    // CR LF ends an entry in the file, so a name or a server's reply holding one could forge a
    // dated entry of its own. The entry's own line feeds (before an operation, after the closing
    // line) are the only control characters that stay.
    const std::size_t begin = text.find_first_not_of('\n');
    // Empty text, or text of line feeds only, is written as it stands.
    if (begin == std::string::npos) {
        appendToLogFile(m_record, text);
        return;
    }
    // Only the middle is escaped: in "\nCopy \"a\r\nb\"", the leading line feed stays and the
    // inner CR LF goes to escapeControls.
    const std::size_t end = text.find_last_not_of('\n') + 1;
    appendToLogFile(m_record,
                    text.substr(0, begin) +
                        escapeControls(std::string_view(text).substr(begin, end - begin)) +
                        text.substr(end));
}

void CTaskLog::operationEntry(int operationText, const std::string& path,
                              const std::string& secondPath, int reasonText) {
    std::string head = "\n" + LookupText(operationText);
    if (reasonText >= 0) {
        head += " (" + LookupText(reasonText) + ")";
    }
    std::string paths = " \"" + path + "\"";
    if (!secondPath.empty()) {
        paths += " " + LookupText(kTextTo) + " \"" + secondPath + "\"";
    }
    // Lines held for the previous entry are written before this entry opens. The pane gets the
    // paths followed by "......", the file gets them without.
    writeHeldLines();
    toPane(head, LogStyle::OperationHead);
    toPane(paths + "......", LogStyle::OperationTail);
    toFile(head + paths);
    m_awaitingOutcome = true;
}

void CTaskLog::outcomeEntry(int outcomeText) {
    outcomeEntry(LookupText(outcomeText));
}

void CTaskLog::outcomeEntry(const std::string& text) {
    toPane(text, LogStyle::Outcome);
    toFile(text);
    // Ending the wait first lets the held lines follow the outcome rather than be held again.
    m_awaitingOutcome = false;
    writeHeldLines();
}

void CTaskLog::plainLine(const std::string& text, bool emphasised) {
    writeHeldLines();
    toPane("\n" + text, emphasised ? LogStyle::Emphasised : LogStyle::Plain);
    toFile(text);
    // A plain line also awaits an outcome, so a later "cancelled" can share its line.
    m_awaitingOutcome = true;
}

void CTaskLog::noticeLine(const std::string& text) {
    lineOfItsOwn(text, LogStyle::Plain);
}

void CTaskLog::lineOfItsOwn(const std::string& text, LogStyle style) {
    if (m_awaitingOutcome) {
        m_heldLines.emplace_back(text, style);
        return;
    }
    toPane("\n" + text, style);
    toFile(text);
}

void CTaskLog::writeHeldLines() {
    // std::exchange empties the member before the loop, so the lines are written once.
    for (const auto& [text, style] : std::exchange(m_heldLines, {})) {
        toPane("\n" + text, style);
        toFile(text);
    }
}

void CTaskLog::errorEntry(const std::string& text) {
    toPane(text, LogStyle::Error);
    toFile(text);
    m_awaitingOutcome = false;
    writeHeldLines();
}

void CTaskLog::errorEntry(int systemErrorCode) {
    std::string text = std::strerror(systemErrorCode);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // Line feeds are trimmed first, then carriage returns.
    while (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    errorEntry(text);
}

void CTaskLog::automaticRefusal(const std::string& text) {
    const std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string::npos) {
        plainLine(text, true);
        return;
    }
    // For "Not found\n/data", the log shows "/data", then "...", then "Not found" as an error
    // entry.
    plainLine(text.substr(lineEnd + 1), false);
    plainLine("...", false);
    errorEntry(text.substr(0, lineEnd));
}

void CTaskLog::warningEntry(const std::string& text) {
    lineOfItsOwn(LookupText(kTextWarning) + ": " + text, LogStyle::Warning);
}

void CTaskLog::closingLine(std::uint32_t errorCount, std::int64_t elapsedSeconds,
                           std::uint32_t warningCount) {
    plainLine(summaryLine(errorCount, elapsedSeconds, warningCount), true);
    // plainLine left the log awaiting an outcome; clearing it lets later lines appear at once.
    m_awaitingOutcome = false;
}

void CRunReporter::operation(int operationText, const std::string& path,
                             const std::string& secondPath, int reasonText, bool done) {
    // The "done" is dropped when an error came after the operation began.
    if (done) {
        if (!m_operationFailed) {
            m_log.outcomeEntry(kTextDone);
        }
        return;
    }
    m_operationFailed = false;
    m_lastOperationPath = path;
    m_log.operationEntry(operationText, path, secondPath, reasonText);
}

void CRunReporter::warning(const std::string& text) {
    ++m_warnings;
    m_log.warningEntry(text);
}

void CRunReporter::error(const std::string& text, int code) {
    ++m_errors;
    ++m_totalErrors;
    m_operationFailed = true;
    // Code 0 writes the text alone. Otherwise the system message is written, prefixed with the
    // text unless the text is the last operation's path: an error on "/c" gives "/c: No such file
    // or directory".
    if (code == 0) {
        m_log.errorEntry(text);
        return;
    }
    std::string message = std::strerror(code);
    // Right after the operation it failed, the message alone says enough; elsewhere it needs
    // the path.
    if (text != m_lastOperationPath) {
        message = text + ": " + message;
    }
    m_log.errorEntry(message);
}

} // namespace tdv

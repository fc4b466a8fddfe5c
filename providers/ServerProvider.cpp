/*
 * Holds what the FTP and SFTP providers share: joining paths in URLs whose folders end in "/",
 * turning dates into seconds since 1970, noticing a local file that changed during an upload, and
 * making server text fit for a message. Each listed name passes through deliver, which reports
 * unusable names, sends upload leftovers to onTemporary and the rest to onEntry.
 */
#include "providers/ServerProvider.h"

#include <random>

#include "platform/Format.h"
#include "platform/SafeCopy.h"

namespace tdv {

void trimTrailing(std::string& text, char c) {
    while (!text.empty() && text.back() == c) {
        text.pop_back();
    }
}

std::int64_t civilToUnix(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                         unsigned minute, unsigned second) {
    // Years are counted from March, so January and February belong to the year before; era
    // division rounds down for negative years. Traced for 1970-01-01: year 1969, era 4, yearOfEra
    // 369, dayOfYear 306, dayOfEra 135080, days 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t days = era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
    return days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

std::int64_t unixFromUtc(const std::tm& utc) {
    // tm_year counts from 1900 and tm_mon from 0.
    return civilToUnix(utc.tm_year + 1900, static_cast<unsigned>(utc.tm_mon + 1),
                       static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                       static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec));
}

// Snapshots the open file's size and times; false when fstat fails.
bool sourceStateOf(int fd, SSourceState& state) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    state.size = info.st_size;
    state.modified = info.st_mtim;
    state.changed = info.st_ctim;
    return true;
}

bool sameSourceState(const SSourceState& before, const SSourceState& after) {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // The change time is compared too, so a write followed by setting the modification time back
    // still counts.
    return before.size == after.size && same(before.modified, after.modified) &&
           same(before.changed, after.changed);
}

std::string sourceChangedText(const std::string& path) {
    return "The local file changed while it was uploaded to " + path +
           ": the upload was removed and the file on the server left as it was";
}

std::string printable(std::string_view text) {
    // At most 300 bytes are shown, with "..." after a longer text; control bytes become \r, \n, \t
    // or \xNN.
    constexpr std::size_t kShown = 300;
    std::string shown;
    for (const char c : text.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            shown += formatString("\\x%02X", byte);
        } else {
            shown += c;
        }
    }
    if (text.size() > kShown) {
        shown += "...";
    }
    return shown;
}

void CServerProvider::JoinPath(std::string& path, const std::string& name) const {
    trimTrailing(path, '/');
    if (name.empty() || name[0] != '/') {
        path += '/';
    }
    path += name;
}

void CServerProvider::JoinFolder(std::string& path, const std::string& name) const {
    JoinPath(path, name);
    path += '/';
}

void CServerProvider::ToRemoteFolder(std::string& base, const std::string& relative) const {
    if (relative.empty()) {
        return;
    }
    trimTrailing(base, '/');
    if (relative[0] != '/') {
        base += '/';
    }
    base += relative;
    if (base.back() != '/') {
        base += '/';
    }
}

int CServerProvider::Connect(std::vector<std::string>& credentials, bool /*nonInteractive*/,
                             const StopToken& /*stop*/) {
    // Only the first two strings are used, as user and password; extra ones are ignored.
    if (credentials.size() < 2) {
        return kCloudFailed;
    }
    m_user = credentials[0];
    m_password = credentials[1];
    return kCloudOk;
}

std::string CServerProvider::temporaryName() {
    // One generator per thread, seeded once; the name is the prefix, 16 hex digits, then the
    // suffix.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return formatString("%.*s%016llx%.*s", static_cast<int>(kTemporaryPrefix.size()),
                        kTemporaryPrefix.data(), static_cast<unsigned long long>(random()),
                        static_cast<int>(kTemporarySuffix.size()), kTemporarySuffix.data());
}

// Skipped names return true so the listing goes on; only onEntry returning false stops it.
bool CServerProvider::deliver(std::string_view name, const SCloudEntry& entry) const {
    // Listings of hidden names name the folder itself and its parent too: no entries.
    if (name == "." || name == "..") {
        return true;
    }
    // A name with a line break cannot be asked for again (an FTP command ends at the first one).
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos ||
        name.find_first_of("\r\n") != std::string_view::npos) {
        reportError("Entry skipped: the server listed the name \"" + printable(name) + "\"");
        return true;
    }
    // Names of uploads in progress go to onTemporary, never to onEntry.
    if (isTemporaryName(name)) {
        if (onTemporary) {
            SCloudEntry temporary = entry;
            temporary.name.assign(name);
            onTemporary(temporary);
        }
        return true;
    }
    if (!onEntry) {
        return true;
    }
    SCloudEntry copy = entry;
    copy.name.assign(name);
    return onEntry(copy.name, copy);
}

} // namespace tdv

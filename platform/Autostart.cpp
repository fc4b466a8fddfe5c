#include "platform/Autostart.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/LocalFiles.h"
#include "platform/Paths.h"

namespace tdv {
namespace {

// One argument in double quotes, with the characters the desktop-entry quoting rules reserve
// escaped; "%" is a field code anywhere in Exec, so it doubles.
std::string quoteArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The escapes of a desktop-entry string value, applied over the quoting (a reader undoes them
// first): a backslash in the quoted argument becomes four in the file.
std::string escapeValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += c;
            break;
        }
    }
    return escaped;
}

} // namespace

std::string autostartEntryPath() {
    // userConfigFolder() is $XDG_CONFIG_HOME/Tandrevel; the autostart folder is its sibling.
    return folderOfFile(userConfigFolder()) + "/autostart/tandrevel.desktop";
}

bool autostartEntryExists() {
    struct stat info {};
    return ::stat(autostartEntryPath().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string autostartExecLine(const std::string& programPath) {
    return escapeValue(quoteArgument(programPath)) + " h";
}

int writeAutostartEntry(const std::string& programPath) {
    const std::string path = autostartEntryPath();
    if (const int error = makeFolders(folderOfFile(path), 0700); error != 0) {
        return error;
    }
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Tandrevel\n"
                              "Comment=File synchronization and backup\n"
                              "Exec=" +
                              autostartExecLine(programPath) +
                              "\n"
                              "Icon=tandrevel\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    int error = writeAll(fd, entry);
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return error;
}

int removeAutostartEntry() {
    if (::unlink(autostartEntryPath().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return errno;
    }
    return 0;
}

} // namespace tdv

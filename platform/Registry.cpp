/*
 * Reads and writes the small program settings in an INI file in the user's configuration folder,
 * through Qt's QSettings. A CXRegistry opens one key at a time: the program's own key maps to the
 * top level of the file, and any other key becomes a group prefix on every value name. Writes sync
 * to disk at once, and close syncs again when the key was opened for writing. QSettings status
 * codes are turned into errno values.
 */
#include "platform/Registry.h"

#include <cerrno>

#include <QSettings>
#include <QString>

#include "platform/Paths.h"

namespace tdv {
namespace {

int statusToErrno(QSettings::Status status) {
    switch (status) {
    case QSettings::NoError:
        return 0;
    case QSettings::AccessError:
        return EACCES;
    case QSettings::FormatError:
        return EINVAL;
    }
    // Reached for any status not listed above.
    return EIO;
}

} // namespace

CXRegistry::CXRegistry() = default;

CXRegistry::~CXRegistry() {
    close();
}

std::string CXRegistry::filePath() {
    return userConfigFolder() + "/Tandrevel.conf";
}

int CXRegistry::open(const std::string& key, Access access) {
    // Closing first syncs any key that was opened for writing before the new one replaces it.
    close();
    if (access == Access::Write) {
        if (const int error = ensureUserConfigFolder(); error != 0) {
            return error;
        }
    }
    m_settings =
        std::make_unique<QSettings>(QString::fromStdString(filePath()), QSettings::IniFormat);
    // Writing is allowed later only when the key was opened with Access::Write.
    m_access = access;
    // Other keys become INI sections named after the key; "\" would read as a key separator.
    m_group.clear();
    if (key != kProgramKey) {
        for (const char c : key) {
            // "Software\\Other" becomes the prefix "Software/Other/", so a value "Size" is stored
            // under "Software/Other/Size".
            m_group += c == '\\' ? '/' : c;
        }
        m_group += '/';
    }
    // The status is read right after construction, so a file that cannot be read or parsed fails
    // open.
    return statusToErrno(m_settings->status());
}

int CXRegistry::close() {
    if (!m_settings) {
        return 0;
    }
    int error = 0;
    // A read-only key has nothing to flush, so closing it always returns 0.
    if (m_access == Access::Write) {
        m_settings->sync();
        error = statusToErrno(m_settings->status());
    }
    m_settings.reset();
    return error;
}

std::string CXRegistry::valueKey(const std::string& name) const {
    return m_group + name;
}

std::optional<std::uint32_t> CXRegistry::readNumber(const std::string& name) const {
    if (!m_settings) {
        return std::nullopt;
    }
    const QVariant value = m_settings->value(QString::fromStdString(valueKey(name)));
    bool ok = false;
    const uint number = value.toUInt(&ok);
    // Both a missing value and text that is not an unsigned number ("abc") give nothing, not 0.
    if (!value.isValid() || !ok) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

std::optional<std::string> CXRegistry::readText(const std::string& name) const {
    if (!m_settings) {
        return std::nullopt;
    }
    const QVariant value = m_settings->value(QString::fromStdString(valueKey(name)));
    if (!value.isValid()) {
        return std::nullopt;
    }
    // Any stored value is returned in its text form.
    return value.toString().toStdString();
}

int CXRegistry::writeNumber(const std::string& name, std::uint32_t value) {
    if (!m_settings || m_access != Access::Write) {
        return EBADF;
    }
    m_settings->setValue(QString::fromStdString(valueKey(name)), static_cast<uint>(value));
    // The sync after every write is what puts the value on disk when this returns 0.
    m_settings->sync();
    return statusToErrno(m_settings->status());
}

} // namespace tdv

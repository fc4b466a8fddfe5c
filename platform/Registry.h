// CXRegistry: the user's small per-program settings that live outside settings.dat (the interface
// language). Stored in Tandrevel.conf (INI) in the user's configuration folder. An object opens
// one key; values written through it reach the file at the latest when it is closed or destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QSettings;

namespace tdv {

class CXRegistry {
public:
    // The program's own key. Its values are the top level of Tandrevel.conf.
    static constexpr const char* kProgramKey = "Software\\Tandrevel 64-bit";

    enum class Access { Read, Write };

    CXRegistry();
    ~CXRegistry();
    CXRegistry(const CXRegistry&) = delete;
    CXRegistry& operator=(const CXRegistry&) = delete;

    // Opens the key, created when missing (on the first write). Returns 0 or an errno code.
    // Opening for writing creates the configuration folder.
    [[nodiscard]] int open(const std::string& key, Access access);
    // Writes pending values; returns 0 or an errno code (EACCES when the file is not writable).
    int close();
    [[nodiscard]] bool isOpen() const { return m_settings != nullptr; }

    // A 32-bit number value; nothing when the key is not open, the value is missing or is not a
    // number.
    [[nodiscard]] std::optional<std::uint32_t> readNumber(const std::string& name) const;
    // A text value; nothing when the key is not open or the value is missing.
    [[nodiscard]] std::optional<std::string> readText(const std::string& name) const;
    // Returns 0 or an errno code; the value is on disk when this returns 0.
    [[nodiscard]] int writeNumber(const std::string& name, std::uint32_t value);

    // The file behind every key.
    [[nodiscard]] static std::string filePath();

private:
    [[nodiscard]] std::string valueKey(const std::string& name) const;

    std::unique_ptr<QSettings> m_settings;
    std::string m_group;
    Access m_access = Access::Read;
};

} // namespace tdv

// A private temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace tdv::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return m_path; }
    // path() + "/" + relative
    [[nodiscard]] std::string operator/(const std::string& relative) const;

    // Writes a file below the folder, making its parent folders.
    void writeFile(const std::string& relative, const std::string& bytes) const;

private:
    std::string m_path;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_hadOld = false;
};

} // namespace tdv::test

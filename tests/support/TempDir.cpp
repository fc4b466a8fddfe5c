/*
 * TempDir makes a unique folder under TMPDIR, or /tmp when TMPDIR is unset or empty, and throws
 * when it cannot. Its destructor uses the error_code overloads so that cleanup never throws.
 * ScopedEnv records whether the variable existed and its old value, so destruction either restores
 * the value or unsets the variable.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tdv::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tandrevel-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place inside the buffer and creates the folder, so pattern
    // then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Each folder is made writable and searchable as the iterator reaches it, before the
        // iterator enters it, so descent and remove_all both succeed. Links are skipped because
        // permissions follows them and would change something outside the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::operator/(const std::string& relative) const {
    return m_path + "/" + relative;
}

void TempDir::writeFile(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path file = *this / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check after writing also catches an open failure, since writing to an unopened stream
    // sets failbit.
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
        m_old = old;
        m_hadOld = true;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_hadOld) {
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

} // namespace tdv::test

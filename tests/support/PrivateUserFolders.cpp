#include "tests/support/PrivateUserFolders.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/Paths.h"
#include "tests/support/TempDir.h"

namespace tdv::test {
namespace {

constexpr const char* kForbidden = "TANDREVEL_FORBIDDEN_FOLDERS_FOR_TESTING";

// The folders a user's session names as its own.
std::vector<std::string> usersFolders() {
    std::vector<std::string> folders;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
        folders.emplace_back(entry->pw_dir);
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
            folders.emplace_back(value);
        }
    }
    return folders;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tests: %s\n", message.c_str());
    std::exit(1);
}

} // namespace

PrivateUserFolders::PrivateUserFolders() {
    // Kept from an outer test run, so that its folders stay forbidden too.
    std::string forbidden;
    if (const char* outer = std::getenv(kForbidden); outer != nullptr) {
        forbidden = outer;
    }
    for (const std::string& folder : usersFolders()) {
        forbidden += (forbidden.empty() ? "" : ":") + folder;
    }
    ::setenv(kForbidden, forbidden.c_str(), 1);
    try {
        m_root = std::make_unique<TempDir>();
    } catch (const std::exception& error) {
        fail(std::string("cannot make the private user folders: ") + error.what());
    }
    // Passes the guard, or ends the process naming the folder it lies in.
    refuseForbiddenUserFolder(m_root->path());
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_STATE_HOME", "home/.local/state"},
        {"XDG_RUNTIME_DIR", "run"},
    };
    for (const auto& [variable, relative] : folders) {
        const std::string path = *m_root / relative;
        std::error_code error;
        std::filesystem::create_directories(path, error);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        if (error) {
            fail("cannot make " + path + ": " + error.message());
        }
        ::setenv(variable, path.c_str(), 1);
    }
    // The user's keyring and keys are reached through these, not through the folders above.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("SSH_AUTH_SOCK");
}

PrivateUserFolders::~PrivateUserFolders() = default;

} // namespace tdv::test

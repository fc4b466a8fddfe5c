// The test programs' stand-ins for the user's folders, and the guard that keeps a test away from
// the real ones.
#include <cstdlib>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Paths.h"
#include "platform/Trash.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

// Looks up the home folder that the password database records for the real user id, independent of
// HOME. Returns "" when there is no entry or no folder, so callers only need to test for empty.
std::string passwordHome() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Returns the variable's value, or "" when it is unset, so an unset and an empty variable read the
// same.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

TEST(UserFolders, TestsRunWithPrivateFoldersOfTheirOwn) {
    const std::string home = variable("HOME");
    ASSERT_FALSE(home.empty());
    // The test run must have moved HOME away from the home folder in the password database.
    EXPECT_NE(home, passwordHome());
    // root is HOME cut at its last slash, its parent folder: HOME "/tmp/run/home" gives
    // "/tmp/run". A HOME without a slash makes rfind return npos, and substr then keeps the whole
    // string.
    const std::string root = home.substr(0, home.rfind('/'));
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << root;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR"}) {
        // The appended "/" makes the check match whole path components, so a sibling such as
        // "/tmp/run2" would not pass for root "/tmp/run".
        EXPECT_TRUE(variable(name).starts_with(root + "/")) << name << "=" << variable(name);
    }
    // The library's own lookups must land under root too, not only the raw variables.
    EXPECT_TRUE(userConfigFolder().starts_with(root + "/"));
    EXPECT_TRUE(homeTrashFolder().starts_with(root + "/"));
    // The user's keyring and SSH agent are out of reach.
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    EXPECT_EQ(std::getenv("SSH_AUTH_SOCK"), nullptr);
}

// One way a test could reach the real home: the environment changes made before the call, and the
// lookup whose result should trip the guard.
struct ReachCase {
    const char* name;
    // Variables to set ("" unsets), relative to the case's folder when they start with "~".
    std::vector<std::pair<const char*, std::string>> environment;
    std::function<std::string()> folder;
};

// gtest prints a test parameter through this overload, so failure messages show the case name
// rather than the struct's raw bytes.
void PrintTo(const ReachCase& c, std::ostream* out) {
    *out << c.name;
}

class UserFoldersGuard : public testing::TestWithParam<ReachCase> {};

// Each case stands the real user's home at <dir>/real (forbidden) with the temporary folder
// elsewhere, and reaches for it the way a careless test would.
TEST_P(UserFoldersGuard, ATestReachingTheUsersOwnFoldersEndsInsteadOfTouchingThem) {
    const test::TempDir dir;
    // The forbidden list is separated by colons. Putting the real folder between two other entries
    // shows that the guard checks every entry, not just the first or the last.
    const test::ScopedEnv forbidden("TANDREVEL_FORBIDDEN_FOLDERS_FOR_TESTING",
                                    "/nowhere:" + (dir / "real") + ":/elsewhere");
    // TMPDIR lies inside the forbidden folder, so the guard must tell the temporary folder apart
    // from the rest of it.
    const test::ScopedEnv temporary("TMPDIR", dir / "real/tmp");
    std::vector<std::unique_ptr<test::ScopedEnv>> environment;
    for (const auto& [name, value] : GetParam().environment) {
        // A leading "~" stands for the case's folder: "~/real" becomes dir.path() + "/real". Every
        // other value, including "", passes through unchanged.
        const std::string resolved = value.starts_with("~") ? dir.path() + value.substr(1) : value;
        environment.push_back(std::make_unique<test::ScopedEnv>(name, resolved));
        // The ScopedEnv stays in the vector until the test ends. For an empty value the variable
        // is also removed with unsetenv, so the lookup sees it unset rather than set to "".
        if (resolved.empty()) {
            ::unsetenv(name);
        }
    }
    // EXPECT_DEATH runs the lookup in a child process. The test passes only if that child dies
    // with a message that names the forbidden folder.
    EXPECT_DEATH((void)GetParam().folder(), "reached the user's own folder " + (dir / "real"));
}

INSTANTIATE_TEST_SUITE_P(Reaches, UserFoldersGuard,
                         testing::Values(ReachCase{"Home",
                                                   {{"HOME", "~/real"}},
                                                   [] {
                                                       return homeFolder();
                                                   }},
                                         ReachCase{"HomeWithSlash",
                                                   {{"HOME", "~/real/"}},
                                                   [] {
                                                       // A trailing slash must not let the home folder slip
                                                       // past the guard.
                                                       return homeFolder();
                                                   }},
                                         ReachCase{"ConfigFolderThroughHome",
                                                   {{"HOME", "~/real"}, {"XDG_CONFIG_HOME", ""}},
                                                   [] {
                                                       // XDG_CONFIG_HOME is unset, leaving HOME as the only
                                                       // source for the config folder.
                                                       return userConfigFolder();
                                                   }},
                                         ReachCase{"ConfigFolder",
                                                   {{"XDG_CONFIG_HOME", "~/real/.config"}},
                                                   [] {
                                                       return userConfigFolder();
                                                   }},
                                         ReachCase{"Trash",
                                                   {{"XDG_DATA_HOME", "~/real/.local/share"}},
                                                   [] {
                                                       return homeTrashFolder();
                                                   }},
                                         ReachCase{
                                             "Documents",
                                             {{"HOME", "~/real"}, {"XDG_CONFIG_HOME", "~/config"}},
                                             [] {
                                                 // XDG_CONFIG_HOME points outside the forbidden
                                                 // folder while HOME points inside it.
                                                 return documentsFolder();
                                             }}),
                         [](const testing::TestParamInfo<ReachCase>& testInfo) {
                             return std::string(testInfo.param.name);
                         });

TEST(UserFoldersGuard, LetsTheTemporaryFolderAndOtherFoldersPass) {
    const test::TempDir dir;
    const test::ScopedEnv forbidden("TANDREVEL_FORBIDDEN_FOLDERS_FOR_TESTING", dir / "real");
    const test::ScopedEnv temporary("TMPDIR", dir / "real/tmp");
    // The temporary folder and a path inside it pass even though they lie under the forbidden
    // folder. "realm" and "other/real" pass because the forbidden path must match whole leading
    // components, not a bare prefix or a later component.
    for (const std::string& path :
         {dir / "real/tmp", dir / "real/tmp/home/.config", dir / "realm", dir / "other/real"}) {
        // A permitted path comes back unchanged.
        EXPECT_EQ(refuseForbiddenUserFolder(path), path);
    }
}

TEST(UserFoldersGuard, WithoutAHomeTheUsersOwnIsReached) {
    const std::string real = passwordHome();
    // Without a home in the password database, or with "/" as that home, there is no folder of the
    // user's own to reach.
    if (real.empty() || real == "/") {
        GTEST_SKIP() << "this user has no home folder";
    }
    // With HOME absent, homeFolder is expected to die rather than hand back the user's own folder.
    const test::ScopedEnv home("HOME", "");
    ::unsetenv("HOME");
    EXPECT_DEATH((void)homeFolder(), "reached the user's own folder");
}

} // namespace
} // namespace tdv

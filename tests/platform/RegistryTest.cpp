/*
 * Checks CXRegistry, which stores numbers under named keys in a configuration file below
 * XDG_CONFIG_HOME. Each test points that variable into its own temporary home. It then opens a key
 * for reading or writing and reads or writes numbers through it. open and writeNumber return 0 or
 * an errno value, and readNumber returns nothing for any value it cannot give as a number.
 */
#include "platform/Registry.h"

#include <cerrno>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/Paths.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    test::TempDir home;
    // Declared after home so that it is built after it, since its value is a path inside home.
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", home / "config"};
};

TEST_F(RegistryTest, NumberWrittenThroughOneKeyIsReadThroughAnother) {
    {
        CXRegistry key;
        ASSERT_EQ(key.open(CXRegistry::kProgramKey, CXRegistry::Access::Write), 0);
        ASSERT_EQ(key.writeNumber("Lang", 1031), 0);
    }
    CXRegistry key;
    // A second object reads the number, so the number must have been kept outside the first one.
    ASSERT_EQ(key.open(CXRegistry::kProgramKey, CXRegistry::Access::Read), 0);
    EXPECT_EQ(key.readNumber("Lang"), 1031u);
    EXPECT_EQ(key.readNumber("Missing"), std::nullopt);
    EXPECT_EQ(CXRegistry::filePath(), home / "config/Tandrevel/Tandrevel.conf");
}

TEST_F(RegistryTest, WritingMakesAPrivateFolder) {
    CXRegistry key;
    ASSERT_EQ(key.open(CXRegistry::kProgramKey, CXRegistry::Access::Write), 0);
    struct stat info {};
    ASSERT_EQ(::stat(userConfigFolder().c_str(), &info), 0);
    // Only the owner may read, write or enter the configuration folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, MissingFileAndForeignValuesReadAsNothing) {
    CXRegistry key;
    ASSERT_EQ(key.open(CXRegistry::kProgramKey, CXRegistry::Access::Read), 0);
    EXPECT_EQ(key.readNumber("Lang"), std::nullopt);

    // A stored value that is not a number reads as nothing, not as zero.
    home.writeFile("config/Tandrevel/Tandrevel.conf", "[General]\nLang=german\n");
    CXRegistry reopened;
    ASSERT_EQ(reopened.open(CXRegistry::kProgramKey, CXRegistry::Access::Read), 0);
    EXPECT_EQ(reopened.readNumber("Lang"), std::nullopt);
}

TEST_F(RegistryTest, KeysDoNotShareValues) {
    CXRegistry program;
    ASSERT_EQ(program.open(CXRegistry::kProgramKey, CXRegistry::Access::Write), 0);
    ASSERT_EQ(program.writeNumber("Lang", 1), 0);
    CXRegistry other;
    ASSERT_EQ(other.open("Software\\Other", CXRegistry::Access::Write), 0);
    ASSERT_EQ(other.writeNumber("Lang", 2), 0);
    EXPECT_EQ(program.readNumber("Lang"), 1u);
    EXPECT_EQ(other.readNumber("Lang"), 2u);
}

TEST_F(RegistryTest, UnwritableFolderIsReportedNotIgnored) {
    // A file where the configuration folder belongs cannot be written into, even by root.
    home.writeFile("config/Tandrevel", "not a folder");
    CXRegistry key;
    // open reports the errno from making the folder, and a later write still fails.
    EXPECT_EQ(key.open(CXRegistry::kProgramKey, CXRegistry::Access::Write), ENOTDIR);
    EXPECT_NE(key.writeNumber("Lang", 1031), 0);
}

} // namespace
} // namespace tdv

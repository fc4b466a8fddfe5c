// The start checks of synchronizations and backups compare what folders are, not how their
// paths are spelt: one folder reached two ways is one folder, one inside the other is nested,
// and names that differ only in case are two folders on a case-sensitive file system.
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/BackupRun.h"
#include "engine/SyncRun.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

// How the two locations relate, read as first versus second. FirstInSecond means the first lies
// inside the second. Synchronizations give both nestings one refusal, while backups name which
// side holds the other.
enum class Expect { Accepted, Same, FirstInSecond, SecondInFirst };

class StartChecks : public ::testing::Test {
protected:
    // A home folder as a user has it; the temporary folder lies on a case-sensitive file system.
    StartChecks() {
        // "Data" beside "data" and "Photos/sub" beside "photos/sub" only exist as separate folders
        // on a case-sensitive file system. "Photos2" shares its opening letters with "Photos"
        // without lying inside it.
        for (const char* folder : {"Data", "data", "Photos/sub", "photos/sub", "Photos2"}) {
            fs::create_directories(home / folder);
        }
        // DataLink leads to Data and SubLink into Photos/sub, so a check has to resolve links to
        // see that these are the same folder or a nested one.
        fs::create_directory_symlink(home / "Data", home / "DataLink");
        fs::create_directory_symlink(home / "Photos/sub", home / "SubLink");
    }

    test::TempDir home;
};

TEST_F(StartChecks, SyncAndBackupRefuseTheSameFolderAndNestingAlike) {
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        Expect expect;
    };
    // For example, "photos/../Data" goes down into photos and back up, ending at Data, so it is
    // Same. "Photos" against "Photos2" must stay Accepted, although a plain comparison of the text
    // would find one name beginning the other.
    const Case cases[] = {
        {"names differing in case are two folders", home / "Data", home / "data", Expect::Accepted},
        {"a link to the folder is the folder", home / "Data", home / "DataLink", Expect::Same},
        {"a trailing slash changes nothing", home / "Data", home / "Data/", Expect::Same},
        {"a detour through .. is the folder", home / "Data", home / "photos/../Data", Expect::Same},
        {"inside a folder of another case is not nested", home / "Photos", home / "photos/sub",
         Expect::Accepted},
        {"a sub-folder is nested", home / "Photos", home / "Photos/sub", Expect::SecondInFirst},
        {"the other way round too", home / "Photos/sub", home / "Photos", Expect::FirstInSecond},
        {"a link into a sub-folder is nested", home / "Photos", home / "SubLink",
         Expect::SecondInFirst},
        {"a name that only begins the same is apart", home / "Photos", home / "Photos2",
         Expect::Accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        STaskRecord sync;
        sync.kind = kTaskTwoWay;
        sync.leftPath = c.first;
        sync.rightPath = c.second;
        // An empty string is acceptance; any other text is the refusal shown.
        const std::string syncRefusal = checkSyncLocations(sync);
        switch (c.expect) {
        case Expect::Accepted:
            EXPECT_EQ(syncRefusal, "");
            break;
        case Expect::Same:
            EXPECT_EQ(syncRefusal, "Left and right folders cannot be the same");
            break;
        case Expect::FirstInSecond:
        // Both directions of nesting fall through to the same sync refusal.
        case Expect::SecondInFirst:
            EXPECT_EQ(syncRefusal, "Cannot synchronize nested folders");
            break;
        }

        // For a backup the left path is the source and the right path the destination. So Photos
        // against Photos/sub is SecondInFirst, a destination inside its source.
        STaskRecord backup;
        backup.kind = kTaskBackup;
        backup.leftPath = c.first;
        backup.rightPath = c.second;
        // Output lists filled by the check; this test reads only the returned refusal.
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        const std::string backupRefusal = checkBackupLocations(backup, sources, destinations);
        const char* expected = c.expect == Expect::Same            ? "its own source folder"
                               : c.expect == Expect::SecondInFirst ? "a folder inside its source"
                               : c.expect == Expect::FirstInSecond
                                   ? "a folder that holds its source"
                                   : nullptr;
        if (expected == nullptr) {
            EXPECT_EQ(backupRefusal, "");
        } else {
            // Matched by find rather than equality, because the refusal goes on after this phrase
            // with the two locations it compared.
            EXPECT_NE(backupRefusal.find(std::string("A backup cannot go into ") + expected),
                      std::string::npos)
                << backupRefusal;
        }
    }
}

// Server locations cannot be asked what they are: they relate by server (scheme, host without
// regard to case, port with its default) and then by path, whatever the trailing "/" and the
// user named in them.
TEST(StartChecksOnServers, NestedAndSameServerFoldersAreRefused) {
    struct Case {
        const char* first;
        const char* second;
        Expect expect;
    };
    const Case cases[] = {
        {"sftp://h/a/", "sftp://h/a/b/", Expect::SecondInFirst},
        {"sftp://h/a/b/", "sftp://h/a/", Expect::FirstInSecond},
        {"sftp://h/a/", "sftp://h/a", Expect::Same},
        {"ftp://h/a//b/", "ftp://h/a/b", Expect::Same},
        {"sftp://H:22/a/", "sftp://me@h/a/b", Expect::SecondInFirst},
        {"ftp://h:21/data/", "ftp://H/data/", Expect::Same},
        {"sftp://h/a/", "sftp://h/ab/", Expect::Accepted},
        {"sftp://h:2222/a/", "sftp://h/a/b/", Expect::Accepted},
        {"sftp://h/a/", "sftp://other/a/b/", Expect::Accepted},
        {"ftp://h/a/", "sftp://h/a/b/", Expect::Accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        STaskRecord sync;
        sync.kind = kTaskTwoWay;
        sync.leftPath = c.first;
        sync.rightPath = c.second;
        const std::string refusal = checkSyncLocations(sync);
        switch (c.expect) {
        case Expect::Accepted:
            EXPECT_EQ(refusal, "");
            break;
        case Expect::Same:
            EXPECT_EQ(refusal, "Left and right folders cannot be the same");
            break;
        case Expect::FirstInSecond:
        case Expect::SecondInFirst:
            EXPECT_EQ(refusal, "Cannot synchronize nested folders");
            break;
        }
    }
}

TEST_F(StartChecks, EveryBackupSourceIsCheckedAgainstEveryDestination) {
    STaskRecord backup;
    backup.kind = kTaskBackup;
    // " | " separates several locations in one path field.
    backup.leftPath = (home / "Data") + " | " + (home / "Photos");
    backup.rightPath = (home / "data") + " | " + (home / "SubLink");
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    const std::string refusal = checkBackupLocations(backup, sources, destinations);
    // Data against data passes, but SubLink resolves into Photos/sub. The refusal quotes the
    // destination as written, not its link target, and the source it lies in.
    EXPECT_EQ(refusal, "A backup cannot go into a folder inside its source: " + (home / "SubLink") +
                           " lies inside " + (home / "Photos"));

    // With no pair related, every source and destination is accepted.
    backup.rightPath = (home / "data") + " | " + (home / "Photos2");
    EXPECT_EQ(checkBackupLocations(backup, sources, destinations), "");
}

} // namespace
} // namespace tdv

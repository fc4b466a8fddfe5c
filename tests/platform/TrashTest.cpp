/*
 * Checks moveToTrash and homeTrashFolder against a trash folder with files/ for the moved entries
 * and info/ for ".trashinfo" files recording Path and DeletionDate. The fixture points HOME and
 * XDG_DATA_HOME into a temporary folder, so the home trash is m_dir/home/data/Trash. The helpers
 * parse info files into key/value maps and find which trash name records a given path. Tests cover
 * percent-encoded paths, name collisions with leftovers, overlong names, links, folders, and
 * inputs that must fail without creating the trash. A derived fixture puts files on another file
 * system to check the top-directory trashes .Trash/$uid and .Trash-$uid, and EXDEV when none is
 * usable.
 */
#include "platform/Trash.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "tests/support/Files.h"
#include "tests/support/System.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

// Stripped from an info file's name to get the matching entry's name in files/.
constexpr std::string_view kInfoSuffix = ".trashinfo";

using test::contentOf;
using test::modeOf;
using test::namesIn;
using test::writeBytes;

// The key/value lines of an info file; the group header is kept under the key "".
std::map<std::string, std::string> infoOf(const std::string& path) {
    std::map<std::string, std::string> keys;
    const std::string text = contentOf(path);
    std::size_t start = 0;
    // The loop takes each '\n'-terminated line. The first line is stored under "" whatever it
    // holds. Later lines split at their first '=', so values may contain '='. Lines without '='
    // are ignored, and a repeated key keeps its last value. For "[Trash Info]\nPath=/a\n", start
    // ends at 21, the text's size, so the check below passes.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const auto equals = line.find('=');
        if (start == 0) {
            keys[""] = line;
        } else if (equals != std::string::npos) {
            keys[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    EXPECT_EQ(start, text.size()) << "last line unterminated in " << path;
    return keys;
}

// The trash name whose info file records the path, or "" when there is none.
std::string entryFor(const std::string& trash, const std::string& recordedPath) {
    // Parses each info file and returns the first whose Path equals the given text, which is
    // percent-encoded as recorded. The last ten characters, the suffix, are cut to give the entry
    // name.
    for (const std::string& name : namesIn(trash + "/info")) {
        if (name.size() > kInfoSuffix.size() &&
            infoOf(trash + "/info/" + name)["Path"] == recordedPath) {
            return name.substr(0, name.size() - kInfoSuffix.size());
        }
    }
    return "";
}

std::string realPathOf(const std::string& path) {
    // Resolves links in the temporary folder's path, so expected paths compare equal to the
    // resolved paths moveToTrash records. The buffer realpath allocates is released with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    EXPECT_NE(resolved, nullptr) << path;
    std::string result = resolved != nullptr ? resolved : "";
    std::free(resolved);
    return result;
}

void makeFolder(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    // chmod: mkdir's mode passes through the umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

bool exists(const std::string& path) {
    struct stat info {};
    // lstat, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

// Gives the same fixed-width format as DeletionDate, so string comparison orders the values like
// times, to the second. Local time is used so a date written in UTC would fall outside the
// before/after bounds.
std::string localTimeText(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// A time zone far from UTC, so a date written in UTC shows.
class ScopedTimeZone {
public:
    // The optional lets the destructor restore TZ before calling tzset. A plain member would be
    // restored only after the destructor body, and tzset would still read the test's zone.
    explicit ScopedTimeZone(const char* zone) : m_env(std::in_place, "TZ", zone) { ::tzset(); }
    ~ScopedTimeZone() {
        m_env.reset();
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<test::ScopedEnv> m_env;
};

class ScopedWorkingFolder {
public:
    // fs::current_path throws if the folder cannot be entered. The saved folder is restored on
    // destruction.
    explicit ScopedWorkingFolder(const std::string& folder) : m_old(fs::current_path()) {
        fs::current_path(folder);
    }
    ~ScopedWorkingFolder() { fs::current_path(m_old); }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    fs::path m_old;
};

// HOME and the home trash live in a temporary folder, beside the files the tests trash.
class TrashTest : public ::testing::Test {
protected:
    [[nodiscard]] std::string trash() const { return m_dir / "home/data/Trash"; }
    [[nodiscard]] std::string work(const std::string& relative = "") const {
        // Based on the resolved temporary path, so expected Path values match recorded ones.
        return realPathOf(m_dir.path()) + "/work" + (relative.empty() ? "" : "/" + relative);
    }

    test::TempDir m_dir;
    test::ScopedEnv m_home{"HOME", m_dir / "home"};
    test::ScopedEnv m_dataHome{"XDG_DATA_HOME", m_dir / "home/data"};
};

// An empty or relative XDG_DATA_HOME is ignored in favour of HOME/.local/share/Trash. An absolute
// one is used with its trailing slashes dropped.
TEST(TrashFolder, FollowsXdgDataHomeOrHome) {
    const test::ScopedEnv home("HOME", "/home/someone");
    const struct {
        const char* dataHome;
        const char* expected;
    } cases[] = {
        {"", "/home/someone/.local/share/Trash"},
        {"relative/data", "/home/someone/.local/share/Trash"},
        {"/data/home", "/data/home/Trash"},
        {"/data/home//", "/data/home/Trash"},
    };
    for (const auto& c : cases) {
        const test::ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(homeTrashFolder(), c.expected) << "XDG_DATA_HOME=" << c.dataHome;
    }
}

// Each file holds its own encoded name as content. The entry in files/ keeps the raw name, while
// Path encodes bytes such as space to %20, '%' to %25 and 0xC3 to %C3. The characters in the last
// case pass unchanged, and '/' is never encoded. DeletionDate must fall between the local times
// taken before and after the move. The trash and both subfolders must be 0700.
TEST_F(TrashTest, MovesAFileAndRecordsWhereFromAndWhen) {
    const ScopedTimeZone zone("TDV-05:30");
    ASSERT_EQ(homeTrashFolder(), trash());
    const struct {
        const char* name;
        const char* encoded;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"a b \xC3\xA9.txt", "a%20b%20%C3%A9.txt"},
        {"50%;#?[x]\x01.txt", "50%25%3B%23%3F%5Bx%5D%01.txt"},
        {"keep-_.!~*'()=+$,@:&.txt", "keep-_.!~*'()=+$,@:&.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        const std::string relative = std::string("docs/") + c.name;
        m_dir.writeFile("work/" + relative, c.encoded);
        const std::string before = localTimeText(std::time(nullptr));

        ASSERT_EQ(moveToTrash(work(relative)), 0);

        const std::string after = localTimeText(std::time(nullptr));
        EXPECT_FALSE(exists(work(relative)));
        EXPECT_EQ(contentOf(trash() + "/files/" + c.name), c.encoded);
        auto info = infoOf(trash() + "/info/" + c.name + ".trashinfo");
        EXPECT_EQ(info[""], "[Trash Info]");
        EXPECT_EQ(info["Path"], work("docs/") + c.encoded);
        EXPECT_GE(info["DeletionDate"], before);
        EXPECT_LE(info["DeletionDate"], after);
    }
    for (const char* folder : {"", "/files", "/info"}) {
        EXPECT_EQ(modeOf(trash() + folder), 0700u) << folder;
    }
}

TEST_F(TrashTest, AnEntryOfAnOpenFolderIsTakenFromThatFolderEvenWhenItsPathIsSwapped) {
    m_dir.writeFile("work/docs/note", "mine");
    m_dir.writeFile("work/outside/note", "not mine");
    // The O_PATH descriptor keeps referring to the folder after its rename. A symbolic link to
    // another folder then takes over the old name.
    const int folder = ::open(work("docs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    fs::rename(work("docs"), work("moved"));
    fs::create_directory_symlink(work("outside"), work("docs"));

    // moveToTrash must take "note" from the open folder, not through the swapped path, and record
    // the folder's current location, moved/note.
    EXPECT_EQ(moveToTrash(folder, "note"), 0);
    ::close(folder);

    EXPECT_EQ(contentOf(work("outside/note")), "not mine");
    EXPECT_EQ(contentOf(trash() + "/files/note"), "mine");
    EXPECT_EQ(infoOf(trash() + "/info/note.trashinfo")["Path"], work("moved/note"));
    // The name "../note" is refused with EINVAL.
    EXPECT_EQ(moveToTrash(AT_FDCWD, "../note"), EINVAL);
}

// The name x.txt.2 is taken in files/ and x.txt.4 in info/. Numbering starts at .2, and a number
// is free only when neither folder holds it. So a gets x.txt, b skips .2 for x.txt.3, and c skips
// .4 for x.txt.5. Both leftovers must survive untouched.
TEST_F(TrashTest, SameNamesGetDistinctTrashNamesAndNothingIsOverwritten) {
    // Leftovers: an entry without its info file, and an info file without its entry.
    m_dir.writeFile("home/data/Trash/files/x.txt.2", "orphan entry");
    m_dir.writeFile("home/data/Trash/info/x.txt.4.trashinfo", "[Trash Info]\nPath=/gone/x.txt\n");
    for (const char* folder : {"a", "b", "c"}) {
        m_dir.writeFile(std::string("work/") + folder + "/x.txt", folder);
        ASSERT_EQ(moveToTrash(work(folder) + "/x.txt"), 0) << folder;
    }

    const struct {
        const char* folder;
        const char* trashName;
    } expected[] = {{"a", "x.txt"}, {"b", "x.txt.3"}, {"c", "x.txt.5"}};
    for (const auto& e : expected) {
        EXPECT_EQ(entryFor(trash(), work(e.folder) + "/x.txt"), e.trashName);
        EXPECT_EQ(contentOf(trash() + "/files/" + e.trashName), e.folder);
    }
    EXPECT_EQ(contentOf(trash() + "/files/x.txt.2"), "orphan entry");
    EXPECT_EQ(entryFor(trash(), "/gone/x.txt"), "x.txt.4");
    EXPECT_EQ(namesIn(trash() + "/info"),
              (std::vector<std::string>{"x.txt.3.trashinfo", "x.txt.4.trashinfo",
                                        "x.txt.5.trashinfo", "x.txt.trashinfo"}));
}

// The folder moves with its hidden file and relative link intact. Links move as links, keeping an
// absolute target, a relative one or a dangling one. target.txt stays because only the link to it
// was trashed.
TEST_F(TrashTest, FoldersGoWholeAndLinksGoAsLinks) {
    m_dir.writeFile("work/tree/sub/deep.txt", "deep");
    m_dir.writeFile("work/tree/.hidden", "hidden");
    ASSERT_EQ(::symlink("sub", work("tree/inner").c_str()), 0);
    m_dir.writeFile("work/target.txt", "target");
    ASSERT_EQ(::symlink(work("target.txt").c_str(), work("pointer").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", work("dangling").c_str()), 0);

    // A trailing "/" names the folder itself.
    ASSERT_EQ(moveToTrash(work("tree/")), 0);
    ASSERT_EQ(moveToTrash(work("pointer")), 0);
    ASSERT_EQ(moveToTrash(work("dangling")), 0);

    EXPECT_EQ(namesIn(work()), (std::vector<std::string>{"target.txt"}));
    EXPECT_EQ(contentOf(work("target.txt")), "target");
    EXPECT_EQ(namesIn(trash() + "/files/tree"),
              (std::vector<std::string>{".hidden", "inner", "sub"}));
    EXPECT_EQ(contentOf(trash() + "/files/tree/sub/deep.txt"), "deep");
    EXPECT_EQ(fs::read_symlink(trash() + "/files/tree/inner"), "sub");
    EXPECT_EQ(fs::read_symlink(trash() + "/files/pointer"), work("target.txt"));
    EXPECT_EQ(fs::read_symlink(trash() + "/files/dangling"), "nowhere");
    // The folder's Path is recorded without the trailing "/" it was passed with.
    EXPECT_EQ(entryFor(trash(), work("tree")), "tree");
    EXPECT_EQ(entryFor(trash(), work("pointer")), "pointer");
}

TEST_F(TrashTest, RecordsAnAbsolutePathWithoutDotSegments) {
    m_dir.writeFile("work/docs/a.txt", "a");
    m_dir.writeFile("work/docs/b.txt", "b");
    // "other" exists, so the ".." after it also resolves through the file system.
    fs::create_directory(work("other"));
    const ScopedWorkingFolder inDocs(work("docs"));

    // Relative paths resolve against the working folder. The recorded Path is absolute with the
    // "." and ".." segments gone, e.g. work/docs/b.txt.
    ASSERT_EQ(moveToTrash("a.txt"), 0);
    ASSERT_EQ(moveToTrash("../other/.././docs/b.txt"), 0);

    EXPECT_EQ(infoOf(trash() + "/info/a.txt.trashinfo")["Path"], work("docs/a.txt"));
    EXPECT_EQ(infoOf(trash() + "/info/b.txt.trashinfo")["Path"], work("docs/b.txt"));
}

// The name is 100 'a' bytes followed by 70 two-byte pairs, 240 bytes in all. Both files must go in
// under a shortened name: the first under a prefix of the name, the second under that prefix plus
// ".2". The cut must fall on an even offset after the 'a's, never inside a pair. Path records the
// whole name, with each pair as "%C3%A9", 520 characters in all.
TEST_F(TrashTest, ShortensANameTooLongForTheTrashButRecordsItWhole) {
    // 240 bytes: with ".trashinfo" it would pass the 255-byte limit of a name.
    std::string name(100, 'a');
    for (int i = 0; i < 70; ++i) {
        name += "\xC3\xA9";
    }
    for (const char* folder : {"one", "two"}) {
        m_dir.writeFile(std::string("work/") + folder + "/" + name, folder);
        ASSERT_EQ(moveToTrash(work(folder) + "/" + name), 0) << folder;
    }

    const std::vector<std::string> entries = namesIn(trash() + "/files");
    ASSERT_EQ(entries.size(), 2u);
    const std::string shortened = entries[0];
    EXPECT_LT(shortened.size(), name.size());
    EXPECT_EQ(name.compare(0, shortened.size(), shortened), 0);
    EXPECT_EQ((shortened.size() - 100) % 2, 0u) << "cut inside a character";
    EXPECT_EQ(entries[1], shortened + ".2");
    std::string encoded(100, 'a');
    for (int i = 0; i < 70; ++i) {
        encoded += "%C3%A9";
    }
    for (const auto& [folder, entry] : {std::pair{"one", shortened}, {"two", shortened + ".2"}}) {
        EXPECT_EQ(entryFor(trash(), work(folder) + "/" + encoded), entry);
        EXPECT_EQ(contentOf(trash() + "/files/" + entry), folder);
    }
}

// Every case fails with its errno. The trash folder must not exist afterwards, so these failures
// come before anything is created. "/", "." and "file.txt/.." count as nothing to trash, giving
// EINVAL.
TEST_F(TrashTest, NothingToTrashChangesNothing) {
    m_dir.writeFile("work/file.txt", "stays");
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {work("missing"), ENOENT},
        {work("missing/x"), ENOENT},
        {work("file.txt/x"), ENOTDIR},
        {"", ENOENT},
        {"/", EINVAL},
        {work("."), EINVAL},
        {work("file.txt/.."), EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(moveToTrash(c.path), c.error) << "'" << c.path << "'";
    }
    EXPECT_FALSE(exists(m_dir / "home/data")) << "the trash was created";
    EXPECT_EQ(namesIn(work()), (std::vector<std::string>{"file.txt"}));
    EXPECT_EQ(contentOf(work("file.txt")), "stays");
}

// Files on a file system other than the home trash's. Preferably a private tmpfs whose top the
// tests may change freely; else the machine's /dev/shm, where only .Trash-$uid is used and the
// tests remove what they added.
class TrashTopDirectoryTest : public TrashTest {
protected:
    // A private tmpfs is preferred: m_top is its resolved path and m_private allows changing its
    // top. Otherwise /dev/shm is used, but only if it is on a different device from m_dir, has no
    // .Trash, and mkdtemp can make a work folder there.
    void SetUp() override {
        fs::create_directory(m_dir / "mount");
        if (test::mountPrivately(m_dir / "mount", "tmpfs", "mode=0755") == 0) {
            m_top = realPathOf(m_dir / "mount");
            m_private = true;
            m_work = m_top + "/work";
            fs::create_directory(m_work);
            return;
        }
        struct stat shm {};
        struct stat temporary {};
        std::string pattern = "/dev/shm/tandrevel-test-XXXXXX";
        if (::stat("/dev/shm", &shm) != 0 || ::stat(m_dir.path().c_str(), &temporary) != 0 ||
            shm.st_dev == temporary.st_dev || exists("/dev/shm/.Trash") ||
            ::mkdtemp(pattern.data()) == nullptr) {
            GTEST_SKIP() << "needs a tmpfs of its own (CAP_SYS_ADMIN) or a writable /dev/shm on a "
                            "file system of its own without a .Trash folder";
        }
        m_top = "/dev/shm";
        m_work = pattern;
    }

    void TearDown() override {
        if (m_private) {
            // Bind mounts and the tmpfs all sit under m_dir, so they are detached here, before the
            // TempDir member removes it.
            for (const std::string& bound : m_bindMounts) {
                ::umount2(bound.c_str(), MNT_DETACH);
            }
            ::umount2(m_top.c_str(), MNT_DETACH);
        } else if (!m_top.empty()) {
            const std::string own = topTrash();
            // Paths in a top-directory trash are relative to m_top, so only entries recorded under
            // the work folder are this test's to remove.
            const std::string prefix = m_work.substr(m_top.size() + 1) + "/";
            for (const std::string& name : namesIn(own + "/info")) {
                if (infoOf(own + "/info/" + name)["Path"].starts_with(prefix)) {
                    fs::remove_all(own + "/files/" +
                                   name.substr(0, name.size() - kInfoSuffix.size()));
                    fs::remove(own + "/info/" + name);
                }
            }
            // rmdir fails on a non-empty folder, so trash folders holding others' entries stay.
            // files/ and info/ go before their parent.
            for (const char* folder : {"/files", "/info", ""}) {
                ::rmdir((own + folder).c_str());
            }
            fs::remove_all(m_work);
        }
    }

    // The per-user trash at the top of the other file system, named after the effective uid.
    [[nodiscard]] std::string topTrash() const {
        return m_top + "/.Trash-" + std::to_string(::geteuid());
    }
    // The path as it is recorded relative to m_top, e.g. "work/sub/a b.txt" on the private tmpfs.
    [[nodiscard]] std::string relative(const std::string& name) const {
        return m_work.substr(m_top.size() + 1) + "/" + name;
    }

    std::string m_top;
    std::string m_work;
    bool m_private = false;
    std::vector<std::string> m_bindMounts;
};

// The file must land in .Trash-$uid at the top of its own file system, with a relative,
// percent-encoded Path and a 0700 trash folder. The home trash must not be created.
TEST_F(TrashTopDirectoryTest, FileOnAnotherFileSystemGoesToItsTopDirectoryTrash) {
    writeBytes(m_work + "/sub/a b.txt", "elsewhere");

    ASSERT_EQ(moveToTrash(m_work + "/sub/a b.txt"), 0);

    EXPECT_FALSE(exists(m_work + "/sub/a b.txt"));
    const std::string entry = entryFor(topTrash(), relative("sub/a%20b.txt"));
    ASSERT_FALSE(entry.empty()) << "no info file records " << relative("sub/a%20b.txt");
    EXPECT_EQ(contentOf(topTrash() + "/files/" + entry), "elsewhere");
    EXPECT_EQ(modeOf(topTrash()), 0700u);
    EXPECT_FALSE(exists(trash())) << "the home trash was used or created";
}

TEST_F(TrashTopDirectoryTest, SharedTrashIsUsedOnlyWhenItIsSafe) {
    if (!m_private) {
        GTEST_SKIP() << "changes the top folder, which needs a tmpfs of its own";
    }
    const std::string uid = std::to_string(::geteuid());
    const struct {
        const char* name;
        std::function<void(const std::string& top)> prepare;
        std::string expectedTrash;
        // Empty means there is no folder to check for being left empty.
        std::string untouched = "";
    } cases[] = {
        {"a sticky .Trash", [](const std::string& top) { makeFolder(top + "/.Trash", 01777); },
         "/.Trash/" + uid},
        {".Trash without the sticky bit",
         [](const std::string& top) { makeFolder(top + "/.Trash", 0777); }, "/.Trash-" + uid},
        {".Trash linking to a sticky folder",
         [](const std::string& top) {
             makeFolder(top + "/shared", 01777);
             ASSERT_EQ(::symlink("shared", (top + "/.Trash").c_str()), 0);
         },
         "/.Trash-" + uid, "/shared"},
        {"a sticky .Trash whose folder for us is someone else's",
         [&uid](const std::string& top) {
             makeFolder(top + "/.Trash", 01777);
             makeFolder(top + "/.Trash/" + uid, 0700);
             ASSERT_EQ(::chown((top + "/.Trash/" + uid).c_str(), ::geteuid() + 1, 0), 0);
         },
         "/.Trash-" + uid, "/.Trash/" + uid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : namesIn(m_top)) {
            if (name != "work") {
                fs::remove_all(m_top + "/" + name);
            }
        }
        c.prepare(m_top);
        writeBytes(m_work + "/doomed", c.name);

        ASSERT_EQ(moveToTrash(m_work + "/doomed"), 0);

        EXPECT_FALSE(exists(m_work + "/doomed"));
        EXPECT_EQ(entryFor(m_top + c.expectedTrash, "work/doomed"), "doomed");
        EXPECT_EQ(contentOf(m_top + c.expectedTrash + "/files/doomed"), c.name);
        EXPECT_EQ(modeOf(m_top + c.expectedTrash), 0700u);
        if (!c.untouched.empty()) {
            EXPECT_EQ(namesIn(m_top + c.untouched), std::vector<std::string>{});
        }
    }
}

// Each case leaves .Trash-$uid unusable: a file, a link, another uid's folder, or a file where
// files/ belongs. moveToTrash must then return EXDEV and leave the file in place, with no info
// file, nothing in the linked-to folder, and no home trash.
TEST_F(TrashTopDirectoryTest, WithoutAUsableTrashTheFileStaysWhereItIs) {
    if (!m_private) {
        GTEST_SKIP() << "changes the top folder, which needs a tmpfs of its own";
    }
    const std::string own = topTrash();
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {".Trash-$uid is a file",
         [&] {
             writeBytes(own, "not a folder");
         }},
        {".Trash-$uid links to a folder",
         [&] {
             makeFolder(m_top + "/elsewhere", 0700);
             ASSERT_EQ(::symlink("elsewhere", own.c_str()), 0);
         }},
        {".Trash-$uid is someone else's",
         [&] {
             makeFolder(own, 0700);
             ASSERT_EQ(::chown(own.c_str(), ::geteuid() + 1, 0), 0);
         }},
        {".Trash-$uid has a file for files/",
         [&] {
             writeBytes(own + "/files", "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : namesIn(m_top)) {
            if (name != "work") {
                fs::remove_all(m_top + "/" + name);
            }
        }
        c.prepare();
        writeBytes(m_work + "/kept", "kept");

        EXPECT_EQ(moveToTrash(m_work + "/kept"), EXDEV);

        EXPECT_EQ(contentOf(m_work + "/kept"), "kept");
        EXPECT_EQ(namesIn(m_top + "/elsewhere"), std::vector<std::string>{});
        EXPECT_FALSE(exists(own + "/info/kept.trashinfo"));
        EXPECT_FALSE(exists(trash())) << "the home trash was used or created";
    }
}

TEST_F(TrashTopDirectoryTest, BindMountHasItsOwnTrashAndAFailedMoveLeavesNoInfo) {
    if (!m_private) {
        GTEST_SKIP() << "needs a private mount namespace for the bind mount";
    }
    // A bind mount of the home trash's file system shares its device, yet rename(2) cannot leave
    // it: the home trash is tried first and must be left as it was.
    const std::string bound = realPathOf(m_dir.path()) + "/bound";
    makeFolder(m_dir / "origin", 0755);
    makeFolder(bound, 0755);
    ASSERT_EQ(::mount((m_dir / "origin").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // Recorded so TearDown detaches the bind mount.
    m_bindMounts.push_back(bound);
    writeBytes(bound + "/sub/file.txt", "bound");

    // The move must land in the bind mount's own .Trash-$uid, with Path relative to the bound
    // folder. The home trash's info/ and files/ must be empty afterwards.
    ASSERT_EQ(moveToTrash(bound + "/sub/file.txt"), 0);

    EXPECT_FALSE(exists(bound + "/sub/file.txt"));
    const std::string boundTrash = bound + "/.Trash-" + std::to_string(::geteuid());
    EXPECT_EQ(entryFor(boundTrash, "sub/file.txt"), "file.txt");
    EXPECT_EQ(contentOf(boundTrash + "/files/file.txt"), "bound");
    EXPECT_EQ(namesIn(trash() + "/info"), std::vector<std::string>{});
    EXPECT_EQ(namesIn(trash() + "/files"), std::vector<std::string>{});
}

} // namespace
} // namespace tdv

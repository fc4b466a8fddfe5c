// The organize task on real folders: extensions and registration, the classification rules and
// thresholds, and the move pass within one file system and across two.
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/OrganizeRun.h"
#include "platform/Files.h"
#include "tests/support/Files.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// Collects every text the run writes to its pane into one string and drops the style, so tests can
// search for messages such as "Completed", "cancelled" or an error text. The log keeps growing
// across runs that share the sink until a test clears it.
class TextSink : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { log += text; }
    std::string log;
};

using test::modifiedOf;
using test::setTime;
using test::snapshot;

// Uses lstat, so a link gives its own inode and not its target's. A failed call is recorded as a
// non-fatal expectation, and the zeroed struct then yields inode 0.
ino_t inodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Every item of the tree by relative path, with its category's name ("" for none).
void collect(const CItemList& items, const std::string& prefix,
             const std::vector<SCategory>& categories, Tree& out) {
    // Walks the tree depth first and joins names with "/", so keys match the relative paths in the
    // expectations; for example, folder "sub" inside "F" becomes "F/sub". Top-level items get no
    // leading slash because the prefix starts empty.
    for (const auto& item : items) {
        const COrganizeItem& organized = asOrganize(*item);
        const std::string path = prefix.empty() ? item->name : prefix + "/" + item->name;
        // A category id is used directly as an index into the category list, which relies on ids
        // running 0, 1, 2 in registration order, as the registration tests check. at() throws
        // rather than reading past the end if that stops holding.
        out[path] = organized.category == kNoCategory
                        ? ""
                        : categories.at(static_cast<std::size_t>(organized.category)).name;
        if (item->entries) {
            collect(*item->entries, path, categories, out);
        }
    }
}

// A work folder to organize and a home folder whose "dest" receives the moves.
class OrganizeTest : public ::testing::Test {
protected:
    // dir is declared before m_home, so it is constructed first and HOME can point into it. With
    // HOME at dir/home, the preset targets resolve to dir/home/dest/<category>, which is what
    // dest() returns.
    OrganizeTest() : m_home("HOME", dir / "home") {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "work");
    }

    std::string work(const std::string& relative = {}) const {
        return relative.empty() ? dir / "work" : dir / ("work/" + relative);
    }
    std::string dest(const std::string& relative = {}) const {
        return relative.empty() ? dir / "home/dest" : dir / ("home/dest/" + relative);
    }

    // Classifies the work folder without moving anything; returns every item's category.
    Tree classify(COrganizeRun& run) {
        // The true in the options makes this a classify-only run. The outcome must still be
        // Completed, and the whole log is printed on failure.
        EXPECT_EQ(run.run(work(), SOrganizeOptions{true}), RunOutcome::Completed) << sink.log;
        Tree categories;
        collect(run.tree().items, {}, run.categories(), categories);
        return categories;
    }

    // Each call builds a fresh run with default options, which move items. All runs share the
    // fixture's sink, so a test that calls this twice clears the log in between.
    RunOutcome organize(const std::string& folder) {
        COrganizeRun run(&sink);
        return run.run(folder, SOrganizeOptions{});
    }

    test::TempDir dir;
    TextSink sink;

private:
    test::ScopedEnv m_home;
};

// The extension is the text after the first dot, not the last, and only if it has one to five
// characters. "archive.tar.gz" gives "tar.gz", which has six, so there is none. "photo.b.jpg"
// gives "b.jpg". ".mp3" starts with its first dot and gives "mp3". "name." leaves nothing. Case is
// kept as written.
TEST(OrganizeExtension, IsTheTextAfterTheFirstDotOfAtMostFiveCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"track.mp3", "mp3"},
        {"archive.tar.gz", ""}, // "tar.gz" has six characters
        {"photo.b.jpg", "b.jpg"},
        {"README", ""},
        {"a.abcde", "abcde"},
        {"a.abcdef", ""},
        {"project.vcproj", ""}, // six characters: a registered extension that never counts
        {"jquery.min.js", ""},
        {"name.", ""},
        {".mp3", "mp3"},
        {"Photo.JPG", "JPG"},
        {"b.\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6"},
        {"b.\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6x", ""},
    };
    for (const auto& [name, extension] : cases) {
        EXPECT_EQ(organizeExtension(name), extension) << name;
    }
}

// The first registration that names a category creates it with the next id and that call's
// threshold and folder. Later calls for the same name only add the extension, so "MD" joins Docs
// at 30 and "/d". An extension already taken keeps its category: "TXT" stays with Docs, though its
// call still creates Notes with "/n". Lookups ignore case.
TEST(OrganizeRegistration, CreatesCategoriesOnFirstUseAndKeepsAnExtensionsCategory) {
    COrganize organize;
    organize.registerExtension("txt", 30, "Docs", "/d");
    organize.registerExtension("MD", 99, "Docs", "/other");
    organize.registerExtension("TXT", 10, "Notes", "/n");
    organize.registerExtension("log", 10, "Notes", "/ignored");

    const std::vector<SCategory> categories = organize.categories();
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_EQ(categories[0].id, 0);
    EXPECT_EQ(categories[0].name, "Docs");
    EXPECT_EQ(categories[0].threshold, 30);
    EXPECT_EQ(categories[0].targetFolder, "/d");
    EXPECT_EQ(categories[1].id, 1);
    EXPECT_EQ(categories[1].name, "Notes");
    EXPECT_EQ(categories[1].targetFolder, "/n");
    EXPECT_EQ(organize.categoryOfExtension("txt"), 0);
    EXPECT_EQ(organize.categoryOfExtension("md"), 0);
    EXPECT_EQ(organize.categoryOfExtension("Log"), 1);
    EXPECT_EQ(organize.categoryOfExtension("pdf"), kNoCategory);
}

// HOME ends in a slash, yet each target is expected as dir/dest/<name>, so home and "dest" must be
// joined without a doubled separator. The second registerPresets call must leave the categories,
// ids and extensions exactly as the first call left them.
TEST(OrganizeRegistration, PresetsTargetTheHomeFolderAndRegisteringTwiceAddsNothing) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path() + "/");
    COrganize organize;
    organize.registerPresets();
    organize.registerPresets();
    const std::vector<SCategory> categories = organize.categories();
    ASSERT_EQ(categories.size(), 4u);
    const std::tuple<const char*, int, const char*> expected[] = {{"Code", 40, "code"},
                                                                  {"Music", 60, "music"},
                                                                  {"Images", 60, "images"},
                                                                  {"Programs", 40, "programs"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(categories[i].id, static_cast<std::int32_t>(i));
        EXPECT_EQ(categories[i].name, std::get<0>(expected[i]));
        EXPECT_EQ(categories[i].threshold, std::get<1>(expected[i]));
        EXPECT_EQ(categories[i].targetFolder,
                  dir / ("dest/" + std::string(std::get<2>(expected[i]))));
    }
    // Ids follow the preset order: Code 0, Music 1, Images 2, Programs 3. "vcproj" is registered
    // under Code even though organizeExtension never returns a six-character extension, and "txt"
    // belongs to no preset.
    const std::pair<const char*, int> extensions[] = {
        {"cpp", 0}, {"h", 0},   {"c", 0},   {"php", 0}, {"vcproj", 0}, {"obj", 0},
        {"rc", 0},  {"sln", 0}, {"js", 0},  {"mp3", 1}, {"jpg", 2},    {"png", 2},
        {"gif", 2}, {"exe", 3}, {"msi", 3}, {"dll", 3}, {"sys", 3},    {"txt", kNoCategory}};
    for (const auto& [extension, id] : extensions) {
        EXPECT_EQ(organize.categoryOfExtension(extension), id) << extension;
    }
}

struct ClassifyCase {
    const char* what;
    std::vector<std::string> files; // below the work folder
    Tree expected;                  // relative path -> category ("" none); others unchecked
};

// Appends 0 to count-1 to the prefix. For example, numbered("F/c", 3, ".cpp") gives F/c0.cpp,
// F/c1.cpp and F/c2.cpp. An empty ext gives names with no extension.
std::vector<std::string> numbered(const std::string& prefix, int count, const std::string& ext) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + std::to_string(i) + ext);
    }
    return names;
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Shares count every file below the folder, categorized or not. 4 cpp of 10 files is 40 %, which
// reaches Code's 40, so Code wins over the more numerous mp3 files. 2 jpg and 2 exe of 5 files are
// 40 % each, which reaches Programs' 40 but not Images' 60. 3 mp3 of 5 files is exactly 60 %. When
// no threshold is reached, 2 jpg and 2 mp3 tie, and Music (id 1) beats Images (id 2).
TEST_F(OrganizeTest, FoldersTakeTheFirstCategoryThatReachesItsThresholdElseTheLargestShare) {
    const ClassifyCase cases[] = {
        {"4 of 10 cpp reach Code's 40 % before 5 mp3 fall short of Music's 60 %",
         join({numbered("F/c", 4, ".cpp"), numbered("F/m", 5, ".mp3"), {"F/x.txt"}}),
         {{"F", "Code"}}},
        {"7 mp3 reach Music when 3 of 10 cpp miss Code's 40 %",
         join({numbered("F/m", 7, ".mp3"), numbered("F/c", 3, ".cpp")}),
         {{"F", "Music"}}},
        {"below every threshold the category with most files wins",
         join({numbered("F/c", 3, ".cpp"), numbered("F/m", 5, ".mp3"), numbered("F/t", 2, ".txt")}),
         {{"F", "Music"}}},
        {"equal largest shares go to the smaller identifier",
         join({numbered("F/i", 2, ".jpg"), numbered("F/m", 2, ".mp3"), numbered("F/t", 6, ".txt")}),
         {{"F", "Music"}}},
        {"a reached threshold beats an equal share of a smaller identifier",
         join({numbered("F/i", 2, ".jpg"), numbered("F/p", 2, ".exe"), {"F/t.txt"}}),
         {{"F", "Programs"}}},
        {"exactly the threshold counts",
         join({numbered("F/m", 3, ".mp3"), numbered("F/t", 2, ".txt")}),
         {{"F", "Music"}}},
        {"subfolder files count for their parents",
         join({numbered("F/sub/m", 3, ".mp3"), numbered("F/t", 2, ".txt")}),
         {{"F", "Music"}, {"F/sub", "Music"}}},
        {"each folder by its own subtree",
         join({numbered("F/a/c", 4, ".cpp"), numbered("F/b/m", 6, ".mp3")}),
         {{"F", "Code"}, {"F/a", "Code"}, {"F/b", "Music"}}},
        {"no categorized file: no category, for the folder and its files",
         {"F/a.txt", "F/b", "F/sub/c.doc"},
         {{"F", ""}, {"F/a.txt", ""}, {"F/b", ""}, {"F/sub", ""}}},
        {"archive.tar.gz has no registered extension (and .gz does not count)",
         {"F/archive.tar.gz"},
         {{"F", ""}, {"F/archive.tar.gz", ""}}},
        {"files by their own extension, in any case",
         {"F/a.cpp", "F/b.txt", "F/SONG.MP3", "F/c.Jpg", "F/setup.exe", "F/app.vcproj"},
         {{"F/a.cpp", "Code"},
          {"F/b.txt", ""},
          {"F/SONG.MP3", "Music"},
          {"F/c.Jpg", "Images"},
          {"F/setup.exe", "Programs"},
          {"F/app.vcproj", ""}}},
        {"top-level files", {"song.mp3", "notes.txt"}, {{"song.mp3", "Music"}, {"notes.txt", ""}}},
    };
    // Each case starts from an empty work folder. Files hold one byte because only names decide
    // categories.
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work());
        fs::create_directories(work());
        for (const std::string& file : c.files) {
            dir.writeFile("work/" + file, "x");
        }
        COrganizeRun run(&sink);
        const Tree categories = classify(run);
        for (const auto& [path, category] : c.expected) {
            // Paths missing from the expected tree go unchecked, but each listed path must exist
            // in the result so that at() below cannot throw.
            ASSERT_TRUE(categories.count(path)) << path;
            EXPECT_EQ(categories.at(path), category) << path;
        }
    }
}

TEST_F(OrganizeTest, SharesAreComparedExactlyNotThroughRoundedFractions) {
    // 29 of 100 is exactly 29 %; computed as 29 / 100 * 100 in floating point it falls short,
    // and the folder would go to the second category.
    for (const std::string& file : join(
             {numbered("F/t", 29, ".txt"), numbered("F/d", 30, ".dat"), numbered("F/n", 41, "")})) {
        // 29 txt, 30 dat and 41 extensionless names make exactly 100 files. Data also reaches its
        // 30 %, so Text wins only if its 29 of 100 is judged equal to its threshold.
        dir.writeFile("work/" + file, "");
    }
    COrganizeRun run(&sink);
    run.registerExtension("txt", 29, "Text", dir / "text");
    run.registerExtension("dat", 30, "Data", dir / "data");
    EXPECT_EQ(classify(run).at("F"), "Text");
}

TEST_F(OrganizeTest, ClassifyingOnlyChangesNothing) {
    dir.writeFile("work/song.mp3", "a");
    dir.writeFile("work/Albums/b.mp3", "b");
    // The snapshot taken before the classify-only run must equal the one taken after it, and dest
    // must not even be created.
    const Tree before = snapshot(work());
    COrganizeRun run(&sink);
    ASSERT_EQ(classify(run).at("Albums"), "Music");
    EXPECT_EQ(snapshot(work()), before);
    EXPECT_FALSE(fs::exists(dest()));
}

// Albums holds 2 mp3 of 3 files (67 %), and src holds 2 code files of 3 (67 %), so each folder
// moves whole, taking cover.txt, Empty and readme.md along. Misc and notes.txt have no categorized
// file and stay.
TEST_F(OrganizeTest, MovesCategorizedItemsIntoTheirTargetsKeepingTheirRelativePlace) {
    dir.writeFile("work/song.mp3", "song");
    // A fixed modification time lets the test check that the move keeps it.
    setTime(work("song.mp3"), 1500000000);
    dir.writeFile("work/notes.txt", "notes");
    dir.writeFile("work/Albums/2020/a.mp3", "a");
    dir.writeFile("work/Albums/2020/b.mp3", "b");
    dir.writeFile("work/Albums/cover.txt", "cover");
    fs::create_directories(work("Albums/Empty"));
    dir.writeFile("work/src/main.cpp", "main");
    dir.writeFile("work/src/util.h", "util");
    dir.writeFile("work/src/readme.md", "readme");
    dir.writeFile("work/Misc/a.txt", "misc");
    dir.writeFile("work/Misc/sub/b.txt", "misc b");
    // Read before the run, to be compared with the inode of the moved folder.
    const ino_t albums = inodeOf(work("Albums"));

    ASSERT_EQ(organize(work()), RunOutcome::Completed) << sink.log;

    EXPECT_EQ(snapshot(work()), (Tree{{"notes.txt", "notes"},
                                      {"Misc", "/"},
                                      {"Misc/a.txt", "misc"},
                                      {"Misc/sub", "/"},
                                      {"Misc/sub/b.txt", "misc b"}}));
    EXPECT_EQ(snapshot(dest()), (Tree{{"music", "/"},
                                      {"music/song.mp3", "song"},
                                      {"music/Albums", "/"},
                                      {"music/Albums/2020", "/"},
                                      {"music/Albums/2020/a.mp3", "a"},
                                      {"music/Albums/2020/b.mp3", "b"},
                                      {"music/Albums/cover.txt", "cover"},
                                      {"music/Albums/Empty", "/"},
                                      {"code", "/"},
                                      {"code/src", "/"},
                                      {"code/src/main.cpp", "main"},
                                      {"code/src/util.h", "util"},
                                      {"code/src/readme.md", "readme"}}));
    EXPECT_EQ(inodeOf(dest("music/Albums")), albums) << "one move keeps the folder's identity";
    EXPECT_EQ(modifiedOf(dest("music/song.mp3")), 1500000000);
    EXPECT_NE(sink.log.find("Moving \"" + work("Albums") + "\" to \"" + dest("music/Albums") +
                            "\"......done"),
              std::string::npos)
        << sink.log;
    EXPECT_NE(sink.log.find("Completed"), std::string::npos) << sink.log;
}

// Both the file and the folder collide with items already in dest/music. The file moves under
// another name, the folder does not move, "File exists" is logged and the outcome is
// CompletedWithErrors.
TEST_F(OrganizeTest, NothingAtATargetIsReplaced) {
    dir.writeFile("home/dest/music/song.mp3", "theirs");
    dir.writeFile("home/dest/music/Albums/x.mp3", "theirs too");
    dir.writeFile("work/song.mp3", "mine");
    dir.writeFile("work/Albums/a.mp3", "mine too");

    EXPECT_EQ(organize(work()), RunOutcome::CompletedWithErrors) << sink.log;

    // The file arrives under a free name beside the one it would have replaced.
    const Tree music = snapshot(dest("music"));
    EXPECT_EQ(music.at("song.mp3"), "theirs");
    std::string arrived;
    for (const auto& [path, content] : music) {
        // Only the shape of the free name is checked: a "song_" prefix and a ".mp3" suffix. The
        // size test keeps the start position of the suffix comparison in range.
        if (path.rfind("song_", 0) == 0 && path.size() > 4 &&
            path.compare(path.size() - 4, 4, ".mp3") == 0) {
            arrived = content;
        }
    }
    EXPECT_EQ(arrived, "mine") << sink.log;
    EXPECT_FALSE(fs::exists(work("song.mp3")));
    // The folder whose name is taken stays where it is, and the one at the target is untouched.
    EXPECT_EQ(snapshot(work("Albums")), (Tree{{"a.mp3", "mine too"}}));
    EXPECT_EQ(snapshot(dest("music/Albums")), (Tree{{"x.mp3", "theirs too"}}));
    EXPECT_NE(sink.log.find("File exists"), std::string::npos) << sink.log;
}

// In dest/music, a.mp3 already lies below its target, so nothing moves and the run completes
// cleanly. In dest, the folder music classifies as Music and its target is itself, so the move is
// refused as an error and the tree stays as it was.
TEST_F(OrganizeTest, ItemsAlreadyInTheirPlaceStayAndAFolderNeverGoesIntoItself) {
    // Organizing a target folder itself: its files are where they belong.
    dir.writeFile("home/dest/music/a.mp3", "a");
    EXPECT_EQ(organize(dest("music")), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dest("music")), (Tree{{"a.mp3", "a"}}));

    // Organizing the folder above the targets: "music" would have to go into itself.
    sink.log.clear();
    EXPECT_EQ(organize(dest()), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(snapshot(dest()), (Tree{{"music", "/"}, {"music/a.mp3", "a"}}));
}

// A plain file named music sits where the Music target belongs, so song.mp3 cannot move and "Not a
// directory" is logged. main.cpp still reaches dest/code.
TEST_F(OrganizeTest, ALevelOfTheTargetThatIsNoFolderStopsOnlyWhatGoesThere) {
    dir.writeFile("home/dest/music", "a file where the folder should be");
    dir.writeFile("work/song.mp3", "song");
    dir.writeFile("work/main.cpp", "main");
    EXPECT_EQ(organize(work()), RunOutcome::CompletedWithErrors) << sink.log;
    EXPECT_EQ(snapshot(work()), (Tree{{"song.mp3", "song"}}));
    EXPECT_EQ(snapshot(dest("code")), (Tree{{"main.cpp", "main"}}));
    EXPECT_NE(sink.log.find("Not a directory"), std::string::npos) << sink.log;
}

// The link is named music.mp3 and points to a folder. It is classified by its own name and moved
// as a link, and the snapshot shows it as "->" followed by its target. The folder it points to is
// left untouched.
TEST_F(OrganizeTest, LinksAreMovedAsLinksNeverFollowed) {
    fs::create_directories(dir / "elsewhere");
    dir.writeFile("elsewhere/real.txt", "real");
    fs::create_symlink(dir / "elsewhere", work("music.mp3"));
    ASSERT_EQ(organize(work()), RunOutcome::Completed) << sink.log;
    EXPECT_EQ(snapshot(dest("music")), (Tree{{"music.mp3", "->" + (dir / "elsewhere")}}));
    EXPECT_EQ(snapshot(dir / "elsewhere"), (Tree{{"real.txt", "real"}}));
}

// Stops the run once the first file has moved.
class StopAfterFirstMove : public COrganizeRun {
public:
    using COrganizeRun::COrganizeRun;
    // Runs the base handler first, so the run's own handling of the move still happens, and then
    // stops once a file has finished moving.
    void OnMoveFile(const std::string& source, const std::string& target, bool done) override {
        COrganizeRun::OnMoveFile(source, target, done);
        if (done) {
            stop();
        }
    }
};

TEST_F(OrganizeTest, AStopEndsThePassAndLeavesTheRestInPlace) {
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        dir.writeFile(std::string("work/") + name, name);
    }
    StopAfterFirstMove run(&sink);
    // With three mp3 files, the first completed move triggers the stop. One file lands in
    // dest/music, two stay in work, "cancelled" is logged and "Completed" is not.
    EXPECT_EQ(run.run(work(), SOrganizeOptions{}), RunOutcome::Stopped) << sink.log;
    EXPECT_EQ(snapshot(dest("music")).size(), 1u);
    EXPECT_EQ(snapshot(work()).size(), 2u);
    EXPECT_NE(sink.log.find("cancelled"), std::string::npos) << sink.log;
    EXPECT_EQ(sink.log.find("Completed"), std::string::npos) << sink.log;
}

// The home folder on another file system than the work folder (/dev/shm), so that every move
// is a copy and a deletion.
class OrganizeAcrossFileSystems : public OrganizeTest {
protected:
    // The test is skipped unless /dev/shm exists, is writable and has a different device id from
    // the fixture's temp folder. TMPDIR is /dev/shm only for the scope of SetUp, around creating
    // the second TempDir. HOME then moves to that folder, replacing the base fixture's HOME for
    // the test.
    void SetUp() override {
        struct stat shm {};
        struct stat here {};
        if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
            shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
            GTEST_SKIP() << "needs a writable /dev/shm on another file system";
        }
        test::ScopedEnv tmp("TMPDIR", "/dev/shm");
        m_other = std::make_unique<test::TempDir>();
        m_otherHome = std::make_unique<test::ScopedEnv>("HOME", m_other->path());
    }
    // HOME is restored before its folder is deleted, which reverses the order of SetUp. After a
    // skip, both pointers are still empty and reset does nothing.
    void TearDown() override {
        m_otherHome.reset();
        m_other.reset();
    }

    std::string otherDest(const std::string& relative = {}) const {
        return relative.empty() ? *m_other / "dest" : *m_other / ("dest/" + relative);
    }

    // Keeps the snapshot entries whose path contains ".~tdv-". The interrupted-copy test expects
    // none under the target.
    static Tree temporaries(const std::string& root) {
        Tree found;
        for (const auto& [path, content] : snapshot(root)) {
            if (path.find(".~tdv-") != std::string::npos) {
                found[path] = content;
            }
        }
        return found;
    }

    std::unique_ptr<test::TempDir> m_other;
    std::unique_ptr<test::ScopedEnv> m_otherHome;
};

// Without a "Moving .../Albums to" line, the folder did not move as one item; each file is logged
// on its own instead. The times of a file and of a folder survive, Empty is recreated, the
// relative link keeps its text, and the emptied source folders are removed.
TEST_F(OrganizeAcrossFileSystems, CopiesEachFileThenRemovesTheEmptiedSourceFolders) {
    dir.writeFile("work/song.mp3", "song");
    dir.writeFile("work/Albums/2020/a.mp3", "a");
    dir.writeFile("work/Albums/2020/b.mp3", "b");
    dir.writeFile("work/Albums/cover.txt", "cover");
    fs::create_directories(work("Albums/Empty"));
    fs::create_symlink("2020/a.mp3", work("Albums/latest.mp3"));
    setTime(work("Albums/2020/a.mp3"), 1400000000);
    setTime(work("Albums/2020"), 1300000000);
    dir.writeFile("work/notes.txt", "notes");

    ASSERT_EQ(organize(work()), RunOutcome::Completed) << sink.log;

    EXPECT_EQ(snapshot(work()), (Tree{{"notes.txt", "notes"}}));
    EXPECT_EQ(snapshot(otherDest()), (Tree{{"music", "/"},
                                           {"music/song.mp3", "song"},
                                           {"music/Albums", "/"},
                                           {"music/Albums/2020", "/"},
                                           {"music/Albums/2020/a.mp3", "a"},
                                           {"music/Albums/2020/b.mp3", "b"},
                                           {"music/Albums/cover.txt", "cover"},
                                           {"music/Albums/Empty", "/"},
                                           {"music/Albums/latest.mp3", "->2020/a.mp3"}}));
    EXPECT_EQ(modifiedOf(otherDest("music/Albums/2020/a.mp3")), 1400000000);
    EXPECT_EQ(modifiedOf(otherDest("music/Albums/2020")), 1300000000);
    EXPECT_EQ(sink.log.find("Moving \"" + work("Albums") + "\" to"), std::string::npos)
        << "no single folder move across file systems\n"
        << sink.log;
    EXPECT_NE(sink.log.find("Moving \"" + work("Albums/cover.txt") + "\" to \"" +
                            otherDest("music/Albums/cover.txt") + "\"......done"),
              std::string::npos)
        << sink.log;
}

// cover.txt collides, so its copy arrives under a "cover_" name and Albums holds 3 entries. Unlike
// a folder clash on one file system, the folder merges, the run completes without errors and the
// source Albums is removed.
TEST_F(OrganizeAcrossFileSystems, MergesIntoAnExistingFolderAndReplacesNothing) {
    dir.writeFile("work/Albums/cover.txt", "mine");
    dir.writeFile("work/Albums/a.mp3", "a");
    m_other->writeFile("dest/music/Albums/cover.txt", "theirs");

    ASSERT_EQ(organize(work()), RunOutcome::Completed) << sink.log;

    const Tree albums = snapshot(otherDest("music/Albums"));
    EXPECT_EQ(albums.size(), 3u) << sink.log;
    EXPECT_EQ(albums.at("cover.txt"), "theirs");
    EXPECT_EQ(albums.at("a.mp3"), "a");
    bool mineArrived = false;
    for (const auto& [path, content] : albums) {
        mineArrived = mineArrived || (path.rfind("cover_", 0) == 0 && content == "mine");
    }
    EXPECT_TRUE(mineArrived) << sink.log;
    EXPECT_FALSE(fs::exists(work("Albums")));
}

// Acts on the first progress call of the big file's copy.
class InterruptCopy : public COrganizeRun {
public:
    InterruptCopy(LogSink* sink, bool skip) : COrganizeRun(sink), m_skip(skip) {}
    // Acts once, on an unfinished progress call for a file of at least kBig bytes, so the 5-byte
    // file never triggers it. m_skip chooses between skipping just this file and stopping the run.
    void OnBytesCopied(std::uint64_t done, std::uint64_t total) override {
        if (total >= kBig && done < total && !m_acted) {
            m_acted = true;
            if (m_skip) {
                skipCurrentFile();
            } else {
                stop();
            }
        }
    }
    // 17 << 20 is 17 × 1,048,576 = 17,825,792 bytes.
    static constexpr std::uint64_t kBig = 17u << 20;

private:
    bool m_skip;
    bool m_acted = false;
};

// Both modes run in one test, each from empty work and target folders and a cleared log. In both
// modes, the source must keep every byte, the big file must not appear at the target, and no
// temporary may remain.
TEST_F(OrganizeAcrossFileSystems, AStoppedOrSkippedCopyLeavesTheSourceAndNoPartialFile) {
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skipped" : "stopped");
        fs::remove_all(work());
        fs::remove_all(otherDest());
        sink.log.clear();
        const std::string big(InterruptCopy::kBig, 'b');
        dir.writeFile("work/Albums/a-big.mp3", big);
        dir.writeFile("work/Albums/b-small.mp3", "small");

        InterruptCopy run(&sink, skip);
        const RunOutcome outcome = run.run(work(), SOrganizeOptions{});

        std::string bytes;
        EXPECT_EQ(readWholeFile(work("Albums/a-big.mp3"), bytes), 0);
        EXPECT_TRUE(bytes == big) << "the source is untouched";
        EXPECT_FALSE(fs::exists(otherDest("music/Albums/a-big.mp3")));
        EXPECT_TRUE(temporaries(otherDest()).empty());
        if (skip) {
            // The pass goes on with the next file; the folder stays for what is left in it.
            EXPECT_EQ(outcome, RunOutcome::Completed) << sink.log;
            EXPECT_NE(sink.log.find("skipped"), std::string::npos) << sink.log;
            EXPECT_EQ(snapshot(work("Albums")), (Tree{{"a-big.mp3", big}}));
            EXPECT_EQ(snapshot(otherDest("music/Albums")), (Tree{{"b-small.mp3", "small"}}));
        } else {
            // The folder's files went one by one; a stopped pass never removes the folder.
            EXPECT_EQ(outcome, RunOutcome::Stopped) << sink.log;
            EXPECT_TRUE(fs::is_directory(work("Albums")));
        }
    }
}

} // namespace
} // namespace tdv

// Whole synchronization runs between local folders and FTP and SFTP servers, in both
// directions and server to server: the trees end equal and the check analysis finds nothing.
#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "engine/SyncRun.h"
#include "providers/SftpSession.h"
#include "tests/support/Files.h"
#include "tests/support/Moment.h"
#include "tests/support/Servers.h"
#include "tests/support/Snapshot.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;

class Pane : public LogSink {
public:
    void appendToPane(const std::string& text, LogStyle /*style*/) override { all += text; }
    std::string all;
};

// One side of a run: where the run sees it, and the same folder on this machine's disk.
struct Side {
    std::string location;
    std::string onDisk;
    std::string user;
    std::string password;
};

class RemoteSync : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        s_ftp = new test::FtpServer(false);
        s_sftp = new test::SftpServer();
    }
    static void TearDownTestSuite() {
        delete s_ftp;
        delete s_sftp;
    }

    void SetUp() override {
        if (!s_ftp->running() || !s_sftp->running()) {
            GTEST_SKIP() << s_ftp->skipReason() << s_sftp->skipReason();
        }
        // The run trusts the test server's host key through the user's known-hosts file.
        m_env = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", m_config.path());
        fs::create_directories(m_config / "Tandrevel");
        std::ofstream(m_config / "Tandrevel/known_hosts") << s_sftp->knownHostsLine() << "\n";
    }

    // Make a side's folder; public for the test's table of members.
    Side local(const std::string& name) {
        fs::create_directories(m_dir / name);
        return {m_dir / name, m_dir / name, {}, {}};
    }
    Side ftp(const std::string& name) {
        fs::create_directories(s_ftp->root() + "/" + name);
        return {s_ftp->url() + "/" + name + "/", s_ftp->root() + "/" + name, s_ftp->user(),
                s_ftp->password()};
    }
    Side sftp(const std::string& name) {
        const std::string path = s_sftp->root() + "/" + name;
        fs::create_directories(path);
        s_sftp->giveToUser(path);
        return {s_sftp->url() + path + "/", path, s_sftp->user(), s_sftp->password()};
    }

protected:
    static void write(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static void seed(const std::string& folder) {
        const auto write = [&folder](const std::string& relative, const std::string& bytes) {
            fs::create_directories(fs::path(folder + "/" + relative).parent_path());
            std::ofstream(folder + "/" + relative, std::ios::binary) << bytes;
        };
        write("top.txt", "top");
        write("empty.bin", "");
        write("docs/a.txt", "alpha");
        write("docs/deep/b.txt", std::string(300000, 'b'));
        write("space name/ü.txt", "unicode");
        fs::create_directories(folder + "/docs/empty-folder");
    }

    RunOutcome run(const Side& left, const Side& right, std::uint8_t kind, Pane& pane,
                   std::uint64_t* differencesAfter = nullptr, bool analyseOnly = false,
                   std::function<void()> beforeApply = {},
                   std::uint8_t deleteType = kDeleteForGood) {
        STaskRecord record;
        record.name = "remote";
        record.kind = kind;
        record.applyRulePreset();
        record.DeleteType = deleteType;
        record.leftPath = left.location;
        record.rightPath = right.location;
        record.leftCredential1 = left.user;
        record.leftCredential2 = left.password;
        record.rightCredential1 = right.user;
        record.rightCredential2 = right.password;
        CSyncRun sync(record, &pane);
        if (beforeApply) {
            sync.setBeforeApplyForTesting(std::move(beforeApply));
        }
        const RunOutcome outcome = sync.run(SRunOptions{analyseOnly, false});
        if (differencesAfter != nullptr) {
            *differencesAfter = sync.counters().differences;
        }
        return outcome;
    }

    void handOver(const Side& side) const {
        if (side.location.rfind("sftp://", 0) == 0) {
            s_sftp->giveToUser(side.onDisk);
        }
    }

    static test::FtpServer* s_ftp;
    static test::SftpServer* s_sftp;
    test::TempDir m_dir;
    test::TempDir m_config;
    std::unique_ptr<test::ScopedEnv> m_env;
};

test::FtpServer* RemoteSync::s_ftp = nullptr;
test::SftpServer* RemoteSync::s_sftp = nullptr;

TEST_F(RemoteSync, MirrorsEveryPairOfKindsBothWays) {
    struct Case {
        const char* what;
        Side (RemoteSync::*left)(const std::string&);
        Side (RemoteSync::*right)(const std::string&);
    };
    const Case cases[] = {
        {"local to FTP", &RemoteSync::local, &RemoteSync::ftp},
        {"FTP to local", &RemoteSync::ftp, &RemoteSync::local},
        {"local to SFTP", &RemoteSync::local, &RemoteSync::sftp},
        {"SFTP to local", &RemoteSync::sftp, &RemoteSync::local},
        {"FTP to SFTP", &RemoteSync::ftp, &RemoteSync::sftp},
        {"SFTP to FTP", &RemoteSync::sftp, &RemoteSync::ftp},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const Side left = (this->*c.left)("l" + std::to_string(n));
        const Side right = (this->*c.right)("r" + std::to_string(n));
        seed(left.onDisk);
        handOver(left);
        // A stale file on the target goes, as a mirror wants.
        std::ofstream(right.onDisk + "/stale.txt") << "old";
        handOver(right);

        Pane pane;
        std::uint64_t differences = 99;
        ASSERT_EQ(run(left, right, kTaskOneWay, pane, &differences), RunOutcome::Completed)
            << pane.all;
        EXPECT_EQ(test::snapshot(right.onDisk), test::snapshot(left.onDisk)) << pane.all;
        EXPECT_EQ(differences, 0u) << "the check analysis finds nothing left to do\n" << pane.all;
        struct stat source {};
        struct stat target {};
        ASSERT_EQ(::stat((left.onDisk + "/docs/a.txt").c_str(), &source), 0);
        ASSERT_EQ(::stat((right.onDisk + "/docs/a.txt").c_str(), &target), 0);
        EXPECT_EQ(source.st_mtim.tv_sec, target.st_mtim.tv_sec) << "times kept to the second";

        // Nothing changed: a second run copies nothing.
        Pane again;
        EXPECT_EQ(run(left, right, kTaskOneWay, again), RunOutcome::Completed) << again.all;
        EXPECT_EQ(again.all.find("Copying"), std::string::npos) << again.all;
    }
}

// An FTP server without MFMT gives every upload the time it arrived. Its file of the local file's
// size and a later time is that upload: the check analysis and the next run find nothing to do,
// while a local change made after the upload (a later time, or another size) is still copied.
TEST_F(RemoteSync, AServerThatCannotSetTimesTakesItsUploadsForTheLocalFiles) {
    test::FtpServer noTimes(false);
    ASSERT_TRUE(noTimes.running()) << noTimes.skipReason();
    noTimes.refuseMfmt();
    fs::create_directories(noTimes.root() + "/t");
    const Side right{noTimes.url() + "/t/", noTimes.root() + "/t", noTimes.user(),
                     noTimes.password()};
    const Side left = local("no-times");
    seed(left.onDisk);
    for (const auto& entry : fs::recursive_directory_iterator(left.onDisk)) {
        if (entry.is_regular_file()) {
            test::setTime(entry.path(), 1600000000);
        }
    }
    Pane first;
    std::uint64_t differences = 99;
    ASSERT_EQ(run(left, right, kTaskOneWay, first, &differences), RunOutcome::Completed)
        << first.all;
    EXPECT_EQ(test::snapshot(right.onDisk), test::snapshot(left.onDisk)) << first.all;
    EXPECT_EQ(differences, 0u) << "the check analysis finds nothing left to do\n" << first.all;
    Pane again;
    EXPECT_EQ(run(left, right, kTaskOneWay, again), RunOutcome::Completed) << again.all;
    EXPECT_EQ(again.all.find("Copying"), std::string::npos) << again.all;

    write(left.onDisk + "/top.txt", "TOP");
    test::setTime(left.onDisk + "/top.txt", std::time(nullptr) + 3600);
    write(left.onDisk + "/docs/a.txt", "alpha and omega");
    test::setTime(left.onDisk + "/docs/a.txt", 1600000000);
    Pane changed;
    EXPECT_EQ(run(left, right, kTaskOneWay, changed), RunOutcome::Completed) << changed.all;
    EXPECT_EQ(test::snapshot(right.onDisk), test::snapshot(left.onDisk)) << changed.all;
    EXPECT_EQ(test::occurrences(changed.all, "Copying"), 2u) << changed.all;
}

TEST_F(RemoteSync, TwoWayCarriesChangesFromTheServerBack) {
    const Side left = local("two-left");
    const Side right = sftp("two-right");
    seed(left.onDisk);
    Pane first;
    ASSERT_EQ(run(left, right, kTaskTwoWay, first), RunOutcome::Completed) << first.all;
    std::ofstream(right.onDisk + "/from-server.txt") << "made on the server";
    handOver(right);
    Pane second;
    std::uint64_t differences = 99;
    ASSERT_EQ(run(left, right, kTaskTwoWay, second, &differences), RunOutcome::Completed)
        << second.all;
    std::ifstream copied(left.onDisk + "/from-server.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "made on the server");
    EXPECT_EQ(differences, 0u) << second.all;
}

// The local side of a transfer is checked against the analysis as local copies are: a local
// file edited between the analysis and the apply is neither overwritten by a download nor
// uploaded in its new state as if it were the one planned.
TEST_F(RemoteSync, LocalFilesChangedAfterTheAnalysisAreNeitherDownloadedOverNorUploaded) {
    struct Case {
        const char* what;
        Side (RemoteSync::*left)(const std::string&);
        Side (RemoteSync::*right)(const std::string&);
        bool editLeft;
    };
    const Case cases[] = {
        {"SFTP to local, the local target edited", &RemoteSync::sftp, &RemoteSync::local, false},
        {"local to SFTP, the local source edited", &RemoteSync::local, &RemoteSync::sftp, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const Side left = (this->*c.left)("changed-l" + std::to_string(n));
        const Side right = (this->*c.right)("changed-r" + std::to_string(n));
        const auto writeAt = [](const std::string& path, const std::string& bytes,
                                std::time_t seconds) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            const timespec times[2] = {{seconds, 0}, {seconds, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        };
        writeAt(left.onDisk + "/a.txt", "planned", 1500000000);
        writeAt(right.onDisk + "/a.txt", "old", 1000000000);
        handOver(left);
        handOver(right);
        const std::string edited = (c.editLeft ? left : right).onDisk + "/a.txt";
        test::ActAtMoment editor([&] { writeAt(edited, "edited meanwhile", 1600000000); });

        Pane pane;
        EXPECT_EQ(run(left, right, kTaskOneWay, pane, nullptr, false, [&] { editor.reached(); }),
                  RunOutcome::CompletedWithErrors)
            << pane.all;
        EXPECT_TRUE(editor.acted());
        EXPECT_NE(pane.all.find(edited + ": changed since the analysis"), std::string::npos)
            << pane.all;
        std::ifstream target(right.onDisk + "/a.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}),
                  c.editLeft ? "old" : "edited meanwhile");
    }
}

TEST_F(RemoteSync, UploadsLeftByAKilledRunGoOnceAnHourOld) {
    struct Case {
        const char* what;
        Side (RemoteSync::*server)(const std::string&);
    };
    const Case cases[] = {{"FTP", &RemoteSync::ftp}, {"SFTP", &RemoteSync::sftp}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const Side left = local("source" + std::to_string(n));
        seed(left.onDisk);
        const Side right = (this->*c.server)("uploads" + std::to_string(n));
        // What a killed upload leaves: its temporary beside the target, in any folder.
        const std::time_t now = std::time(nullptr);
        const std::vector<std::pair<std::string, std::time_t>> temporaries = {
            {"/.~tdv-00000000000000a1.part", now - 2 * 3600},
            {"/docs/.~tdv-00000000000000a2.part", now - 3 * 3600},
            {"/.~tdv-00000000000000b1.part", now - 10 * 60},
        };
        fs::create_directories(right.onDisk + "/docs");
        for (const auto& [name, modified] : temporaries) {
            std::ofstream(right.onDisk + name) << "half an upload";
            const timespec times[2] = {{modified, 0}, {modified, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (right.onDisk + name).c_str(), times, 0), 0);
        }
        handOver(right);
        const auto present = [&right](const std::string& name) {
            return fs::exists(right.onDisk + name);
        };

        Pane analysis;
        ASSERT_EQ(run(left, right, kTaskOneWay, analysis, nullptr, true), RunOutcome::Completed)
            << analysis.all;
        for (const auto& temporary : temporaries) {
            EXPECT_TRUE(present(temporary.first))
                << "an analysis removes nothing: " << temporary.first;
        }

        Pane applied;
        ASSERT_EQ(run(left, right, kTaskOneWay, applied), RunOutcome::Completed) << applied.all;
        EXPECT_FALSE(present(temporaries[0].first)) << applied.all;
        EXPECT_FALSE(present(temporaries[1].first)) << applied.all;
        EXPECT_TRUE(present(temporaries[2].first)) << "a recent upload may still be running";
        EXPECT_EQ(applied.all.find(".~tdv-"), std::string::npos) << applied.all;
        auto copied = test::snapshot(right.onDisk);
        copied.erase(temporaries[2].first.substr(1));
        EXPECT_EQ(copied, test::snapshot(left.onDisk));
    }
}

TEST_F(RemoteSync, HostileNamesInAListingReachNothingOutsideTheTask) {
    test::FtpServer hostile(false, true);
    ASSERT_TRUE(hostile.running()) << hostile.skipReason();
    std::ofstream(hostile.root() + "/good.txt") << "good";
    const Side left{hostile.url() + "/", hostile.root(), hostile.user(), hostile.password()};
    const Side right = local("inside/target");
    Pane pane;
    EXPECT_EQ(run(left, right, kTaskOneWay, pane), RunOutcome::CompletedWithErrors) << pane.all;
    EXPECT_EQ(test::snapshot(m_dir / "inside"),
              (std::map<std::string, std::string>{{"target", "/"}, {"target/good.txt", "good"}}));
    EXPECT_EQ(test::snapshot(m_dir.path()).size(), 3u) << "nothing beside the task's folder";
    for (const char* name : {"../escape", "a/b", "../../up"}) {
        EXPECT_NE(pane.all.find(std::string("listed the name \"") + name + "\""), std::string::npos)
            << name << "\n"
            << pane.all;
    }
}

// An SFTP server may send any bytes as a name. One that cannot name an entry of the folder (empty,
// or with a "/") is an error entry and the rest of the listing goes on: a mirror from the server
// neither loses the files listed after it nor deletes their copies here.
TEST_F(RemoteSync, HostileNamesInAnSftpListingAreErrorEntriesAndTheRestIsListed) {
    test::SftpServer hostile(true);
    ASSERT_TRUE(hostile.running()) << hostile.skipReason();
    const std::string folder = hostile.root() + "/t";
    // The server lists these first, by the names after "hostile=".
    for (const char* name :
         {"hostile=", "hostile=..%2Fescape.txt", "hostile=a%2Fb.txt", "hostile=%2Fetc%2Fabs.txt"}) {
        write(folder + "/" + name, "hostile");
    }
    write(folder + "/good.txt", "good");
    write(folder + "/keep.txt", "keep");
    hostile.giveToUser(folder);
    std::ofstream(m_config / "Tandrevel/known_hosts", std::ios::app)
        << hostile.knownHostsLine() << "\n";
    const Side left{hostile.url() + folder + "/", folder, hostile.user(), hostile.password()};
    const Side right = local("inside/target");
    write(right.onDisk + "/keep.txt", "keep");
    Pane pane;
    EXPECT_EQ(run(left, right, kTaskOneWay, pane), RunOutcome::CompletedWithErrors) << pane.all;
    EXPECT_EQ(test::snapshot(m_dir / "inside"),
              (std::map<std::string, std::string>{
                  {"target", "/"}, {"target/good.txt", "good"}, {"target/keep.txt", "keep"}}))
        << pane.all;
    EXPECT_EQ(test::snapshot(m_dir.path()).size(), 4u) << "nothing beside the task's folder";
    for (const char* name : {"", "../escape.txt", "a/b.txt", "/etc/abs.txt"}) {
        EXPECT_NE(pane.all.find(std::string("listed the name \"") + name + "\""), std::string::npos)
            << name << "\n"
            << pane.all;
    }
}

// A listing the reader cannot follow line by line may hide files: a mirror from the server must
// then leave that folder alone instead of deleting what the listing did not show.
TEST_F(RemoteSync, AServerFolderWhoseListingIsNotUnderstoodIsLeftAlone) {
    struct Case {
        const char* what;
        const char* scriptFile; // the server answers with these bytes for the folder "sub"
        std::string listing;
        const char* named; // part of the error entry
    };
    const Case cases[] = {
        {"a LIST line with the day before the month", ".list",
         "total 8\r\n-rw-r--r--   1 owner group  4 15 Jan 2026 b.txt\r\n",
         "\"-rw-r--r--   1 owner group  4 15 Jan 2026 b.txt\""},
        {"an MLSD listing cut in the middle of its last line", ".mlsd",
         "type=file;size=4;modify=20200101000000; b.txt\r\n"
         "type=file;size=4;modify=20200101000000; extra",
         "may be incomplete: \"type=file;size=4;modify=20200101000000; extra\""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const Side server = ftp("odd" + std::to_string(n));
        const Side target = local("odd-target" + std::to_string(n));
        write(server.onDisk + "/new.txt", "new");
        write(server.onDisk + "/sub/b.txt", "bbbb");
        write(server.onDisk + "/sub/" + c.scriptFile, c.listing);
        write(target.onDisk + "/sub/b.txt", "bbbb");
        write(target.onDisk + "/sub/extra.txt", "only here");

        Pane pane;
        EXPECT_EQ(run(server, target, kTaskOneWay, pane), RunOutcome::CompletedWithErrors)
            << pane.all;
        EXPECT_EQ(test::snapshot(target.onDisk),
                  (std::map<std::string, std::string>{{"new.txt", "new"},
                                                      {"sub", "/"},
                                                      {"sub/b.txt", "bbbb"},
                                                      {"sub/extra.txt", "only here"}}))
            << "the rest of the tree is mirrored, the unreadable folder left as it was\n"
            << pane.all;
        EXPECT_NE(pane.all.find(server.location + "sub/ is left alone: "), std::string::npos)
            << pane.all;
        EXPECT_NE(pane.all.find(c.named), std::string::npos) << pane.all;
    }
}

// A line break in a name cannot be asked for again (an FTP command ends at it, and a CR cut off
// names another file). SFTP gives names as they are: such an entry is skipped with an error.
// Over FTP libcurl turns the CR into a line end, which leaves the name cut short and an empty
// line after it: that folder is left alone with an error.
TEST_F(RemoteSync, ServerNamesWithLineBreaksAreNeverAskedFor) {
    using Tree = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Side (RemoteSync::*server)(const std::string&);
        std::vector<std::string> oddNames;
        Tree result;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"FTP",
         &RemoteSync::ftp,
         {"cr\r"},
         {{"ok.txt", "ok"}, {"sub", "/"}, {"sub/keep.txt", "only here"}},
         {"sub/ is left alone: the server listed an empty line after \"cr\""}},
        {"SFTP",
         &RemoteSync::sftp,
         {"cr\r", "lf\nname", "\rcr-first"},
         {{"ok.txt", "ok"}, {"sub", "/"}, {"sub/cr", "plain"}},
         {"listed the name \"cr\\r\"", "listed the name \"lf\\nname\"",
          "listed the name \"\\rcr-first\""}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const Side server = (this->*c.server)("breaks" + std::to_string(n));
        const Side target = local("breaks-target" + std::to_string(n));
        write(server.onDisk + "/ok.txt", "ok");
        write(server.onDisk + "/sub/cr", "plain");
        for (const std::string& name : c.oddNames) {
            write(server.onDisk + "/sub/" + name, "odd");
        }
        handOver(server);
        write(target.onDisk + "/sub/keep.txt", "only here");

        Pane pane;
        EXPECT_EQ(run(server, target, kTaskOneWay, pane), RunOutcome::CompletedWithErrors)
            << pane.all;
        EXPECT_EQ(test::snapshot(target.onDisk), c.result) << pane.all;
        for (const std::string& error : c.errors) {
            EXPECT_NE(pane.all.find(error), std::string::npos) << error << "\n" << pane.all;
        }
    }
}

// Servers have no trash: a deletion there is for good, and a task that asks for the trash must
// not let anyone believe the file can be restored.
TEST_F(RemoteSync, DeletionsOnAServerSayTheyAreForGood) {
    struct Case {
        const char* what;
        Side (RemoteSync::*server)(const std::string&);
        std::uint8_t deleteType;
        bool saysForGood;
    };
    const Case cases[] = {
        {"FTP, task deletes to the trash", &RemoteSync::ftp, kDeleteToTrash, true},
        {"SFTP, task deletes to the trash", &RemoteSync::sftp, kDeleteToTrash, true},
        {"FTP, task deletes for good", &RemoteSync::ftp, kDeleteForGood, false},
    };
    const std::string note = "deleted for good: the server has no trash";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const Side source = local("trash-source" + std::to_string(n));
        const Side server = (this->*c.server)("trash" + std::to_string(n));
        write(source.onDisk + "/keep.txt", "keep");
        write(server.onDisk + "/keep.txt", "keep");
        write(server.onDisk + "/gone.txt", "gone");
        handOver(server);

        Pane pane;
        EXPECT_EQ(run(source, server, kTaskOneWay, pane, nullptr, false, {}, c.deleteType),
                  RunOutcome::Completed)
            << pane.all;
        EXPECT_FALSE(fs::exists(server.onDisk + "/gone.txt")) << pane.all;
        const std::string entry = "gone.txt\"......";
        const std::size_t deleting = pane.all.find(entry);
        ASSERT_NE(deleting, std::string::npos) << pane.all;
        const std::string outcome = pane.all.substr(deleting + entry.size(), note.size());
        EXPECT_EQ(outcome == note, c.saysForGood) << pane.all;
    }
}

// A server's hidden files are files as local ones are: a two-way run pairs them, so an older
// local ".env" never replaces the server's newer one, and hidden entries travel both ways.
TEST_F(RemoteSync, TwoWayPairsHiddenFilesOnTheServerAsLocalOnes) {
    const struct {
        const char* what;
        Side (RemoteSync::*server)(const std::string&);
    } cases[] = {{"FTP", &RemoteSync::ftp}, {"SFTP", &RemoteSync::sftp}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const Side left = local("hidden-local" + std::to_string(n));
        const Side right = (this->*c.server)("hidden-server" + std::to_string(n));
        write(left.onDisk + "/.env", "OLD=1");
        write(left.onDisk + "/.only-local", "l");
        write(right.onDisk + "/.env", "NEWER=1");
        write(right.onDisk + "/.config/app.conf", "conf");
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(left.onDisk + "/.env", now - std::chrono::hours(48));
        fs::last_write_time(right.onDisk + "/.env", now - std::chrono::hours(1));
        handOver(right);

        Pane pane;
        std::uint64_t differences = 99;
        ASSERT_EQ(run(left, right, kTaskTwoWay, pane), RunOutcome::Completed) << pane.all;
        const std::map<std::string, std::string> expected = {{".config", "/"},
                                                             {".config/app.conf", "conf"},
                                                             {".env", "NEWER=1"},
                                                             {".only-local", "l"}};
        EXPECT_EQ(test::snapshot(right.onDisk), expected) << pane.all;
        EXPECT_EQ(test::snapshot(left.onDisk), expected) << pane.all;
        Pane again;
        ASSERT_EQ(run(left, right, kTaskTwoWay, again, &differences), RunOutcome::Completed)
            << again.all;
        EXPECT_EQ(differences, 0u) << again.all;
    }
}

// A server folder that cannot be listed (refused, or its connection lost half way through the
// listing) is left alone as a local one is: an error entry, nothing planned in it or its
// counterpart, and the rest of the run goes on.
TEST_F(RemoteSync, AServerFolderThatCannotBeListedIsLeftAloneAndTheRunGoesOn) {
    const struct {
        const char* what;
        Side (RemoteSync::*server)(const std::string&);
    } cases[] = {{"FTP, the connection is lost half way through the listing", &RemoteSync::ftp},
                 {"SFTP, the server refuses to list the folder", &RemoteSync::sftp}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string name = "unlisted" + std::to_string(n);
        const Side server = (this->*c.server)(name);
        const Side target = local("unlisted-target" + std::to_string(n));
        write(server.onDisk + "/new.txt", "new");
        write(server.onDisk + "/sub/b.txt", "bbbb");
        write(target.onDisk + "/sub/b.txt", "bbbb");
        write(target.onDisk + "/sub/extra.txt", "only here");
        handOver(server);
        if (server.location.rfind("ftp://", 0) == 0) {
            s_ftp->cutNext("/" + name + "/sub");
        } else {
            fs::permissions(server.onDisk + "/sub", fs::perms::none);
        }

        Pane pane;
        EXPECT_EQ(run(server, target, kTaskOneWay, pane), RunOutcome::CompletedWithErrors)
            << pane.all;
        fs::permissions(server.onDisk + "/sub", fs::perms::owner_all);
        EXPECT_EQ(test::snapshot(target.onDisk),
                  (std::map<std::string, std::string>{{"new.txt", "new"},
                                                      {"sub", "/"},
                                                      {"sub/b.txt", "bbbb"},
                                                      {"sub/extra.txt", "only here"}}))
            << "the rest of the tree is mirrored, the unlisted folder left as it was\n"
            << pane.all;
        EXPECT_NE(pane.all.find("sub"), std::string::npos) << pane.all;
    }
}

// A download whose connection is lost half way is an error entry, and the file it was to
// replace stays as it was: no part of the new one takes its place.
TEST_F(RemoteSync, ADownloadThatLosesItsConnectionLeavesTheOldFile) {
    const Side server = ftp("cut-download");
    const Side target = local("cut-target");
    write(server.onDisk + "/big.bin", std::string(4u << 20, 'n'));
    write(server.onDisk + "/small.txt", "small");
    write(target.onDisk + "/big.bin", "old");
    s_ftp->cutNext("/cut-download/big.bin");

    Pane pane;
    EXPECT_EQ(run(server, target, kTaskOneWay, pane), RunOutcome::CompletedWithErrors) << pane.all;
    EXPECT_EQ(test::snapshot(target.onDisk),
              (std::map<std::string, std::string>{{"big.bin", "old"}, {"small.txt", "small"}}))
        << pane.all;
}

// A run whose first bytes of one file (named by the end of its source path) set off the test's
// interruption; the rest of the run is left to the worker.
class InterruptedRun : public CSyncRun {
public:
    InterruptedRun(STaskRecord& record, LogSink* sink, std::string file,
                   std::function<void(InterruptedRun&)> interrupt)
        : CSyncRun(record, sink), m_file(std::move(file)), m_interrupt(std::move(interrupt)) {}

    void OnCopy(const std::string& source, const std::string& target, int reason,
                bool done) override {
        if (!done) {
            m_inFile = source.size() >= m_file.size() &&
                       source.compare(source.size() - m_file.size(), m_file.size(), m_file) == 0;
        }
        CSyncRun::OnCopy(source, target, reason, done);
    }
    void OnBytesCopied(std::uint64_t done, std::uint64_t total) override {
        CSyncRun::OnBytesCopied(done, total);
        if (m_inFile && done < total && m_interrupt) {
            std::exchange(m_interrupt, nullptr)(*this);
        }
    }

private:
    std::string m_file;
    bool m_inFile = false;
    std::function<void(InterruptedRun&)> m_interrupt;
};

// Acts from a thread of its own once told to, so that the worker that tells it goes on into
// whatever the server does meanwhile.
class ActElsewhere {
public:
    explicit ActElsewhere(std::function<void()> action)
        : m_thread([this, action = std::move(action)] {
              m_go.wait();
              if (!m_ending) {
                  action();
              }
          }) {}
    ~ActElsewhere() {
        m_ending = !m_go.isSet();
        m_go.set();
        m_thread.join();
    }
    ActElsewhere(const ActElsewhere&) = delete;
    ActElsewhere& operator=(const ActElsewhere&) = delete;
    void go() { m_go.set(); }

private:
    CXEvent m_go;
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
};

STaskRecord mirrorRecord(const Side& left, const Side& right) {
    STaskRecord record;
    record.name = "interrupted";
    record.kind = kTaskOneWay;
    record.applyRulePreset();
    record.DeleteType = kDeleteForGood;
    record.leftPath = left.location;
    record.rightPath = right.location;
    record.leftCredential1 = left.user;
    record.leftCredential2 = left.password;
    record.rightCredential1 = right.user;
    record.rightCredential2 = right.password;
    return record;
}

// "Skip this file" ends the file being transferred at once, whichever way it goes and even while
// the server sends nothing: no part of it is left at the target, the source is untouched, the
// file counts as skipped rather than failed, and the run goes on with the next file.
TEST_F(RemoteSync, SkipEndsTheFileInTransferAndTheRunGoesOnWithTheNext) {
    enum class Stall { None, SftpServer };
    struct Case {
        const char* what;
        Side (RemoteSync::*source)(const std::string&);
        Side (RemoteSync::*target)(const std::string&);
        std::size_t size;
        Stall stall;
    };
    const Case cases[] = {
        {"local copy", &RemoteSync::local, &RemoteSync::local, 24u << 20, Stall::None},
        {"FTP download", &RemoteSync::ftp, &RemoteSync::local, 16u << 20, Stall::None},
        {"SFTP upload", &RemoteSync::local, &RemoteSync::sftp, 16u << 20, Stall::None},
        {"SFTP download, the server stalled", &RemoteSync::sftp, &RemoteSync::local, 32u << 20,
         Stall::SftpServer},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "skip" + std::to_string(++n);
        const Side source = (this->*c.source)(name + "-source");
        const Side target = (this->*c.target)(name + "-target");
        write(source.onDisk + "/big.bin", std::string(c.size, 'b'));
        write(source.onDisk + "/next.txt", "next");
        handOver(source);
        const auto sourceBefore = test::snapshot(source.onDisk);

        Pane pane;
        STaskRecord record = mirrorRecord(source, target);
        InterruptedRun sync(record, &pane, "big.bin", [&](InterruptedRun& run) {
            if (c.stall == Stall::None) {
                run.skipCurrentFile();
                return;
            }
            // The skip comes while the worker waits on the silent server.
            ASSERT_GT(s_sftp->stallConnections(true), 0);
            setServerSilentForTesting([&run] { run.skipCurrentFile(); });
        });
        const auto started = std::chrono::steady_clock::now();
        const RunOutcome outcome = sync.run(SRunOptions{});
        const auto took = std::chrono::steady_clock::now() - started;
        setServerSilentForTesting(nullptr);
        if (c.stall == Stall::SftpServer) {
            s_sftp->stallConnections(false);
        }
        EXPECT_EQ(outcome, RunOutcome::Completed) << pane.all;
        EXPECT_EQ(test::snapshot(target.onDisk),
                  (std::map<std::string, std::string>{{"next.txt", "next"}}))
            << pane.all;
        EXPECT_EQ(test::snapshot(source.onDisk), sourceBefore);
        EXPECT_NE(pane.all.find("skipped"), std::string::npos) << pane.all;
        // A guard against a hang only; the skip takes a moment.
        EXPECT_LT(took, std::chrono::seconds(60));
    }
}

// A stop ends a transfer whose server has stopped sending, without waiting for the server.
TEST_F(RemoteSync, AStopEndsATransferFromAServerThatHasStoppedSending) {
    struct Case {
        const char* what;
        Side (RemoteSync::*source)(const std::string&);
        bool ftp;
    };
    const Case cases[] = {
        {"FTP", &RemoteSync::ftp, true},
        {"SFTP", &RemoteSync::sftp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("stall-") + (c.ftp ? "ftp" : "sftp");
        const Side source = (this->*c.source)(name);
        const Side target = local(name + "-target");
        write(source.onDisk + "/big.bin", std::string(32u << 20, 's'));
        handOver(source);
        if (c.ftp) {
            s_ftp->stallNext("/" + name + "/big.bin");
        }

        Pane pane;
        STaskRecord record = mirrorRecord(source, target);
        std::unique_ptr<ActElsewhere> stopper;
        InterruptedRun sync(record, &pane, "big.bin", [&](InterruptedRun& run) {
            if (c.ftp) {
                // The server sends nothing more from here on.
                stopper = std::make_unique<ActElsewhere>([&run] { run.task().stop(); });
                stopper->go();
                return;
            }
            ASSERT_GT(s_sftp->stallConnections(true), 0);
            setServerSilentForTesting([&run] { run.task().stop(); });
        });
        const auto started = std::chrono::steady_clock::now();
        const RunOutcome outcome = sync.run(SRunOptions{});
        const auto took = std::chrono::steady_clock::now() - started;
        stopper.reset();
        setServerSilentForTesting(nullptr);
        if (c.ftp) {
            s_ftp->endStall();
        } else {
            s_sftp->stallConnections(false);
        }
        EXPECT_EQ(outcome, RunOutcome::Stopped) << pane.all;
        EXPECT_EQ(test::snapshot(target.onDisk), (std::map<std::string, std::string>{}));
        // A guard against a hang only: the servers would keep the run for minutes.
        EXPECT_LT(took, std::chrono::seconds(30));
    }
}

} // namespace
} // namespace tdv

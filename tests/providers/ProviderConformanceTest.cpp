// One suite for every provider, against real servers on loopback: listings, folders, transfers
// with their times, deletions, errors, and stops.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "providers/Location.h"
#include "providers/ProviderFactory.h"
#include "tests/support/Files.h"
#include "tests/support/Servers.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::contentOrEmpty;

// A server with an empty folder for one test: what the factory needs to make its provider, the
// folder's URL, and the same folder as the server's own file system sees it, to set up and
// check. A new provider adds a backend here and nothing else.
class Backend {
public:
    virtual ~Backend() = default;
    // false when the server could not be started; SetUp then skips the test with skipReason as its
    // message.
    [[nodiscard]] virtual bool running() const = 0;
    [[nodiscard]] virtual std::string skipReason() const = 0;
    [[nodiscard]] virtual std::uint8_t kind() const = 0;
    // settings and credentials are what SetUp passes to makeProvider and Connect.
    [[nodiscard]] virtual SProviderSettings settings() const = 0;
    [[nodiscard]] virtual std::vector<std::string> credentials() const = 0;
    // URL of the test's folder, with a trailing "/".
    [[nodiscard]] virtual std::string folderUrl() const = 0;
    // Maps a path below the test folder to the server machine's own file system, where the test
    // writes and checks files directly.
    [[nodiscard]] virtual std::string serverPath(const std::string& relative) const = 0;
    // Makes what the test put below the folder usable by the server's user.
    virtual void handOver(const std::string& path) const = 0;
    // The server loses the connection half way through the next listing of the folder, or
    // download of the file, at relative: armCut before the request, cutNow from within its
    // first callback (each server needs one of the two).
    virtual void armCut(const std::string& relative) const = 0;
    virtual void cutNow() const = 0;
    // Makes the server refuse to set the times of files; false when it always sets them.
    [[nodiscard]] virtual bool refuseTimes() const = 0;
};

// FTP and FTPS share this backend: tls picks the server mode, and settings then adds the server's
// CA file so the provider accepts its certificate.
class FtpBackend : public Backend {
public:
    // The test folder t is created only when the server started; otherwise the test is skipped
    // anyway.
    explicit FtpBackend(bool tls) : m_server(tls), m_tls(tls) {
        if (m_server.running()) {
            fs::create_directories(m_server.root() + "/t");
        }
    }
    bool running() const override { return m_server.running(); }
    std::string skipReason() const override { return m_server.skipReason(); }
    std::uint8_t kind() const override { return kLocationFtp; }
    SProviderSettings settings() const override {
        SProviderSettings settings;
        if (m_tls) {
            settings.caFile = m_server.caFile();
        }
        return settings;
    }
    std::vector<std::string> credentials() const override {
        return {m_server.user(), m_server.password()};
    }
    // FTP URL paths count from the server's root, so the folder is url + "/t/", while serverPath
    // puts the same folder under root().
    std::string folderUrl() const override { return m_server.url() + "/t/"; }
    std::string serverPath(const std::string& relative) const override {
        return m_server.root() + "/t/" + relative;
    }
    // Left empty for FTP; only the SFTP backend changes ownership.
    void handOver(const std::string& /*path*/) const override {}
    // FTP cuts are armed ahead of the request by server path, so cutNow has nothing to do here.
    void armCut(const std::string& relative) const override { m_server.cutNext("/t/" + relative); }
    void cutNow() const override {}
    // Tells the server to refuse MFMT and reports that it did, so the test that needs a refusal
    // runs for FTP and FTPS.
    bool refuseTimes() const override {
        m_server.refuseMfmt();
        return true;
    }

private:
    test::FtpServer m_server;
    bool m_tls;
};

// Keeps known_hosts in its own temporary folder and gives the provider a private key file besides
// the user and password.
class SftpBackend : public Backend {
public:
    SftpBackend() {
        if (m_server.running()) {
            // The known_hosts line holds this server's host key, so the provider's host check
            // passes against it.
            std::ofstream(m_dir / "known_hosts") << m_server.knownHostsLine() << "\n";
            fs::create_directories(m_server.root() + "/t");
            // The test folder is handed to the server's user, who must be able to write in it.
            m_server.giveToUser(m_server.root() + "/t");
        }
    }
    bool running() const override { return m_server.running(); }
    std::string skipReason() const override { return m_server.skipReason(); }
    std::uint8_t kind() const override { return kLocationSftp; }
    SProviderSettings settings() const override {
        SProviderSettings settings;
        settings.knownHostsFile = m_dir / "known_hosts";
        settings.privateKeyFile = m_server.privateKeyFile();
        return settings;
    }
    std::vector<std::string> credentials() const override {
        return {m_server.user(), m_server.password()};
    }
    // SFTP paths are absolute on the server machine, so the URL carries root() in front of /t/.
    std::string folderUrl() const override { return m_server.url() + m_server.root() + "/t/"; }
    std::string serverPath(const std::string& relative) const override {
        return m_server.root() + "/t/" + relative;
    }
    void handOver(const std::string& path) const override { m_server.giveToUser(path); }
    void armCut(const std::string& /*relative*/) const override {}
    // SFTP cuts come from within the request's first callback, so at least one connection must be
    // open to drop.
    void cutNow() const override { EXPECT_GT(m_server.dropConnections(), 0); }
    // This server always sets times, so the test that needs a refusal is skipped for SFTP.
    bool refuseTimes() const override { return false; }

private:
    test::SftpServer m_server;
    test::TempDir m_dir;
};

// name becomes the suffix of each test's name; make builds a fresh backend, with its own server,
// for every test.
struct BackendKind {
    const char* name;
    std::function<std::unique_ptr<Backend>()> make;
};

// Consecutive bytes step by 131, an odd number, so all 256 values recur. The i / 4096 term shifts
// every 4096-byte block by one: byte 0 is 0, but byte 4096 is (536576 + 1) & 0xFF = 1. A transfer
// that repeats or drops a block therefore changes the content.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    return bytes;
}

// Fills only the calendar fields, turning the 1-based month into tm's 0-based one; the weekday,
// day of year and DST flag stay zero.
std::tm utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

// One listed entry; modified holds the same 1601-based ticks as SCloudEntry.
struct Listed {
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

class ProviderConformance : public ::testing::TestWithParam<BackendKind> {
protected:
    // Runs before each test: it skips when the backend's server is down, and otherwise makes and
    // connects the provider. The collecting callbacks are installed after Connect, so m_errors and
    // m_notices hold only what the test's own requests report.
    void SetUp() override {
        m_backend = GetParam().make();
        if (!m_backend->running()) {
            GTEST_SKIP() << m_backend->skipReason();
        }
        m_provider = makeProvider(m_backend->kind(), m_backend->settings());
        ASSERT_NE(m_provider, nullptr);
        std::vector<std::string> credentials = m_backend->credentials();
        ASSERT_EQ(m_provider->Connect(credentials, true, StopToken()), kCloudOk);
        m_provider->onError = [this](int, const std::string& message) {
            m_errors.push_back(message);
        };
        m_provider->onNotice = [this](const std::string& text) {
            m_notices.push_back(text);
        };
    }

    // Writes through the server's file system and creates missing parents first. It then hands
    // over the whole test folder, so the parent folders made here change owner too.
    void writeOnServer(const std::string& relative, const std::string& bytes) {
        const std::string path = m_backend->serverPath(relative);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        m_backend->handOver(m_backend->serverPath(""));
    }

    int list(const std::string& relativeFolder, std::map<std::string, Listed>& entries,
             const StopToken& stop = StopToken()) {
        // Replaces any onEntry a test set before. Entries are keyed by name, so a name listed
        // twice keeps only its last values.
        m_provider->onEntry = [&entries](const std::string& name, const SCloudEntry& entry) {
            entries[name] = {(entry.attributes & kAttrFolder) != 0, entry.size, entry.modified};
            return true;
        };
        return m_provider->List(folderUrl(relativeFolder), stop);
    }

    std::string folderUrl(const std::string& relative) const {
        std::string url = m_backend->folderUrl();
        // An empty relative part returns the test folder's URL unchanged, trailing "/" included.
        if (!relative.empty()) {
            m_provider->JoinFolder(url, relative);
        }
        return url;
    }

    // Built with JoinPath, so the result has no trailing "/", as file requests take it.
    std::string url(const std::string& relative) const {
        std::string path = m_backend->folderUrl();
        m_provider->JoinPath(path, relative);
        return path;
    }

    // Writes bytes to a local file and uploads it from a file descriptor. EXPECT rather than
    // ASSERT is used because gtest's ASSERT macros work only in functions that return void.
    int upload(const std::string& relative, const std::string& bytes, const std::tm& modified,
               const StopToken& stop = StopToken()) {
        const std::string source = m_local / "upload";
        std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
        const int in = ::open(source.c_str(), O_RDONLY);
        EXPECT_GE(in, 0);
        const int result = m_provider->Upload(url(relative), relative, in, modified, stop);
        ::close(in);
        return result;
    }

    int download(const std::string& relative, const std::string& target,
                 const StopToken& stop = StopToken()) {
        // O_TRUNC, so a target left from an earlier round starts empty and its size shows only
        // what this download wrote.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(out, 0);
        const int result = m_provider->Download(url(relative), out, stop);
        ::close(out);
        return result;
    }

    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<CCloud> m_provider;
    // Messages from onError and onNotice, in arrival order.
    std::vector<std::string> m_errors;
    std::vector<std::string> m_notices;
    // Local temporary folder for upload sources and download targets.
    test::TempDir m_local;
};

TEST_P(ProviderConformance, ListsEmptyNestedAndLargeFolders) {
    // Files for the large folder are written directly, not through writeOnServer, so ownership is
    // handed over once for all 1000 of them.
    fs::create_directories(m_backend->serverPath("empty"));
    writeOnServer("nested/inner/deep.txt", "deep");
    writeOnServer("nested/top.bin", pattern(1234));
    for (int i = 0; i < 1000; ++i) {
        const std::string path = m_backend->serverPath("many/file" + std::to_string(i) + ".txt");
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << i;
    }
    m_backend->handOver(m_backend->serverPath(""));

    std::map<std::string, Listed> entries;
    EXPECT_EQ(list("empty", entries), kCloudOk);
    EXPECT_TRUE(entries.empty());

    entries.clear();
    // Listings are one level deep: nested shows the inner folder and top.bin, but not deep.txt.
    EXPECT_EQ(list("nested", entries), kCloudOk);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries["inner"].folder);
    EXPECT_FALSE(entries["top.bin"].folder);
    EXPECT_EQ(entries["top.bin"].size, 1234u);

    entries.clear();
    EXPECT_EQ(list("nested/inner", entries), kCloudOk);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["deep.txt"].size, 4u);

    entries.clear();
    EXPECT_EQ(list("many", entries), kCloudOk);
    EXPECT_EQ(entries.size(), 1000u);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_P(ProviderConformance, UploadAndDownloadKeepContentAndTime) {
    // An empty file, a single byte and 10 MiB (10u << 20 = 10485760 bytes).
    const std::size_t sizes[] = {0, 1, 10u << 20};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "file" + std::to_string(size) + ".bin";
        const std::string bytes = pattern(size);
        const std::string source = m_local / ("up-" + name);
        std::ofstream(source, std::ios::binary) << bytes;
        std::tm modified{};
        modified.tm_year = 2021 - 1900;
        modified.tm_mon = 0;
        modified.tm_mday = 2;
        modified.tm_hour = 3;
        modified.tm_min = 4;
        modified.tm_sec = 5;
        // The same moment as modified above, as Unix seconds.
        const std::int64_t seconds = 1609556645; // 2021-01-02 03:04:05 UTC
        std::uint64_t lastProgress = 0;
        // Keeps the last done count; a non-empty upload must report some progress.
        m_provider->onProgress = [&](std::uint64_t, std::uint64_t done) {
            lastProgress = done;
            return true;
        };
        const int in = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        EXPECT_EQ(m_provider->Upload(url(name), name, in, modified, StopToken()), kCloudOk)
            << (m_errors.empty() ? "" : m_errors.back());
        ::close(in);
        EXPECT_EQ(contentOrEmpty(m_backend->serverPath(name)), bytes);
        struct stat status {};
        ASSERT_EQ(::stat(m_backend->serverPath(name).c_str(), &status), 0);
        // The server's file must carry the given time, exact to the second.
        EXPECT_EQ(status.st_mtim.tv_sec, seconds) << "the modification time is kept";
        if (size > 0) {
            EXPECT_GT(lastProgress, 0u);
        }

        std::map<std::string, Listed> entries;
        ASSERT_EQ(list("", entries), kCloudOk);
        EXPECT_EQ(entries[name].size, size);
        // 1609556645 gives (1609556645 + 11644473600) * 10000000 = 132540302450000000 ticks.
        EXPECT_EQ(entries[name].modified, (seconds + 11644473600LL) * 10000000LL)
            << "the listing gives the time to the second";

        const std::string target = m_local / ("down-" + name);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        EXPECT_EQ(m_provider->Download(url(name), out, StopToken()), kCloudOk);
        ::close(out);
        EXPECT_EQ(contentOrEmpty(target), bytes);
    }
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_P(ProviderConformance, CreatesAndDeletesFoldersAndFiles) {
    // JoinPath gives a folder URL without a trailing "/", and CreateFolder and Delete both take it
    // in that form.
    std::string folder = m_backend->folderUrl();
    m_provider->JoinPath(folder, "made");
    EXPECT_EQ(m_provider->CreateFolder(folder, StopToken()), kCloudOk);
    EXPECT_TRUE(fs::is_directory(m_backend->serverPath("made")));

    writeOnServer("made/gone.txt", "x");
    EXPECT_EQ(m_provider->Delete(nullptr, url("made/gone.txt"), false, StopToken()), kCloudOk);
    EXPECT_FALSE(fs::exists(m_backend->serverPath("made/gone.txt")));
    // true marks the target as a folder; its one file was deleted first.
    EXPECT_EQ(m_provider->Delete(nullptr, folder, true, StopToken()), kCloudOk);
    EXPECT_FALSE(fs::exists(m_backend->serverPath("made")));
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_P(ProviderConformance, MissingEntriesFailWithTheServersMessage) {
    // Opened without O_TRUNC: the content does not matter, only the result and the error.
    const int out = ::open((m_local / "missing").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(m_provider->Download(url("missing.txt"), out, StopToken()), kCloudFailed);
    ::close(out);
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_FALSE(m_errors[0].empty());

    std::map<std::string, Listed> entries;
    EXPECT_EQ(list("no-such-folder", entries), kCloudFailed);
    // Each failed request adds exactly one message: the error count goes 1, 2, 3.
    EXPECT_EQ(m_errors.size(), 2u);
    EXPECT_EQ(m_provider->Delete(nullptr, url("missing.txt"), false, StopToken()), kCloudFailed);
    EXPECT_EQ(m_errors.size(), 3u);
}

TEST_P(ProviderConformance, AStopFromAnotherThreadEndsATransferSilentlyAndTheNextRequestWorks) {
    writeOnServer("big.bin", pattern(64u << 20));
    CXEvent stop;
    std::atomic<bool> started{false};
    std::thread stopper;
    m_provider->onProgress = [&](std::uint64_t, std::uint64_t done) {
        // exchange makes only the first progress report that carries bytes start the stopper
        // thread.
        if (done > 0 && !started.exchange(true)) {
            stopper = std::thread([&stop] { stop.set(); });
        }
        return true;
    };
    // A stop yields kCloudFailed, not kCloudCancelled, and reports no error.
    EXPECT_EQ(download("big.bin", m_local / "big", StopToken(stop)), kCloudFailed);
    // Joined before stop and started go out of scope, since the thread refers to stop.
    if (stopper.joinable()) {
        stopper.join();
    }
    EXPECT_TRUE(started.load());
    EXPECT_TRUE(m_errors.empty()) << "a stop reports nothing: " << m_errors.front();
    // Cleared, so the listing below runs without the stopping callback.
    m_provider->onProgress = nullptr;

    std::map<std::string, Listed> entries;
    // The same provider serves the next request after a stopped transfer.
    EXPECT_EQ(list("", entries), kCloudOk);
    EXPECT_EQ(entries.count("big.bin"), 1u);
}

// The stop belongs to the owner, not to the request: one that came between two requests (while
// the engine went from one file to the next) ends the next request before it changes anything.
TEST_P(ProviderConformance, AStopSetBeforeARequestEndsItBeforeItChangesAnything) {
    writeOnServer("keep.txt", "kept");
    fs::create_directories(m_backend->serverPath("folder"));
    m_backend->handOver(m_backend->serverPath(""));
    CXEvent stop;
    // The event is set before any request is made.
    stop.set();
    const StopToken stopped(stop);
    struct Case {
        const char* what;
        std::function<int()> request;
    };
    int entries = 0;
    m_provider->onEntry = [&entries](const std::string&, const SCloudEntry&) {
        ++entries;
        return true;
    };
    const Case cases[] = {
        {"list",
         [&] {
             return m_provider->List(m_backend->folderUrl(), stopped);
         }},
        {"download",
         [&] {
             return download("keep.txt", m_local / "got", stopped);
         }},
        {"upload over a file",
         [&] {
             return upload("keep.txt", "new", utc(2021, 1, 2, 3, 4, 5), stopped);
         }},
        {"create a folder",
         [&] {
             return m_provider->CreateFolder(url("made"), stopped);
         }},
        {"delete a file",
         [&] {
             return m_provider->Delete(nullptr, url("keep.txt"), false, stopped);
         }},
        {"delete a folder",
         [&] {
             return m_provider->Delete(nullptr, url("folder"), true, stopped);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Any result but kCloudOk is accepted; the checks below prove that nothing changed.
        EXPECT_NE(c.request(), kCloudOk);
    }
    EXPECT_EQ(entries, 0);
    // The download's open may have created got empty, so empty content is the only check.
    EXPECT_EQ(contentOrEmpty(m_local / "got"), "");
    EXPECT_EQ(contentOrEmpty(m_backend->serverPath("keep.txt")), "kept");
    EXPECT_TRUE(fs::is_directory(m_backend->serverPath("folder")));
    EXPECT_FALSE(fs::exists(m_backend->serverPath("made")));
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();

    // Resetting the event makes the same token pass, so the token reads the event each time it is
    // checked rather than once.
    stop.reset();
    std::map<std::string, Listed> listed;
    EXPECT_EQ(list("", listed, stopped), kCloudOk) << "a stop that was taken back stops nothing";
    // keep.txt and folder: the refused create left no made folder.
    EXPECT_EQ(listed.size(), 2u);
}

// Local listings keep names that begin with "."; a server's listing must too, or a two-way run
// takes a server's ".env" for absent and copies an older local one over it.
TEST_P(ProviderConformance, HiddenNamesAreListedButNotTheFolderOrItsParent) {
    writeOnServer(".env", "SECRET=1");
    writeOnServer(".config/settings", "x");
    writeOnServer("plain.txt", "plain");
    std::map<std::string, Listed> entries;
    ASSERT_EQ(list("", entries), kCloudOk);
    EXPECT_EQ(entries.size(), 3u);
    // 8 is the byte length of the content written to .env.
    EXPECT_EQ(entries[".env"].size, 8u);
    EXPECT_TRUE(entries[".config"].folder);
    EXPECT_EQ(entries.count("plain.txt"), 1u);
    EXPECT_EQ(entries.count("."), 0u);
    EXPECT_EQ(entries.count(".."), 0u);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

// Setting a file's time is an extension (MFMT) that many FTP servers lack: the upload still
// replaces the file, and the log says once per server that times are not kept there.
TEST_P(ProviderConformance, AServerThatCannotSetTimesStillTakesUploads) {
    // For FTP, this call is what makes the server refuse MFMT.
    if (!m_backend->refuseTimes()) {
        GTEST_SKIP() << "this server always sets times";
    }
    writeOnServer("old.txt", "old");
    // The first upload replaces an existing file; the other two create new ones.
    for (const char* name : {"old.txt", "new.txt", "third.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(upload(name, name, utc(2021, 1, 2, 3, 4, 5)), kCloudOk)
            << (m_errors.empty() ? "" : m_errors.back());
        EXPECT_EQ(contentOrEmpty(m_backend->serverPath(name)), name);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_backend->serverPath(""))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "old.txt", "third.txt"}))
        << "no temporary upload is left";
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
    // Three uploads to one server give exactly one notice.
    ASSERT_EQ(m_notices.size(), 1u) << "named once per server";
    EXPECT_NE(m_notices[0].find("modification times"), std::string::npos) << m_notices[0];
}

// A connection lost half way is a failure with its reason, never the part that arrived taken for
// the whole; the next request connects again.
TEST_P(ProviderConformance, AConnectionLostHalfWayFailsTheRequestAndTheNextOneConnectsAgain) {
    for (int i = 0; i < 300; ++i) {
        const std::string path = m_backend->serverPath("many/file" + std::to_string(i) + ".txt");
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << i;
    }
    writeOnServer("big.bin", pattern(64u << 20));

    // armCut acts for FTP and cutNow for SFTP; the other call of each pair does nothing, so both
    // are made.
    m_backend->armCut("many");
    int seen = 0;
    m_provider->onEntry = [&](const std::string&, const SCloudEntry&) {
        // seen++ == 0 holds only for the first entry, so the cut happens once.
        if (seen++ == 0) {
            m_backend->cutNow();
        }
        return true;
    };
    const int listed = m_provider->List(folderUrl("many"), StopToken());
    // A lost listing may end as failed or as unreadable, but never as kCloudOk.
    EXPECT_TRUE(listed == kCloudFailed || listed == kCloudUnreadable) << listed;
    // Fewer than the 300 files arrived, so the cut came before the listing's end.
    EXPECT_LT(seen, 300);
    EXPECT_FALSE(m_errors.empty()) << "the lost connection is reported";

    m_errors.clear();
    m_backend->armCut("big.bin");
    bool cut = false;
    m_provider->onProgress = [&](std::uint64_t, std::uint64_t done) {
        if (done > 0 && !cut) {
            cut = true;
            m_backend->cutNow();
        }
        return true;
    };
    EXPECT_EQ(download("big.bin", m_local / "big"), kCloudFailed);
    // The target is shorter than the 67108864 bytes on the server: part of the data arrived and
    // was not passed off as the whole file.
    EXPECT_LT(fs::file_size(m_local / "big"), 64u << 20);
    EXPECT_FALSE(m_errors.empty()) << "the lost connection is reported";
    m_provider->onProgress = nullptr;

    m_errors.clear();
    std::map<std::string, Listed> entries;
    // The provider connects again: both the full listing and the full download now succeed.
    EXPECT_EQ(list("many", entries), kCloudOk) << (m_errors.empty() ? "" : m_errors.front());
    EXPECT_EQ(entries.size(), 300u);
    EXPECT_EQ(download("big.bin", m_local / "big"), kCloudOk);
    EXPECT_EQ(fs::file_size(m_local / "big"), 64u << 20);
}

TEST_P(ProviderConformance, CallbacksStopListingsAndTransfers) {
    for (int i = 0; i < 50; ++i) {
        const std::string path = m_backend->serverPath("some/f" + std::to_string(i));
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << i;
    }
    writeOnServer("stop.bin", pattern(8u << 20));
    int seen = 0;
    m_provider->onEntry = [&seen](const std::string&, const SCloudEntry&) {
        // Returns false at the tenth entry, so seen stops at exactly 10 and List ends with
        // kCloudCancelled.
        return ++seen < 10;
    };
    std::string folder = m_backend->folderUrl();
    m_provider->JoinFolder(folder, "some");
    EXPECT_EQ(m_provider->List(folder, StopToken()), kCloudCancelled);
    EXPECT_EQ(seen, 10);

    m_provider->onProgress = [](std::uint64_t, std::uint64_t done) {
        // True only for a report with no bytes yet, so the first report that carries data stops
        // the download.
        return done == 0;
    };
    const int out = ::open((m_local / "stop").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A transfer stopped by its callback gives kCloudFailed, unlike the cancelled listing above,
    // and no error.
    EXPECT_EQ(m_provider->Download(url("stop.bin"), out, StopToken()), kCloudFailed);
    ::close(out);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_P(ProviderConformance, StoppedUploadLeavesTheOldFileAndNoTemporaryFile) {
    writeOnServer("keep.bin", "the old content");
    const std::string source = m_local / "new.bin";
    std::ofstream(source, std::ios::binary) << pattern(16u << 20);
    m_provider->onProgress = [](std::uint64_t, std::uint64_t done) {
        // As above, the first progress report with bytes stops the upload.
        return done == 0;
    };
    const int in = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    std::tm modified{};
    modified.tm_year = 120;
    modified.tm_mday = 1;
    EXPECT_EQ(m_provider->Upload(url("keep.bin"), "keep.bin", in, modified, StopToken()),
              kCloudFailed);
    ::close(in);
    // The server's file keeps its old content, and the directory listing below shows that no
    // temporary file was left.
    EXPECT_EQ(contentOrEmpty(m_backend->serverPath("keep.bin")), "the old content");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_backend->serverPath(""))) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"keep.bin"});
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

// A source written to while its upload reads it would arrive part old, part new: the upload
// fails with an error entry, its temporary file is removed and the server's file stays as it
// was. The change is made from the upload's own progress, while the source is being read.
TEST_P(ProviderConformance, ASourceChangedDuringItsUploadIsNotPutInPlace) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    };
    // 16 MiB, so the source is still being read when the first progress report comes.
    const std::size_t size = 16u << 20;
    const Case cases[] = {
        {"rewritten in place, same size",
         [size](const std::string& path) {
             const int out = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(out, 0);
             const std::string bytes(size, 'n');
             EXPECT_EQ(::pwrite(out, bytes.data(), bytes.size(), 0),
                       static_cast<ssize_t>(bytes.size()));
             ::close(out);
         }},
        {"grown",
         [](const std::string& path) {
             std::ofstream(path, std::ios::app) << "more";
         }},
        {"cut short",
         [size](const std::string& path) {
             // Halves the source while it is being read.
             fs::resize_file(path, size / 2);
         }},
    };
    writeOnServer("keep.bin", "the old content");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so each case must add exactly its own one error.
        m_errors.clear();
        const std::string source = m_local / "changing.bin";
        std::ofstream(source, std::ios::binary | std::ios::trunc) << pattern(size);
        // Long ago: the change gives it a new time however coarse the file system's clock.
        test::setTime(source, 1600000000);
        bool changed = false;
        // The change is made once, from the first progress report that carries bytes.
        m_provider->onProgress = [&](std::uint64_t, std::uint64_t done) {
            if (done > 0 && !changed) {
                changed = true;
                c.change(source);
            }
            return true;
        };
        const int in = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        EXPECT_EQ(m_provider->Upload(url("keep.bin"), "keep.bin", in, utc(2021, 1, 2, 3, 4, 5),
                                     StopToken()),
                  kCloudFailed);
        ::close(in);
        m_provider->onProgress = nullptr;
        EXPECT_TRUE(changed);
        EXPECT_TRUE(contentOrEmpty(m_backend->serverPath("keep.bin")) == "the old content")
            << "the server's file was replaced";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_backend->serverPath(""))) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"keep.bin"}) << "no temporary upload is left";
        // Exactly one error, and it gives the reason.
        ASSERT_EQ(m_errors.size(), 1u);
        EXPECT_NE(m_errors[0].find("changed while it was uploaded"), std::string::npos)
            << m_errors[0];
    }
}

TEST(FtpTls, AServerCertificateNoTrustedCaSignedIsRefused) {
    test::FtpServer server(true);
    if (!server.running()) {
        GTEST_SKIP() << server.skipReason();
    }
    std::ofstream(server.root() + "/a.txt") << "a";
    std::vector<std::string> errors;
    // errors is shared by both rounds, so its one message must come from the untrusted round.
    for (const bool trusted : {false, true}) {
        SProviderSettings settings;
        if (trusted) {
            settings.caFile = server.caFile();
        }
        const std::unique_ptr<CCloud> provider = makeProvider(kLocationFtp, settings);
        std::vector<std::string> credentials{server.user(), server.password()};
        // Connect succeeds even without the CA file; the certificate is refused at the first
        // request.
        ASSERT_EQ(provider->Connect(credentials, true, StopToken()), kCloudOk);
        provider->onError = [&errors](int, const std::string& message) {
            errors.push_back(message);
        };
        int entries = 0;
        provider->onEntry = [&entries](const std::string&, const SCloudEntry&) {
            ++entries;
            return true;
        };
        EXPECT_EQ(provider->List(server.url() + "/", StopToken()),
                  trusted ? kCloudOk : kCloudFailed);
        EXPECT_EQ(entries, trusted ? 1 : 0);
    }
    ASSERT_EQ(errors.size(), 1u) << "only the untrusted server fails";
    EXPECT_NE(errors[0].find("certificate"), std::string::npos) << errors[0];
}

// A server that takes AUTH TLS but refuses PROT P would have the files cross in the clear on the
// data connections. Every request fails before one is opened, with a message that says so, and
// the server is not recorded as a TLS server; one already recorded gets the same message, not
// that TLS has gone.
TEST(FtpTls, AServerThatWillNotProtectTheDataFailsBeforeAnyDataConnection) {
    test::FtpServer server(true);
    if (!server.running()) {
        GTEST_SKIP() << server.skipReason();
    }
    // From here on, the server accepts AUTH TLS but refuses PROT P.
    server.refuseProtectedData();
    std::ofstream(server.root() + "/a.txt") << "a";
    test::TempDir local;
    std::ofstream(local / "up.txt") << "up";
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "recorded as a TLS server" : "first contact");
        SProviderSettings settings;
        settings.caFile = server.caFile();
        // A separate file of recorded TLS servers for each round.
        settings.tlsServersFile = local / (recorded ? "recorded" : "first");
        // The key a server is recorded under: scheme, address and port.
        const std::string key = "ftp://127.0.0.1:" + std::to_string(server.port());
        if (recorded) {
            // Records the server as a TLS server before the provider is made.
            std::ofstream(settings.tlsServersFile) << key << "\n";
        }
        const std::unique_ptr<CCloud> provider = makeProvider(kLocationFtp, settings);
        std::vector<std::string> credentials{server.user(), server.password()};
        ASSERT_EQ(provider->Connect(credentials, true, StopToken()), kCloudOk);
        std::vector<std::string> errors;
        provider->onError = [&errors](int, const std::string& message) {
            errors.push_back(message);
        };
        int entries = 0;
        provider->onEntry = [&entries](const std::string&, const SCloudEntry&) {
            ++entries;
            return true;
        };
        EXPECT_EQ(provider->List(server.url() + "/", StopToken()), kCloudFailed);
        EXPECT_EQ(entries, 0);
        const int in = ::open((local / "up.txt").c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        EXPECT_EQ(provider->Upload(server.url() + "/up.txt", "up.txt", in, std::tm{}, StopToken()),
                  kCloudFailed);
        ::close(in);
        // Exactly two errors, one for the listing and one for the upload, and both carry the PROT
        // P message.
        ASSERT_EQ(errors.size(), 2u);
        for (const std::string& error : errors) {
            EXPECT_NE(error.find("refuses to protect the data connections (PROT P)"),
                      std::string::npos)
                << error;
        }
        EXPECT_FALSE(fs::exists(server.root() + "/up.txt"));
        // First contact leaves the file empty, and a server already recorded stays recorded.
        EXPECT_EQ(contentOrEmpty(settings.tlsServersFile), recorded ? key + "\n" : "");
    }
    const std::string log = contentOrEmpty(server.logFile());
    // Lines with "<- " mark commands the server received. None of these passive-mode, active-mode,
    // listing or upload commands may appear in either round.
    for (const char* command : {"PASV", "EPSV", "PORT", "EPRT", "MLSD", "LIST", "STOR"}) {
        EXPECT_EQ(log.find(std::string("<- ") + command), std::string::npos)
            << command << " reached the server:\n"
            << log;
    }
    // PROT P must have reached the server, so the refusal came from it.
    EXPECT_NE(log.find("<- PROT P"), std::string::npos) << log;
}

// Runs every ProviderConformance test once per backend; the generator names each run after
// BackendKind::name, giving names ending in /Ftp, /Ftps and /Sftp.
INSTANTIATE_TEST_SUITE_P(
    Servers, ProviderConformance,
    ::testing::Values(BackendKind{"Ftp",
                                  [] {
                                      return std::make_unique<FtpBackend>(false);
                                  }},
                      BackendKind{"Ftps",
                                  [] {
                                      return std::make_unique<FtpBackend>(true);
                                  }},
                      BackendKind{"Sftp",
                                  [] {
                                      return std::make_unique<SftpBackend>();
                                  }}),
    [](const ::testing::TestParamInfo<BackendKind>& param) { return param.param.name; });

} // namespace
} // namespace tdv

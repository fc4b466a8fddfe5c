// One suite for every provider, against real servers on loopback: listings, folders, transfers
// with their times, deletions, errors, and stops.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "providers/MyCurl.h"
#include "tests/support/Servers.h"
#include "tests/support/TempDir.h"

namespace tdv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server with an empty folder for one test: its URL for the provider, and the same folder as
// the server's own file system sees it, to set up and check.
class Backend {
public:
    virtual ~Backend() = default;
    [[nodiscard]] virtual bool running() const = 0;
    [[nodiscard]] virtual std::string skipReason() const = 0;
    // URL of the test's folder, with a trailing "/".
    [[nodiscard]] virtual std::string folderUrl() const = 0;
    [[nodiscard]] virtual std::string serverPath(const std::string& relative) const = 0;
    // Makes what the test put below the folder usable by the server's user.
    virtual void handOver(const std::string& path) const = 0;
    virtual std::unique_ptr<CMyCURL> provider() const = 0;
};

class FtpBackend : public Backend {
public:
    explicit FtpBackend(bool tls) : m_server(tls), m_tls(tls) {
        if (m_server.running()) {
            fs::create_directories(m_server.root() + "/t");
        }
    }
    bool running() const override { return m_server.running(); }
    std::string skipReason() const override { return m_server.skipReason(); }
    std::string folderUrl() const override { return m_server.url() + "/t/"; }
    std::string serverPath(const std::string& relative) const override {
        return m_server.root() + "/t/" + relative;
    }
    void handOver(const std::string& /*path*/) const override {}
    std::unique_ptr<CMyCURL> provider() const override {
        auto provider = std::make_unique<CMyCURL>();
        provider->Init({}, {}, 0);
        if (m_tls) {
            provider->caFile = m_server.caFile();
        }
        std::vector<std::string> credentials{m_server.user(), m_server.password()};
        EXPECT_EQ(provider->Connect(credentials, true), kCloudOk);
        return provider;
    }

private:
    test::FtpServer m_server;
    bool m_tls;
};

class SftpBackend : public Backend {
public:
    SftpBackend() {
        if (m_server.running()) {
            std::ofstream(m_dir / "known_hosts") << m_server.knownHostsLine() << "\n";
            fs::create_directories(m_server.root() + "/t");
            m_server.giveToUser(m_server.root() + "/t");
        }
    }
    bool running() const override { return m_server.running(); }
    std::string skipReason() const override { return m_server.skipReason(); }
    std::string folderUrl() const override { return m_server.url() + m_server.root() + "/t/"; }
    std::string serverPath(const std::string& relative) const override {
        return m_server.root() + "/t/" + relative;
    }
    void handOver(const std::string& path) const override { m_server.giveToUser(path); }
    std::unique_ptr<CMyCURL> provider() const override {
        auto provider = std::make_unique<CMyCURL>();
        provider->Init({}, {}, 0);
        provider->knownHostsFile = m_dir / "known_hosts";
        provider->privateKeyFile = m_server.privateKeyFile();
        std::vector<std::string> credentials{m_server.user(), m_server.password()};
        EXPECT_EQ(provider->Connect(credentials, true), kCloudOk);
        return provider;
    }

private:
    test::SftpServer m_server;
    test::TempDir m_dir;
};

struct BackendKind {
    const char* name;
    std::function<std::unique_ptr<Backend>()> make;
};

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    return bytes;
}

struct Listed {
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

class ProviderConformance : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        m_backend = GetParam().make();
        if (!m_backend->running()) {
            GTEST_SKIP() << m_backend->skipReason();
        }
        m_provider = m_backend->provider();
        m_provider->onError = [this](int, const std::string& message) {
            m_errors.push_back(message);
        };
    }

    void writeOnServer(const std::string& relative, const std::string& bytes) {
        const std::string path = m_backend->serverPath(relative);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        m_backend->handOver(m_backend->serverPath(""));
    }

    int list(const std::string& relativeFolder, std::map<std::string, Listed>& entries) {
        m_provider->onEntry = [&entries](const std::string& name, const SCloudEntry& entry) {
            entries[name] = {(entry.attributes & kAttrFolder) != 0, entry.size, entry.modified};
            return true;
        };
        std::string url = m_backend->folderUrl();
        if (!relativeFolder.empty()) {
            m_provider->JoinFolder(url, relativeFolder);
        }
        return m_provider->List(url);
    }

    std::string url(const std::string& relative) const {
        std::string path = m_backend->folderUrl();
        m_provider->JoinPath(path, relative);
        return path;
    }

    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<CMyCURL> m_provider;
    std::vector<std::string> m_errors;
    test::TempDir m_local;
};

TEST_P(ProviderConformance, ListsEmptyNestedAndLargeFolders) {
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
        const std::int64_t seconds = 1609556645; // 2021-01-02 03:04:05 UTC
        std::uint64_t lastProgress = 0;
        m_provider->onProgress = [&](std::uint64_t, std::uint64_t done) {
            lastProgress = done;
            return true;
        };
        const int in = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        EXPECT_EQ(m_provider->Upload(url(name), name, in, modified), kCloudOk)
            << (m_errors.empty() ? "" : m_errors.back());
        ::close(in);
        EXPECT_EQ(contentOf(m_backend->serverPath(name)), bytes);
        struct stat status {};
        ASSERT_EQ(::stat(m_backend->serverPath(name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, seconds) << "the modification time is kept";
        if (size > 0) {
            EXPECT_GT(lastProgress, 0u);
        }

        std::map<std::string, Listed> entries;
        ASSERT_EQ(list("", entries), kCloudOk);
        EXPECT_EQ(entries[name].size, size);
        EXPECT_EQ(entries[name].modified, (seconds + 11644473600LL) * 10000000LL)
            << "the listing gives the time to the second";

        const std::string target = m_local / ("down-" + name);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        EXPECT_EQ(m_provider->Download(url(name), out, 0, kWholeFile), kCloudOk);
        ::close(out);
        EXPECT_EQ(contentOf(target), bytes);
    }
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_P(ProviderConformance, CreatesAndDeletesFoldersAndFiles) {
    std::string folder = m_backend->folderUrl();
    m_provider->JoinPath(folder, "made");
    EXPECT_EQ(m_provider->CreateFolder(folder, nullptr, nullptr), kCloudOk);
    EXPECT_TRUE(fs::is_directory(m_backend->serverPath("made")));

    writeOnServer("made/gone.txt", "x");
    EXPECT_EQ(m_provider->Delete(nullptr, url("made/gone.txt"), false, false), kCloudOk);
    EXPECT_FALSE(fs::exists(m_backend->serverPath("made/gone.txt")));
    EXPECT_EQ(m_provider->Delete(nullptr, folder, true, false), kCloudOk);
    EXPECT_FALSE(fs::exists(m_backend->serverPath("made")));
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_P(ProviderConformance, MissingEntriesFailWithTheServersMessage) {
    const int out = ::open((m_local / "missing").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(m_provider->Download(url("missing.txt"), out, 0, kWholeFile), kCloudFailed);
    ::close(out);
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_FALSE(m_errors[0].empty());

    std::map<std::string, Listed> entries;
    EXPECT_EQ(list("no-such-folder", entries), kCloudFailed);
    EXPECT_EQ(m_errors.size(), 2u);
    EXPECT_EQ(m_provider->Delete(nullptr, url("missing.txt"), false, false), kCloudFailed);
    EXPECT_EQ(m_errors.size(), 3u);
}

TEST_P(ProviderConformance, AbortEndsATransferSilentlyAndTheNextRequestWorks) {
    writeOnServer("big.bin", pattern(64u << 20));
    std::atomic<bool> started{false};
    std::thread aborter;
    m_provider->onProgress = [&](std::uint64_t, std::uint64_t done) {
        if (done > 0 && !started.exchange(true)) {
            aborter = std::thread([this] { m_provider->Abort(); });
        }
        return true;
    };
    const int out = ::open((m_local / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(m_provider->Download(url("big.bin"), out, 0, kWholeFile), kCloudFailed);
    ::close(out);
    if (aborter.joinable()) {
        aborter.join();
    }
    EXPECT_TRUE(started.load());
    EXPECT_TRUE(m_errors.empty()) << "an abort reports nothing: " << m_errors.front();
    m_provider->onProgress = nullptr;

    std::map<std::string, Listed> entries;
    EXPECT_EQ(list("", entries), kCloudOk);
    EXPECT_EQ(entries.count("big.bin"), 1u);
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
        return ++seen < 10;
    };
    std::string folder = m_backend->folderUrl();
    m_provider->JoinFolder(folder, "some");
    EXPECT_EQ(m_provider->List(folder), kCloudCancelled);
    EXPECT_EQ(seen, 10);

    m_provider->onProgress = [](std::uint64_t, std::uint64_t done) {
        return done == 0;
    };
    const int out = ::open((m_local / "stop").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(m_provider->Download(url("stop.bin"), out, 0, kWholeFile), kCloudFailed);
    ::close(out);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST_P(ProviderConformance, StoppedUploadLeavesTheOldFileAndNoTemporaryFile) {
    writeOnServer("keep.bin", "the old content");
    const std::string source = m_local / "new.bin";
    std::ofstream(source, std::ios::binary) << pattern(16u << 20);
    m_provider->onProgress = [](std::uint64_t, std::uint64_t done) {
        return done == 0;
    };
    const int in = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    std::tm modified{};
    modified.tm_year = 120;
    modified.tm_mday = 1;
    EXPECT_EQ(m_provider->Upload(url("keep.bin"), "keep.bin", in, modified), kCloudFailed);
    ::close(in);
    EXPECT_EQ(contentOf(m_backend->serverPath("keep.bin")), "the old content");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_backend->serverPath(""))) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"keep.bin"});
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

TEST(FtpTls, AServerCertificateNoTrustedCaSignedIsRefused) {
    test::FtpServer server(true);
    if (!server.running()) {
        GTEST_SKIP() << server.skipReason();
    }
    std::ofstream(server.root() + "/a.txt") << "a";
    std::vector<std::string> errors;
    for (const bool trusted : {false, true}) {
        CMyCURL provider;
        provider.Init({}, {}, 0);
        if (trusted) {
            provider.caFile = server.caFile();
        }
        std::vector<std::string> credentials{server.user(), server.password()};
        ASSERT_EQ(provider.Connect(credentials, true), kCloudOk);
        provider.onError = [&errors](int, const std::string& message) {
            errors.push_back(message);
        };
        int entries = 0;
        provider.onEntry = [&entries](const std::string&, const SCloudEntry&) {
            ++entries;
            return true;
        };
        EXPECT_EQ(provider.List(server.url() + "/"), trusted ? kCloudOk : kCloudFailed);
        EXPECT_EQ(entries, trusted ? 1 : 0);
    }
    ASSERT_EQ(errors.size(), 1u) << "only the untrusted server fails";
    EXPECT_NE(errors[0].find("certificate"), std::string::npos) << errors[0];
}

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

#include <gtest/gtest.h>

#include "providers/Location.h"
#include "providers/MyCurl.h"

namespace tdv {
namespace {

TEST(MlsdLine, FactsGiveTypeSizeAndExactTime) {
    struct Case {
        const char* line;
        bool names;
        const char* name;
        bool folder;
        std::uint64_t size;
        std::int64_t unixSeconds; // -1: no time
    };
    const Case cases[] = {
        {"type=file;size=1234;modify=20210102030405; a b.txt", true, "a b.txt", false, 1234,
         1609556645},
        {"Type=DIR;Modify=20991231235959.123;perm=el; sub", true, "sub", true, 0, 4102444799},
        {"type=file;size=18446744073709551615; huge", true, "huge", false, 18446744073709551615ULL,
         -1},
        {"type=cdir;modify=20210102030405; .", false, "", false, 0, -1},
        {"type=pdir; ..", false, "", false, 0, -1},
        {"size=12;modify=20210102030405; untyped", false, "", false, 0, -1},
        {"type=file;size=12x; bad-size", false, "", false, 0, -1},
        {"type=file;modify=20211302030405; bad month", true, "bad month", false, 0, -1},
        {"type=file;size=1;nospace", false, "", false, 0, -1},
    };
    for (const Case& c : cases) {
        SMlsdEntry entry;
        EXPECT_EQ(parseMlsdLine(c.line, entry), c.names) << c.line;
        if (!c.names) {
            continue;
        }
        EXPECT_EQ(entry.name, c.name) << c.line;
        EXPECT_EQ(entry.folder, c.folder) << c.line;
        EXPECT_EQ(entry.size, c.size) << c.line;
        EXPECT_EQ(entry.modified,
                  c.unixSeconds < 0 ? 0 : (c.unixSeconds + 11644473600LL) * 10000000LL)
            << c.line;
    }
}

TEST(FtpListing, LinesSplitAnywhereAcrossWritesArriveOnceAndIntact) {
    const std::string listing =
        "total 3\r\n"
        "drwxr-xr-x   2 user group 4096 Mar  7 09:15 docs\r\n"
        "-rw-r--r--   1 user group 5000000000 Jan  1  2020 big file.iso\r\n"
        "-rw-r--r--   1 user group 12 Jan  1  2020 .hidden\r\n"
        "-rw-r--r--   1 user group 7 Feb  2  2021 last.txt"; // no line end at the very end
    for (std::size_t cut = 0; cut <= listing.size(); ++cut) {
        CMyCURL provider;
        std::vector<std::pair<std::string, std::uint64_t>> seen;
        provider.onEntry = [&seen](const std::string& name, const SCloudEntry& entry) {
            seen.emplace_back(name, entry.size);
            return true;
        };
        provider.beginListing(false, 2026);
        EXPECT_TRUE(provider.listingData(std::string_view(listing).substr(0, cut)));
        EXPECT_TRUE(provider.listingData(std::string_view(listing).substr(cut)));
        provider.endListing();
        const std::vector<std::pair<std::string, std::uint64_t>> expected = {
            {"docs", 0}, {"big file.iso", 5000000000ULL}, {"last.txt", 7}};
        EXPECT_EQ(seen, expected) << "cut at " << cut;
    }
}

TEST(Locations, KindsRootsAndLabels) {
    EXPECT_EQ(locationKind("SFTP://host/x/"), 1);
    EXPECT_EQ(locationKind("ftp://host/x/"), 2);
    EXPECT_EQ(locationKind("ftps://host/x/"), 0) << "not a kind of its own: a local path";
    EXPECT_EQ(locationKind("/home/me"), 0);
    const SProviderRoot ftp = providerRoot(2, "ftp://host:2121/a/b//", {});
    EXPECT_EQ(ftp.root, "ftp://host:2121/a/b/");
    EXPECT_EQ(ftp.label, "ftp://host:2121");
    EXPECT_EQ(providerRoot(1, "sftp://host", {}).root, "sftp://host/");
    EXPECT_EQ(providerRoot(5, rootMarker(5), {}).root, "root");
    EXPECT_EQ(providerRoot(5, rootMarker(5) + "/root:/Docs/", {}).root, "root:/Docs");
    EXPECT_EQ(providerRoot(4, rootMarker(4), {}).root, "");
    EXPECT_EQ(providerRoot(3, rootMarker(3), {}).root, "root");

    SServerLocation parts;
    ASSERT_TRUE(splitServerLocation("sftp://me@example.org:2222/home/me/", parts));
    EXPECT_EQ(parts.host, "example.org");
    EXPECT_EQ(parts.port, 2222);
    EXPECT_EQ(parts.user, "me");
    EXPECT_EQ(parts.path, "/home/me/");
    EXPECT_FALSE(splitServerLocation("sftp://host:99999/", parts));
    EXPECT_FALSE(splitServerLocation("no scheme", parts));
}

TEST(ServerPaths, JoinAndConvert) {
    CMyCURL provider;
    struct Case {
        const char* operation;
        const char* base;
        const char* argument;
        const char* expected;
    };
    const Case cases[] = {
        {"JoinPath", "ftp://h/a//", "f.txt", "ftp://h/a/f.txt"},
        {"JoinPath", "ftp://h/a", "/f.txt", "ftp://h/a/f.txt"},
        {"JoinFolder", "ftp://h/a/", "sub", "ftp://h/a/sub/"},
        {"ToLocalPath", "/home/me/", "x/y", "/home/me/x/y"},
        {"ToRemoteFolder", "sftp://h/r/", "x/y", "sftp://h/r/x/y/"},
        {"ToRemoteFolder", "sftp://h/r", "", "sftp://h/r"},
    };
    for (const Case& c : cases) {
        std::string path = c.base;
        const std::string operation = c.operation;
        if (operation == "JoinPath") {
            provider.JoinPath(path, c.argument);
        } else if (operation == "JoinFolder") {
            provider.JoinFolder(path, c.argument);
        } else if (operation == "ToLocalPath") {
            provider.ToLocalPath(path, c.argument);
        } else {
            provider.ToRemoteFolder(path, c.argument);
        }
        EXPECT_EQ(path, c.expected) << c.operation << " " << c.base << " " << c.argument;
    }
    std::vector<std::string> one{"user"};
    EXPECT_EQ(provider.Connect(one, true), kCloudFailed) << "a user without password entry";
}

} // namespace
} // namespace tdv

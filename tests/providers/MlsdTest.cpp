/*
 * Checks the FTP listing readers without a server: parseMlsdLine turns one machine-listing line
 * into a name, a folder flag, a size and a time. CFtpProvider takes a whole listing through
 * beginListing, any number of listingData pieces and endListing, in that order. It hands each
 * entry to onEntry, and endListing's result says whether the folder can be trusted; an unreadable
 * folder gets one onError message that names its URL. The last two tests check how location
 * strings are classified, rooted and split, and how the FTP and SFTP providers join server paths.
 */
#include <gtest/gtest.h>

#include "providers/FtpProvider.h"
#include "providers/Location.h"
#include "providers/ProviderFactory.h"

namespace tdv {
namespace {

// 2026-12-14 12:00:00 UTC.
constexpr std::int64_t kNow = 1797249600;

// Each row is one MLSD line and what parseMlsdLine must make of it; rows whose names is false
// check only the return value, because the entry is then not looked at.
TEST(MlsdLine, FactsGiveTypeSizeAndExactTime) {
    struct Case {
        const char* line;
        // Whether the line yields a named entry; false for the listed folder itself (cdir), its
        // parent (pdir) and every line the parser rejects.
        bool names;
        const char* name;
        bool folder;
        std::uint64_t size;
        std::int64_t unixSeconds; // -1: no time
    };
    // Fact names and values match without regard to case (Type=DIR, Modify), and a fraction after
    // the seconds is dropped: 20991231235959.123 gives 4102444799. The largest 64-bit size is kept
    // whole. A month of 13 keeps the entry but leaves it without a time. A missing type, a size
    // with a trailing letter, or no space before the name rejects the line.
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
        // A fresh entry per row, so a value left from the previous row cannot make a check pass.
        SMlsdEntry entry;
        EXPECT_EQ(parseMlsdLine(c.line, entry), c.names) << c.line;
        if (!c.names) {
            continue;
        }
        EXPECT_EQ(entry.name, c.name) << c.line;
        EXPECT_EQ(entry.folder, c.folder) << c.line;
        EXPECT_EQ(entry.size, c.size) << c.line;
        // modified counts 100-nanosecond ticks since 1601, the Windows FILETIME epoch, which lies
        // 11644473600 seconds before the Unix one. For the first row, (1609556645 + 11644473600) *
        // 10000000 = 132540302450000000; a line without a usable time leaves 0.
        EXPECT_EQ(entry.modified,
                  c.unixSeconds < 0 ? 0 : (c.unixSeconds + 11644473600LL) * 10000000LL)
            << c.line;
    }
}

// Every cut position from 0 to the full length, both ends included, so the split falls inside a
// CRLF pair, inside a name and inside the ten-digit size.
TEST(FtpListing, LinesSplitAnywhereAcrossWritesArriveOnceAndIntact) {
    const std::string listing =
        "total 3\r\n"
        "drwxr-xr-x   2 user group 4096 Mar  7 09:15 docs\r\n"
        "-rw-r--r--   1 user group 5000000000 Jan  1  2020 big file.iso\r\n"
        "-rw-r--r--   1 user group 12 Jan  1  2020 .hidden\r\n"
        "-rw-r--r--   1 user group 7 Feb  2  2021 last.txt\n"; // LF alone ends a line too
    for (std::size_t cut = 0; cut <= listing.size(); ++cut) {
        // A new provider per cut, so no half line from the previous round can be carried into this
        // one.
        CFtpProvider provider{SProviderSettings{}};
        std::vector<std::pair<std::string, std::uint64_t>> seen;
        provider.onEntry = [&seen](const std::string& name, const SCloudEntry& entry) {
            seen.emplace_back(name, entry.size);
            return true;
        };
        // false selects the LIST format, as c.machine does below. kNow is passed as the current
        // time, so the result does not depend on the test machine's clock.
        provider.beginListing("ftp://h/", false, kNow);
        // With cut 0 the first piece is empty, and with cut equal to the size the second one is;
        // both must be accepted.
        EXPECT_TRUE(provider.listingData(std::string_view(listing).substr(0, cut)));
        EXPECT_TRUE(provider.listingData(std::string_view(listing).substr(cut)));
        EXPECT_EQ(provider.endListing(), kCloudOk);
        // Hidden names are entries as they are in a local folder.
        const std::vector<std::pair<std::string, std::uint64_t>> expected = {
            {"docs", 0}, {"big file.iso", 5000000000ULL}, {".hidden", 12}, {"last.txt", 7}};
        EXPECT_EQ(seen, expected) << "cut at " << cut;
    }
}

// A folder whose listing cannot be read in full is unreadable: a line the reader skipped could
// be the file that a mirror would then delete on the other side.
TEST(FtpListing, ListingsThatCannotBeTrustedLeaveTheFolderUnreadable) {
    // A complete LIST line up to and including the space before the name; each case appends its
    // own name.
    const std::string file = "-rw-r--r-- 1 u g 1 Mar  1  2020 ";
    struct Case {
        const char* what;
        bool machine;
        std::string listing;
        int result;
        std::vector<std::string> names; // delivered, checked when the folder is readable
        std::string error;              // part of the one error entry; empty: none
    };
    // Names are compared only for readable folders. A name that ends in CR in a CRLF listing is
    // skipped with an error, and the folder stays readable. After a conversion to bare LF, the
    // same name leaves an empty line behind it, which the reader cannot tell from a name ending in
    // a line break, so the whole folder becomes unreadable. The MLSD rows repeat this for the
    // machine format.
    const Case cases[] = {
        {"summary and blank lines are understood",
         false,
         "total 12\r\n\r\n" + file + "a.txt\r\n" + file + "b.txt\r\n",
         kCloudOk,
         {"a.txt", "b.txt"},
         ""},
        {"a line that is not understood",
         false,
         file + "a.txt\r\n-rw-r--r-- 1 u g 1 Smarch 1 2020 hidden.txt\r\n" + file + "b.txt\r\n",
         kCloudUnreadable,
         {},
         "not understood: \"-rw-r--r-- 1 u g 1 Smarch 1 2020 hidden.txt\""},
        {"the last line has no line end",
         false,
         file + "a.txt\r\n" + file + "b.txt",
         kCloudUnreadable,
         {},
         "in the middle of a line and may be incomplete: \"" + file + "b.txt\""},
        {"a line too long to be read",
         false,
         file + std::string(50000, 'x') + "\r\n",
         kCloudUnreadable,
         {},
         "too long to be read"},
        {"a name ending in CR is skipped, not cut",
         false,
         file + "cr\r\r\n" + file + "a.txt\r\n",
         kCloudOk,
         {"a.txt"},
         "listed the name \"cr\\r\""},
        {"a name ending in CR after libcurl's text conversion: an empty line after it",
         false,
         file + "cr\n\n" + file + "a.txt\n",
         kCloudUnreadable,
         {},
         "empty line after \"cr\", as it does for a name that ends in a line break"},
        {"a name with LF splits its line: the rest is not understood",
         false,
         file + "lf\nrest\r\n" + file + "a.txt\r\n",
         kCloudUnreadable,
         {},
         "not understood: \"rest\""},
        {"MLSD: the folder and its parent are understood",
         true,
         "type=cdir; .\r\ntype=pdir; ..\r\ntype=file;size=1; a.txt\r\n",
         kCloudOk,
         {"a.txt"},
         ""},
        {"MLSD: a line without facts",
         true,
         "type=file;size=1; a.txt\r\nnonsense\r\n",
         kCloudUnreadable,
         {},
         "not understood: \"nonsense\""},
        {"MLSD: a name ending in CR after libcurl's text conversion",
         true,
         "type=file;size=1; cr\n\ntype=file;size=1; a\n",
         kCloudUnreadable,
         {},
         "empty line after \"cr\""},
        {"MLSD: a name ending in CR",
         true,
         "type=file;size=1; cr\r\r\ntype=file;size=1; a\r\n",
         kCloudOk,
         {"a"},
         "listed the name \"cr\\r\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFtpProvider provider{SProviderSettings{}};
        std::vector<std::string> names;
        std::vector<std::string> errors;
        provider.onEntry = [&names](const std::string& name, const SCloudEntry&) {
            names.push_back(name);
            return true;
        };
        provider.onError = [&errors](int, const std::string& message) {
            errors.push_back(message);
        };
        // This URL is the prefix that every unreadable-folder message must start with.
        provider.beginListing("ftp://h/dir/", c.machine, kNow);
        // In pieces, as the network delivers it.
        for (std::size_t at = 0; at < c.listing.size(); at += 1000) {
            // 1000-byte pieces: the 50000-character line spans about fifty of them, so the length
            // limit must hold across pieces, not only within one.
            EXPECT_TRUE(provider.listingData(std::string_view(c.listing).substr(at, 1000)));
        }
        EXPECT_EQ(provider.endListing(), c.result);
        if (c.result == kCloudOk) {
            EXPECT_EQ(names, c.names);
        }
        if (c.error.empty()) {
            // gtest builds the streamed message only when the expectation fails, so front() is
            // reached only when errors is non-empty.
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            // ASSERT ends the case before front() could be called on an empty vector.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors.front().find(c.error), std::string::npos) << errors.front();
            if (c.result == kCloudUnreadable) {
                // rfind with start 0 can only match at position 0, so this checks that the message
                // begins with the prefix.
                EXPECT_EQ(errors.front().rfind("ftp://h/dir/ is left alone: ", 0), 0u)
                    << errors.front();
            }
        }
    }
}

TEST(Locations, KindsRootsAndLabels) {
    // The scheme is matched without regard to case; ftps is not a kind of its own and falls to 0,
    // like a local path.
    EXPECT_EQ(locationKind("SFTP://host/x/"), 1);
    EXPECT_EQ(locationKind("ftp://host/x/"), 2);
    EXPECT_EQ(locationKind("ftps://host/x/"), 0) << "not a kind of its own: a local path";
    EXPECT_EQ(locationKind("/home/me"), 0);
    // The duplicated trailing "//" collapses to a single "/", and the label keeps only the scheme,
    // host and port.
    const SProviderRoot ftp = providerRoot(2, "ftp://host:2121/a/b//", {});
    EXPECT_EQ(ftp.root, "ftp://host:2121/a/b/");
    EXPECT_EQ(ftp.label, "ftp://host:2121");
    // A bare host gains a "/" as its root.
    EXPECT_EQ(providerRoot(1, "sftp://host", {}).root, "sftp://host/");
    // For kinds 3 to 5, a bare rootMarker gives "root", "" or "root". A marker followed by
    // "/root:/Docs/" gives "root:/Docs", without a trailing slash.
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
    // 99999 is above the largest TCP port, 65535, so the split fails; so does a string without a
    // scheme.
    EXPECT_FALSE(splitServerLocation("sftp://host:99999/", parts));
    EXPECT_FALSE(splitServerLocation("no scheme", parts));
}

TEST(ServerPaths, JoinAndConvert) {
    struct Case {
        const char* operation;
        const char* base;
        const char* argument;
        const char* expected;
    };
    // JoinPath leaves exactly one "/" between base and argument, whether the extra slash sat on
    // the base or on the argument. JoinFolder also ends the result with "/". ToRemoteFolder with
    // an empty relative part returns the base unchanged, without adding a slash.
    const Case cases[] = {
        {"JoinPath", "ftp://h/a//", "f.txt", "ftp://h/a/f.txt"},
        {"JoinPath", "ftp://h/a", "/f.txt", "ftp://h/a/f.txt"},
        {"JoinFolder", "ftp://h/a/", "sub", "ftp://h/a/sub/"},
        {"ToRemoteFolder", "sftp://h/r/", "x/y", "sftp://h/r/x/y/"},
        {"ToRemoteFolder", "sftp://h/r", "", "sftp://h/r"},
    };
    // The same rows must hold for both the FTP and the SFTP provider.
    for (const std::uint8_t kind : {kLocationFtp, kLocationSftp}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::unique_ptr<CCloud> provider = makeProvider(kind, {});
        ASSERT_NE(provider, nullptr);
        for (const Case& c : cases) {
            std::string path = c.base;
            const std::string operation = c.operation;
            if (operation == "JoinPath") {
                provider->JoinPath(path, c.argument);
            } else if (operation == "JoinFolder") {
                provider->JoinFolder(path, c.argument);
            } else {
                provider->ToRemoteFolder(path, c.argument);
            }
            EXPECT_EQ(path, c.expected) << c.operation << " " << c.base << " " << c.argument;
        }
        std::vector<std::string> one{"user"};
        // A credential list holding only a user name, with no password entry, fails with
        // kCloudFailed.
        EXPECT_EQ(provider->Connect(one, true, StopToken()), kCloudFailed)
            << "a user without password entry";
    }
    for (const std::uint8_t kind :
         {kLocationLocal, kLocationGoogleDrive, kLocationDropbox, kLocationOneDrive}) {
        // The other kinds have no provider, and makeProvider returns nullptr for them.
        EXPECT_EQ(makeProvider(kind, {}), nullptr) << "no provider yet for kind " << int{kind};
    }
}

} // namespace
} // namespace tdv

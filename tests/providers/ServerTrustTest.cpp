// The file of FTP servers once reached over TLS: which server a URL names, and what a file that
// people may edit by hand lists.
#include "providers/ServerTrust.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace tdv {
namespace {

TEST(ServerTrust, OneKeyPerServerWhateverTheUrlSpelling) {
    const struct {
        const char* url;
        const char* key;
    } cases[] = {
        {"ftp://Example.ORG/dir/", "ftp://example.org:21"},
        {"ftp://example.org:21/", "ftp://example.org:21"},
        {"FTP://me@example.org:2121/a/b/", "ftp://example.org:2121"},
        {"ftp://[::1]:2121/", "ftp://[::1]:2121"},
        {"sftp://example.org/", ""},
        {"ftp:///dir/", ""},
        {"/home/me", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tlsServerKey(c.url), c.key) << c.url;
    }
}

TEST(ServerTrust, TheFileListsWhatWasAppendedAndWhatPeopleWrote) {
    const test::TempDir dir;
    const std::string file = dir / "new/folder/tls_servers";
    std::set<std::string> keys{"stale"};
    EXPECT_EQ(readTlsServers(file, keys), 0) << "a missing file lists nothing";
    EXPECT_TRUE(keys.empty());

    // Written by hand: a comment, CR LF line ends, spaces, a host in capitals, no last line end.
    dir.writeFile("new/folder/tls_servers",
                  "# servers reached over TLS\r\n\r\n  ftp://a.example:21 \r\nftp://B.EXAMPLE:990");
    ASSERT_EQ(appendTrustLine(file, "ftp://c.example:21"), 0);
    ASSERT_EQ(readTlsServers(file, keys), 0);
    EXPECT_EQ(keys, (std::set<std::string>{"ftp://a.example:21", "ftp://b.example:990",
                                           "ftp://c.example:21"}));

    EXPECT_NE(readTlsServers(dir.path(), keys), 0) << "a folder in the file's place is an error";
}

} // namespace
} // namespace tdv

/*
 * Checks parseLanguageFile, parseLanguageHeader and ReadLanguageHeader against byte strings that
 * exercise the file rules: the byte-order mark, headers, number parsing, carriage returns, broken
 * or too-wide characters, and the limit on line length.
 */
#include "text/LanguageFile.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace tdv {
namespace {

const std::string kBom = "\xEF\xBB\xBF";

// Turns the entries into pairs so that EXPECT_EQ can compare whole lists and print them on
// failure.
std::vector<std::pair<int, std::string>> entriesOf(const LanguageFile& file) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& entry : file.entries) {
        out.emplace_back(entry.number, entry.text);
    }
    return out;
}

struct FileCase {
    const char* name;
    std::string bytes;
    std::string languageName;
    int languageNumber;
    std::vector<std::pair<int, std::string>> entries;
};

TEST(LanguageFile, ReadsEntriesAndHeadersByTheFileRules) {
    const std::string longText(300, 'x');
    const FileCase cases[] = {
        {"byte-order mark before the header",
         kBom + "#LanguageName=Deutsch\n#ID=1031\n1=Sync\n",
         "Deutsch",
         1031,
         {{1, "Sync"}}},
        {"header first, no byte-order mark",
         "#LanguageName=Deutsch\n1=Sync\n",
         "Deutsch",
         0,
         {{1, "Sync"}}},
        {"byte-order mark before an entry",
         kBom + "1=Sync\n2=Back up\n",
         "",
         0,
         {{1, "Sync"}, {2, "Back up"}}},
        {"no byte-order mark: the first entry loses three bytes",
         "1=Sy=nc\n2=Back up\n",
         "",
         0,
         {{0, "nc"}, {2, "Back up"}}},
        {"first entry too short to survive", "1=X\n2=Y\n", "", 0, {{2, "Y"}}},
        {"empty lines do not count as the first line", "\n\r\n#ID=7\n3=a\n", "", 7, {{3, "a"}}},
        {"'=' inside the text", "#ID=1\n5=a=b==c\n", "", 1, {{5, "a=b==c"}}},
        {"duplicate numbers are all kept in order",
         "#ID=1\n5=first\n5=second\n",
         "",
         1,
         {{5, "first"}, {5, "second"}}},
        {"carriage returns ignored anywhere", "#ID=1\r\n6=a\rb\r\n", "", 1, {{6, "ab"}}},
        {"headers anywhere, keys in any case",
         "#ID=1\n1=a\n#languagename=Fran\xC3\xA7"
         "ais\n",
         "Fran\xC3\xA7"
         "ais",
         1,
         {{1, "a"}}},
        {"other # lines and lines without '=' ignored",
         "#Author=me\n#ID=2\nno equals\n1=a\n",
         "",
         2,
         {{1, "a"}}},
        {"number rules",
         "#ID=3\n  12abc=t\n=empty number\n-4=neg\n99999999999=big\n",
         "",
         3,
         {{12, "t"}, {0, "empty number"}, {-4, "neg"}, {2147483647, "big"}}},
        {"empty text", "#ID=1\n9=\n", "", 1, {{9, ""}}},
        {"stray continuation bytes skipped",
         "#ID=1\n7=a\x80\xBF"
         "b\xC3\xA4\n",
         "",
         1,
         {{7, "ab\xC3\xA4"}}},
        {"characters beyond U+FFFF dropped", "#ID=1\n8=x\xF0\x9F\x98\x80y\n", "", 1, {{8, "xy"}}},
        {"last line without line feed", "#ID=1\n1=end", "", 1, {{1, "end"}}},
        {"a long line is cut after 257 bytes and its rest read as the next line",
         "#ID=1\n1=" + longText + "\n",
         "",
         1,
         {{1, longText.substr(0, 255)}}},
        {"the rest of a cut line may itself be an entry",
         "#ID=1\n1=" + std::string(255, 'y') + "42=tail\n",
         "",
         1,
         {{1, std::string(255, 'y')}, {42, "tail"}}},
        {"257 bytes exactly is one line",
         "#ID=1\n1=" + std::string(255, 'z') + "\n2=b\n",
         "",
         1,
         {{1, std::string(255, 'z')}, {2, "b"}}},
        {"empty file", "", "", 0, {}},
    };
    for (const auto& c : cases) {
        const LanguageFile file = parseLanguageFile(c.bytes);
        EXPECT_EQ(file.header.name, c.languageName) << c.name;
        EXPECT_EQ(file.header.number, c.languageNumber) << c.name;
        EXPECT_EQ(entriesOf(file), c.entries) << c.name;
    }
}

// "1=" plus 254 characters is 256 bytes, so the cut falls after the character's first byte. That
// lead byte and the continuation byte that starts the next line are both stray and dropped. The
// next line then has no '=', so only one entry remains.
TEST(LanguageFile, CharacterCutAtTheLineLimitIsDropped) {
    // Byte 257 is the first byte of a two-byte character: both halves become stray bytes.
    const std::string bytes = "#ID=1\n1=" + std::string(254, 'a') +
                              "\xC3\xA4"
                              "b\n";
    const LanguageFile file = parseLanguageFile(bytes);
    ASSERT_EQ(file.entries.size(), 1u);
    EXPECT_EQ(file.entries[0].text, std::string(254, 'a'));
}

TEST(LanguageFile, HeaderReadingStopsAtTheFirstEntry) {
    // Spaces after '=' are trimmed, and empty lines do not stop header reading. Any line after the
    // first entry is not read, so an ID that follows "1=Sync" leaves the number 0, even though
    // parseLanguageFile would take it.
    const std::pair<std::string, LanguageHeader> cases[] = {
        {kBom + "#LanguageName=   Deutsch\n#ID=1031\n1=Sync\n", {"Deutsch", 1031}},
        {"#ID=1031\n\n#LanguageName=Deutsch\n", {"Deutsch", 1031}},
        {"#LanguageName=Deutsch\n1=Sync\n#ID=1031\n", {"Deutsch", 0}},
        {kBom + "1=Sync\n#LanguageName=Deutsch\n", {"", 0}},
        {"", {"", 0}},
    };
    for (const auto& [bytes, expected] : cases) {
        const LanguageHeader header = parseLanguageHeader(bytes);
        EXPECT_EQ(header.name, expected.name) << bytes;
        EXPECT_EQ(header.number, expected.number) << bytes;
    }
}

TEST(LanguageFile, ReadLanguageHeaderFromAFile) {
    test::TempDir dir;
    dir.writeFile("tdv-xx.lng", kBom + "#LanguageName=Xish\n#ID=4242\n1=a\n");
    const LanguageHeader header = ReadLanguageHeader(dir / "tdv-xx.lng");
    EXPECT_EQ(header.name, "Xish");
    EXPECT_EQ(header.number, 4242);

    // A missing file gives an empty name and number 0 rather than an error.
    const LanguageHeader missing = ReadLanguageHeader(dir / "absent.lng");
    EXPECT_EQ(missing.name, "");
    EXPECT_EQ(missing.number, 0);
}

} // namespace
} // namespace tdv

/*
 * Table-driven tests of ExclusionTest, which is prepared from a list of SException patterns (text
 * plus a regex flag) and then asked whether an entry under a parent folder is excluded. Cases
 * cover plain, wildcard and regex matching, case folding including Unicode, wildcard backtracking,
 * and how parent and name are joined. Further tests cover how invalid regular expressions are
 * reported once and skipped, and how names that are not valid UTF-8 are still matched.
 */
#include "engine/Exclusions.h"

#include <gtest/gtest.h>

namespace tdv {
namespace {

// One table row: patterns in list order, the parent and entry passed to matches, and the expected
// outcome.
struct ExclusionCase {
    const char* name;
    std::vector<SException> exceptions;
    const char* parent;
    const char* entry;
    bool excluded;
};

TEST(ExclusionTest, MatchesByTheListRules) {
    // Per the rows, plain text matches anywhere in parent or name ignoring case, and * or ?
    // patterns must cover the whole name ignoring case. Regex patterns are case-sensitive
    // ECMAScript and must match the whole joined path.
    const ExclusionCase cases[] = {
        {"plain: substring of the folder", {{"temp", false}}, "/data/Templates", "a.txt", true},
        {"plain: any case in the name", {{"temp", false}}, "/data", "TEMP.doc", true},
        {"wildcard: * is any run, any case", {{"*.tmp", false}}, "/data", "X.TMP", true},
        {"wildcard: the whole name", {{"*.tmp", false}}, "/data", "x.tmp.bak", false},
        {"wildcard: the name, not the folder", {{"*.tmp", false}}, "/data/a.tmp", "b.txt", false},
        {"wildcard: ? is one character", {{"file?.txt", false}}, "/d", "file1.txt", true},
        {"wildcard: ? is not two", {{"file?.txt", false}}, "/d", "file12.txt", false},
        {"wildcard: ? is one character beyond ASCII", {{"caf?", false}}, "/d", "caf\xC3\xA9", true},
        {"wildcard: * backtracks", {{"a*b*c", false}}, "/d", "aXbYbZc", true},
        {"wildcard: * backtracks to no match", {{"a*b*c", false}}, "/d", "aXbYcZ", false},
        {"wildcard: Unicode case", {{"\xC3\x84*", false}}, "/d", "\xC3\xA4rger.txt", true},
        {"plain: Unicode case", {{"\xC3\x84RGER", false}}, "/data", "\xC3\xA4rger.txt", true},
        {"plain: no match", {{"cache", false}}, "/data/src", "main.cpp", false},
        {"regex: whole full path", {{".*\\.tmp", true}}, "/data/sub", "x.tmp", true},
        {"regex: whole name", {{"tmp", true}}, "/data", "tmp", true},
        {"regex: not a search", {{"tmp", true}}, "/data", "x.tmp", false},
        {"regex: case-sensitive", {{"TMP", true}}, "/data", "tmp", false},
        {"regex: full path with the root", {{"/data/build(/.*)?", true}}, "/data", "build", true},
        {"regex: ECMAScript \\u escape", {{"caf\\u00e9", true}}, "/d", "caf\xC3\xA9", true},
        {"regex: $ only at the very end", {{"a$", true}}, "/d", "a\n", false},
        {"first of several matches",
         {{"zzz", false}, {"\\.log", true}, {".*\\.log", true}},
         "/d",
         "x.log",
         true},
        {"parent ending in /", {{"/x/y", false}}, "/x/", "y", true},
        {"name with a leading /", {{"/x/y", false}}, "/x", "/y", true},
        {"invalid regex does not disable later entries",
         {{"(", true}, {"temp", false}},
         "/d",
         "temp.txt",
         true},
    };
    for (const auto& c : cases) {
        // A fresh matcher for each case, so no prepared list carries over between rows.
        ExclusionTest test;
        test.prepare(c.exceptions, nullptr);
        EXPECT_EQ(test.matches(c.parent, c.entry), c.excluded) << c.name;
    }
}

TEST(ExclusionTest, InvalidPatternIsReportedOnceAndSkipped) {
    ExclusionTest test;
    std::vector<std::string> reported;
    // Both flagged patterns go to the regex engine, so "*.bak" fails there just like "[unclosed";
    // the callback gets each bad pattern during prepare.
    test.prepare({{"[unclosed", true}, {"*.bak", true}, {"keep", false}},
                 [&](const SException& exception, const std::string& message) {
                     reported.push_back(exception.pattern);
                     EXPECT_FALSE(message.empty());
                 });
    EXPECT_EQ(reported, (std::vector<std::string>{"[unclosed", "*.bak"}));
    // Repeated matches report nothing more. The bad patterns simply never match, so x.bak stays
    // included while keep still excludes.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(test.matches("/d", "keep.txt"));
        EXPECT_FALSE(test.matches("/d", "x.bak"));
    }
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_FALSE(test.listEmpty());
    EXPECT_FALSE(ExclusionTest::regexError("[unclosed").empty());
    EXPECT_TRUE(ExclusionTest::regexError(".*\\.bak").empty());
}

TEST(ExclusionTest, EmptyListExcludesNothing) {
    ExclusionTest test;
    test.prepare({}, nullptr);
    EXPECT_TRUE(test.listEmpty());
    EXPECT_FALSE(test.matches("/d", "anything"));
}

TEST(ExclusionTest, InvalidUtf8NamesAreMatchedNotRejected) {
    ExclusionTest test;
    test.prepare({{".*\\.tmp", true}, {"old", false}}, nullptr);
    // The 0xFF byte makes the name invalid UTF-8; both the regex and the plain pattern still apply
    // to it.
    EXPECT_TRUE(test.matches("/d", "bad\xFF.tmp"));
    EXPECT_TRUE(test.matches("/d", "\xFEOLD"));
    EXPECT_FALSE(test.matches("/d", "bad\xFF.txt"));
}

} // namespace
} // namespace tdv

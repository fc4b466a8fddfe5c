/*
 * Checks how numbered texts are found and filled. LookupText searches a loaded language table
 * first and then the built-in English table, and answers "N/A" when neither has the number.
 * LoadLanguageFrom reads the stored "Lang" number, maps it to a file name and kit language, and
 * loads that file from the given folder. The fixture sets XDG_CONFIG_HOME inside a temporary home
 * for the test's life. It clears the loaded table when each test ends, so a table loaded by one
 * test never reaches the next.
 */
#include "text/Texts.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/support/TempDir.h"
#include "text/BuiltinTexts.h"

namespace tdv {
namespace {

class TextsTest : public ::testing::Test {
protected:
    // Resets to no loaded table, so the next test's LookupText falls back to built-in texts.
    ~TextsTest() override { setLoadedLanguageForTesting({}); }

    // Stores the number that LoadLanguageFrom reads as the choice. An ASSERT failing here returns
    // only from this helper, not from the calling test.
    void storeLang(std::uint32_t lang) {
        CXRegistry key;
        ASSERT_EQ(key.open(CXRegistry::kProgramKey, CXRegistry::Access::Write), 0);
        ASSERT_EQ(key.writeNumber("Lang", lang), 0);
    }

    test::TempDir home;
    // Sets the variable to the "config" folder of the temporary home while the fixture lives.
    test::ScopedEnv configHome{"XDG_CONFIG_HOME", home / "config"};
};

TEST_F(TextsTest, BuiltinTextsAndNotAvailable) {
    // Numbers without a built-in text come back as "N/A" instead of failing: gaps such as 159, 164
    // and 192, negative numbers, and control numbers such as 2067.
    const std::pair<int, const char*> cases[] = {
        {0, "Synchronize"},     {43, "Secs"},          {127, "Tandrevel"},    {138, "N/A"},
        {158, "Invalid Regex"}, {165, "Analyzing..."}, {178, "Change Label"}, {191, "Next Run"},
        {159, "N/A"},           {164, "N/A"},          {192, "N/A"},          {-1, "N/A"},
        {2067, "N/A"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(LookupText(number), text) << number;
    }
    // With no table loaded, FindLoadedText has nothing to search and answers null.
    EXPECT_EQ(FindLoadedText(1), nullptr);
}

TEST_F(TextsTest, LoadedTableComesFirstAndItsFirstEntryWins) {
    // Number 1 appears twice. Lookup keeps the first, so 1 gives "Abgleich", not "second". Number
    // 2 is not in the table and falls back to the built-in "Back up". 2067 exists only in the
    // loaded table.
    setLoadedLanguageForTesting(
        LanguageFile{{"Test", 1}, {{1, "Abgleich"}, {1, "second"}, {2067, "Control 67"}}});
    EXPECT_EQ(LookupText(1), "Abgleich");
    EXPECT_EQ(LookupText(2), "Back up");
    EXPECT_EQ(LookupText(2067), "Control 67");
    ASSERT_NE(FindLoadedText(2067), nullptr);
    // FindLoadedText searches only the loaded table and never falls back, unlike LookupText.
    EXPECT_EQ(FindLoadedText(2), nullptr);
    EXPECT_TRUE(isLanguageLoaded());
    EXPECT_EQ(loadedLanguageName(), "Test");
}

TEST_F(TextsTest, LookupResultStaysValid) {
    const std::string& first = LookupText(5);
    const std::string& again = LookupText(5);
    // LookupText hands out a reference to a stored string, and two calls give the same object, so
    // callers may keep it.
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(first, "Options");
}

TEST_F(TextsTest, LanguageFileTable) {
    // Each row gives the stored number, the expected file and the expected kit language. The kit
    // number can differ from the stored one (1034 gives 3082, 2070 gives 1046). Numbers without a
    // file give an empty name and kit 0.
    const std::tuple<std::uint32_t, const char*, std::uint32_t> cases[] = {
        {1029, "tdv-cz.lng", 1029},
        {1031, "tdv-de.lng", 1031},
        {1034, "tdv-es.lng", 3082},
        {2052, "tdv-cn.lng", 2052},
        {2070, "tdv-pt.lng", 1046},
        {1033, "", 0},
        {0, "", 0},
    };
    for (const auto& [lang, file, kit] : cases) {
        // Starts at 0, the value expected for the rows that have no file.
        std::uint32_t kitLanguage = 0;
        EXPECT_EQ(languageFileName(lang, &kitLanguage), file) << lang;
        EXPECT_EQ(kitLanguage, kit) << lang;
    }
}

TEST_F(TextsTest, LoadLanguageReadsTheStoredChoice) {
    storeLang(1031);
    // Reads the shipped language folder. The stored 1031 selects tdv-de.lng, whose header names it
    // "Deutsch".
    const LanguageChoice choice = LoadLanguageFrom(TANDREVEL_SOURCE_LANGUAGES);
    EXPECT_TRUE(choice.loaded);
    EXPECT_EQ(choice.fileName, "tdv-de.lng");
    EXPECT_EQ(choice.kitLanguage, 1031u);
    EXPECT_EQ(loadedLanguageName(), "Deutsch");
    EXPECT_EQ(loadedLanguageNumber(), 1031);
    EXPECT_EQ(LookupText(0), "Synchronisieren");
    // A number without a built-in text stays "N/A" even with a translation loaded.
    EXPECT_EQ(LookupText(160), "N/A");
}

TEST_F(TextsTest, LoadLanguageStaysEnglishWhenNothingFits) {
    // An empty folder, so no language file can be found.
    test::TempDir languages;
    // No stored value.
    EXPECT_FALSE(LoadLanguageFrom(languages.path()).loaded);
    // English, and a number outside the file table.
    for (const std::uint32_t lang : {1033u, 4711u}) {
        storeLang(lang);
        const LanguageChoice choice = LoadLanguageFrom(languages.path());
        EXPECT_FALSE(choice.loaded);
        EXPECT_TRUE(choice.fileName.empty());
    }
    // Portuguese chosen but its file missing: English texts, the kit language still chosen.
    storeLang(2070);
    // The choice still reports the file name and kit language when the file is missing; only
    // loaded stays false.
    const LanguageChoice choice = LoadLanguageFrom(languages.path());
    EXPECT_FALSE(choice.loaded);
    EXPECT_EQ(choice.fileName, "tdv-pt.lng");
    EXPECT_EQ(choice.kitLanguage, 1046u);
    EXPECT_FALSE(isLanguageLoaded());
    EXPECT_EQ(LookupText(0), "Synchronize");

    // A language file is a "#LanguageName=" header line followed by "number=text" lines. Once the
    // file exists, the same call loads it.
    languages.writeFile("tdv-pt.lng", "#LanguageName=Portugu\xC3\xAAs\n0=Sincronizar\n");
    EXPECT_TRUE(LoadLanguageFrom(languages.path()).loaded);
    EXPECT_EQ(LookupText(0), "Sincronizar");
}

// The shipped translation must cover every built-in text (and may translate controls), and no entry
// may be cut by the line limit or lose a character to the decoder.
TEST_F(TextsTest, GermanFileCoversEveryText) {
    std::string bytes;
    // readWholeFile returns 0 on success.
    ASSERT_EQ(readWholeFile(std::string(TANDREVEL_SOURCE_LANGUAGES) + "/tdv-de.lng", bytes), 0);
    const LanguageFile file = parseLanguageFile(bytes);
    EXPECT_EQ(file.header.name, "Deutsch");
    EXPECT_EQ(file.header.number, 1031);
    std::set<int> numbers;
    for (const auto& entry : file.entries) {
        EXPECT_TRUE(numbers.insert(entry.number).second) << "repeated " << entry.number;
        EXPECT_FALSE(entry.text.empty()) << entry.number;
        // Finds each parsed entry again as a whole "number=text" line in the raw bytes, so any
        // text cut short or changed by decoding fails here.
        EXPECT_NE(bytes.find(std::to_string(entry.number) + "=" + entry.text + "\n"),
                  std::string::npos)
            << entry.number;
    }
    for (const auto& builtin : kBuiltinTexts) {
        EXPECT_TRUE(numbers.count(builtin.number)) << "missing " << builtin.number;
    }
    // Past the texts come the controls and menu commands (their number + 2000) and nothing else.
    const auto texts = std::count_if(numbers.begin(), numbers.end(),
                                     [](int number) { return number <= kHighestBuiltinText; });
    // With every built-in number present, an equal count means the file has no text numbers beyond
    // the built-in ones.
    EXPECT_EQ(static_cast<std::size_t>(texts), kBuiltinTexts.size());
    // Equal bounds mean no number lies between kHighestBuiltinText and 2000.
    EXPECT_EQ(numbers.lower_bound(kHighestBuiltinText + 1), numbers.lower_bound(2000));
}

} // namespace
} // namespace tdv

// A translation may reorder the values, and a "%" of the text itself (or a stray "%s" in a
// language file) must never be read as a format.
TEST(FillText, PutsTheValuesInWhereverTheTextPlacesThem) {
    const struct {
        const char* text;
        std::vector<std::string_view> values;
        const char* expected;
    } cases[] = {
        {"%1: copied (%2)",
         {"a.txt", "Operation not permitted"},
         "a.txt: copied (Operation not permitted)"},
        {"%2 <- %1", {"first", "second"}, "second <- first"},
        {"100% of %1 %s %d", {"x"}, "100% of x %s %d"},
        {"%1 and %3", {"one"}, "one and %3"},
        {"ends in %", {}, "ends in %"},
    };
    // fillText takes its values as a braced list, so each row passes exactly as many as it has.
    // With one value, "%3" has nothing to fill and stays as written.
    for (const auto& c : cases) {
        std::string filled;
        switch (c.values.size()) {
        case 0:
            filled = tdv::fillText(c.text, {});
            break;
        case 1:
            filled = tdv::fillText(c.text, {c.values[0]});
            break;
        default:
            filled = tdv::fillText(c.text, {c.values[0], c.values[1]});
            break;
        }
        EXPECT_EQ(filled, c.expected) << c.text;
    }
}

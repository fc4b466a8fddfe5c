/*
 * Holds the one loaded language and answers text lookups from it, falling back to the built-in
 * English table and then to "N/A". LoadLanguageFrom maps the stored "Lang" number through
 * kLanguageFiles to a file name, reads and parses that file and installs it in the single
 * LoadedLanguage, whose index the lookups read.
 */
#include "text/Texts.h"

#include <array>
#include <unordered_map>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "text/BuiltinTexts.h"

namespace tdv {
namespace {

// The parsed file plus an index of pointers into its own entries, so the index must be rebuilt
// whenever the file is replaced.
struct LoadedLanguage {
    LanguageFile file;
    bool loaded = false;
    // number -> first entry with that number
    std::unordered_map<std::int32_t, const std::string*> index;

    void setFile(LanguageFile newFile, bool isLoaded) {
        file = std::move(newFile);
        loaded = isLoaded;
        index.clear();
        for (const TextEntry& entry : file.entries) {
            // emplace leaves an existing key alone, so with two entries numbered 5 the first one's
            // text is found.
            index.emplace(entry.number, &entry.text);
        }
    }
};

LoadedLanguage& loadedLanguage() {
    static LoadedLanguage language;
    return language;
}

// The built-in texts as strings that live until the program ends, by number; numbers without a
// text hold an empty string (every built-in text is non-empty).
const std::array<std::string, kHighestBuiltinText + 1>& builtinStrings() {
    static const auto strings = [] {
        std::array<std::string, kHighestBuiltinText + 1> table;
        for (const TextEntryView& entry : kBuiltinTexts) {
            // Each built-in entry lands at the slot of its number; slots no entry names stay
            // empty, which LookupText reads as no text.
            table[static_cast<std::size_t>(entry.number)] = entry.text;
        }
        return table;
    }();
    return strings;
}

struct LanguageFileRow {
    std::uint32_t lang;
    const char* fileName;
    std::uint32_t kitLanguage;
};

// Maps a stored Lang value to its file and to the GUI kit's language, which can differ from the
// Lang value, as the 1034 and 2070 rows show.
constexpr std::array<LanguageFileRow, 10> kLanguageFiles = {{
    {1029, "tdv-cz.lng", 1029},
    {1031, "tdv-de.lng", 1031},
    {1032, "tdv-el.lng", 1032},
    {1034, "tdv-es.lng", 3082},
    {1036, "tdv-fr.lng", 1036},
    {1040, "tdv-it.lng", 1040},
    {1045, "tdv-pl.lng", 1045},
    {1049, "tdv-ru.lng", 1049},
    {2052, "tdv-cn.lng", 2052},
    {2070, "tdv-pt.lng", 1046},
}};

} // namespace

const std::string* FindLoadedText(std::int32_t number) {
    const auto& index = loadedLanguage().index;
    const auto found = index.find(number);
    return found == index.end() ? nullptr : found->second;
}

std::string fillText(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string filled;
    filled.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only "%" followed by 1 to 9 is a placeholder; "%0", "%%" and a trailing "%" are copied
        // unchanged.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(text[i + 1] - '1');
            // Example: "%2 of %1" with {"3", "10"} gives "10 of 3"; with only {"3"} it gives "%2
            // of 3".
            if (index < values.size()) {
                filled += *(values.begin() + index);
                ++i;
                continue;
            }
        }
        filled += text[i];
    }
    return filled;
}

const std::string& LookupText(std::int32_t number) {
    if (const std::string* loaded = FindLoadedText(number)) {
        return *loaded;
    }
    if (number >= 0 && number <= kHighestBuiltinText) {
        const std::string& builtin = builtinStrings()[static_cast<std::size_t>(number)];
        if (!builtin.empty()) {
            return builtin;
        }
    }
    static const std::string notAvailable = "N/A";
    return notAvailable;
}

std::string languageFileName(std::uint32_t lang, std::uint32_t* kitLanguage) {
    for (const LanguageFileRow& row : kLanguageFiles) {
        if (row.lang == lang) {
            if (kitLanguage != nullptr) {
                *kitLanguage = row.kitLanguage;
            }
            return row.fileName;
        }
    }
    return {};
}

std::string languagesFolder() {
    return programFolder() + "/Languages";
}

LanguageChoice LoadLanguage() {
    return LoadLanguageFrom(languagesFolder());
}

LanguageChoice LoadLanguageFrom(const std::string& folder) {
    LanguageChoice choice;
    CXRegistry registry;
    // Each early return keeps what was filled so far: lang stays 0 without a registry value, and
    // fileName is set but loaded stays false when the file is unreadable.
    if (registry.open(CXRegistry::kProgramKey, CXRegistry::Access::Read) != 0) {
        return choice;
    }
    const auto lang = registry.readNumber("Lang");
    if (!lang) {
        return choice;
    }
    choice.lang = *lang;
    choice.fileName = languageFileName(*lang, &choice.kitLanguage);
    if (choice.fileName.empty()) {
        return choice;
    }
    std::string bytes;
    if (readWholeFile(folder + "/" + choice.fileName, bytes) != 0) {
        return choice;
    }
    loadedLanguage().setFile(parseLanguageFile(bytes), true);
    choice.loaded = true;
    return choice;
}

bool isLanguageLoaded() {
    return loadedLanguage().loaded;
}

const std::string& loadedLanguageName() {
    return loadedLanguage().file.header.name;
}

std::int32_t loadedLanguageNumber() {
    return loadedLanguage().file.header.number;
}

void setLoadedLanguageForTesting(LanguageFile file) {
    // A file with no entries and no name counts as no language.
    const bool loaded = !file.entries.empty() || !file.header.name.empty();
    loadedLanguage().setFile(std::move(file), loaded);
}

} // namespace tdv

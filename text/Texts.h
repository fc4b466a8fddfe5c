// The interface text lookup: every text the program shows is looked up by number, in the loaded
// language first and in the built-in English table next. Dialog controls and menu items use
// their id + 2000.
//
// The loaded table is filled once, by LoadLanguage at start-up before any other thread runs, and
// never changes after that; lookups are then safe from every thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "text/LanguageFile.h"

namespace tdv {

// The text of a number: the first loaded entry with that number, else the built-in text, else
// "N/A". The reference stays valid until the program ends.
[[nodiscard]] const std::string& LookupText(std::int32_t number);

// The text with "%1" to "%9" replaced by the values in that order; a placeholder without a value
// and every other "%" stay as they are. A translation may put the placeholders in any order, and
// no text from a language file is ever read as a printf format.
[[nodiscard]] std::string fillText(std::string_view text,
                                   std::initializer_list<std::string_view> values);

// The loaded entry with that number only (no built-in fallback): for control and menu texts,
// which keep their own text when the language has none.
[[nodiscard]] const std::string* FindLoadedText(std::int32_t number);

struct LanguageChoice {
    std::uint32_t lang = 0;        // the stored "Lang" value, 0 when none
    std::string fileName;          // empty when the value names no language file
    std::uint32_t kitLanguage = 0; // language for the GUI kit's own texts, 0 for English
    bool loaded = false;           // a language file was read
};

// The language file of a "Lang" value ("tdv-de.lng" for 1031), empty for English and unknown
// values; kitLanguage receives the GUI kit's language for it.
[[nodiscard]] std::string languageFileName(std::uint32_t lang,
                                           std::uint32_t* kitLanguage = nullptr);

// The folder the language files are read from: "Languages" beside the program file.
[[nodiscard]] std::string languagesFolder();

// Reads "Lang" from the user's settings and loads its language file from languagesFolder().
// Any failure leaves English. Call once at start-up.
LanguageChoice LoadLanguage();
// The same, with the language files taken from another folder.
LanguageChoice LoadLanguageFrom(const std::string& folder);

[[nodiscard]] bool isLanguageLoaded();
[[nodiscard]] const std::string& loadedLanguageName();
[[nodiscard]] std::int32_t loadedLanguageNumber();

// Replaces the loaded language; only tests call this, never while other threads look up texts.
void setLoadedLanguageForTesting(LanguageFile file);

} // namespace tdv

/*
 * Tests an entry's name and full path against a task's exception list of plain, wildcard and
 * regular-expression patterns. prepare turns each exception into a Compiled record: a PCRE2
 * program with its match data for regular expressions, or a case-folded text for plain and
 * wildcard patterns. Regular expressions that fail to compile are reported and dropped. matches
 * builds the full path once, folds it only when the list holds a plain pattern, and returns at the
 * first pattern that hits. Each regular expression's match data belongs to the object and is used
 * by every call to matches.
 */
#include "engine/Exclusions.h"

#include "platform/CaseFold.h"

// Must be defined before pcre2.h is included; it selects the 8-bit API used on UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tdv {
namespace {

// ECMAScript behaviour where PCRE2 differs by default: \u escapes, "$" only at the very end,
// "[]" matching nothing, unset back-references matching the empty text.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX |
                                          PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS |
                                          PCRE2_MATCH_UNSET_BACKREF;

// These let unique_ptr release each PCRE2 object with its own free function.
struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct ContextDeleter {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

std::string errorText(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // A negative length means PCRE2 has no message for the code.
    return length < 0 ? std::string("unknown error")
                      : std::string(reinterpret_cast<const char*>(buffer),
                                    static_cast<std::size_t>(length));
}

std::unique_ptr<pcre2_code, CodeDeleter> compile(const std::string& pattern, std::string& error) {
    std::unique_ptr<pcre2_compile_context, ContextDeleter> context(
        pcre2_compile_context_create(nullptr));
    pcre2_set_compile_extra_options(context.get(), PCRE2_EXTRA_ALT_BSUX);
    int code = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, CodeDeleter> compiled(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions,
                      &code, &offset, context.get()));
    if (!compiled) {
        error = errorText(code) + " at offset " + std::to_string(offset);
        return nullptr;
    }
    // If JIT compilation fails, pcre2_match falls back to the interpreter, so its result is not
    // checked.
    pcre2_jit_compile(compiled.get(), PCRE2_JIT_COMPLETE);
    return compiled;
}

// The bytes of the code point that starts at this position (an invalid byte counts alone).
std::size_t codePointLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // Example: lead byte 0xE2 expects three bytes, but in "E2 82 41" only two are counted because
    // 0x41 is no continuation byte, so a broken sequence is stepped over without swallowing the
    // next character.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t valid = 1;
    while (valid < length && at + valid < text.size() &&
           (static_cast<unsigned char>(text[at + valid]) & 0xC0) == 0x80) {
        ++valid;
    }
    return valid;
}

// The whole name against a pattern where "*" stands for any run of characters and "?" for one
// character; both already folded. Backtracks to the last "*" only, so it takes linear space and
// at most pattern times name steps.
bool wildcardMatches(std::string_view pattern, std::string_view name) {
    // Example: pattern "a*c" on "abc". 'a' matches; '*' sets afterStar to 2 and starTook to 1; 'c'
    // fails against 'b', so the star takes 'b' and n becomes 2; 'c' then matches, and p reaches 3.
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t afterStar = kNone;
    std::size_t starTook = 0;
    // '?' and a star's extension step by whole code points; literal bytes compare one at a time,
    // so a multi-byte character matches only its own bytes.
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            afterStar = ++p;
            starTook = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += codePointLength(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (afterStar != kNone) {
            starTook += codePointLength(name, starTook);
            p = afterStar;
            n = starTook;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace

struct ExclusionTest::Compiled {
    bool isRegex = false;
    // Plain patterns holding "*" or "?": matched against the whole name. No name on the
    // platforms the task lists came from could hold either, so no plain text means otherwise.
    bool isWildcard = false;
    std::string foldedPattern; // plain and wildcard patterns
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> matchData;

    // Anchoring at both ends requires the whole subject to match; negative results, whether no
    // match or an error, count as no match.
    bool matchesWhole(std::string_view subject) const {
        const int result =
            pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                        PCRE2_ANCHORED | PCRE2_ENDANCHORED, matchData.get(), nullptr);
        return result >= 0;
    }
};

ExclusionTest::ExclusionTest() = default;
ExclusionTest::~ExclusionTest() = default;

void ExclusionTest::prepare(const std::vector<SException>& exceptions,
                            const InvalidPatternHandler& onInvalid) {
    // Preparing again replaces the whole previous list.
    m_patterns.clear();
    // Set from the given list: if every regular expression fails, the list is not empty, yet no
    // pattern is left and matches returns false.
    m_listEmpty = exceptions.empty();
    m_hasPlain = false;
    for (const SException& exception : exceptions) {
        auto compiled = std::make_unique<Compiled>();
        compiled->isRegex = exception.isRegex;
        if (exception.isRegex) {
            std::string error;
            compiled->code = compile(exception.pattern, error);
            if (!compiled->code) {
                if (onInvalid) {
                    onInvalid(exception, error);
                }
                continue;
            }
            // Match data is sized for this pattern's capture groups.
            compiled->matchData.reset(
                pcre2_match_data_create_from_pattern(compiled->code.get(), nullptr));
        } else {
            compiled->foldedPattern = foldCase(exception.pattern);
            compiled->isWildcard = exception.pattern.find_first_of("*?") != std::string::npos;
            // Recorded so matches folds the path only when some plain pattern needs it.
            m_hasPlain = true;
        }
        m_patterns.push_back(std::move(compiled));
    }
}

bool ExclusionTest::matches(std::string_view parentPath, std::string_view name) const {
    if (m_patterns.empty()) {
        return false;
    }
    // Example: parent "/a/" and name "/b" give "/a/b"; parent "" and name "x" give "/x".
    std::string fullPath(parentPath);
    if (fullPath.empty() || fullPath.back() != '/') {
        fullPath += '/';
    }
    const std::string_view bareName = name.substr(!name.empty() && name[0] == '/' ? 1 : 0);
    fullPath.append(bareName);
    const std::string foldedPath = m_hasPlain ? foldCase(fullPath) : std::string();
    // The folded name is the text after the last slash of the folded path; it stays empty when
    // there is no plain pattern.
    const std::string_view foldedName =
        std::string_view(foldedPath).substr(foldedPath.empty() ? 0 : foldedPath.rfind('/') + 1);
    for (const auto& pattern : m_patterns) {
        if (pattern->isRegex) {
            // Regular expressions see the unfolded path and the name exactly as given, leading
            // slash included.
            if (pattern->matchesWhole(fullPath) || pattern->matchesWhole(name)) {
                return true;
            }
        } else if (pattern->isWildcard) {
            if (wildcardMatches(pattern->foldedPattern, foldedName)) {
                return true;
            }
        } else if (foldedPath.find(pattern->foldedPattern) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string ExclusionTest::regexError(const std::string& pattern) {
    std::string error;
    // The compiled program is freed at once; only the error text is kept.
    return compile(pattern, error) ? std::string() : error;
}

} // namespace tdv

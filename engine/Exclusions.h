// The exclusion test: does an entry match the task's exception list? Plain patterns match as a
// case-insensitive substring of the entry's full path; plain patterns holding "*" (any run of
// characters) or "?" (one character) are wildcards that must match the whole name, case
// ignored; regular-expression patterns (ECMAScript flavour, case-sensitive) must match the whole
// full path or the whole name.
//
// Each pattern is compiled once, when the list is prepared. A pattern that does not compile is
// reported once and skipped; the patterns after it still apply. One object is used by one thread
// at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/TaskRecord.h"

namespace tdv {

class ExclusionTest {
public:
    using InvalidPatternHandler =
        std::function<void(const SException& exception, const std::string& message)>;

    ExclusionTest();
    ~ExclusionTest();
    ExclusionTest(const ExclusionTest&) = delete;
    ExclusionTest& operator=(const ExclusionTest&) = delete;

    // Compiles the list; onInvalid hears of each regular expression that does not compile.
    void prepare(const std::vector<SException>& exceptions, const InvalidPatternHandler& onInvalid);

    // True when the list given to prepare() had no entry at all.
    [[nodiscard]] bool listEmpty() const { return m_listEmpty; }

    // Whether the entry with this name inside this folder is excluded.
    [[nodiscard]] bool matches(std::string_view parentPath, std::string_view name) const;

    // The compile error of a regular expression, empty when it compiles.
    [[nodiscard]] static std::string regexError(const std::string& pattern);

private:
    struct Compiled;
    std::vector<std::unique_ptr<Compiled>> m_patterns;
    bool m_listEmpty = true;
    bool m_hasPlain = false;
};

} // namespace tdv

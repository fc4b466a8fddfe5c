// Reads JSON lines with Python's own parser, so that the CLI's JSON is checked by a reader that
// is not the writer.
#pragma once

#include <string>
#include <vector>

namespace tdv::test {

// For each line of text: its "type" member and the value of member, as Python prints them
// ("entry '/a\\ufffd.txt'", "summary 3", "task None"; "NO TYPE" without a type, "-" for a missing
// member), or "INVALID" for a line that is not one JSON object.
[[nodiscard]] std::vector<std::string> jsonMembers(const std::string& text,
                                                   const std::string& member);

} // namespace tdv::test

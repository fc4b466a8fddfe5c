// Checks a plan read back as rows ("L:path" / "R:path" -> "state/action") against the rows a
// test expects; rows the test does not name are not looked at.
#pragma once

#include <map>
#include <string>

namespace tdv::test {

// Every expected row is in the plan with the expected value; each miss is a test failure
// naming the case and the row.
void expectPlanRows(const std::map<std::string, std::string>& plan,
                    const std::map<std::string, std::string>& expected, const std::string& name);

} // namespace tdv::test

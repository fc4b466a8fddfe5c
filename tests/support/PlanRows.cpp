/*
 * Looks up each expected row in the plan and compares its value, reporting misses without
 * stopping.
 */
#include "tests/support/PlanRows.h"

#include <gtest/gtest.h>

namespace tdv::test {

void expectPlanRows(const std::map<std::string, std::string>& plan,
                    const std::map<std::string, std::string>& expected, const std::string& name) {
    for (const auto& [path, row] : expected) {
        const auto found = plan.find(path);
        if (found == plan.end()) {
            ADD_FAILURE() << name << ": no item " << path;
            // The check goes on, so every missing row is reported and the rest are still compared.
            continue;
        }
        EXPECT_EQ(found->second, row) << name << ": " << path;
    }
}

} // namespace tdv::test

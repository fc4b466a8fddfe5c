/*
 * Sets the four rule fields from the task kind: two-way copies newer or lone entries toward the
 * other side, one-way copies left to right and deletes right-only entries, other kinds keep
 * theirs.
 */
#include "model/TaskRecord.h"

namespace tdv {

void STaskRecord::applyRulePreset() {
    switch (kind) {
    case kTaskTwoWay:
        RuleNewerLeft = kActionCopyLeftToRight;
        RuleNewerRight = kActionCopyRightToLeft;
        RuleOnlyLeft = kActionCopyLeftToRight;
        RuleOnlyRight = kActionCopyRightToLeft;
        break;
    case kTaskOneWay:
        RuleNewerLeft = kActionCopyLeftToRight;
        RuleNewerRight = kActionCopyLeftToRight;
        RuleOnlyLeft = kActionCopyLeftToRight;
        RuleOnlyRight = kActionDeleteRight;
        break;
    default:
        break;
    }
}

} // namespace tdv

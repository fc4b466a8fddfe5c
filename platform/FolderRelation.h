// How two local folders of one task relate: the start checks refuse a task whose folders are one
// folder, or one inside the other, as every copy would then feed on its own output.
#pragma once

#include <string>

namespace tdv {

enum class FolderRelation {
    Apart,
    Same,          // the same folder, however each path reaches it
    FirstInSecond, // the first lies inside the second
    SecondInFirst, // the second lies inside the first
};

// Compares what two local paths are, not how they are spelt. The same folder: the same device
// and inode once links are resolved (a link, a bind of the same inode, "..", a doubled "/").
// Nested: one path with its links resolved lies inside the other, component by component, with
// case respected: "~/Data" and "~/data" are two folders on Linux file systems. A folder that
// folds case (FAT, exFAT, the case-folding attribute) is not detected here; on such a folder
// "~/Photos" and "~/photos/sub" count as apart. A path that does not resolve is compared as
// written.
[[nodiscard]] FolderRelation relateLocalFolders(const std::string& first,
                                                const std::string& second);

// The same comparison for paths that cannot be asked (server locations): component by
// component, exactly as written; empty components (a doubled or trailing "/") do not count.
[[nodiscard]] FolderRelation relatePathsAsWritten(const std::string& first,
                                                  const std::string& second);

} // namespace tdv

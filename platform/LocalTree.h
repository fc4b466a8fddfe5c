// The real RootedTree, on RootedFolder, and the local copy beneath two roots that it and the
// callers holding RootedFolders of their own (backups) share.
#pragma once

#include <memory>
#include <string>

#include "platform/FileSystem.h"
#include "platform/RootedFolder.h"

namespace tdv {

// A tree of the real file system; closed (every operation EBADF) when root cannot be opened.
[[nodiscard]] std::unique_ptr<RootedTree> openLocalTree(const std::string& root, int& error);

// RootedTree::copyFile on two rooted folders: source and target resolved once beneath their
// roots and held open until the copy is in place. The target's folder is noted in targetRoot as
// changed, for its batched sync.
[[nodiscard]] TreeCopyOutcome copyBeneath(const RootedFolder& sourceRoot, const std::string& source,
                                          RootedFolder& targetRoot, const std::string& target,
                                          bool copyPermissions, const CopyProgress& progress,
                                          const BeforeReplace& beforeReplace,
                                          const TargetCheck& targetCheck = {});

// Permissions, owner, ACLs and attributes of source onto target, both pinned beneath their
// roots (copySecurity of Security.h). Returns 0 or errno.
[[nodiscard]] int copySecurityBeneath(const RootedFolder& sourceRoot, const std::string& source,
                                      const RootedFolder& targetRoot, const std::string& target,
                                      bool isFolder);

} // namespace tdv

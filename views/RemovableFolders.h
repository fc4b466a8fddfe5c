// The folders of a path box as a person sees them and as a run reads them, for folders on
// removable drives and RAM disks: such a folder is shown and stored in its label form
// ("[CAMERA]:/Photos"), so the task finds it wherever the volume is mounted next time, while the
// run reads the folder where the volume is mounted now. Shared by the synchronization and backup
// views; the volume list is a parameter so tests can supply their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Volumes.h"

namespace tdv {

struct SFolderForms {
    // What the box shows and the task stores: label paths kept, folders on removable drives or RAM
    // disks in label form; for a list the parts " | "-joined.
    std::string shown;
    // What the run reads: label paths resolved to where their volume is mounted now (a label no
    // mounted volume has stays as it is, and fails the folder test); same joining.
    std::string run;
    // A folder given as a drive path lies on a removable drive or RAM disk (and was put into its
    // label form). A folder given as a label path does not count: the person chose that form.
    bool foundOnRemovable = false;
};

// One location (list false: the text is a single path) or a list split at "|" with blanks
// around each part removed (list true). Server and cloud locations pass unchanged.
[[nodiscard]] SFolderForms removableFolderForms(const std::string& text, bool list,
                                                const std::vector<SVolume>& volumes);

// Whether to ask the person to start the task when its drives arrive: some folder was found on a
// removable drive and the task is not already started that way.
[[nodiscard]] bool asksToStartOnDrives(std::uint8_t trigger, const SFolderForms& first,
                                       const SFolderForms& second);

} // namespace tdv

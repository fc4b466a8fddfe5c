/*
 * Splits a path box's text into its locations and builds, part by part, the shown form and the run
 * form side by side, so both strings have the same parts in the same order, " | "-joined. Server
 * and cloud parts and label paths go into both forms as they are, except that a label path's run
 * form is its mounted folder; a local drive path goes to the run as given and to the shown form in
 * label form when the volume list can convert it.
 */
#include "views/RemovableFolders.h"

#include "engine/Backup.h"
#include "model/TaskRecord.h"
#include "providers/Location.h"

namespace tdv {
namespace {

// A part of three characters or fewer never counts as a label path, whatever it starts with.
bool isLabelPath(const std::string& path) {
    return path.size() > 3 && path[0] == '[';
}

// The separator goes only between parts, so a single location gives a string with no " | " in it.
void appendPart(std::string& joined, const std::string& part) {
    if (!joined.empty()) {
        joined += " | ";
    }
    joined += part;
}

} // namespace

SFolderForms removableFolderForms(const std::string& text, bool list,
                                  const std::vector<SVolume>& volumes) {
    SFolderForms forms;
    std::vector<std::string> parts;
    if (list) {
        parts = splitPathList(text);
    } else if (!text.empty()) {
        parts.push_back(text);
    }
    // The part is taken by reference because its trailing slashes are cut in place before either
    // form takes it.
    for (std::string& part : parts) {
        if (locationKind(part) != kLocationLocal) {
            appendPart(forms.shown, part);
            appendPart(forms.run, part);
            continue;
        }
        if (isLabelPath(part)) {
            std::string mounted;
            appendPart(forms.shown, part);
            appendPart(forms.run, fromLabelForm(part, volumes, mounted) ? mounted : part);
            continue;
        }
        // "/media/me/CAMERA/Photos/" and ".../Photos" are one folder, one label path.
        while (part.size() > 1 && part.back() == '/') {
            part.pop_back();
        }
        std::string labelPath;
        if (toLabelForm(part, volumes, labelPath)) {
            forms.foundOnRemovable = true;
            appendPart(forms.shown, labelPath);
        } else {
            appendPart(forms.shown, part);
        }
        appendPart(forms.run, part);
    }
    return forms;
}

bool asksToStartOnDrives(std::uint8_t trigger, const SFolderForms& first,
                         const SFolderForms& second) {
    return trigger != kTriggerRemovableDrive && (first.foundOnRemovable || second.foundOnRemovable);
}

} // namespace tdv

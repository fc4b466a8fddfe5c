// Dialog controls and menu commands in the loaded language. A control or a command carries its
// number (setControlId); the language file's entry number + 2000 replaces its English text. With
// no language loaded, or no entry for a number, the English text stays.
#pragma once

class QObject;
class QString;
class QWidget;

namespace tdv {

// The number of a dialog control (a widget) or of a menu or toolbar command (a QAction).
void setControlId(QObject* control, int id);
// 0 when the object carries none.
[[nodiscard]] int controlId(const QObject* control);

// The text of one control or command: the loaded entry number + 2000, else its English text.
[[nodiscard]] QString controlText(int id, const char* english);

// Every child widget of the dialog with a number and a non-empty text (a group box's title)
// takes the loaded entry number + 2000; its accessible name follows when it was the old text.
// Call once, after the controls are made.
void TranslateControls(QWidget* dialog);

// Every control of the dialog that shows a text (a button, a label, a group box) is named by
// it, without its "&"; a field by the label in front of it (its buddy). Call after
// TranslateControls, so that the names are those shown.
void nameControlsByText(QWidget* dialog);

// Numbers of the controls that the dialog templates left without one (mostly labels), and of
// the texts only our dialogs show: 1200 to 1225. Each number stands for one English text
// wherever it is used, since a language file has one entry per number; the settings pages use
// 1208 to 1225 for their labels and group boxes. A field's number must have no entry: its text
// would be replaced.
inline constexpr int kControlTaskName = 1200;       // "Task Name"
inline constexpr int kControlLabel = 1201;          // "&Label:"
inline constexpr int kControlTwoWay = 1202;         // "&Two-Way Synchronization"
inline constexpr int kControlOneWay = 1203;         // "&One-Way Synchronization"
inline constexpr int kControlNormal = 1204;         // "&Normal"
inline constexpr int kControlNewTaskCaption = 1205; // "New Task"
inline constexpr int kControlChangeRunTimes = 1206; // "Change Run Times"
inline constexpr int kControlClose = 1207;          // "&Close"
inline constexpr int kControlCompress = 1061;       // "Compress to ZIP file"

// Every action of the widget (a menu bar, a menu, a toolbar) with a number takes the loaded entry
// command + 2000, and so on down through the submenus.
void TranslateMenu(QWidget* menuOrBar);

} // namespace tdv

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

// Every action of the widget (a menu bar, a menu, a toolbar) with a number takes the loaded entry
// command + 2000, and so on down through the submenus.
void TranslateMenu(QWidget* menuOrBar);

} // namespace tdv

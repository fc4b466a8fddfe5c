/*
 * Keeps a control's number in a dynamic Qt property and replaces the control's English text with
 * the loaded language's entry at that number plus 2000. TranslateControls walks every child
 * widget, and TranslateMenu walks the actions down through the submenus; both do nothing unless a
 * language is loaded. controlText does the same lookup for one text before the control exists.
 * nameControlsByText sets accessible names from the texts shown.
 */
#include "dialogs/ControlTexts.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QVariant>
#include <QWidget>

#include "text/Texts.h"

namespace tdv {
namespace {

constexpr const char* kControlIdProperty = "tdvControlId";
constexpr int kControlTextOffset = 2000;

const std::string* loadedControlText(const QObject* control) {
    const int id = controlId(control);
    // An object without the property reads 0 and gets no lookup.
    return id == 0 ? nullptr : FindLoadedText(id + kControlTextOffset);
}

// A group box shows its title; every other control its "text" property, when it has one.
const char* textProperty(const QWidget* widget) {
    return qobject_cast<const QGroupBox*>(widget) != nullptr ? "title" : "text";
}

// Depth counts submenu levels from the widget passed in, so at most nine levels are translated,
// depths 0 to 8.
void translateActions(QWidget* widget, int depth) {
    // Menus cannot nest without end, but a menu may be reachable twice; a bound keeps a cycle
    // made by mistake from hanging the start.
    if (depth > 8) {
        return;
    }
    for (QAction* action : widget->actions()) {
        if (const std::string* text = loadedControlText(action)) {
            action->setText(QString::fromStdString(*text));
        }
        if (QMenu* submenu = action->menu()) {
            translateActions(submenu, depth + 1);
        }
    }
}

} // namespace

QString controlText(int id, const char* english) {
    if (const std::string* loaded = FindLoadedText(id + kControlTextOffset)) {
        return QString::fromStdString(*loaded);
    }
    return QString::fromUtf8(english);
}

void setControlId(QObject* control, int id) {
    control->setProperty(kControlIdProperty, id);
}

int controlId(const QObject* control) {
    return control->property(kControlIdProperty).toInt();
}

void TranslateControls(QWidget* dialog) {
    if (!isLanguageLoaded()) {
        return;
    }
    for (QWidget* child : dialog->findChildren<QWidget*>()) {
        const std::string* text = loadedControlText(child);
        if (text == nullptr) {
            continue;
        }
        const char* property = textProperty(child);
        const QVariant current = child->property(property);
        // Absent or empty text is kept, so an empty line edit that carries a number is never
        // filled with an entry's text.
        if (!current.isValid() || current.toString().isEmpty()) {
            continue;
        }
        const QString translated = QString::fromStdString(*text);
        // The accessible name changes only when it equalled the old text, so a name set apart from
        // the text stays as it is.
        if (child->accessibleName() == current.toString()) {
            child->setAccessibleName(translated);
        }
        child->setProperty(property, translated);
    }
}

void nameControlsByText(QWidget* dialog) {
    for (QWidget* child : dialog->findChildren<QWidget*>()) {
        QString shown;
        if (auto* box = qobject_cast<QGroupBox*>(child)) {
            shown = box->title();
        } else if (auto* button = qobject_cast<QAbstractButton*>(child)) {
            shown = button->text();
        } else if (auto* label = qobject_cast<QLabel*>(child)) {
            shown = label->text();
        }
        // Removes every '&' mnemonic marker, so '&Label:' becomes 'Label:'.
        shown.remove(QLatin1Char('&'));
        if (shown.isEmpty()) {
            continue;
        }
        child->setAccessibleName(shown);
        // A label's buddy field takes the label's text as its name, after the label itself.
        if (auto* label = qobject_cast<QLabel*>(child); label != nullptr && label->buddy()) {
            label->buddy()->setAccessibleName(shown);
        }
    }
}

void TranslateMenu(QWidget* menuOrBar) {
    if (isLanguageLoaded()) {
        translateActions(menuOrBar, 0);
    }
}

} // namespace tdv

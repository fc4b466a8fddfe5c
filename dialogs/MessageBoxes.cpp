/*
 * Shows the program's message boxes with the product name as caption, or hands each one to a test
 * hook when one is set. A single function-local hook is shared by showMessage and askToConfirm,
 * and setMessageHookForTesting replaces it. Both callers test the hook for truth before they build
 * any box, so setting an empty std::function makes the boxes appear again.
 */
#include "dialogs/MessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

// A function-local static, so the hook exists on first use whatever order statics are initialized
// in.
MessageHookForTesting& messageHook() {
    static MessageHookForTesting hook;
    return hook;
}

} // namespace

bool showMessage(QWidget* parent, MessageKind kind, const QString& text) {
    if (const MessageHookForTesting& hook = messageHook()) {
        return hook(kind, text);
    }
    const QString caption = QString::fromStdString(LookupText(kTextProductName));
    switch (kind) {
    case MessageKind::Error:
        QMessageBox::critical(parent, caption, text);
        return true;
    case MessageKind::Information:
        QMessageBox::information(parent, caption, text);
        return true;
    case MessageKind::Question:
        return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    }
    // Reached only for a kind outside the three enumerators, such as one cast from an integer.
    return false;
}

bool askToConfirm(QWidget* parent, const QString& text, const QString& action) {
    if (const MessageHookForTesting& hook = messageHook()) {
        return hook(MessageKind::Question, text);
    }
    QMessageBox box(QMessageBox::Question, QString::fromStdString(LookupText(kTextProductName)),
                    text, QMessageBox::Cancel, parent);
    QPushButton* confirm = box.addButton(action, QMessageBox::DestructiveRole);
    // The accessible name drops the '&' mnemonic marker, so an action "&Delete" is read as
    // "Delete".
    confirm->setAccessibleName(QString(action).remove(QLatin1Char('&')));
    // Nothing is lost by a key pressed too soon.
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    // Cancel, Escape and Enter on the default button all leave clickedButton other than confirm,
    // so only the action button gives true.
    return box.clickedButton() == confirm;
}

void setMessageHookForTesting(MessageHookForTesting hook) {
    messageHook() = std::move(hook);
}

} // namespace tdv

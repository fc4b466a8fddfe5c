#include "dialogs/MessageBoxes.h"

#include <QMessageBox>
#include <QString>

#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {
namespace {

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
    return false;
}

void setMessageHookForTesting(MessageHookForTesting hook) {
    messageHook() = std::move(hook);
}

} // namespace tdv

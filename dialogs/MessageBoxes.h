// The program's message boxes: the application's name as caption and an error, question or
// information icon. Every box of the dialogs goes through here, so that tests answer them.
#pragma once

#include <functional>

class QString;
class QWidget;

namespace tdv {

enum class MessageKind { Error, Question, Information };

// Shows the box and waits for it. True when a question was answered Yes (and for the other
// kinds once they are closed).
bool showMessage(QWidget* parent, MessageKind kind, const QString& text);

// A question whose answer is an action: its buttons say the action ("Delete") and "Cancel",
// which is also what Escape and Enter give. True when the action was chosen.
bool askToConfirm(QWidget* parent, const QString& text, const QString& action);

// While set, boxes are not shown: the hook receives them and gives the answer (a confirmation
// comes as a question).
using MessageHookForTesting = std::function<bool(MessageKind, const QString&)>;
void setMessageHookForTesting(MessageHookForTesting hook);

} // namespace tdv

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

// While set, boxes are not shown: the hook receives them and gives the answer.
using MessageHookForTesting = std::function<bool(MessageKind, const QString&)>;
void setMessageHookForTesting(MessageHookForTesting hook);

} // namespace tdv

// The two conversions the views' sources show engine strings and numbered texts with. Included by
// sources only, never by a header: other layers keep file-local helpers of the same names.
#pragma once

#include <string>

#include <QString>

#include "text/Texts.h"

namespace tdv {

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

inline QString textOf(int number) {
    return qs(LookupText(number));
}

} // namespace tdv

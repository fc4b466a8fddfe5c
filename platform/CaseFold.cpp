/*
 * Case folding for comparing names. Text that is pure ASCII, or that is not valid UTF-8, is
 * lowered byte by byte. Any other text goes through QString's case folding. equalsIgnoringCase
 * compares two ASCII names in place and folds both sides in every other case.
 */
#include "platform/CaseFold.h"

#include <QString>

#include "platform/Utf.h"

namespace tdv {
namespace {

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

char asciiLower(char c) {
    // Maps 'A'..'Z' to 'a'..'z' by adding 32. Every other byte, including those of 0x80 and above,
    // is left as it is.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

} // namespace

std::string foldCase(std::string_view text) {
    if (isAscii(text) || !isValidUtf8(text)) {
        std::string out(text);
        for (char& c : out) {
            c = asciiLower(c);
        }
        return out;
    }
    const QString folded =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded();
    return folded.toStdString();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) {
        // The size can only decide the answer when both names are ASCII. Folding non-ASCII text
        // can change its length, so that case goes to foldCase.
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (asciiLower(a[i]) != asciiLower(b[i])) {
                return false;
            }
        }
        return true;
    }
    return foldCase(a) == foldCase(b);
}

} // namespace tdv

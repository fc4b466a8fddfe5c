// libFuzzer target for the language-file reader: any bytes must parse without a fault, and what
// comes out must keep the reader's promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Utf.h"
#include "text/LanguageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const tdv::LanguageFile file = tdv::parseLanguageFile(bytes);
    for (const tdv::TextEntry& entry : file.entries) {
        // A text is at most one line less its "=": 256 bytes.
        if (entry.text.size() >= tdv::kLanguageLineLimit || !tdv::isValidUtf8(entry.text) ||
            entry.text.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
    }
    if (!tdv::isValidUtf8(file.header.name)) {
        std::abort();
    }
    const tdv::LanguageHeader header = tdv::parseLanguageHeader(bytes);
    if (!tdv::isValidUtf8(header.name) || header.name.size() >= tdv::kLanguageLineLimit) {
        std::abort();
    }
    return 0;
}

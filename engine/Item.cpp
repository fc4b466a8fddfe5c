/*
 * Keeps remote identifiers outside the item record and joins folder paths and entry names with
 * exactly one slash between them.
 */
#include "engine/Item.h"

namespace tdv {

const std::string& CItem::identifier() const {
    // A shared empty string, so items without an identifier can still return a reference.
    static const std::string none;
    return m_identifier ? *m_identifier : none;
}

void CItem::setIdentifier(std::string identifier) {
    // An empty identifier frees the storage, so "empty" and "none" are the same state.
    if (identifier.empty()) {
        m_identifier.reset();
    } else {
        m_identifier = std::make_unique<std::string>(std::move(identifier));
    }
}

std::string joinPath(const std::string& folder, const std::string& name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path = folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    // Example: joinPath("/a/", "/b") gives "/a/b", and joinPath("", "b") gives "/b".
    path.append(name, (!name.empty() && name[0] == '/') ? 1 : 0);
    return path;
}

} // namespace tdv

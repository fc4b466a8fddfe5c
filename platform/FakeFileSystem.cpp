#include "platform/FakeFileSystem.h"

#include <algorithm>
#include <cerrno>

namespace tdv {
namespace {

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

FakeFileSystem::Node& FakeFileSystem::ensureFolder(const std::string& path) {
    auto found = m_nodes.find(path);
    if (found != m_nodes.end()) {
        return found->second;
    }
    if (path != "/") {
        Node& parent = ensureFolder(parentOf(path));
        parent.children.push_back(nameOf(path));
    }
    Node& node = m_nodes[path];
    node.folder = true;
    node.attributes = kAttrFolder;
    return node;
}

void FakeFileSystem::addFolder(const std::string& path, std::int64_t modified) {
    std::lock_guard guard(m_lock);
    ensureFolder(path).modified = modified;
}

void FakeFileSystem::addFile(const std::string& path, const std::string& content,
                             std::int64_t modified, std::uint32_t attributes) {
    std::lock_guard guard(m_lock);
    if (m_nodes.find(path) == m_nodes.end()) {
        ensureFolder(parentOf(path)).children.push_back(nameOf(path));
    }
    Node& node = m_nodes[path];
    node.folder = false;
    node.content = content;
    node.modified = modified;
    node.attributes = attributes;
}

void FakeFileSystem::addLink(const std::string& path, const std::string& target,
                             std::int64_t modified) {
    addFile(path, target, modified, kAttrSymbolicLink);
}

void FakeFileSystem::setFolderTraits(const std::string& path, FolderTraits traits) {
    std::lock_guard guard(m_lock);
    m_traits[path] = traits;
}

FolderTraits FakeFileSystem::folderTraits(const std::string& path, bool /*followFinalLink*/) {
    std::lock_guard guard(m_lock);
    for (std::string folder = path;; folder = parentOf(folder)) {
        if (const auto found = m_traits.find(folder); found != m_traits.end()) {
            return found->second;
        }
        if (folder == "/") {
            return {};
        }
    }
}

void FakeFileSystem::failPath(const std::string& path, int error) {
    std::lock_guard guard(m_lock);
    if (error == 0) {
        m_failures.erase(path);
    } else {
        m_failures[path] = error;
    }
}

int FakeFileSystem::listFolder(const std::string& path, bool /*followFinalLink*/,
                               const std::function<bool(const DirEntry&)>& onEntry) {
    std::vector<std::pair<std::string, Node>> listed;
    {
        std::lock_guard guard(m_lock);
        if (const auto failure = m_failures.find(path); failure != m_failures.end()) {
            return failure->second;
        }
        const auto found = m_nodes.find(path);
        if (found == m_nodes.end()) {
            return ENOENT;
        }
        if (!found->second.folder) {
            return ENOTDIR;
        }
        for (const std::string& name : found->second.children) {
            listed.emplace_back(name, m_nodes.at(path == "/" ? "/" + name : path + "/" + name));
        }
    }
    for (const auto& [name, node] : listed) {
        DirEntry entry;
        entry.name = name;
        entry.attributes = node.attributes;
        entry.size = node.folder ? 0 : node.content.size();
        entry.modified = node.modified;
        if ((node.attributes & kAttrSymbolicLink) != 0) {
            entry.linkTarget = node.content;
        }
        if (!onEntry(entry)) {
            break;
        }
    }
    return 0;
}

int FakeFileSystem::status(const std::string& path, bool /*followFinalLink*/,
                           std::uint32_t& attributes, std::uint64_t& size, std::int64_t& modified) {
    std::lock_guard guard(m_lock);
    const auto found = m_nodes.find(path);
    if (found == m_nodes.end()) {
        return ENOENT;
    }
    attributes = found->second.attributes;
    size = found->second.folder ? 0 : found->second.content.size();
    modified = found->second.modified;
    return 0;
}

int FakeFileSystem::readFile(const std::string& path, std::size_t blockSize,
                             const std::function<bool(const char*, std::size_t)>& onBlock) {
    std::string content;
    {
        std::lock_guard guard(m_lock);
        if (const auto failure = m_failures.find(path); failure != m_failures.end()) {
            return failure->second;
        }
        const auto found = m_nodes.find(path);
        if (found == m_nodes.end()) {
            return ENOENT;
        }
        if (found->second.folder) {
            return EISDIR;
        }
        content = found->second.content;
    }
    for (std::size_t pos = 0; pos < content.size(); pos += blockSize) {
        if (!onBlock(content.data() + pos, std::min(blockSize, content.size() - pos))) {
            break;
        }
    }
    return 0;
}

} // namespace tdv

/*
 * Thin wrappers over std::filesystem, iostreams and POSIX calls for reading, writing and
 * inspecting files in tests. Failing checks are reported through gtest's non-fatal EXPECT and
 * ADD_FAILURE, so each helper still returns a value and the test carries on.
 */
#include "tests/support/Files.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Utf.h"

namespace tdv::test {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
    std::string bytes;
    EXPECT_EQ(readWholeFile(path, bytes), 0) << path;
    return bytes;
}

std::string contentOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file leaves the stream failed, so the iterators meet at once and the result is
    // empty.
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::error_code ignored;
    // A folder that cannot be made is not reported here; the write that follows fails and the
    // check below reports it.
    fs::create_directories(fs::path(path).parent_path(), ignored);
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << bytes;
    EXPECT_TRUE(stream.good()) << "cannot write " << path;
}

void setTime(const std::string& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::time_t modifiedOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mtim.tv_sec;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mask drops the file-type bits and keeps permissions together with setuid, setgid and
    // sticky.
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code, a missing folder leaves the iterator at its end instead of throwing, so
    // the list is empty.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporaryFiles(const std::string& folder) {
    std::vector<std::string> found;
    // Tolerant of entries that vanish meanwhile: callers look while a copy may be renaming.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        // rfind at position 0 is a prefix test on the file name.
        if (it->path().filename().string().rfind(".~tdv-", 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

std::string logFileText(const std::string& path) {
    const std::string bytes = contentOf(path);
    if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') {
        ADD_FAILURE() << "no UTF-16LE byte-order mark in " << path;
        return {};
    }
    std::u16string units;
    // Units are little-endian: bytes 0x41 0x00 give u'A'. The i + 1 test drops a trailing odd
    // byte.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return utf16ToUtf8(units);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // An empty part would match at every position, so the !part.empty() test makes it count as 0.
    for (std::size_t at = text.find(part); at != std::string::npos && !part.empty();
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

} // namespace tdv::test

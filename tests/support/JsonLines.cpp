/*
 * Writes the text and a small Python script into a temporary folder, runs the script with python3
 * through popen, and returns one output line per input line.
 */
#include "tests/support/JsonLines.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace tdv::test {

std::vector<std::string> jsonMembers(const std::string& text, const std::string& member) {
    const TempDir dir;
    dir.writeFile("lines", text);
    dir.writeFile("parse.py", "import json, sys\n"
                              "for line in open(sys.argv[1], 'rb'):\n"
                              "    try:\n"
                              "        value = json.loads(line)\n"
                              "    except ValueError:\n"
                              "        print('INVALID')\n"
                              "        continue\n"
                              "    if not isinstance(value, dict):\n"
                              "        print('INVALID')\n"
                              "        continue\n"
                              "    print(value.get('type', 'NO TYPE'),\n"
                              "          ascii(value.get(sys.argv[2], '-')))\n");
    // Each argument is wrapped in single quotes, so the shell does not split the paths or the
    // member name.
    const std::string command =
        "/usr/bin/python3 '" + (dir / "parse.py") + "' '" + (dir / "lines") + "' '" + member + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, got);
    }
    // A nonzero exit, for example from a missing python3 or a script error, is a test failure, but
    // the lines read so far are still returned.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace tdv::test

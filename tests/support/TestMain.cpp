// The main of every GoogleTest program: the tests run with private stand-ins for the user's
// folders, never the real ones.
#include <gtest/gtest.h>

#include "tests/support/PrivateUserFolders.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const tdv::test::PrivateUserFolders folders;
    return RUN_ALL_TESTS();
}

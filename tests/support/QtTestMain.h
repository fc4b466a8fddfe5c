// The main of every Qt Test program: QTEST_MAIN, with the tests' private stand-ins for the
// user's folders made before Qt or any test reads one, so that no test reaches the real user's
// settings, trash or keyring however the program is started (ctest or by hand).
#pragma once

#include <QtTest>

#include "tests/support/PrivateUserFolders.h"

#define TDV_QTEST_MAIN(TestObject)                                                                 \
    QTEST_MAIN_WRAPPER(TestObject, const tdv::test::PrivateUserFolders privateUserFolders;         \
                       QTEST_MAIN_SETUP())

#include "tests/support/Servers.h"

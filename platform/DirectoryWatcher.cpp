#include "platform/DirectoryWatcher.h"

#include "providers/FtpListParser.h"

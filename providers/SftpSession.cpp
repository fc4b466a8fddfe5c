#include "providers/SftpSession.h"

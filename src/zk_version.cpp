// The version compiled into the library, for programs that check what they run against.
#include "zk/zk_version.h"

const char* zk_asio_version() { return ZK_ASIO_VERSION_STRING; }

int zk_asio_version_number() { return ZK_ASIO_VERSION_NUMBER; }

// The library's version: the macros are what a program was compiled against, zk_asio_version()
// and zk_asio_version_number() what it runs against. CMake reads the numbers below as the
// project version, so this file is the one place where the version is set.
#pragma once

#include "zk/zk_export.h"

#define ZK_ASIO_VERSION_MAJOR 1
#define ZK_ASIO_VERSION_MINOR 0
#define ZK_ASIO_VERSION_PATCH 0

#define ZK_ASIO_VERSION_STR2_(x) #x
#define ZK_ASIO_VERSION_STR_(a, b, c) ZK_ASIO_VERSION_STR2_(a) "." ZK_ASIO_VERSION_STR2_(b) "." ZK_ASIO_VERSION_STR2_(c)
// "1.0.0"
#define ZK_ASIO_VERSION_STRING \
  ZK_ASIO_VERSION_STR_(ZK_ASIO_VERSION_MAJOR, ZK_ASIO_VERSION_MINOR, ZK_ASIO_VERSION_PATCH)
// major * 10000 + minor * 100 + patch, for comparisons in #if
#define ZK_ASIO_VERSION_NUMBER \
  (ZK_ASIO_VERSION_MAJOR * 10000 + ZK_ASIO_VERSION_MINOR * 100 + ZK_ASIO_VERSION_PATCH)

// The version of the loaded library as "major.minor.patch"; a static string, callable any time.
ZK_API const char* zk_asio_version();
// The version of the loaded library as major * 10000 + minor * 100 + patch.
ZK_API int zk_asio_version_number();

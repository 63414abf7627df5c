// The version macros a program compiles against and the version the loaded library reports agree.
#include "zk/zk_version.h"

#include <gtest/gtest.h>

#include <string>

TEST(Version, HeaderAndLibraryAgree) {
  EXPECT_STREQ(zk_asio_version(), ZK_ASIO_VERSION_STRING);
  EXPECT_EQ(zk_asio_version_number(), ZK_ASIO_VERSION_NUMBER);
  const std::string expect = std::to_string(ZK_ASIO_VERSION_MAJOR) + "." +
                             std::to_string(ZK_ASIO_VERSION_MINOR) + "." +
                             std::to_string(ZK_ASIO_VERSION_PATCH);
  EXPECT_EQ(expect, zk_asio_version());
}

#ifdef ZK_PROJECT_VERSION
// The build's project version (passed by CMake) is the header's.
TEST(Version, ProjectVersionIsTheHeaders) { EXPECT_STREQ(ZK_PROJECT_VERSION, ZK_ASIO_VERSION_STRING); }
#endif

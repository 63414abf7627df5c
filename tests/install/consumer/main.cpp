// Built against an installed copy of the library: every public header must compile on its own
// include path (also under -Wpedantic), and the library must link and run.
#include <zk/zk_asio.h>

#include <cstdio>
#include <cstring>

int main() {
  std::string stamp = zk::osal::x_get_build_time(__DATE__, __TIME__);
  ZK_LOGN("consumer built %s", stamp.c_str());
  ZK_LOGN("a format only");  // standard C++17: no empty variadic argument
  if (std::strcmp(zk_asio_version(), ZK_ASIO_VERSION_STRING) != 0) {
    std::printf("version mismatch: headers %s, library %s\n", ZK_ASIO_VERSION_STRING, zk_asio_version());
    return 1;
  }
  x_log_flush(1000);
  std::printf("consumer ok %s\n", zk_asio_version());
  return 0;
}

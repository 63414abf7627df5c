// Built against an installed copy of the library: every public header must compile on its own
// include path, and the library must link and run.
#include <zk/zk_asio.h>

#include <cstdio>

int main() {
  std::string stamp = zk::osal::x_get_build_time(__DATE__, __TIME__);
  ZK_LOGN("consumer built %s", stamp.c_str());
  x_log_flush(1000);
  std::printf("consumer ok\n");
  return 0;
}

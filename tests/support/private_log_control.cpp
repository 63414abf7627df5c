// Linked into every test program: before anything logs, the process gets a log control file of
// its own (ZK_LOG_CONTROL, inherited by the children it forks), so running the tests never reads
// or changes the level of other programs on the machine through the machine-wide control file.
// The file does not exist unless a test writes it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct private_log_control {
  private_log_control() {
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/zk_log_control.%d", static_cast<int>(::getpid()));
    ::setenv("ZK_LOG_CONTROL", path, 1);
  }
} g_private_log_control;

}  // namespace

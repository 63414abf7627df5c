/*
 * Forks the test process with the child's standard output and error pointed at two temporary
 * files, which the parent reads back after the wait and then unlinks. Because these are files and
 * not pipes, a child that writes a lot does not block while the parent only polls for its exit.
 * Setup failures come back as a result with exited still false and the reason in err.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Children of a test that already runs threads start threads of their own.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace zk_test {
namespace {

int make_capture_file(std::string& path) {
  char name[] = "/tmp/zk_child_XXXXXX";
  const int fd = ::mkstemp(name);
  path = name;
  return fd;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

child_result run_in_child(const std::function<int()>& body, std::chrono::milliseconds deadline) {
  child_result r;
  std::string out_path;
  std::string err_path;
  const int out_fd = make_capture_file(out_path);
  const int err_fd = make_capture_file(err_path);
  if (out_fd < 0 || err_fd < 0) {
    r.err = "mkstemp failed";
    return r;
  }
  std::fflush(nullptr);  // nothing buffered in the parent may come out twice
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::close(out_fd);
    ::close(err_fd);
    // std::exit also flushes the child's stdio buffers into the files. Only the low byte of the
    // status reaches the parent, so a body returning 256 reads as 0.
    std::exit(body());
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) {
    r.err = "fork failed";
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still running at the deadline: the blocking waitpid after the kill reaps the child, so no
  // zombie stays behind.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.term_signal = SIGKILL;
  } else if (done == pid) {
    if (WIFEXITED(status)) {
      r.exited = true;
      r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.term_signal = WTERMSIG(status);
    }
  }
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return r;
}

}  // namespace zk_test

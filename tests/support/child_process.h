// Runs a piece of a test in a forked child process (no exec, so it also works under qemu-user)
// with the child's standard output and standard error captured, for behaviour that ends the
// process or depends on a fresh process. The parent waits with a deadline and kills a child that
// overstays it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zk_test {

struct child_result {
  bool exited = false;  // ended by itself (exit or return) within the deadline
  int exit_code = -1;   // its exit status when it exited
  int term_signal = 0;  // the signal that ended it, 0 when it exited
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
};

// The child ends with exit(body()), so exit-time destructors run as after a return from main.
child_result run_in_child(const std::function<int()>& body,
                          std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace zk_test

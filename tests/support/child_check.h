// Checks made inside a child of run_in_child (child_process.h): a failed check names itself on
// standard error and ends the child with status 1. The parent side reads the child's log lines,
// fails on any sanitizer report the child wrote, and checks in one step that a child passed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

#define ZK_CHILD_CHECK(cond)                                                            \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond);     \
      return 1;                                                                         \
    }                                                                                   \
  } while (0)

namespace zk_test {

// The lines of text that contain needle, in order.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The status a process ends with when the watchdog's default ends it for thread tid: the id's
// low byte, or 255 where that byte is 0 (which would read as success).
inline int dead_lock_exit_status(int tid) { return (tid & 0xff) != 0 ? (tid & 0xff) : 255; }

// A log line as written: level name, message, two blanks, function name, " (".
inline bool is_log_line(const std::string& line, const char* level, const std::string& msg, const char* func) {
  return line.find(std::string(" ") + level + " ") != std::string::npos &&
         line.find(msg + "  " + func + " (") != std::string::npos;
}

// Whether a child's standard error holds a sanitizer report (they go there).
inline bool has_sanitizer_report(const std::string& err) {
  return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// The child wrote no sanitizer report.
inline void expect_no_sanitizer_report(const child_result& r) { EXPECT_FALSE(has_sanitizer_report(r.err)) << r.err; }

// The child exited by itself with status 0 and wrote no sanitizer report. Use it as
// The start and the end of a long output: a sanitizer's report and the last notices come last.
inline std::string head_and_tail(const std::string& text, size_t head = 2000, size_t tail = 6000) {
  if (text.size() <= head + tail) return text;
  return text.substr(0, head) + "\n[... " + std::to_string(text.size() - head - tail) + " bytes ...]\n" +
         text.substr(text.size() - tail);
}

// ASSERT_TRUE(child_passed(r)) where what follows reads the child's output, EXPECT_TRUE otherwise;
// the failure message says how the child ended and shows what it wrote.
inline ::testing::AssertionResult child_passed(const child_result& r) {
  const char* why = nullptr;
  if (!r.exited) {
    why = "did not exit by itself";
  } else if (r.exit_code != 0) {
    why = "exited with a status other than 0";
  } else if (has_sanitizer_report(r.err)) {
    why = "wrote a sanitizer report";
  }
  if (why == nullptr) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child " << why << " (exit code " << r.exit_code << ", signal "
                                       << r.term_signal << ")\nstdout: " << head_and_tail(r.out)
                                       << "\nstderr: " << head_and_tail(r.err);
}

}  // namespace zk_test

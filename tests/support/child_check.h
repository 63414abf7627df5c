// Checks made inside a child of run_in_child (child_process.h): a failed check names itself on
// standard error and ends the child with status 1. The parent side reads the child's log lines
// and fails on any sanitizer report the child wrote.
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

// A log line as written: level name, message, two blanks, function name, " (".
inline bool is_log_line(const std::string& line, const char* level, const std::string& msg, const char* func) {
  return line.find(std::string(" ") + level + " ") != std::string::npos &&
         line.find(msg + "  " + func + " (") != std::string::npos;
}

// The child wrote no sanitizer report (they go to its standard error).
inline void expect_no_sanitizer_report(const child_result& r) {
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
}

}  // namespace zk_test

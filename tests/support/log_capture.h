// Captures log entries through the library's hook for the lifetime of the object, so a test can
// check the level, text and function name of the lines a failure produces.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <zk/log/zk_log.h>

namespace zk_test {

struct log_record {
  int level;
  std::string func;
  int line;
  std::string msg;
};

class log_capture {
 public:
  // write_after_hook false keeps the captured entries off standard error.
  explicit log_capture(bool write_after_hook = true);
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<log_record> records() const;
  // Entries whose message contains text (and, when level >= 0, have that level).
  std::vector<log_record> find(const std::string& text, int level = -1) const;
  size_t count(const std::string& text, int level = -1) const { return find(text, level).size(); }
  // Waits until count(text, level) >= n or the deadline passes; returns whether it got there.
  bool wait_for(const std::string& text, size_t n = 1, int level = -1,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Whether every entry whose message contains text has this level and function name.
  bool all_from(const std::string& text, int level, const std::string& func) const;
  void clear();
};

}  // namespace zk_test

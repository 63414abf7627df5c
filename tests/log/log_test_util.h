// Helpers of the log tests: parsing the lines a child wrote to standard error, and the process's
// private control file.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zk_log_test {

struct parsed_line {
  std::string date;
  std::string level;  // the six-character name
  std::string thread;
  long long ms = 0;
  std::string msg;
  std::string func;
  int line = 0;
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The writer's own notices, which share standard error with the lines.
inline bool is_writer_notice(const std::string& l) {
  return l.compare(0, 7, "zk_log:") == 0 || l.compare(0, 13, "async zk_log:") == 0 ||
         l.compare(0, 13, "eventfd error") == 0;
}

// The log lines of a child's standard error, without the writer's notices.
inline std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : split_lines(text)) {
    if (!is_writer_notice(l)) out.push_back(std::move(l));
  }
  return out;
}

inline bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Parses one line of the documented layout
// ("YYYY-MM-DD hh:mm:ss LEVEL6T[thread]  [ms] message  func (line)"); false when it differs.
inline bool parse_line(const std::string& t, parsed_line& p) {
  static const char kDate[] = "dddd-dd-dd dd:dd:dd";
  if (t.size() < 19 + 1 + 6 + 2) return false;
  for (size_t i = 0; i < 19; ++i) {
    if (kDate[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kDate[i]) return false;
  }
  if (t[19] != ' ' || t.compare(26, 2, "T[") != 0) return false;
  const size_t name_end = t.find(']', 28);
  if (name_end == std::string::npos || name_end == 28 || name_end - 28 > 15) return false;
  if (t.compare(name_end, 4, "]  [") != 0) return false;
  const size_t ms_end = t.find(']', name_end + 4);
  if (ms_end == std::string::npos || !all_digits(t, name_end + 4, ms_end) || t.compare(ms_end, 2, "] ") != 0)
    return false;
  if (t.back() != ')') return false;
  const size_t paren = t.rfind(" (");
  if (paren == std::string::npos || paren < ms_end + 2 || !all_digits(t, paren + 2, t.size() - 1)) return false;
  const size_t func_sp = t.rfind(' ', paren - 1);
  if (func_sp == std::string::npos || func_sp + 1 >= paren || func_sp < ms_end + 3 || t[func_sp - 1] != ' ')
    return false;
  p.date = t.substr(0, 19);
  p.level = t.substr(20, 6);
  p.thread = t.substr(28, name_end - 28);
  p.ms = std::stoll(t.substr(name_end + 4, ms_end - name_end - 4));
  p.msg = t.substr(ms_end + 2, func_sp - 1 - (ms_end + 2));
  p.func = t.substr(func_sp + 1, paren - func_sp - 1);
  p.line = std::stoi(t.substr(paren + 2));
  return true;
}

// Messages of all lines, in the order written; every line must have the layout.
inline std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& l : log_lines(err)) {
    parsed_line p;
    EXPECT_TRUE(parse_line(l, p)) << "not a log line: " << l;
    out.push_back(p.msg);
  }
  return out;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

// The process's own control file (ZK_LOG_CONTROL, set for every test program by the test kit):
// absent while a test starts and again when it ends.
class control_file {
 public:
  control_file() : path_(path()) { remove(); }
  ~control_file() { remove(); }
  control_file(const control_file&) = delete;
  control_file& operator=(const control_file&) = delete;

  static std::string path() {
    const char* p = std::getenv("ZK_LOG_CONTROL");
    return p != nullptr ? p : "";
  }

  bool write(const std::string& content) const {
    if (path_.empty()) return false;
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
    return static_cast<bool>(f);
  }

  bool remove() const { return path_.empty() || ::unlink(path_.c_str()) == 0 || errno == ENOENT; }

 private:
  std::string path_;
};

// Every log test starts without a control file, so the level is the one the test expects.
class log_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(control_file::path().empty()) << "ZK_LOG_CONTROL is not set"; }
  control_file file_;
};

}  // namespace zk_log_test

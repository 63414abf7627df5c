/*
 * Keeps log entries in one process-wide list under a mutex, because the hook is a plain function
 * that gets no object to write to. Constructing a log_capture empties the list before installing
 * the hook, and destroying it resets the hook but leaves the entries. Captures must not overlap: a
 * second one empties the first's list, and its destructor ends the capture for both.
 */
#include "support/log_capture.h"

#include <mutex>
#include <thread>

namespace zk_test {
namespace {

std::mutex g_mu;
std::vector<log_record> g_records;

void capture_hook(int level, const char* func, int line, const char* msg) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_records.push_back(log_record{level, func != nullptr ? func : "", line, msg != nullptr ? msg : ""});
}

}  // namespace

log_capture::log_capture(bool write_after_hook) {
  clear();
  x_log_set_hook_ex(capture_hook, write_after_hook);
}

log_capture::~log_capture() { x_log_set_hook(nullptr); }

std::vector<log_record> log_capture::records() const {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_records;
}

std::vector<log_record> log_capture::find(const std::string& text, int level) const {
  std::vector<log_record> out;
  std::lock_guard<std::mutex> lk(g_mu);
  for (const auto& r : g_records) {
    if (r.msg.find(text) != std::string::npos && (level < 0 || r.level == level)) out.push_back(r);
  }
  return out;
}

bool log_capture::wait_for(const std::string& text, size_t n, int level, std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Each count locks and unlocks by itself, so the hook can append during the sleep.
  while (count(text, level) < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Also true when no entry contains the text, so check separately that one arrived.
bool log_capture::all_from(const std::string& text, int level, const std::string& func) const {
  for (const auto& r : find(text)) {
    if (r.level != level || r.func != func) return false;
  }
  return true;
}

void log_capture::clear() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_records.clear();
}

}  // namespace zk_test

// Bounded waiting for a condition: tests never assert on timing, they wait with a deadline.
#pragma once

#include <chrono>
#include <thread>

namespace zk_test {

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zk_test

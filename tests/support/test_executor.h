// An executor for tests: counts its start and exit hooks, forwards OnTimer to a function set
// before Run, and helpers that run code on its loop thread and wait (bounded) for the result.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include <zk/osal/zk_executor.h>
#include <zk/osal/zk_osal_utils.h>

namespace zk_test {

class test_executor : public zk::osal::zk_executor {
 public:
  explicit test_executor(const char* name, bool blocking = false, bool start_ok = true)
      : zk_executor(name, blocking), m_start_ok(start_ok) {}

  bool OnThreadStart() override {
    m_starts++;
    return m_start_ok;
  }
  void OnThreadExit() override {
    m_exit_tid = zk::osal::get_current_thread_id();
    m_exits++;
  }
  void OnTimer(const void* timerId, void* user) override {
    if (m_on_timer) m_on_timer(timerId, user);
  }

  // Set before Run; runs on the loop thread.
  std::function<void(const void*, void*)> m_on_timer;
  std::atomic<int> m_starts{0};
  std::atomic<int> m_exits{0};
  std::atomic<int> m_exit_tid{0};

 private:
  bool m_start_ok;
};

// Runs f on the executor's loop thread and returns its result; fails the test when f has not
// run within the deadline (the result is then default-constructed).
template <typename F>
auto run_on(zk::osal::zk_executor& e, F f, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    -> decltype(f()) {
  using R = decltype(f());
  auto p = std::make_shared<std::promise<R>>();
  std::future<R> fut = p->get_future();
  const int queued = e.Invoke(
      [p, f](const zk::osal::zk_mq_msg&) mutable {
        if constexpr (std::is_void_v<R>) {
          f();
          p->set_value();
        } else {
          p->set_value(f());
        }
        return 0;
      },
      zk::osal::zk_mq_msg{});
  if (queued != 0) {
    ADD_FAILURE() << "the executor's loop has ended: the call was not queued";
    if constexpr (!std::is_void_v<R>) return R{};
    else return;
  }
  if (fut.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "call on the loop thread did not run in time";
    if constexpr (!std::is_void_v<R>) return R{};
    else return;
  }
  return fut.get();
}

// Holds the loop thread inside one call until open() (or the destructor) releases it, so tests
// can queue work behind it deterministically.
class loop_gate {
 public:
  explicit loop_gate(zk::osal::zk_executor& e) : m_open(std::make_shared<std::promise<void>>()) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> in = entered->get_future();
    std::shared_future<void> open = m_open->get_future().share();
    e.Invoke(
        [entered, open](const zk::osal::zk_mq_msg&) {
          entered->set_value();
          open.wait_for(std::chrono::seconds(10));
          return 0;
        },
        zk::osal::zk_mq_msg{});
    in.wait_for(std::chrono::seconds(10));
  }
  ~loop_gate() { open(); }
  void open() {
    if (!m_opened) {
      m_opened = true;
      m_open->set_value();
    }
  }

 private:
  std::shared_ptr<std::promise<void>> m_open;
  bool m_opened = false;
};

// Quits the executor and waits for its loop thread, in the order users write: nothing is
// drained first, so whatever is still queued meets the loop's end as it would in an application.
inline void quit_and_join(zk::osal::zk_executor& e) {
  e.Quit();
  e.Join();
}

// Quits and joins the executor when the test leaves, whatever its outcome.
struct quit_join {
  std::shared_ptr<zk::osal::zk_executor> m_e;
  ~quit_join() {
    if (m_e) quit_and_join(*m_e);
  }
};

}  // namespace zk_test

// Records what a device reports through its parameter record: received messages and bytes per
// handle, errors, sent batches, connect attempts and results, accepted workers, and whether any
// callback ran off the record's executor thread or was handed another user value than the
// record's. attach() fills the callbacks a test asks for (attach_throwing, callbacks that throw
// after recording, with expect_throws_contained to drive them); a test that needs a callback of
// its own records from it through the on_... calls. Callbacks hold the recorder by shared_ptr, so a
// device that reports after the test body has returned never touches freed memory.
//
// Locking: one mutex guards the lists (every reader copies under it, through locked()); the
// counters are atomics read without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zk/osal/zk_executor.h>

#include <zk/asio/stream/zk_acceptor_socket_param.h>
#include <zk/asio/stream/zk_asio_param_base.h>

#include "support/log_capture.h"
#include "support/wait_until.h"

namespace zk_test {

class callback_recorder : public std::enable_shared_from_this<callback_recorder> {
 public:
  // Which callbacks attach() fills; the others are left as they are.
  enum callbacks : unsigned {
    recv = 1u << 0,
    error = 1u << 1,
    sent = 1u << 2,
    connecting = 1u << 3,
    connected = 1u << 4,
    connect_failed = 1u << 5,
    accepted = 1u << 6,
    stream = recv | error | sent,
    client = stream | connecting | connected | connect_failed,
    server = client | accepted,
  };

  // One v_OnRecv call.
  struct message {
    int id;
    std::string data;
    void* context;
  };

  // Sets the record's executor and fills the callbacks named in which. The user value the connect
  // and accept callbacks must see is the record's m_pUser as it is now.
  void attach(zk::asio::zk_asio_param_base& param, const std::shared_ptr<zk::osal::zk_executor>& executor,
              unsigned which = stream) {
    param.m_executor = executor;
    // The record holds the executor, and only the record's device calls these.
    zk::osal::zk_executor* const exec = executor.get();
    void* const user = param.m_pUser;
    auto self = shared_from_this();
    if (which & recv) {
      param.v_OnRecv = [self, exec](int id, const void* data, unsigned length, void* context) {
        self->check_thread(exec);
        self->on_recv(id, data, length, context);
      };
    }
    if (which & error) {
      param.v_OnError = [self, exec](int id, void* context) {
        self->check_thread(exec);
        self->on_error(id, context);
      };
    }
    if (which & sent) {
      param.v_OnSent = [self, exec](int, uint32_t zero, unsigned queued) {
        self->check_thread(exec);
        self->on_sent(queued, zero);
      };
    }
    if (which & connecting) {
      param.v_OnConnecting = [self, exec, user](int, void* u) {
        self->check_call(exec, user, u);
        self->m_connecting++;
      };
    }
    if (which & connected) {
      param.v_OnConnected = [self, exec, user](int, void* u) {
        self->check_call(exec, user, u);
        self->m_connected++;
      };
    }
    if (which & connect_failed) {
      param.v_OnConnectFailed = [self, exec, user](int, void* u) {
        self->check_call(exec, user, u);
        self->m_connect_failed++;
      };
    }
  }

  // A server's record: also v_OnAccepted when which names it.
  void attach(zk::asio::zk_acceptor_socket_param& param, const std::shared_ptr<zk::osal::zk_executor>& executor,
              unsigned which = server) {
    attach(static_cast<zk::asio::zk_asio_param_base&>(param), executor, which);
    if (which & accepted) {
      zk::osal::zk_executor* const exec = executor.get();
      void* const user = param.m_pUser;
      auto self = shared_from_this();
      param.v_OnAccepted = [self, exec, user](int server_id, int worker_id, void* u) {
        self->check_call(exec, user, u);
        self->on_accepted(server_id, worker_id);
      };
    }
  }

  // For tests of the callback guard: attach() with v_OnRecv and v_OnSent, each of which throws
  // (throw_as) once it has recorded.
  void attach_throwing(zk::asio::zk_asio_param_base& param, const std::shared_ptr<zk::osal::zk_executor>& executor,
                       bool std_exception) {
    attach(param, executor, recv | sent);
    auto recorded_recv = param.v_OnRecv;
    auto recorded_sent = param.v_OnSent;
    param.v_OnRecv = [recorded_recv, std_exception](int id, const void* data, unsigned length, void* context) {
      recorded_recv(id, data, length, context);
      throw_as(std_exception);
    };
    param.v_OnSent = [recorded_sent, std_exception](int id, uint32_t zero, unsigned queued) {
      recorded_sent(id, zero, queued);
      throw_as(std_exception);
    };
  }

  // Stands for everything an application callback may throw: std::runtime_error("callback
  // failed") or an int.
  static void throw_as(bool std_exception) {
    if (std_exception) throw std::runtime_error("callback failed");
    throw 42;
  }

  // What the attached callbacks record, for callbacks of a test's own.
  void on_recv(int id, const void* data, unsigned length, void* context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(message{id, std::string(static_cast<const char*>(data), length), context});
    m_rx[id].append(static_cast<const char*>(data), length);
    m_last_id = id;
    if (context != nullptr) m_context_seen = true;
  }
  void on_error(int id, void* context = nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(id);
    m_error_contexts.push_back(context);
    m_last_id = id;
  }
  void on_sent(unsigned queued, uint32_t zero = 0) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queued.push_back(queued);
    }
    if (zero != 0) m_nonzero_zero++;
    m_last_queued = queued;
    m_sent++;
  }
  void on_accepted(int server_id, int worker_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accepted.emplace_back(server_id, worker_id);
  }

  // Forgets what was received so far (messages and bytes); the counters stay.
  void clear_received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
    m_rx.clear();
  }

  // Every byte received, over all handles, in arrival order.
  std::string received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const auto& m : m_messages) all += m.data;
    return all;
  }
  size_t received_size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& r : m_rx) n += r.second.size();
    return n;
  }
  // The bytes one handle received.
  std::string received(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_rx.find(id);
    return it == m_rx.end() ? std::string() : it->second;
  }
  size_t received_size(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_rx.find(id);
    return it == m_rx.end() ? 0 : it->second.size();
  }
  // The bytes received, by handle.
  std::map<int, std::string> received_by_id() const { return locked([&] { return m_rx; }); }
  std::vector<message> messages() const { return locked([&] { return m_messages; }); }
  size_t message_count() const { return locked([&] { return m_messages.size(); }); }
  // The handles v_OnError named, in order.
  std::vector<int> errors() const { return locked([&] { return m_errors; }); }
  // The context pointer of every v_OnError, in order.
  std::vector<void*> error_contexts() const { return locked([&] { return m_error_contexts; }); }
  size_t error_count() const { return locked([&] { return m_errors.size(); }); }
  // What each v_OnSent said was still queued, in order.
  std::vector<unsigned> queued_after_sent() const { return locked([&] { return m_queued; }); }
  // (server, worker) for every v_OnAccepted, in order.
  std::vector<std::pair<int, int>> accepted_workers() const { return locked([&] { return m_accepted; }); }

  // Bounded waits: whether the count got there before the deadline.
  bool wait_messages(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_until([&] { return message_count() >= n; }, deadline);
  }
  // The worker of the n-th accept (1-based), waiting for it; -1 when it did not come in time.
  int wait_accepted(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    if (!wait_until([&] { return accepted_workers().size() >= n; }, deadline)) return -1;
    return accepted_workers()[n - 1].second;
  }

  std::atomic<int> m_sent{0};
  std::atomic<int> m_connecting{0};
  std::atomic<int> m_connected{0};
  std::atomic<int> m_connect_failed{0};
  std::atomic<unsigned> m_last_queued{~0u};
  std::atomic<int> m_last_id{-1};
  std::atomic<bool> m_context_seen{false};
  // Callbacks that ran off the record's executor thread / saw another user value.
  std::atomic<int> m_off_thread{0};
  std::atomic<int> m_wrong_user{0};
  // v_OnSent calls whose "zero" argument was not 0.
  std::atomic<int> m_nonzero_zero{0};

 private:
  template <typename F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f();
  }
  void check_thread(zk::osal::zk_executor* exec) {
    if (!exec->IsThisThread()) m_off_thread++;
  }
  void check_call(zk::osal::zk_executor* exec, void* expected_user, void* user) {
    check_thread(exec);
    if (user != expected_user) m_wrong_user++;
  }

  mutable std::mutex m_mutex;
  std::vector<message> m_messages;
  std::map<int, std::string> m_rx;
  std::vector<int> m_errors;
  std::vector<void*> m_error_contexts;
  std::vector<unsigned> m_queued;
  std::vector<std::pair<int, int>> m_accepted;
};

// A case of a throwing-callback test: what attach_throwing's callbacks throw, and the text the
// guard logs at ERROR for it.
struct throw_case {
  const char* name;
  bool std_exception;
  const char* text;
};
inline const throw_case k_throw_cases[] = {{"int", false, "exception unknown exception"},
                                           {"std::runtime_error", true, "exception callback failed"}};

// Drives a device whose record attach_throwing filled: three times one byte in (feed) and one out
// (send), each callback waited for, so each shows that the throw before it stalled nothing. Then
// one ERROR line per throw, with the case's text, under the operation that called the callback
// (the last one is written just after its callback has recorded). Wrap it in
// ASSERT_NO_FATAL_FAILURE.
template <typename Feed, typename Send>
void expect_throws_contained(const callback_recorder& rec, const log_capture& cap, const throw_case& c, Feed feed,
                             Send send) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(feed());
    ASSERT_TRUE(wait_until([&] { return rec.message_count() == static_cast<size_t>(i); }));
    ASSERT_TRUE(send());
    ASSERT_TRUE(wait_until([&] { return rec.m_sent.load() == i; }));
  }
  EXPECT_TRUE(cap.wait_for(c.text, 6, ZK_LOG_ERROR));
  const auto lines = cap.find(c.text, ZK_LOG_ERROR);
  ASSERT_EQ(lines.size(), 6u);
  size_t from_read = 0;
  size_t from_write = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.msg, c.text);
    from_read += l.func == "ReadCompleteInternal";
    from_write += l.func == "WriteComplete";
  }
  EXPECT_EQ(from_read, 3u);
  EXPECT_EQ(from_write, 3u);
}

}  // namespace zk_test

// Records what a stream device reports through its parameter record: received bytes, errors,
// sent batches, and whether any callback ran off the device's executor thread. Callbacks hold
// the probe by shared_ptr, so a device that outlives the test body never touches freed memory.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <zk/osal/zk_executor.h>

#include <zk/asio/stream/zk_asio_param_base.h>

namespace zk_test {

class stream_probe : public std::enable_shared_from_this<stream_probe> {
 public:
  // Fills the record's executor and callbacks; v_OnRecv stays empty when with_recv is false.
  void attach(zk::asio::zk_asio_param_base& param, const std::shared_ptr<zk::osal::zk_executor>& executor,
              bool with_recv = true) {
    param.m_executor = executor;
    std::weak_ptr<zk::osal::zk_executor> weak_exec = executor;
    auto self = shared_from_this();
    auto check_thread = [self, weak_exec]() {
      auto e = weak_exec.lock();
      if (!e || !e->IsThisThread()) self->m_off_thread = true;
    };
    if (with_recv) {
      param.v_OnRecv = [self, check_thread](int id, const void* data, unsigned length, void* context) {
        check_thread();
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_rx.append(static_cast<const char*>(data), length);
        self->m_last_id = id;
        if (context != nullptr) self->m_context_seen = true;
      };
    }
    param.v_OnError = [self, check_thread](int id, void*) {
      check_thread();
      self->m_last_id = id;
      self->m_errors++;
    };
    param.v_OnSent = [self, check_thread](int, uint32_t, unsigned queued) {
      check_thread();
      self->m_last_queued = queued;
      self->m_sent++;
    };
  }

  std::string received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rx;
  }
  size_t received_size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rx.size();
  }

  std::atomic<int> m_errors{0};
  std::atomic<int> m_sent{0};
  std::atomic<unsigned> m_last_queued{~0u};
  std::atomic<int> m_last_id{-1};
  std::atomic<bool> m_off_thread{false};
  std::atomic<bool> m_context_seen{false};

 private:
  std::mutex m_mutex;
  std::string m_rx;
};

}  // namespace zk_test

/*
 * Opens serial ports picked by position from a fixed list of paths and lets callers reach them
 * through integer handles. The public methods forward to a context object, which finds the
 * SerialPort in a map guarded by one mutex. Open puts a port in that map and Close takes it out,
 * after which calls on the handle find nothing and return 0.
 */
#include "zk/asio/uart/zk_uart_mgr.h"

#include <map>
#include <mutex>
#include <utility>

#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/asio/uart/zk_serial_port.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

class zk_uart_mgr::zk_uart_mgr_context : public zk_mgr_context_base {
 public:
  explicit zk_uart_mgr_context(const std::vector<std::string>& paths) : m_paths(paths) {}

  // Takes no lock, so no other call may still be running on the manager.
  ~zk_uart_mgr_context() override {
    // Ascending handle order; the temporary reference keeps each port alive through its Close.
    for (auto& entry : m_ports) {
      std::shared_ptr<SerialPort> port = entry.second;
      if (port) port->Close(false);
    }
    m_ports.clear();
    m_paths.clear();
  }

  // Returns -1 for a bad index or record, otherwise the handle. With two paths, 0 and 1 are
  // accepted and 2 gives -1.
  int Open(int index, std::shared_ptr<zk_asio_uart_param> param) {
    if (index < 0) return -1;
    // Only the list position is encoded in the handle; a position past the list has no path.
    if (static_cast<size_t>(index) >= m_paths.size()) {
      ZK_LOGE("invalid port index %d, %zu paths", index, m_paths.size());
      return -1;
    }
    // The port dereferences the record's executor to post its reads and its close step.
    if (!param || !param->m_executor) {
      ZK_LOGE("Invalid param");
      return -1;
    }
    std::shared_ptr<SerialPort> port;
    int handle;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      handle = MakeHandle(ZK_TAG_UART, index);
      try {
        port = std::make_shared<SerialPort>(param, handle, m_paths[static_cast<size_t>(index)]);
        m_ports[handle] = port;
      } catch (const std::exception& e) {
        ZK_LOGE("exception %s", e.what());
        return handle;
      }
    }
    // Runs outside the lock, so a slow open does not hold up the other ports. A Close of this
    // handle may already arrive now; the local reference keeps the port alive. The result is not
    // passed on, so a handle does not prove that the line opened.
    port->Open();
    return handle;
  }

  int Write(int handle, const void* data, unsigned int length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(handle);
    if (it == m_ports.end()) return 0;
    return it->second->Write(data, length, nullptr);
  }

  // 1 means the flush failed; 0 means success or an unknown handle.
  int Flush(int handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(handle);
    if (it == m_ports.end()) return 0;
    return it->second->Flush() ? 0 : 1;
  }

  int GetSizeInTxQueue(int handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(handle);
    if (it == m_ports.end()) return 0;
    return it->second->GetSizeInTxQueue();
  }

  // Returns 1 if the port still held a line, 0 if it did not or the handle is unknown.
  int Close(int handle) {
    std::shared_ptr<SerialPort> port;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_ports.find(handle);
      if (it == m_ports.end()) return 0;
      port = std::move(it->second);
      m_ports.erase(it);
    }
    // Outside the lock: the close waits for the port's executor, whose callbacks may call here.
    return port->Close(false) ? 1 : 0;
  }

 private:
  std::mutex m_mutex;
  std::map<int, std::shared_ptr<SerialPort>> m_ports;
  // Read without the lock, as it changes only in the constructor and destructor.
  std::vector<std::string> m_paths;
};

zk_uart_mgr::zk_uart_mgr(std::vector<std::string>& paths, std::shared_ptr<zk::osal::zk_executor> executor)
    : zk_invokable(std::move(executor)), m_ctx(new zk_uart_mgr_context(paths)) {}

zk_uart_mgr::~zk_uart_mgr() { m_ctx.reset(); }

int zk_uart_mgr::Open(int index, std::shared_ptr<zk_asio_uart_param> param) {
  return m_ctx->Open(index, std::move(param));
}

int zk_uart_mgr::Write(int handle, const void* data, unsigned int length) {
  return m_ctx->Write(handle, data, length);
}

int zk_uart_mgr::Flush(int handle) { return m_ctx->Flush(handle); }

int zk_uart_mgr::GetSizeInTxQueue(int handle) { return m_ctx->GetSizeInTxQueue(handle); }

int zk_uart_mgr::Close(int handle) { return m_ctx->Close(handle); }

}  // namespace asio
}  // namespace zk

// Parameter records: the common record of every stream device (executor, callbacks, user value,
// receive buffer size). Written by the application before the open and only read by the library,
// from the opening thread and from the device's executor thread; every callback runs on the
// executor named in m_executor. Held by std::shared_ptr by the application and by every device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// The executor header names ::asio types as "asio::"; it has to be seen before namespace zk::asio
// exists in a translation unit, so it is included here rather than forward-declared.
#include "zk/osal/zk_executor.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

// Root of the record tree; carries run-time type information for the devices' downcasts.
class ZK_API zk_asio_simple_param_base {
 public:
  virtual ~zk_asio_simple_param_base();
};

// Default size of a stream device's receive buffer.
constexpr unsigned kZkDefaultRxBufSize = 128;

class ZK_API zk_asio_param_base : public zk_asio_simple_param_base {
 public:
  ~zk_asio_param_base() override;

  // Runs the device: its I/O, its posted steps and every callback below.
  std::shared_ptr<zk::osal::zk_executor> m_executor;
  // Passed to v_OnConnected, v_OnConnectFailed, v_OnConnecting and v_OnAccepted.
  void* m_pUser = nullptr;
  // Data arrived; data is valid for the call only. context is null for TCP, serial and
  // descriptor devices.
  std::function<void(int id, const void* data, unsigned length, void* context)> v_OnRecv;
  // A read ended with an error; the device closes itself right after. context is the device's
  // zk_base context pointer.
  std::function<void(int id, void* context)> v_OnError;
  // Not invoked by the library.
  std::function<void()> v_OnSpare;
  // A transmit batch (or a packet message) went out; queued is what still waits.
  std::function<void(int id, uint32_t zero, unsigned queued)> v_OnSent;
  // TCP client: connection established / attempt failed / attempt starts.
  std::function<void(int id, void* user)> v_OnConnected;
  std::function<void(int id, void* user)> v_OnConnectFailed;
  std::function<void(int id, void* user)> v_OnConnecting;
  // Receive buffer size in bytes of every stream device opened with this record, fixed for the
  // device's life. 0 lets the device size it to the traffic: kZkDefaultRxBufSize to start with,
  // doubled by every read that fills it (up to 64 KiB), halved again after a run of reads that
  // use no more than a quarter of it.
  unsigned m_rxBufSize = 0;
};

}  // namespace asio
}  // namespace zk

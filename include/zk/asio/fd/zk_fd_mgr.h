// zk_fd_mgr: hands out handles (tag 4) for descriptor devices opened by path or from an open
// descriptor, forwards writes and ioctl requests to them and closes them. Every call may come
// from any thread and runs on it; each device's I/O and callbacks run on the executor of its own
// record. Owned by the application; destroying it closes the devices still open, as Close by
// handle would.
#pragma once

#include <memory>
#include <string>

#include "zk/asio/stream/zk_asio_param_base.h"
#include "zk/osal/zk_invokable.h"
#include "zk/zk_export.h"

namespace zk {
namespace osal {
class zk_executor;
}
namespace asio {

class ZK_API zk_fd_mgr : public zk::osal::zk_invokable {
 public:
  // The slot table of devices and its mutex.
  class zk_fd_mgr_context;

  // count slots (at most 256); executor serves only the invokable base.
  zk_fd_mgr(unsigned int count, std::shared_ptr<zk::osal::zk_executor> executor);
  ~zk_fd_mgr() override;

  // A device over the open descriptor fd, which it takes over and closes in the end, with the
  // file status flags it came with. The handle, also when the device failed to open (it logs
  // why; fd is closed then, unless another device on the same executor has registered it);
  // -1 when no slot is free.
  int Open(int fd, std::shared_ptr<zk_asio_param_base> param);
  // A device over path, opened read-write. Results as above.
  int Open(const std::string& path, std::shared_ptr<zk_asio_param_base> param);
  // Queues bytes on the device: length, or -1 for an invalid handle, an empty slot, or a device
  // that has closed itself or failed to open (it can never send them).
  int Write(int handle, const void* data, unsigned int length);
  // Bytes not yet sent; 0 for an invalid handle or an empty slot.
  int GetSizeInTxQueue(int handle);
  // ioctl on the device's descriptor, on this thread, result unchanged; -1 for an invalid
  // handle, an empty slot or a device without an open descriptor.
  int Ioctl(int handle, unsigned long request, void* arg);
  // Empties the slot and closes the device: its descriptor is closed when Close returns (or, if
  // an Ioctl on it is still under way on another thread, when that returns), also after the
  // device's executor has quit. Must not be called holding a lock that a callback of the device
  // takes.
  void Close(int handle);

 private:
  std::unique_ptr<zk_fd_mgr_context> m_ctx;
};

}  // namespace asio
}  // namespace zk

/*
 * Hands out integer handles for descriptor-backed devices and routes writes, queue queries, ioctls
 * and closes to the device behind a handle. Open fills a slot under the mutex and starts the
 * device once the mutex is free; later calls go through the slot table, which is built on that
 * same mutex. A handle reaches its device until Close takes the device out of the table. The
 * public class only forwards to the context.
 */
#include "zk/asio/fd/zk_fd_mgr.h"

#include <mutex>
#include <utility>
#include <vector>

#include "asio/stream/zk_slot_table.h"
#include "zk/asio/fd/zk_fd_device.h"
#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

class zk_fd_mgr::zk_fd_mgr_context : public zk_mgr_context_base {
 public:
  explicit zk_fd_mgr_context(unsigned int count) : m_devices(m_mutex, count, ZK_TAG_FD_DEVICE) {}
  // What is still open is closed as by handle (index order), outside the lock: no handle reaches
  // these devices any more, and a device left reading would keep its descriptor, its record and
  // its executor until data arrives or the loop ends.
  ~zk_fd_mgr_context() override {
    for (const auto& device : m_devices.TakeAll()) device->Close(false);
  }

  // Source is a descriptor number or a path; forwarding it unchanged lets the device's constructor
  // overloads tell them apart. The result is -1 without a record, an executor or a free slot.
  template <typename Source>
  int Open(Source&& source, std::shared_ptr<zk_asio_param_base> param) {
    if (!param || !param->m_executor) {
      ZK_LOGE("Invalid param");
      return -1;
    }
    std::shared_ptr<zk_fd_device> device;
    int handle;
    {
      // Held from FindFree to Set: released in between, two concurrent opens could pick the same
      // index.
      std::lock_guard<std::mutex> lock(m_mutex);
      const int index = m_devices.FindFree("GetOneIdx");
      if (index < 0) return -1;
      // Made before the device, which takes its handle at construction.
      handle = MakeHandle(ZK_TAG_FD_DEVICE, index);
      try {
        device = std::make_shared<zk_fd_device>(param, handle, std::forward<Source>(source));
        m_devices.Set(index, handle, device);
      } catch (const std::exception& e) {
        ZK_LOGE("exception %s", e.what());
        return handle;
      }
    }
    // The slot is already filled, so a Close by handle can arrive before or during this call.
    device->Open();
    return handle;
  }

  int Write(int handle, const void* data, unsigned int length) {
    static const zk_handle_texts texts{"FindAndCall", "operator()", "tring to write to invalid Worker %x", true};
    return m_devices.Call(handle, texts, -1, [&](zk_fd_device& d) { return d.Write(data, length, nullptr); });
  }

  int GetSizeInTxQueue(int handle) {
    static const zk_handle_texts texts{"FindAndCall", "operator()", "tring to write to invalid Worker %x", true};
    // The shared pointer keeps the device alive if another thread closes the handle meanwhile. An
    // unknown handle gives 0, the same as an empty queue.
    const auto device = m_devices.Find(handle, texts);
    return device ? device->GetSizeInTxQueue() : 0;
  }

  int Ioctl(int handle, unsigned long request, void* arg) {
    static const zk_handle_texts texts{"Ioctl", "Ioctl", "tring to write to invalid Worker %x"};
    const auto device = m_devices.Find(handle, texts);
    return device ? device->Ioctl(request, arg) : -1;
  }

  void Close(int handle) {
    static const zk_handle_texts texts{"FindAndCall", "operator()", "tring to close invalid Server %x"};
    // Removal comes first, so a second Close of this handle no longer finds the device.
    if (const auto device = m_devices.Remove(handle, texts)) device->Close(false);
  }

 private:
  // Must stay declared before m_devices, whose constructor takes it: members are built in this
  // order and destroyed in reverse.
  std::mutex m_mutex;
  zk_slot_table<zk_fd_device> m_devices;
};

zk_fd_mgr::zk_fd_mgr(unsigned int count, std::shared_ptr<zk::osal::zk_executor> executor)
    : zk_invokable(std::move(executor)), m_ctx(new zk_fd_mgr_context(count)) {}

zk_fd_mgr::~zk_fd_mgr() { m_ctx.reset(); }

int zk_fd_mgr::Open(int fd, std::shared_ptr<zk_asio_param_base> param) { return m_ctx->Open(fd, std::move(param)); }

int zk_fd_mgr::Open(const std::string& path, std::shared_ptr<zk_asio_param_base> param) {
  return m_ctx->Open(path, std::move(param));
}

int zk_fd_mgr::Write(int handle, const void* data, unsigned int length) { return m_ctx->Write(handle, data, length); }

int zk_fd_mgr::GetSizeInTxQueue(int handle) { return m_ctx->GetSizeInTxQueue(handle); }

int zk_fd_mgr::Ioctl(int handle, unsigned long request, void* arg) { return m_ctx->Ioctl(handle, request, arg); }

void zk_fd_mgr::Close(int handle) { m_ctx->Close(handle); }

}  // namespace asio
}  // namespace zk

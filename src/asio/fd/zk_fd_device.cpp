#include "zk/asio/fd/zk_fd_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

class zk_fd_device::zk_fd_device_ctx {
 public:
  zk_fd_device_ctx(std::string path, int fd) : m_path(std::move(path)), m_fdNum(fd) {}

  std::string m_path;
  int m_fdNum;
  // Open and Ioctl run on the manager's caller thread, the close step on the executor; the lock
  // keeps the descriptor object consistent between them.
  std::mutex m_mutex;
  std::shared_ptr<::asio::posix::stream_descriptor> m_desc;
  // Set by the first Close. A close by handle can arrive while Open is still on its way (the
  // manager calls Open outside its lock); Open then must not leave a read pending on a device
  // nobody holds any more.
  bool m_closed = false;
};

zk_fd_device::zk_fd_device(std::shared_ptr<zk_asio_param_base> param, int id, int fd)
    : zk_stream_base(std::move(param), id, "fd_" + std::to_string(fd)), m_fd(new zk_fd_device_ctx("", fd)) {}

zk_fd_device::zk_fd_device(std::shared_ptr<zk_asio_param_base> param, int id, const std::string& path)
    : zk_stream_base(std::move(param), id, path), m_fd(new zk_fd_device_ctx(path, -1)) {}

// Destroying the descriptor object closes the descriptor.
zk_fd_device::~zk_fd_device() = default;

bool zk_fd_device::Open() {
  bool opened_here = false;
  if (m_fd->m_fdNum == -1) {
    m_fd->m_fdNum = ::open(m_fd->m_path.c_str(), O_RDWR);
    if (m_fd->m_fdNum == -1) {
      {
        std::lock_guard<std::mutex> lock(m_fd->m_mutex);
        m_fd->m_desc.reset();
      }
      ZK_LOGE("Open %s = %d", m_fd->m_path.c_str(), -1);
      return false;
    }
    opened_here = true;
  }
  try {
    // A descriptor epoll refuses as not pollable (the null device, a regular file) is accepted
    // and served by immediate reads and writes.
    auto desc = std::make_shared<::asio::posix::stream_descriptor>(m_ioContext);
    desc->assign(m_fd->m_fdNum);
    bool closed;
    {
      std::lock_guard<std::mutex> lock(m_fd->m_mutex);
      closed = m_fd->m_closed;
      if (!closed) m_fd->m_desc = desc;
    }
    if (closed) {
      // Dropping the descriptor object closes the descriptor, which this device owns.
      ZK_LOGW("%s closed before its open completed", GetName());
      return false;
    }
    // The first read starts on the executor like every later one.
    auto self = shared_from_this();
    ::asio::post(m_ioContext, [self]() { self->ReadBegin(); });
    return true;
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
    std::shared_ptr<::asio::posix::stream_descriptor> dropped;
    {
      std::lock_guard<std::mutex> lock(m_fd->m_mutex);
      dropped.swap(m_fd->m_desc);
    }
    // A descriptor this device opened itself belongs to nobody else: close it rather than leak
    // it. One handed over stays as it is; it may be registered by another device.
    if (opened_here && !dropped) {
      ::close(m_fd->m_fdNum);
      m_fd->m_fdNum = -1;
    }
    return false;
  }
}

bool zk_fd_device::Close(bool /*final*/) {
  {
    std::lock_guard<std::mutex> lock(m_fd->m_mutex);
    m_fd->m_closed = true;
    if (!m_fd->m_desc) return false;
  }
  // The posted step carries a strong reference, so the device outlives a manager that drops its
  // last reference right after asking.
  std::shared_ptr<zk_stream_base> self = weak_from_this().lock();
  if (!self) {
    CloseStep();
    return true;
  }
  ::asio::post(m_ioContext, [self]() { static_cast<zk_fd_device*>(self.get())->CloseStep(); });
  return true;
}

void zk_fd_device::CloseStep() {
  std::shared_ptr<::asio::posix::stream_descriptor> desc;
  {
    std::lock_guard<std::mutex> lock(m_fd->m_mutex);
    desc.swap(m_fd->m_desc);
  }
  if (!desc) return;
  try {
    // Pending reads and writes complete with operation_aborted; their handlers hold the object.
    desc->cancel();
    desc->close();
  } catch (const std::system_error& e) {
    // The object is dropped all the same, so a later close finds nothing to do.
    ZK_LOGE("exception %s", e.what());
  }
}

void zk_fd_device::DoRead() {
  std::shared_ptr<::asio::posix::stream_descriptor> desc;
  {
    std::lock_guard<std::mutex> lock(m_fd->m_mutex);
    desc = m_fd->m_desc;
  }
  if (!desc) return;
  auto self = shared_from_this();
  desc->async_read_some(::asio::buffer(m_rxBuf), [self, desc](const std::error_code& ec, std::size_t n) {
    self->ReadComplete(ec, static_cast<unsigned>(n));
  });
}

void zk_fd_device::DoWrite(const ::asio::mutable_buffer& buffer) {
  std::shared_ptr<::asio::posix::stream_descriptor> desc;
  {
    std::lock_guard<std::mutex> lock(m_fd->m_mutex);
    desc = m_fd->m_desc;
  }
  if (!desc) return;
  auto self = shared_from_this();
  ::asio::async_write(*desc, buffer,
                      [self, desc](const std::error_code& ec, std::size_t) { self->WriteComplete(ec); });
}

int zk_fd_device::Ioctl(unsigned long request, void* arg) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(m_fd->m_mutex);
    if (m_fd->m_desc && m_fd->m_desc->is_open()) fd = m_fd->m_desc->native_handle();
  }
  if (fd < 0) {
    ZK_LOGE("%s has no open descriptor", GetName());
    errno = EBADF;
    return -1;
  }
  // Outside the lock: a blocking request must not hold up the device's executor.
  return ::ioctl(fd, request, arg);
}

}  // namespace asio
}  // namespace zk

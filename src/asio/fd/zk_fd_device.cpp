#include "osal/zk_executor_access.h"
#include "osal/zk_quiet_write.h"
#include "zk/asio/fd/zk_fd_device.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

namespace {

// One write that cannot raise SIGPIPE.
ssize_t write_quiet(int fd, zk::zk_fd_kind kind, const void* data, size_t n) {
  iovec iov{const_cast<void*>(data), n};
  return zk::zk_writev_quiet(fd, kind, &iov, 1);
}

}  // namespace

class zk_fd_device::zk_fd_device_ctx {
 public:
  zk_fd_device_ctx(std::string path, int fd) : m_path(std::move(path)), m_fdNum(fd) {}

  std::string m_path;
  int m_fdNum;
  // Open, Write and Ioctl run on the manager's caller thread, the close step on the executor;
  // the lock guards the members below it up to the batch in flight.
  std::mutex m_mutex;
  std::shared_ptr<::asio::posix::stream_descriptor> m_desc;
  // Set by the first Close. A close by handle can arrive while Open is still on its way (the
  // manager calls Open outside its lock); Open then must not leave a read pending on a device
  // nobody holds any more.
  bool m_closed = false;
  // Set when the open failed: the device will never hold a descriptor.
  bool m_failed = false;
  // Ioctl requests under way on the descriptor's number, and the number the close step left to
  // the last of them to close (-1: none), so that no request reaches a number given back.
  int m_ioctls = 0;
  int m_closeLater = -1;
  // Stored by Open before the descriptor is published: the file status flags it came with (-1:
  // unknown), given back when it is closed, and what a write to it may raise.
  int m_savedFlags = -1;
  zk::zk_fd_kind m_kind = zk::zk_fd_kind::other;
  // The rest of the batch in flight, and whether the device's own writes have made the
  // descriptor non-blocking (its reads do that through asio); executor thread only.
  const unsigned char* m_wrData = nullptr;
  size_t m_wrLeft = 0;
  bool m_wrNonBlocking = false;
};

zk_fd_device::zk_fd_device(std::shared_ptr<zk_asio_param_base> param, int id, int fd)
    : zk_stream_base(std::move(param), id, "fd_" + std::to_string(fd)), m_ctx(new zk_fd_device_ctx("", fd)) {}

zk_fd_device::zk_fd_device(std::shared_ptr<zk_asio_param_base> param, int id, const std::string& path)
    : zk_stream_base(std::move(param), id, path), m_ctx(new zk_fd_device_ctx(path, -1)) {}

// No handler holds the device any more, so the close step can run here.
zk_fd_device::~zk_fd_device() { CloseStep(); }

bool zk_fd_device::Open() {
  bool opened_here = false;
  if (m_ctx->m_fdNum == -1) {
    m_ctx->m_fdNum = ::open(m_ctx->m_path.c_str(), O_RDWR);
    if (m_ctx->m_fdNum == -1) {
      {
        std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
        m_ctx->m_desc.reset();
        m_ctx->m_failed = true;
      }
      ZK_LOGE("Open %s = %d", m_ctx->m_path.c_str(), -1);
      return false;
    }
    opened_here = true;
  }
  const int fd = m_ctx->m_fdNum;
  try {
    auto self = shared_from_this();
    // A descriptor epoll refuses as not pollable (the null device, a regular file) is accepted
    // and served by immediate reads and writes.
    auto desc = std::make_shared<::asio::posix::stream_descriptor>(m_ioContext);
    desc->assign(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    const zk::zk_fd_kind kind = zk::zk_fd_kind_of(fd);
    bool closed;
    {
      std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
      closed = m_ctx->m_closed;
      if (!closed) {
        m_ctx->m_savedFlags = flags;
        m_ctx->m_kind = kind;
        m_ctx->m_desc = desc;
      }
    }
    if (closed) {
      // Dropping the descriptor object closes the descriptor, which this device owns.
      ZK_LOGW("%s closed before its open completed", GetName());
      return false;
    }
    // A write-only descriptor would fail its first read and take the device down with it.
    if (flags != -1 && (flags & O_ACCMODE) == O_WRONLY) return true;
    // The first read starts on the executor like every later one.
    zk::osal::zk_post(*m_param->m_executor, [self]() { self->ReadBegin(); });
    return true;
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
    std::shared_ptr<::asio::posix::stream_descriptor> dropped;
    {
      std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
      dropped.swap(m_ctx->m_desc);
      m_ctx->m_failed = true;
    }
    if (dropped) return false;  // destroying it closes the descriptor
    // The registration failed. A descriptor this device opened belongs to nobody else. A
    // handed-over one is this device's too (the manager promises to close it), except one that
    // is registered already, by another device on this executor, and one the system says is not
    // open, whose number may be somebody else's by now.
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    const bool sys = se && (se->code().category() == ::asio::error::get_system_category() ||
                            se->code().category() == std::system_category());
    const int err = sys ? se->code().value() : 0;
    if (opened_here || (sys && err != EEXIST && err != EBADF)) {
      ::close(fd);
      m_ctx->m_fdNum = -1;
    }
    return false;
  }
}

bool zk_fd_device::Close(bool /*final*/) {
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    m_ctx->m_closed = true;
    if (!m_ctx->m_desc) return false;
  }
  // The step carries a strong reference, so the device outlives a manager that drops its last
  // reference right after asking. Running it on the loop serialises it with the device's own
  // I/O; once the loop has ended it runs here, so Close has closed when it returns.
  std::shared_ptr<zk_stream_base> self = weak_from_this().lock();
  if (!self) {
    CloseStep();
    return true;
  }
  zk::osal::zk_run_on_loop(*m_param->m_executor, [self]() { static_cast<zk_fd_device*>(self.get())->CloseStep(); });
  return true;
}

bool zk_fd_device::IsShut() const {
  std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
  return m_ctx->m_closed || m_ctx->m_failed;
}

void zk_fd_device::CloseStep() {
  std::shared_ptr<::asio::posix::stream_descriptor> desc;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    desc.swap(m_ctx->m_desc);
  }
  if (!desc) return;
  int fd = -1;
  try {
    // Pending reads and writes complete with operation_aborted; their handlers hold the object.
    desc->cancel();
  } catch (const std::system_error& e) {
    ZK_LOGE("exception %s", e.what());
  }
  // The number comes back unclosed: the flags it came with are restored first, for every other
  // holder of the same open file, and a request still under way on it closes it when it returns.
  fd = desc->release();
  if (fd < 0) return;
  if (m_ctx->m_savedFlags != -1) ::fcntl(fd, F_SETFL, m_ctx->m_savedFlags);
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    if (m_ctx->m_ioctls > 0) {
      m_ctx->m_closeLater = fd;
      return;
    }
  }
  if (::close(fd) != 0) ZK_LOGE("exception close: %s", std::strerror(errno));
}

void zk_fd_device::DoRead() {
  std::shared_ptr<::asio::posix::stream_descriptor> desc;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    desc = m_ctx->m_desc;
  }
  if (!desc) return;
  auto self = shared_from_this();
  desc->async_read_some(::asio::buffer(m_rxBuf), [self, desc](const std::error_code& ec, std::size_t n) {
    self->ReadComplete(ec, static_cast<unsigned>(n));
  });
}

void zk_fd_device::DoWrite(const ::asio::mutable_buffer& buffer) {
  m_ctx->m_wrData = static_cast<const unsigned char*>(buffer.data());
  m_ctx->m_wrLeft = buffer.size();
  // Both transmit locks are held here: the batch is written, and completed, from the executor.
  // A device without a descriptor completes it with an error too, so the cycle never stalls.
  auto self = shared_from_this();
  zk::osal::zk_post(*m_param->m_executor, [self]() { static_cast<zk_fd_device*>(self.get())->WriteSome(); });
}

void zk_fd_device::WriteSome() {
  std::shared_ptr<::asio::posix::stream_descriptor> desc;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    desc = m_ctx->m_desc;
  }
  if (!desc || !desc->is_open()) {
    WriteComplete(::asio::error::operation_aborted);
    return;
  }
  const int fd = desc->native_handle();
  if (!m_ctx->m_wrNonBlocking) {
    // A full descriptor must not block the executor; the close step gives the flags back.
    if (m_ctx->m_savedFlags != -1 && (m_ctx->m_savedFlags & O_NONBLOCK) == 0) {
      ::fcntl(fd, F_SETFL, m_ctx->m_savedFlags | O_NONBLOCK);
    }
    m_ctx->m_wrNonBlocking = true;
  }
  while (m_ctx->m_wrLeft > 0) {
    const ssize_t n = write_quiet(fd, m_ctx->m_kind, m_ctx->m_wrData, m_ctx->m_wrLeft);
    const int err = errno;
    if (n > 0) {
      m_ctx->m_wrData += n;
      m_ctx->m_wrLeft -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
      // Full: wait until the descriptor takes more. A descriptor epoll cannot watch never gets
      // here, since its writes do not block.
      auto self = shared_from_this();
      desc->async_wait(::asio::posix::stream_descriptor::wait_write, [self, desc](const std::error_code& ec) {
        auto* dev = static_cast<zk_fd_device*>(self.get());
        if (ec) {
          dev->WriteComplete(ec);
        } else {
          dev->WriteSome();
        }
      });
      return;
    }
    WriteComplete(std::error_code(err, std::system_category()));
    return;
  }
  WriteComplete(std::error_code());
}

int zk_fd_device::Ioctl(unsigned long request, void* arg) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    if (m_ctx->m_desc && m_ctx->m_desc->is_open()) {
      fd = m_ctx->m_desc->native_handle();
      ++m_ctx->m_ioctls;
    }
  }
  if (fd < 0) {
    ZK_LOGE("%s has no open descriptor", GetName());
    errno = EBADF;
    return -1;
  }
  // Outside the lock: a blocking request must not hold up the device's executor.
  const int result = ::ioctl(fd, request, arg);
  const int err = errno;
  int close_now = -1;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    if (--m_ctx->m_ioctls == 0 && m_ctx->m_closeLater != -1) {
      close_now = m_ctx->m_closeLater;
      m_ctx->m_closeLater = -1;
    }
  }
  if (close_now != -1) ::close(close_now);
  errno = err;
  return result;
}

}  // namespace asio
}  // namespace zk

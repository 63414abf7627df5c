// zk_fd_device: the stream device over any POSIX descriptor (device node, pipe, socket, file),
// named by path or handed over open; the device owns the descriptor and closes it in the end.
// Open runs on the manager's caller thread; reads, writes, the close step and every callback
// run on the record's executor. Created, owned and closed by zk_fd_mgr through std::shared_ptr.
// A handed-over descriptor gets back the file status flags it came with when the device closes
// it; writes never raise SIGPIPE (a reader that has gone fails the write like any other error).
#pragma once

#include <memory>
#include <string>

#include "zk/asio/stream/zk_stream_base.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_fd_device : public zk_stream_base {
 public:
  // The path, the descriptor number and the descriptor object, with their lock.
  class zk_fd_device_ctx;

  // Takes over the open descriptor fd; the device is named "fd_<fd>".
  zk_fd_device(std::shared_ptr<zk_asio_param_base> param, int id, int fd);
  // Opens path in Open; the device is named after the path.
  zk_fd_device(std::shared_ptr<zk_asio_param_base> param, int id, const std::string& path);
  // Closes the descriptor if it is still open; posts nothing.
  ~zk_fd_device() override;

  // Caller's thread: opens the path (if any), registers the descriptor with the executor's
  // reactor and posts the first read; a descriptor open for writing only is never read. False,
  // with a log line, when either step fails. A handed-over descriptor that cannot be registered
  // is closed, unless it is registered already (by another device on the same executor).
  bool Open() override;
  // Any thread: runs the close step on the executor and returns when it has run (final is
  // ignored); after the executor's loop has ended the step runs on the calling thread. False when
  // there is no descriptor. A device once closed stays shut: an Open still under way, or a later
  // one, fails.
  bool Close(bool final) override;
  // Any thread: true once the device has closed or its open failed: Write then refuses bytes that
  // could never leave.
  bool IsShut() const override;
  // Executor thread: the stream base's read and write primitives.
  void DoRead() override;
  void DoWrite(const ::asio::mutable_buffer& buffer) override;

  // Caller's thread: ioctl on the open descriptor, result and errno unchanged; -1 with errno
  // EBADF when the device holds no open descriptor. Not serialised with the device's own I/O,
  // but never reaches a descriptor number the close step has given back: a close that meets a
  // request under way leaves closing the descriptor to that request's return.
  int Ioctl(unsigned long request, void* arg);

 private:
  // Executor thread: cancels pending work, restores the descriptor's flags, closes and drops it.
  void CloseStep();
  // Executor thread: writes what the descriptor takes of the batch in flight, waits for it to
  // take more, and completes the batch.
  void WriteSome();

  std::unique_ptr<zk_fd_device_ctx> m_ctx;
};

}  // namespace asio
}  // namespace zk

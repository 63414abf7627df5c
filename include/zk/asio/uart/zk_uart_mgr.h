// zk_uart_mgr: the application's entry point to serial lines. Open selects a device by its place
// in the constructor's path list and returns a handle (tag 7) for every later call. Calls run on
// the caller's thread, serialised by one mutex; each port's I/O and callbacks run on its record's
// executor. Owned by the application; destroying it asks every open port to close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zk/asio/uart/zk_asio_uart_param.h"
#include "zk/osal/zk_invokable.h"
#include "zk/zk_export.h"

namespace zk {
namespace osal {
class zk_executor;
}
namespace asio {

class ZK_API zk_uart_mgr : public zk::osal::zk_invokable {
 public:
  // The open ports keyed by their whole handle, the path list and the mutex.
  class zk_uart_mgr_context;

  // paths is copied; executor serves only the invokable base.
  zk_uart_mgr(std::vector<std::string>& paths, std::shared_ptr<zk::osal::zk_executor> executor);
  // Must not race with other calls on this manager.
  ~zk_uart_mgr() override;

  // Opens the path at index with the record's line settings and returns the port's handle, also
  // when opening the device failed (the port logs why). -1 for an index outside the path list or
  // a record without an executor.
  int Open(int index, std::shared_ptr<zk_asio_uart_param> param);
  // Queues bytes on the port: length, 0 for a handle that is not open here, -1 for a port that
  // has closed itself or failed to open (it can never send them).
  int Write(int handle, const void* data, unsigned int length);
  // Discards pending input and output: 0 when done (or the handle is not open here), 1 on failure.
  int Flush(int handle);
  // Bytes not yet sent; 0 for a handle that is not open here.
  int GetSizeInTxQueue(int handle);
  // Forgets the handle and closes the port: its line is closed when Close returns, also after
  // the port's executor has quit. 1 when a line was closed, 0 when the port had no open device or
  // the handle is not open here. Must not be called holding a lock a port's callback takes.
  int Close(int handle);

 private:
  std::unique_ptr<zk_uart_mgr_context> m_ctx;
};

}  // namespace asio
}  // namespace zk

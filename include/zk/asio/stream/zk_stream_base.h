// zk_stream_base: abstract base of every byte- or message-stream device (TCP worker, serial port,
// descriptor device, packet channel, and an application's own devices). It owns the device's
// identity, its record, the receive buffer and cycle, and a coalescing two-stage transmit queue.
// Write and GetSizeInTxQueue may be called from any thread; everything else, every completion and
// every callback runs on the executor of the record (m_executor). Always owned by std::shared_ptr:
// every posted step and pending handler holds a reference, so a closed device lives until its last
// completion has run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "zk/asio/stream/zk_asio_param_base.h"
#include "zk/osal/zk_invokable.h"
#include "zk/zk_export.h"

namespace asio {
class io_context;
class mutable_buffer;
}  // namespace asio

namespace zk {
namespace asio {

class ZK_API zk_stream_base : public zk::osal::zk_invokable, public std::enable_shared_from_this<zk_stream_base> {
 public:
  // Binds to param->m_executor; the receive buffer gets param->m_rxBufSize bytes (0: 128 to
  // start with, then sized to the traffic between 128 bytes and 64 KiB).
  zk_stream_base(std::shared_ptr<zk_asio_param_base> param, int id, const std::string& name);
  // Releases the members; does not close the device.
  ~zk_stream_base() override;

  // Opens the device and starts the first read (directly or by posting ReadBegin).
  virtual bool Open() = 0;
  // Closes the device. final is true when the application closes it for good; the base calls
  // Close(false) on the executor thread after an I/O error.
  virtual bool Close(bool final) = 0;
  virtual bool Flush();
  // Executor thread: start exactly one asynchronous read into the whole of m_rxBuf, completing
  // into ReadComplete through a handler holding shared_from_this().
  virtual void DoRead() = 0;
  // Executor thread, m_txBusyMutex held: start exactly one asynchronous write of the whole
  // buffer (m_txBusy) and return; the completion calls WriteComplete later, through the executor,
  // from a handler holding shared_from_this(). Success must mean every byte was written.
  virtual void DoWrite(const ::asio::mutable_buffer& buffer) = 0;
  // Any thread: queues length bytes and returns length. Bytes of one thread go out in the order
  // written; everything queued while a batch is in flight goes out as the next batch. -1 (ERROR
  // "%s is closed, %u bytes refused") while IsShut() says the bytes could never leave.
  virtual int Write(const void* data, unsigned length, void* context);
  // Any thread: true once a device that cannot re-establish itself has closed or failed to open.
  // The base never is.
  virtual bool IsShut() const;
  // Executor thread: a read completed (data null means m_rxBuf, context null means m_rxContext).
  virtual void ReadCompleteInternal(const std::error_code& ec, unsigned length, const void* data, void* context);
  // Executor thread: a batch completed. On error the batch returns to the head of the queue, the
  // error is recorded and Close(false) follows; a device that re-establishes itself calls
  // WriteBegin (on its executor) to resume transmitting.
  virtual void WriteComplete(const std::error_code& ec);
  // Executor thread: hands the queue to DoWrite unless a batch is in flight or nothing waits.
  // Write posts it only when the transmit side is idle, so an override that returns without
  // calling the base must call WriteBegin again once the device can transmit (as the TCP client
  // does on connecting).
  virtual void WriteBegin();

  const char* GetName();
  int GetId();
  // Executor thread: starts one read (DoRead).
  void ReadBegin();
  // Executor thread: the completion derived classes bind into their reads.
  void ReadComplete(const std::error_code& ec, unsigned length);
  // Records a non-zero code and its message as the object's last error (zk_base).
  void SetErrorCode(const std::error_code& ec);
  // Any thread: bytes in flight plus bytes queued, read under both transmit locks at once, so
  // it is never 0 while a byte waits or is being written.
  int GetSizeInTxQueue();

 protected:
  int m_id;
  bool m_bOpen;

 private:
  // Beside m_id and m_bOpen, in what would be padding: every idle device carries this object.
  // Nothing in flight, nothing queued and no WriteBegin posted: the next Write posts one.
  // Guarded by m_txQueueMutex.
  bool m_txIdle = true;
  // Reads in a row that used a quarter of m_rxBuf or less (counts up to 64).
  unsigned short m_rxSmallReads = 0;

 protected:
  std::string m_name;
  ::asio::io_context& m_ioContext;
  std::shared_ptr<zk_asio_param_base> m_param;
  std::vector<unsigned char> m_rxBuf;
  // Bytes accepted by Write and not yet handed to DoWrite. Guarded by m_txQueueMutex.
  std::vector<unsigned char> m_txQueue;
  // The batch in flight (empty when no write is). Guarded by m_txBusyMutex.
  std::vector<unsigned char> m_txBusy;
  // Lock order: m_txBusyMutex before m_txQueueMutex, never the other way round. Write takes only
  // the queue lock; WriteBegin, WriteComplete and GetSizeInTxQueue take busy, then queue. Neither
  // is recursive: DoWrite runs with m_txBusyMutex held and may take only a lock of its own (not
  // these, and nothing that Write, GetSizeInTxQueue or WriteComplete would take). Capacity above
  // 64 KiB is released once everything has gone out and the device has stayed idle for a second.
  std::mutex m_txQueueMutex;
  std::mutex m_txBusyMutex;
  void* m_rxContext;

 private:
  // Executor thread, after a read into m_rxBuf: resizes it to the traffic when the record left
  // its size to the device.
  void AdaptRxBuf(unsigned length);
  // Gives transmit storage above 64 KiB back once the device has stayed idle for a second.
  struct zk_tx_trim;
  std::unique_ptr<zk_tx_trim> m_txTrim;
  void ArmTxTrim();
  void TrimTx();
};

}  // namespace asio
}  // namespace zk

#include "osal/zk_executor_access.h"
#include "zk/asio/stream/zk_stream_base.h"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "osal/zk_callback_guard.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace asio {

namespace {

// A batch or queue that grew beyond this keeps no more once the device has sent everything and
// stayed idle for kTxTrimAfter: a burst to a slow peer must not pin its high-water mark for the
// device's life. Below it, and while traffic goes on, the same storage is reused: giving it back
// at every momentary idle would make a busy stream fault it in again, batch after batch.
constexpr size_t kTxKeepCapacity = 64 * 1024;
constexpr std::chrono::seconds kTxTrimAfter(1);

void release_excess(std::vector<unsigned char>& v) {
  if (v.empty() && v.capacity() > kTxKeepCapacity) std::vector<unsigned char>().swap(v);
}

// A receive buffer the record leaves to the device (m_rxBufSize 0) follows the traffic: a read
// that fills it doubles it, up to kRxGrowMax; kRxShrinkAfter reads in a row that use no more than
// a quarter of it halve it again, down to the default.
constexpr size_t kRxGrowMax = 64 * 1024;
constexpr unsigned kRxShrinkAfter = 64;

// A device without a record or an executor cannot run; refuse it before anything dereferences it.
const std::shared_ptr<zk_asio_param_base>& checked(const std::shared_ptr<zk_asio_param_base>& param) {
  if (!param || !param->m_executor) throw std::invalid_argument("stream device without an executor");
  return param;
}

}  // namespace

// Created the first time the transmit storage outgrows the bound; executor thread only.
struct zk_stream_base::zk_tx_trim {
  explicit zk_tx_trim(::asio::io_context& io) : timer(io) {}
  ::asio::steady_timer timer;
  bool armed = false;
};

zk_stream_base::zk_stream_base(std::shared_ptr<zk_asio_param_base> param, int id, const std::string& name)
    : zk_invokable(checked(param)->m_executor),
      m_id(id),
      m_bOpen(false),
      m_name(name),
      m_ioContext(param->m_executor->GetSysContext()),
      m_param(std::move(param)),
      m_rxBuf(m_param->m_rxBufSize ? m_param->m_rxBufSize : kZkDefaultRxBufSize),
      m_rxContext(nullptr) {}

zk_stream_base::~zk_stream_base() = default;

bool zk_stream_base::Flush() { return true; }

const char* zk_stream_base::GetName() { return m_name.c_str(); }

int zk_stream_base::GetId() { return m_id; }

bool zk_stream_base::IsShut() const { return false; }

int zk_stream_base::Write(const void* data, unsigned length, void* /*context*/) {
  if (data == nullptr && length != 0) {
    ZK_LOGE("Invalid param");
    return -1;
  }
  if (IsShut()) {
    ZK_LOGE("%s is closed, %u bytes refused", GetName(), length);
    return -1;
  }
  bool kick;
  {
    std::lock_guard<std::mutex> lock(m_txQueueMutex);
    const auto* p = static_cast<const unsigned char*>(data);
    m_txQueue.insert(m_txQueue.end(), p, p + length);
    kick = m_txIdle;
    m_txIdle = false;
  }
  // Unless the transmit side was idle, a step is already on its way (a posted WriteBegin, or the
  // completion of the batch in flight) and takes these bytes along: one post per idle spell, not
  // one per batch, keeps producers off the loop's queue. Behind an ended loop nothing would send
  // them: the bytes wait in the queue, as for a closed device.
  if (kick) {
    auto self = shared_from_this();
    zk::osal::zk_post(*m_param->m_executor, [self] { self->WriteBegin(); });
  }
  return static_cast<int>(length);
}

void zk_stream_base::WriteBegin() {
  std::lock_guard<std::mutex> busy(m_txBusyMutex);
  if (!m_txBusy.empty()) return;
  {
    std::lock_guard<std::mutex> queue(m_txQueueMutex);
    if (m_txQueue.empty()) {
      // Idle: the next Write posts a step. The swap below trades the two vectors, so either may
      // hold the high-water mark.
      m_txIdle = true;
      if (m_txBusy.capacity() > kTxKeepCapacity || m_txQueue.capacity() > kTxKeepCapacity) ArmTxTrim();
      return;
    }
    // Swapping hands the bytes over without a copy; both vectors keep their capacity.
    m_txBusy.swap(m_txQueue);
  }
  // The queue lock is released so producers are not held up by the write's first system call.
  DoWrite(::asio::buffer(m_txBusy.data(), m_txBusy.size()));
}

void zk_stream_base::WriteComplete(const std::error_code& ec) {
  if (ec) {
    SetErrorCode(ec);
    ZK_LOGI("%p No.%d-%s ec:%d %s", static_cast<void*>(this), GetId(), GetName(), ec.value(),
            ec.message().c_str());
    {
      // The failed batch goes back to the head of the queue, ahead of what came meanwhile, so a
      // device that re-establishes itself sends it again and the write cycle is not wedged.
      std::lock_guard<std::mutex> busy(m_txBusyMutex);
      std::lock_guard<std::mutex> queue(m_txQueueMutex);
      m_txBusy.insert(m_txBusy.end(), m_txQueue.begin(), m_txQueue.end());
      m_txQueue.swap(m_txBusy);
      m_txBusy.clear();
    }
    Close(false);
    return;
  }
  {
    std::lock_guard<std::mutex> busy(m_txBusyMutex);
    m_txBusy.clear();
  }
  // The queue lock is the one producers contend for: take it here only when someone is told.
  if (m_param->v_OnSent) {
    size_t queued;
    {
      std::lock_guard<std::mutex> queue(m_txQueueMutex);
      queued = m_txQueue.size();
    }
    zk_guarded_call("WriteComplete", __LINE__, m_param->v_OnSent, GetId(), 0u, static_cast<unsigned>(queued));
  }
  WriteBegin();
}

void zk_stream_base::ArmTxTrim() {
  if (!m_txTrim) m_txTrim = std::make_unique<zk_tx_trim>(m_ioContext);
  if (m_txTrim->armed) return;
  m_txTrim->armed = true;
  m_txTrim->timer.expires_after(kTxTrimAfter);
  // Weak: a closed device is not kept for its trim; a destroyed one cancels the wait.
  std::weak_ptr<zk_stream_base> weak = weak_from_this();
  m_txTrim->timer.async_wait([weak](const std::error_code& ec) {
    if (ec) return;
    if (const auto self = weak.lock()) self->TrimTx();
  });
}

void zk_stream_base::TrimTx() {
  m_txTrim->armed = false;
  std::lock_guard<std::mutex> busy(m_txBusyMutex);
  std::lock_guard<std::mutex> queue(m_txQueueMutex);
  // Traffic since: its next idle spell arms the trim again.
  if (!m_txIdle) return;
  release_excess(m_txBusy);
  release_excess(m_txQueue);
}

void zk_stream_base::ReadBegin() { DoRead(); }

void zk_stream_base::ReadComplete(const std::error_code& ec, unsigned length) {
  ReadCompleteInternal(ec, length, nullptr, nullptr);
}

void zk_stream_base::ReadCompleteInternal(const std::error_code& ec, unsigned length, const void* data,
                                          void* context) {
  if (!ec) {
    if (length != 0) {
      zk_guarded_call("ReadCompleteInternal", __LINE__, m_param->v_OnRecv, GetId(), data ? data : m_rxBuf.data(), length,
                      context ? context : m_rxContext);
    }
    if (data == nullptr) AdaptRxBuf(length);
    ReadBegin();
    return;
  }
  ZK_LOGI("%p No.%d-%s ec:%d %s", static_cast<void*>(this), GetId(), GetName(), ec.value(),
          ec.message().c_str());
  zk_guarded_call("ReadCompleteInternal", __LINE__, m_param->v_OnError, GetId(), GetContext());
  SetErrorCode(ec);
  Close(false);
}

void zk_stream_base::AdaptRxBuf(unsigned length) {
  if (m_param->m_rxBufSize != 0) return;
  const size_t size = m_rxBuf.size();
  if (length >= size && size < kRxGrowMax) {
    m_rxBuf.resize(std::min(size * 2, kRxGrowMax));
    m_rxSmallReads = 0;
  } else if (size > kZkDefaultRxBufSize && length <= size / 4) {
    if (++m_rxSmallReads >= kRxShrinkAfter) {
      std::vector<unsigned char>(std::max(size / 2, static_cast<size_t>(kZkDefaultRxBufSize))).swap(m_rxBuf);
      m_rxSmallReads = 0;
    }
  } else {
    m_rxSmallReads = 0;
  }
}

void zk_stream_base::SetErrorCode(const std::error_code& ec) {
  if (ec) SetError(ec.value(), ec.message().c_str());
}

int zk_stream_base::GetSizeInTxQueue() {
  // Both locks at once, in the documented order: read one after the other, a batch moving from
  // the queue into flight between the two reads would be counted in neither.
  std::lock_guard<std::mutex> busy(m_txBusyMutex);
  std::lock_guard<std::mutex> queue(m_txQueueMutex);
  return static_cast<int>(m_txBusy.size() + m_txQueue.size());
}

}  // namespace asio
}  // namespace zk

#include "zk/asio/pkt/zk_pkt_ch.h"

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <deque>
#include <exception>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

namespace {

// Pipe ids travel through the void* context of v_OnRecv and Write.
void* PipeToContext(nng_pipe p) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(nng_pipe_id(p))));
}

nng_pipe ContextToPipe(void* context) {
  nng_pipe p = NNG_PIPE_INITIALIZER;
  p.id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  return p;
}

std::shared_ptr<nng_aio> MakeAio(nng_aio* aio) {
  return std::shared_ptr<nng_aio>(aio, [](nng_aio* a) { nng_aio_free(a); });
}

}  // namespace

class zk_pkt_ch::zk_pkt_ch_ctx {
 public:
  zk_pkt_ch_ctx(const std::string& url, bool dial, E_PKT_TYPE type) : m_url(url), m_dial(dial), m_type(type) {}

  // nng's threads: take a strong reference and post, nothing else.
  static void cbRx(void* arg) { static_cast<zk_pkt_ch*>(arg)->PostCall(0); }
  static void cbTx(void* arg) { static_cast<zk_pkt_ch*>(arg)->PostCall(1); }
  static void cbPipeNotify(nng_pipe, nng_pipe_ev, void*) {}

  std::string m_url;
  bool m_dial;
  E_PKT_TYPE m_type;
  nng_socket m_sock = NNG_SOCKET_INITIALIZER;
  // A socket exists and has not been closed yet (also after a set-up that failed half way).
  bool m_sockOpen = false;
  // Open was attempted once; the aios cannot serve a second set-up.
  bool m_tried = false;
  std::shared_ptr<nng_aio> m_txAio;
  std::shared_ptr<nng_aio> m_rxAio;
  std::shared_ptr<zk_pkt_ch> m_self;
  // Guarded by the stream base's m_txQueueMutex, as is the in-flight record's value; the record
  // is changed on the executor thread only.
  std::deque<nng_msg*> m_txq;
  nng_msg* m_inFlight = nullptr;
};

zk_pkt_ch::zk_pkt_ch(std::shared_ptr<zk_asio_pkt_ch_param> param, int id, const std::string& url, bool dial,
                     E_PKT_TYPE type)
    : zk_stream_base(std::move(param), id, url), m_ctx(new zk_pkt_ch_ctx(url, dial, type)) {}

zk_pkt_ch::~zk_pkt_ch() {
  ZK_LOGI("%p", static_cast<void*>(this));
  // Wait out nng's callbacks before anything goes away; they find this object expired.
  if (m_ctx->m_rxAio) nng_aio_stop(m_ctx->m_rxAio.get());
  if (m_ctx->m_txAio) nng_aio_stop(m_ctx->m_txAio.get());
  // A message recorded in flight is ours unless nng took it: never handed over (no transmit
  // aio), or handed over and cancelled.
  if (nng_msg* m = m_ctx->m_inFlight) {
    if (!m_ctx->m_txAio) {
      nng_msg_free(m);
    } else if (nng_aio_result(m_ctx->m_txAio.get()) != 0 && nng_aio_get_msg(m_ctx->m_txAio.get()) == m) {
      nng_aio_set_msg(m_ctx->m_txAio.get(), nullptr);
      nng_msg_free(m);
    }
    m_ctx->m_inFlight = nullptr;
  }
  for (nng_msg* m : m_ctx->m_txq) nng_msg_free(m);
  m_ctx->m_txq.clear();
  // Only reachable for a channel dropped while still open: no socket may outlive its channel.
  if (m_ctx->m_sockOpen) {
    m_ctx->m_sockOpen = false;
    nng_close(m_ctx->m_sock);
  }
  m_ctx->m_self.reset();
  m_ctx->m_rxAio.reset();
  m_ctx->m_txAio.reset();
}

int zk_pkt_ch::init_nng(const std::string& url, bool dial) {
  zk_pkt_ch_ctx& c = *m_ctx;
  int rv = 0;
  switch (c.m_type) {
    case PKT_TYPE_PAIR:
      // Polyamorous mode is chosen when the socket is opened.
      rv = nng_pair1_open_poly(&c.m_sock);
      break;
    case PKT_TYPE_PUBSUB:
      if (dial) {
        rv = nng_sub0_open(&c.m_sock);
        if (rv != 0) {
          x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "nng_sub0_open %d %s", rv, nng_strerror(rv));
          break;
        }
        c.m_sockOpen = true;
        rv = nng_socket_set(c.m_sock, NNG_OPT_SUB_SUBSCRIBE, "", 0);
        if (rv != 0) {
          x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "NNG_OPT_SUB_SUBSCRIBE %d %s", rv, nng_strerror(rv));
        }
      } else {
        rv = nng_pub0_open(&c.m_sock);
      }
      break;
    default:
      x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "Invalid PktType %d", static_cast<int>(c.m_type));
      rv = -1;
      break;
  }
  if (rv == 0) c.m_sockOpen = true;
  if (rv != 0) {
    x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "nng_pair1_open %d %s", rv, nng_strerror(rv));
    return rv;
  }

  // No limit on the size of received messages.
  (void)nng_socket_set_size(c.m_sock, NNG_OPT_RECVMAXSZ, 0);
  rv = nng_socket_set_int(c.m_sock, NNG_OPT_RECVBUF, 1024);
  if (rv != 0) x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "NNG_OPT_RECVBUF %d %s", rv, nng_strerror(rv));
  rv = nng_socket_set_int(c.m_sock, NNG_OPT_SENDBUF, 1024);
  if (rv != 0) x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "NNG_OPT_SENDBUF %d %s", rv, nng_strerror(rv));

  rv = dial ? nng_dial(c.m_sock, url.c_str(), nullptr, NNG_FLAG_NONBLOCK)
            : nng_listen(c.m_sock, url.c_str(), nullptr, NNG_FLAG_NONBLOCK);
  if (rv != 0) {
    x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "nng_dial/nng_listen %d %s", rv, nng_strerror(rv));
    return rv;
  }

  for (nng_pipe_ev ev : {NNG_PIPE_EV_ADD_POST, NNG_PIPE_EV_REM_POST}) {
    const int prv = nng_pipe_notify(c.m_sock, ev, zk_pkt_ch_ctx::cbPipeNotify, this);
    if (prv != 0) x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "nng_pipe_notify %d %s", prv, nng_strerror(prv));
  }

  nng_aio* aio = nullptr;
  rv = nng_aio_alloc(&aio, zk_pkt_ch_ctx::cbTx, this);
  if (rv != 0) {
    x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "nng_aio_alloc %d %s", rv, nng_strerror(rv));
  } else {
    c.m_txAio = MakeAio(aio);
  }
  aio = nullptr;
  rv = nng_aio_alloc(&aio, zk_pkt_ch_ctx::cbRx, this);
  if (rv != 0) {
    x_log_entry(ZK_LOG_ERROR, "init_nng", __LINE__, "nng_aio_alloc %d %s", rv, nng_strerror(rv));
    return rv;
  }
  c.m_rxAio = MakeAio(aio);

  c.m_self = std::static_pointer_cast<zk_pkt_ch>(shared_from_this());
  return 0;
}

void zk_pkt_ch::release_nng() {
  // Held to the end: once the self reference is let go below, the executor may otherwise end
  // the channel while this still runs (a caller may hold only a raw pointer).
  std::shared_ptr<zk_stream_base> keep = weak_from_this().lock();
  {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    for (nng_msg* m : m_ctx->m_txq) nng_msg_free(m);
    m_ctx->m_txq.clear();
  }
  // Cancels what is pending and waits until nng's callbacks have returned; the completions
  // themselves still reach the executor.
  if (m_ctx->m_txAio) nng_aio_stop(m_ctx->m_txAio.get());
  if (m_ctx->m_rxAio) nng_aio_stop(m_ctx->m_rxAio.get());
  // Also a socket left by a set-up that failed after creating it: no leaked socket, no pipe
  // callback pointing at this channel.
  if (m_ctx->m_sockOpen) {
    m_ctx->m_sockOpen = false;
    const int rv = nng_close(m_ctx->m_sock);
    if (rv != 0) ZK_LOGE("nng error %d %s", rv, nng_strerror(rv));
  }
  m_bOpen = false;
  // A stopped aio never calls back again: a receive started after the stop (the first one still
  // posted, or the next one of a message being handled right now) ends without a completion.
  // So the self reference is not left to the cancelled receive; it goes in a call queued behind
  // every completion nng has posted so far.
  if (keep) {
    auto ch = std::static_pointer_cast<zk_pkt_ch>(keep);
    ::asio::post(m_ioContext, [ch] { ch->m_ctx->m_self.reset(); });
  }
}

bool zk_pkt_ch::Open() {
  if (m_bOpen) {
    ZK_LOGE("already opned");
    return false;
  }
  if (m_ctx->m_tried) {
    ZK_LOGE("reopen not supported");
    return false;
  }
  // Every completion holds the channel; without shared ownership nothing could be posted.
  if (weak_from_this().expired()) {
    ZK_LOGE("not owned by a shared_ptr");
    return false;
  }
  m_ctx->m_tried = true;
  const int rv = init_nng(m_ctx->m_url, m_ctx->m_dial);
  if (rv != 0) {
    release_nng();
    ZK_LOGE("nng error %d %s", rv, nng_strerror(rv));
    return false;
  }
  m_bOpen = true;
  // The first receive starts on the executor, like every later one.
  auto self = shared_from_this();
  ::asio::post(m_ioContext, [self] { self->ReadBegin(); });
  return true;
}

bool zk_pkt_ch::Close(bool) {
  if (!m_bOpen) {
    // A channel that never opened may still hold written messages.
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    for (nng_msg* m : m_ctx->m_txq) nng_msg_free(m);
    m_ctx->m_txq.clear();
    return false;
  }
  release_nng();
  return true;
}

void zk_pkt_ch::DoRead() {
  if (m_ctx->m_rxAio) nng_recv_aio(m_ctx->m_sock, m_ctx->m_rxAio.get());
}

void zk_pkt_ch::DoWrite(const ::asio::mutable_buffer&) { ZK_LOGE("NOT USED "); }

int zk_pkt_ch::Write(const void* data, unsigned length, void* context) {
  if (data == nullptr && length != 0) {
    ZK_LOGE("Invalid param");
    return -NNG_EINVAL;
  }
  nng_msg* msg = nullptr;
  int rv = nng_msg_alloc(&msg, 0);
  if (rv != 0) return -rv;
  if (length != 0) {
    rv = nng_msg_append(msg, data, length);
    if (rv != 0) {
      nng_msg_free(msg);
      ZK_LOGE("nng_msg_append error %d %s", rv, nng_strerror(rv));
      return -rv;
    }
  }
  if (context != nullptr) nng_msg_set_pipe(msg, ContextToPipe(context));
  {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    m_ctx->m_txq.push_back(msg);
  }
  auto self = shared_from_this();
  ::asio::post(m_ioContext, [self] { self->WriteBegin(); });
  return static_cast<int>(length);
}

void zk_pkt_ch::WriteBegin() {
  if (m_ctx->m_inFlight) return;
  {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    if (m_ctx->m_txq.empty()) return;
    m_ctx->m_inFlight = m_ctx->m_txq.front();
    m_ctx->m_txq.pop_front();
  }
  if (!m_ctx->m_txAio) {
    // Parked in flight: nothing more is sent; the destructor frees it.
    ZK_LOGW("NO client connected");
    return;
  }
  nng_aio_set_msg(m_ctx->m_txAio.get(), m_ctx->m_inFlight);
  nng_send_aio(m_ctx->m_sock, m_ctx->m_txAio.get());
}

void zk_pkt_ch::PostCall(int kind) {
  // The channel may be in its destructor, which waits for this callback: then do nothing.
  std::shared_ptr<zk_pkt_ch> self;
  {
    std::shared_ptr<zk_stream_base> sp = weak_from_this().lock();
    if (!sp) return;
    self = std::static_pointer_cast<zk_pkt_ch>(sp);
  }
  try {
    // The reference moves into the posted call, so nng's thread never holds the last one.
    if (kind == 0) {
      ::asio::post(m_ioContext, [self = std::move(self)] { self->OnRxCallback(); });
    } else {
      ::asio::post(m_ioContext, [self = std::move(self)] { self->OnTxCallback(); });
    }
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
  }
}

void zk_pkt_ch::OnRxCallback() {
  nng_aio* aio = m_ctx->m_rxAio.get();
  if (!aio) {
    ZK_LOGE("Callback on closed nng %p", static_cast<void*>(this));
    return;
  }
  const int rv = nng_aio_result(aio);
  if (rv != 0) {
    ZK_LOGE("nng_aio_result %d %s", rv, nng_strerror(rv));
    // The receive cycle is over: nng will not call back into this channel any more.
    m_ctx->m_self.reset();
    return;
  }
  nng_msg* msg = nng_aio_get_msg(aio);
  nng_aio_set_msg(aio, nullptr);
  if (!msg) {
    ZK_LOGE("aio with no message");
    ReadBegin();
    return;
  }
  ReadCompleteInternal(std::error_code(), static_cast<unsigned>(nng_msg_len(msg)), nng_msg_body(msg),
                       PipeToContext(nng_msg_get_pipe(msg)));
  nng_msg_free(msg);
}

void zk_pkt_ch::OnTxCallback() {
  nng_aio* aio = m_ctx->m_txAio.get();
  if (!aio) {
    ZK_LOGE("Callback on closed nng %p", static_cast<void*>(this));
    return;
  }
  const int rv = nng_aio_result(aio);
  nng_msg* sent = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    sent = m_ctx->m_inFlight;
    m_ctx->m_inFlight = nullptr;
  }
  if (rv != 0) {
    ZK_LOGE("nng_aio_result %d %s", rv, nng_strerror(rv));
    nng_msg* back = nng_aio_get_msg(aio);
    nng_aio_set_msg(aio, nullptr);
    if (back != sent) ZK_LOGE("%p != %p", static_cast<void*>(back), static_cast<void*>(sent));
    if (back) nng_msg_free(back);
    // A failed send loses that message only; the queue goes on (each message fails or goes out
    // on its own, none waits for a later Write).
    WriteBegin();
    return;
  }
  nng_aio_set_msg(aio, nullptr);
  WriteComplete(std::error_code());
}

void zk_pkt_ch::WriteComplete(const std::error_code& ec) {
  if (ec) {
    SetErrorCode(ec);
    ZK_LOGI("%p No.%d-%s ec:%d %s", static_cast<void*>(this), GetId(), GetName(), ec.value(), ec.message().c_str());
    Close(false);
    return;
  }
  if (m_param->v_OnSent) {
    unsigned queued = 0;
    {
      std::lock_guard<std::mutex> lk(m_txQueueMutex);
      queued = static_cast<unsigned>(m_ctx->m_txq.size());
    }
    try {
      m_param->v_OnSent(GetId(), 0, queued);
    } catch (const std::exception& e) {
      ZK_LOGE("exception %s", e.what());
    }
  }
  WriteBegin();
}

int zk_pkt_ch::GetMsgsInTxQueue() {
  std::lock_guard<std::mutex> lk(m_txQueueMutex);
  return static_cast<int>(m_ctx->m_txq.size()) + (m_ctx->m_inFlight ? 1 : 0);
}

}  // namespace asio
}  // namespace zk

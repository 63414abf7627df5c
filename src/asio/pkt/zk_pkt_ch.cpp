#include "osal/zk_executor_access.h"

#include "zk/asio/pkt/zk_pkt_ch.h"

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>

#include <asio/buffer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "osal/zk_callback_guard.h"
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

// The aio whose callback (cbRx/cbTx) runs on this nng thread. Should the channel end right there
// (its last reference was the one that callback took, and the post was refused because the loop
// has ended), nng forbids stopping or freeing that aio from inside its own callback: it is left
// to nng's reaper instead, and the other one is stopped as usual.
thread_local const nng_aio* t_cbAio = nullptr;

struct cb_scope {
  explicit cb_scope(const nng_aio* a) : prev(t_cbAio) { t_cbAio = a; }
  ~cb_scope() { t_cbAio = prev; }
  const nng_aio* prev;
};

void StopAio(nng_aio* a) {
  if (a && a != t_cbAio) nng_aio_stop(a);
}

// Executor thread: one received message to v_OnRecv (through the stream base, which then asks
// for the next read), then freed.
void Deliver(zk_pkt_ch& ch, nng_msg* msg) {
  ch.ReadCompleteInternal(std::error_code(), static_cast<unsigned>(nng_msg_len(msg)), nng_msg_body(msg),
                          PipeToContext(nng_msg_get_pipe(msg)));
  nng_msg_free(msg);
}

// With an aio of m_txNow/m_rxNow. SendNow: 0 when nng has taken the message, NNG_ETIMEDOUT when
// it cannot take it at once, another code when it refuses it; but for 0 the message stays the
// caller's. RecvNow: a message nng already held, or null.
int SendNow(nng_socket s, nng_aio* a, nng_msg* msg) {
  nng_aio_set_timeout(a, NNG_DURATION_ZERO);
  nng_aio_set_msg(a, msg);
  nng_send_aio(s, a);
  nng_aio_wait(a);
  const int rv = nng_aio_result(a);
  nng_aio_set_msg(a, nullptr);
  return rv;
}

nng_msg* RecvNow(nng_socket s, nng_aio* a) {
  nng_aio_set_timeout(a, NNG_DURATION_ZERO);
  nng_recv_aio(s, a);
  nng_aio_wait(a);
  if (nng_aio_result(a) != 0) return nullptr;
  nng_msg* m = nng_aio_get_msg(a);
  nng_aio_set_msg(a, nullptr);
  return m;
}

// Messages one transmit step hands to nng without waiting, and one receive completion takes
// from nng without waiting, at most.
constexpr int kTxBurst = 256;
constexpr int kRxBurst = 256;

std::shared_ptr<nng_aio> MakeAio(nng_aio* aio) {
  return std::shared_ptr<nng_aio>(aio, [](nng_aio* a) {
    if (a == t_cbAio) {
      nng_aio_reap(a);
    } else {
      nng_aio_free(a);
    }
  });
}

}  // namespace

class zk_pkt_ch::zk_pkt_ch_ctx {
 public:
  zk_pkt_ch_ctx(const std::string& url, bool dial, E_PKT_TYPE type) : m_url(url), m_dial(dial), m_type(type) {}

  // nng's threads: take a strong reference and post, nothing else. The aios are set before nng
  // can call back and are not replaced until the channel ends.
  static void cbRx(void* arg) {
    auto* ch = static_cast<zk_pkt_ch*>(arg);
    cb_scope scope(ch->m_ctx->m_rxAio.get());
    ch->PostCall(0);
  }
  static void cbTx(void* arg) {
    auto* ch = static_cast<zk_pkt_ch*>(arg);
    cb_scope scope(ch->m_ctx->m_txAio.get());
    ch->PostCall(1);
  }
  static void cbPipeNotify(nng_pipe, nng_pipe_ev, void*) {}

  // Where the channel is in its life. Changed under m_stateMu (Open and Close), read anywhere.
  enum phase : int {
    kNotOpen,  // created; an Open may be on its way
    kOpen,     // the nng objects are set up and the receive runs
    kFailed,   // the open failed: there is no transmit path
    kClosed,   // closed (also before or while an open ran: the open then keeps it shut)
  };

  std::string m_url;
  bool m_dial;
  E_PKT_TYPE m_type;
  nng_socket m_sock = NNG_SOCKET_INITIALIZER;
  // A socket exists and has not been closed yet (also after a set-up that failed half way).
  bool m_sockOpen = false;
  // Open was attempted once; the aios cannot serve a second set-up.
  bool m_tried = false;
  // Serialises Open with Close, so that a close arriving while the open runs (the manager opens
  // outside its lock) either finds the channel open and closes it, or keeps it from opening.
  // Also guards the stream base's m_bOpen. No loop handler takes it.
  std::mutex m_stateMu;
  std::atomic<int> m_phase{kNotOpen};
  std::shared_ptr<nng_aio> m_txAio;
  std::shared_ptr<nng_aio> m_rxAio;
  // Loop thread only, and only inside one call: aios without a callback and with a zero timeout,
  // reused for every send nng takes at once and every receive of a message it already holds
  // (nng_sendmsg and nng_recvmsg would allocate and free one per call). Such an operation
  // completes before nng_send_aio/nng_recv_aio returns; it never reaches nng's threads.
  std::shared_ptr<nng_aio> m_txNow;
  std::shared_ptr<nng_aio> m_rxNow;
  std::shared_ptr<zk_pkt_ch> m_self;
  // Guarded by the stream base's m_txQueueMutex, as is the in-flight record's value; the record
  // is changed on the executor thread only.
  std::deque<nng_msg*> m_txq;
  nng_msg* m_inFlight = nullptr;
  // A WriteBegin is posted and has not run yet (guarded by m_txQueueMutex): Write posts one per
  // burst instead of one per message.
  bool m_kick = false;
  // Loop thread only: OnRxCallback is taking messages without the aio, and a read was asked for
  // meanwhile.
  bool m_rxDraining = false;
  bool m_rxWanted = false;
};

zk_pkt_ch::zk_pkt_ch(std::shared_ptr<zk_asio_pkt_ch_param> param, int id, const std::string& url, bool dial,
                     E_PKT_TYPE type)
    : zk_stream_base(std::move(param), id, url), m_ctx(new zk_pkt_ch_ctx(url, dial, type)) {}

zk_pkt_ch::~zk_pkt_ch() {
  ZK_LOGI("%p", static_cast<void*>(this));
  // Wait out nng's callbacks before anything goes away; they find this object expired.
  StopAio(m_ctx->m_rxAio.get());
  StopAio(m_ctx->m_txAio.get());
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
  m_ctx->m_rxNow.reset();
  m_ctx->m_txNow.reset();
}

int zk_pkt_ch::init_nng(const std::string& url, bool dial) {
  zk_pkt_ch_ctx& c = *m_ctx;
  int rv = 0;
  switch (c.m_type) {
    case PKT_TYPE_PAIR:
      // Polyamorous mode is chosen when the socket is opened.
      rv = nng_pair1_open_poly(&c.m_sock);
      break;
    case PKT_TYPE_PAIR_MONO:
      // One peer; a send waits while the peer's pipe and nng's buffers are full.
      rv = nng_pair1_open(&c.m_sock);
      break;
    case PKT_TYPE_PUBSUB:
      if (dial) {
        rv = nng_sub0_open(&c.m_sock);
        if (rv != 0) {
          ZK_LOGE("nng_sub0_open %d %s", rv, nng_strerror(rv));
          break;
        }
        c.m_sockOpen = true;
        rv = nng_socket_set(c.m_sock, NNG_OPT_SUB_SUBSCRIBE, "", 0);
        if (rv != 0) {
          ZK_LOGE("NNG_OPT_SUB_SUBSCRIBE %d %s", rv, nng_strerror(rv));
        }
      } else {
        rv = nng_pub0_open(&c.m_sock);
      }
      break;
    default:
      ZK_LOGE("Invalid PktType %d", static_cast<int>(c.m_type));
      rv = -1;
      break;
  }
  if (rv == 0) c.m_sockOpen = true;
  if (rv != 0) {
    ZK_LOGE("nng_pair1_open %d %s", rv, nng_strerror(rv));
    return rv;
  }

  // No limit on the size of received messages.
  (void)nng_socket_set_size(c.m_sock, NNG_OPT_RECVMAXSZ, 0);
  rv = nng_socket_set_int(c.m_sock, NNG_OPT_RECVBUF, 1024);
  if (rv != 0) ZK_LOGE("NNG_OPT_RECVBUF %d %s", rv, nng_strerror(rv));
  rv = nng_socket_set_int(c.m_sock, NNG_OPT_SENDBUF, 1024);
  if (rv != 0) ZK_LOGE("NNG_OPT_SENDBUF %d %s", rv, nng_strerror(rv));

  rv = dial ? nng_dial(c.m_sock, url.c_str(), nullptr, NNG_FLAG_NONBLOCK)
            : nng_listen(c.m_sock, url.c_str(), nullptr, NNG_FLAG_NONBLOCK);
  if (rv != 0) {
    ZK_LOGE("nng_dial/nng_listen %d %s", rv, nng_strerror(rv));
    return rv;
  }

  for (nng_pipe_ev ev : {NNG_PIPE_EV_ADD_POST, NNG_PIPE_EV_REM_POST}) {
    const int prv = nng_pipe_notify(c.m_sock, ev, zk_pkt_ch_ctx::cbPipeNotify, this);
    if (prv != 0) ZK_LOGE("nng_pipe_notify %d %s", prv, nng_strerror(prv));
  }

  nng_aio* aio = nullptr;
  rv = nng_aio_alloc(&aio, zk_pkt_ch_ctx::cbTx, this);
  if (rv != 0) {
    ZK_LOGE("nng_aio_alloc %d %s", rv, nng_strerror(rv));
  } else {
    c.m_txAio = MakeAio(aio);
  }
  aio = nullptr;
  rv = nng_aio_alloc(&aio, zk_pkt_ch_ctx::cbRx, this);
  if (rv != 0) {
    ZK_LOGE("nng_aio_alloc %d %s", rv, nng_strerror(rv));
    return rv;
  }
  c.m_rxAio = MakeAio(aio);
  // Without them every send and receive goes through the aios above. A subscriber cannot send
  // (its sends keep failing through the transmit aio), a publisher cannot receive.
  const bool pubsub = c.m_type == PKT_TYPE_PUBSUB;
  aio = nullptr;
  if (!(pubsub && dial) && nng_aio_alloc(&aio, nullptr, nullptr) == 0) c.m_txNow = MakeAio(aio);
  aio = nullptr;
  if (!(pubsub && !dial) && nng_aio_alloc(&aio, nullptr, nullptr) == 0) c.m_rxNow = MakeAio(aio);

  c.m_self = std::static_pointer_cast<zk_pkt_ch>(shared_from_this());
  return 0;
}

std::shared_ptr<zk_pkt_ch> zk_pkt_ch::release_nng() {
  {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    for (nng_msg* m : m_ctx->m_txq) nng_msg_free(m);
    m_ctx->m_txq.clear();
  }
  // Cancels what is pending and waits until nng's callbacks have returned; a stopped aio never
  // calls back again, also for an operation started on it afterwards. The cancelled completions
  // are posted to the loop with references of their own (or dropped if the loop has ended).
  StopAio(m_ctx->m_txAio.get());
  StopAio(m_ctx->m_rxAio.get());
  // Also a socket left by a set-up that failed after creating it: no leaked socket, no pipe
  // callback pointing at this channel. nng_close returns with the listener gone, the URL free.
  if (m_ctx->m_sockOpen) {
    m_ctx->m_sockOpen = false;
    if (!CloseSocketBounded()) {
      // nng may still call back into this channel: it keeps itself (and its aios) for good.
      return nullptr;
    }
  }
  // nng will not call back any more: the channel stops holding itself. The caller lets go of
  // it, outside whatever it runs in.
  std::shared_ptr<zk_pkt_ch> self;
  self.swap(m_ctx->m_self);
  return self;
}

namespace {
constexpr std::chrono::milliseconds kNngCloseBound(5000);
}  // namespace

// libnng 1.5.2 can wait for ever in nng_close when a connection is being set up as the socket
// closes (an endpoint close that is not yet synchronous there). The close is therefore waited for
// a bounded time on a thread of its own; one that does not return is left to that thread, with
// one ERROR line, so a Close by handle (and the loop it runs on) never hangs with it. The URL
// then stays taken until the process ends. True when nng_close returned.
bool zk_pkt_ch::CloseSocketBounded() {
  struct closing {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rv = 0;
  };
  auto c = std::make_shared<closing>();
  const nng_socket sock = m_ctx->m_sock;
  try {
    std::thread([c, sock] {
      const int rv = nng_close(sock);
      std::lock_guard<std::mutex> lk(c->mu);
      c->rv = rv;
      c->done = true;
      c->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: close here, unbounded, as nng itself would.
    const int rv = nng_close(sock);
    if (rv != 0) ZK_LOGE("nng error %d %s", rv, nng_strerror(rv));
    return true;
  }
  std::unique_lock<std::mutex> lk(c->mu);
  if (!c->cv.wait_for(lk, kNngCloseBound, [&] { return c->done; })) {
    ZK_LOGE("%s nng_close still blocked after %lld ms: socket left open", GetName(),
            static_cast<long long>(kNngCloseBound.count()));
    return false;
  }
  if (c->rv != 0) ZK_LOGE("nng error %d %s", c->rv, nng_strerror(c->rv));
  return true;
}

bool zk_pkt_ch::Open() {
  // Held past the unlock below: a failed open lets go of what it had set up, maybe the last
  // reference but this one.
  std::shared_ptr<zk_stream_base> keep = weak_from_this().lock();
  std::lock_guard<std::mutex> lk(m_ctx->m_stateMu);
  if (m_bOpen) {
    ZK_LOGE("already opned");
    return false;
  }
  if (m_ctx->m_phase.load() == zk_pkt_ch_ctx::kClosed && !m_ctx->m_tried) {
    // Closed by handle while this open was on its way: stay shut, hold nothing.
    ZK_LOGW("%s closed before its open completed", GetName());
    return false;
  }
  if (m_ctx->m_tried) {
    ZK_LOGE("reopen not supported");
    return false;
  }
  // Every completion holds the channel; without shared ownership nothing could be posted.
  if (!keep) {
    ZK_LOGE("not owned by a shared_ptr");
    return false;
  }
  m_ctx->m_tried = true;
  int rv = init_nng(m_ctx->m_url, m_ctx->m_dial);
  if (rv == 0) {
    m_ctx->m_phase.store(zk_pkt_ch_ctx::kOpen);
    // The first receive starts on the executor, like every later one; messages written while
    // the open ran go out behind it.
    auto self = std::static_pointer_cast<zk_pkt_ch>(shared_from_this());
    if (zk::osal::zk_post(*m_param->m_executor, [self] {
          self->ReadBegin();
          self->WriteBegin();
        })) {
      m_bOpen = true;
      return true;
    }
    // The executor's loop has ended: nothing would ever receive, nor release the channel.
    ZK_LOGE("%s: the executor's loop has ended", GetName());
  }
  m_ctx->m_phase.store(zk_pkt_ch_ctx::kFailed);
  // Nothing runs on the loop for this channel yet (WriteBegin leaves messages alone until the
  // phase says open), so the tear-down runs here.
  std::shared_ptr<zk_pkt_ch> self = release_nng();
  if (rv != 0) ZK_LOGE("nng error %d %s", rv, nng_strerror(rv));
  return false;
}

bool zk_pkt_ch::Close(bool) {
  // Held to the end: the close step lets go of the self reference, and a caller may hold only a
  // raw pointer.
  std::shared_ptr<zk_stream_base> keep = weak_from_this().lock();
  bool was_open;
  {
    std::lock_guard<std::mutex> lk(m_ctx->m_stateMu);
    was_open = m_bOpen;
    m_bOpen = false;
    m_ctx->m_phase.store(zk_pkt_ch_ctx::kClosed);
  }
  if (!was_open) {
    // A channel that never opened may still hold written messages.
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    for (nng_msg* m : m_ctx->m_txq) nng_msg_free(m);
    m_ctx->m_txq.clear();
    return false;
  }
  // On the loop, serialised with its receive and transmit steps; here when no loop runs (also
  // after the executor has quit). Either way the socket is closed when Close returns.
  // The step owns what it takes back: at process exit a step for a stuck loop may still run after
  // this call has returned.
  auto self = std::static_pointer_cast<zk_pkt_ch>(shared_from_this());
  zk::osal::zk_run_on_loop(*m_param->m_executor, [self] { auto released = self->release_nng(); });
  return true;
}

void zk_pkt_ch::DoRead() {
  if (m_ctx->m_rxDraining) {
    // OnRxCallback is taking what nng holds already; it arms the aio when it is done.
    m_ctx->m_rxWanted = true;
    return;
  }
  if (m_ctx->m_rxAio) nng_recv_aio(m_ctx->m_sock, m_ctx->m_rxAio.get());
}

void zk_pkt_ch::DoWrite(const ::asio::mutable_buffer&) { ZK_LOGE("NOT USED "); }

int zk_pkt_ch::Write(const void* data, unsigned length, void* context) {
  if (data == nullptr && length != 0) {
    ZK_LOGE("Invalid param");
    return -NNG_EINVAL;
  }
  // The body is allocated at its final size and filled once (appending to an empty message
  // would grow it a second time).
  // A failure is reported as the failure to take the data (none for an empty message).
  nng_msg* msg = nullptr;
  const int rv = nng_msg_alloc(&msg, length);
  if (rv != 0) {
    if (length != 0) ZK_LOGE("nng_msg_append error %d %s", rv, nng_strerror(rv));
    return -rv;
  }
  if (length != 0) std::memcpy(nng_msg_body(msg), data, length);
  if (context != nullptr) nng_msg_set_pipe(msg, ContextToPipe(context));
  bool kick;
  {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    m_ctx->m_txq.push_back(msg);
    // A posted WriteBegin, or the completion of the message in flight, takes this one along.
    kick = !m_ctx->m_kick && m_ctx->m_inFlight == nullptr;
    if (kick) m_ctx->m_kick = true;
  }
  if (kick) {
    auto self = std::static_pointer_cast<zk_pkt_ch>(shared_from_this());
    if (!zk::osal::zk_post(*m_param->m_executor, [self] { self->WriteBegin(); })) {
      // The loop has ended: the message waits in the queue until the channel is closed.
      std::lock_guard<std::mutex> lk(m_txQueueMutex);
      m_ctx->m_kick = false;
    }
  }
  return static_cast<int>(length);
}

void zk_pkt_ch::WriteBegin() {
  // Messages go to nng without waiting as long as nng takes them at once (no hop through nng's
  // threads and back through the loop per message); the first one nng cannot take waits in the
  // transmit aio (back-pressure, nothing dropped). A burst is bounded so the loop's other work is
  // not held up; the rest follows in a new step.
  nng_aio* const now = m_ctx->m_txNow.get();
  for (int n = 0;; ++n) {
    int phase;
    nng_msg* msg;
    {
      std::lock_guard<std::mutex> lk(m_txQueueMutex);
      m_ctx->m_kick = false;
      if (m_ctx->m_inFlight || m_ctx->m_txq.empty()) return;
      // Before the open has finished (it sends what waits once it has) and after the close,
      // messages stay queued.
      phase = m_ctx->m_phase.load();
      if (phase == zk_pkt_ch_ctx::kNotOpen || phase == zk_pkt_ch_ctx::kClosed) return;
      if (n == kTxBurst) {
        m_ctx->m_kick = true;
        break;
      }
      msg = m_ctx->m_inFlight = m_ctx->m_txq.front();
      m_ctx->m_txq.pop_front();
    }
    if (phase != zk_pkt_ch_ctx::kOpen || !m_ctx->m_txAio) {
      // Parked in flight: nothing more is sent; the destructor frees it.
      ZK_LOGW("NO client connected");
      return;
    }
    if (now) {
      const int rv = SendNow(m_ctx->m_sock, now, msg);
      if (rv != NNG_ETIMEDOUT) {
        {
          std::lock_guard<std::mutex> lk(m_txQueueMutex);
          m_ctx->m_inFlight = nullptr;
        }
        if (rv == 0) {
          ReportSent();
        } else {
          // A failed send loses that message only, as through the aio.
          ZK_LOGE("nng_send_aio %d %s", rv, nng_strerror(rv));
          nng_msg_free(msg);
        }
        continue;
      }
    }
    nng_aio_set_msg(m_ctx->m_txAio.get(), msg);
    nng_send_aio(m_ctx->m_sock, m_ctx->m_txAio.get());
    return;
  }
  auto self = std::static_pointer_cast<zk_pkt_ch>(shared_from_this());
  if (!zk::osal::zk_post(*m_param->m_executor, [self] { self->WriteBegin(); })) {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    m_ctx->m_kick = false;
  }
}

void zk_pkt_ch::PostCall(int kind) {
  // The channel may be in its destructor, which waits for this callback: then do nothing.
  std::shared_ptr<zk_pkt_ch> self;
  {
    std::shared_ptr<zk_stream_base> sp = weak_from_this().lock();
    if (!sp) return;
    self = std::static_pointer_cast<zk_pkt_ch>(sp);
  }
  // The reference moves into the posted call, so nng's thread does not hold the last one while
  // the loop runs. Once the loop has ended the call is dropped here, unrun: the cancelled or
  // finished operation is then the destructor's to clean up.
  zk::zk_guard("PostCall", __LINE__, [&] {
    if (kind == 0) {
      zk::osal::zk_post(*m_param->m_executor, [self = std::move(self)] { self->OnRxCallback(); });
    } else {
      zk::osal::zk_post(*m_param->m_executor, [self = std::move(self)] { self->OnTxCallback(); });
    }
  });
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
  if (m_ctx->m_phase.load() == zk_pkt_ch_ctx::kClosed) {
    // Received before the close stopped the aio: the application has closed the channel and
    // hears nothing more from it.
    nng_msg_free(msg);
    return;
  }
  nng_aio* const now = m_ctx->m_rxNow.get();
  if (!now) {
    Deliver(*this, msg);
    return;
  }
  // Also takes, without waiting, what nng already holds (a bounded burst), so a stream costs one
  // hop through the loop per burst rather than per message.
  m_ctx->m_rxDraining = true;
  m_ctx->m_rxWanted = false;
  Deliver(*this, msg);
  for (int n = 0; n < kRxBurst && m_ctx->m_rxWanted && m_ctx->m_phase.load() != zk_pkt_ch_ctx::kClosed; ++n) {
    // Errors other than "nothing there" are left to the aio, which reports them.
    msg = RecvNow(m_ctx->m_sock, now);
    if (!msg) break;
    m_ctx->m_rxWanted = false;
    Deliver(*this, msg);
  }
  m_ctx->m_rxDraining = false;
  if (m_ctx->m_rxWanted) DoRead();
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
  // After the close the application hears nothing more from the channel.
  if (m_ctx->m_phase.load() == zk_pkt_ch_ctx::kClosed) return;
  WriteComplete(std::error_code());
}

void zk_pkt_ch::WriteComplete(const std::error_code& ec) {
  if (ec) {
    SetErrorCode(ec);
    ZK_LOGI("%p No.%d-%s ec:%d %s", static_cast<void*>(this), GetId(), GetName(), ec.value(), ec.message().c_str());
    Close(false);
    return;
  }
  ReportSent();
  WriteBegin();
}

void zk_pkt_ch::ReportSent() {
  // After the close the application hears nothing more from the channel.
  if (!m_param->v_OnSent || m_ctx->m_phase.load() == zk_pkt_ch_ctx::kClosed) return;
  unsigned queued = 0;
  {
    std::lock_guard<std::mutex> lk(m_txQueueMutex);
    queued = static_cast<unsigned>(m_ctx->m_txq.size());
  }
  zk::zk_guarded_call("WriteComplete", __LINE__, m_param->v_OnSent, GetId(), 0u, queued);
}

int zk_pkt_ch::GetMsgsInTxQueue() {
  std::lock_guard<std::mutex> lk(m_txQueueMutex);
  return static_cast<int>(m_ctx->m_txq.size()) + (m_ctx->m_inFlight ? 1 : 0);
}

}  // namespace asio
}  // namespace zk

#include "zk/asio/svc/zk_fd_epoll_svc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "asio/svc/zk_fd_epoll_engine.h"
#include "asio/svc/zk_fd_select_engine.h"
#include "osal/zk_alt_stack.h"
#include "osal/zk_callback_guard.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_osal_utils.h"

namespace zk {
namespace asio {
namespace {

constexpr int kWaitMs = 1000;
constexpr unsigned kBackoffFirstMs = 10;
constexpr unsigned kBackoffMaxMs = 1000;
// How long a blocked sender sleeps before it looks again whether anybody still reads.
constexpr int kSendPollMs = 100;

std::string err_text(int e) { return std::error_code(e, std::system_category()).message(); }

t_ep_ctrl_msg make_msg(int32_t op, int32_t fd, int32_t events) {
  t_ep_ctrl_msg m;
  std::memset(&m, 0, sizeof m);
  m.op = op;
  m.fd = fd;
  m.events = events;
  return m;
}

}  // namespace

class zk_fd_epoll_svc::fd_epoll_ctx {
 public:
  explicit fd_epoll_ctx(bool select_mode);
  ~fd_epoll_ctx();
  fd_epoll_ctx(const fd_epoll_ctx&) = delete;
  fd_epoll_ctx& operator=(const fd_epoll_ctx&) = delete;

  bool Start();
  bool PostMsg(const t_ep_ctrl_msg& msg);
  bool has_channel() const { return msg_rx >= 0; }

  const bool select_mode;

 private:
  static int CbStub(const void* ctx, int fd, int events);
  // The service thread: one loop over whichever engine Start chose.
  void Run();
  // Applies one message on the service thread; -1 for a stop.
  int Apply(const t_ep_ctrl_msg& msg);
  // Apply what was posted before Start, and what callbacks posted; false when a stop was met.
  bool ApplyQueued(std::vector<t_ep_ctrl_msg>& msgs);
  bool ApplyOwn();
  void IdlePass();
  // After a failed wait: log at most once a second and back off, still reading messages, so that a
  // wait that keeps failing neither spins nor floods the log, and an FdDel can still mend it.
  void WaitFailed(int err);

  std::mutex start_mu;  // guards thread, started, pending, and engine until the thread runs
  std::thread thread;
  bool started = false;
  std::atomic<bool> started_fast{false};
  std::vector<t_ep_ctrl_msg> pending;  // posted before Start, applied first by the thread
  std::unique_ptr<zk_fd_poll_engine> engine;  // set by Start; then the service thread's

  // Connected local datagram pair: tx for posting, rx read by the service thread. Nobody outside
  // this object can address either end, and a full receiver blocks the sender instead of dropping.
  int msg_rx = -1;
  int msg_tx = -1;

  std::map<int, t_ep_callback_ctx> callbacks;  // service thread only
  std::deque<t_ep_ctrl_msg> own_q;            // posted by callbacks; service thread only
  std::atomic<bool> quit{false};
  std::atomic<bool> running{false};  // thread started and not yet out of its loop
  unsigned backoff_ms = 0;
  unsigned long long last_err_log_ms = 0;
  bool err_logged = false;
};

namespace {
// Set on a service thread: posts made there go to the service's own queue (never block on it).
thread_local const void* t_service = nullptr;
}  // namespace

zk_fd_epoll_svc::fd_epoll_ctx::fd_epoll_ctx(bool select_mode_) : select_mode(select_mode_) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    const std::string why = "socketpair: " + err_text(errno);
    ZK_LOGE("zk_asio:udp port error %s", why.c_str());
    return;
  }
  const int fl = ::fcntl(sv[0], F_GETFL);
  if (fl < 0 || ::fcntl(sv[0], F_SETFL, fl | O_NONBLOCK) != 0) {
    const std::string why = "fcntl: " + err_text(errno);
    ZK_LOGE("zk_asio:udp port error %s", why.c_str());
    ::close(sv[0]);
    ::close(sv[1]);
    return;
  }
  msg_rx = sv[0];
  msg_tx = sv[1];
}

zk_fd_epoll_svc::fd_epoll_ctx::~fd_epoll_ctx() {
  // Only a running thread needs the wake-up; a message for a thread that is gone could only fail.
  if (running.load()) PostMsg(make_msg(EP_MSG_STOP, 0, 0));
  quit.store(true);
  if (thread.joinable()) thread.join();
  if (msg_rx >= 0) ::close(msg_rx);
  if (msg_tx >= 0) ::close(msg_tx);
  callbacks.clear();
}

bool zk_fd_epoll_svc::fd_epoll_ctx::Start() {
  if (!has_channel()) {
    ZK_LOGE("zk_asio_epoll:no message channel");
    return false;
  }
  std::lock_guard<std::mutex> lk(start_mu);
  if (started) {
    ZK_LOGE("zk_asio_epoll:already started");
    return false;
  }
  std::unique_ptr<zk_fd_poll_engine> e;
  if (select_mode) {
    e = std::make_unique<zk_fd_select_engine>();
  } else {
    e = std::make_unique<zk_fd_epoll_engine>();
  }
  if (!e->Open(msg_rx)) return false;  // the engine logged why
  engine = std::move(e);
  quit.store(false);
  running.store(true);
  try {
    thread = std::thread([this] { Run(); });
  } catch (const std::exception& ex) {
    ZK_LOGE("exception %s", ex.what());
    running.store(false);
    engine.reset();
    return false;
  }
  started = true;
  started_fast.store(true, std::memory_order_release);
  return true;
}

bool zk_fd_epoll_svc::fd_epoll_ctx::PostMsg(const t_ep_ctrl_msg& msg) {
  if (!has_channel()) {
    ZK_LOGE("zk_asio_epoll:no message channel");
    return false;
  }
  if (t_service == this) {
    own_q.push_back(msg);
    return true;
  }
  if (!started_fast.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(start_mu);
    if (!started) {
      pending.push_back(msg);
      return true;
    }
  }
  for (;;) {
    // Started, and the loop has ended: nothing would ever read the message, so it counts as sent
    // (also for a sender that waited for room while the loop ended).
    if (!running.load()) return true;
    const ssize_t n = ::send(msg_tx, &msg, sizeof msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<size_t>(n) != sizeof msg) {
        ZK_LOGE("q4_vi_v4l2:Post %u", static_cast<unsigned>(n));
        return false;
      }
      return true;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // The service is draining its queue: wait for room rather than drop the message.
      pollfd p{msg_tx, POLLOUT, 0};
      ::poll(&p, 1, kSendPollMs);
      continue;
    }
    const std::string why = "send_to: " + err_text(e);
    ZK_LOGE("zk_asio_epoll:%s", why.c_str());
    return false;
  }
}

int zk_fd_epoll_svc::fd_epoll_ctx::Apply(const t_ep_ctrl_msg& msg) {
  switch (msg.op) {
    case EP_MSG_STOP:
      return -1;
    case EP_MSG_ADD:
      engine->Add(msg.fd, msg.events);
      callbacks[msg.fd] = msg.cb_ctx;
      break;
    case EP_MSG_DEL:
      engine->Remove(msg.fd);
      callbacks.erase(msg.fd);
      break;
    case EP_MSG_MOD:
      engine->Modify(msg.fd, msg.events);
      break;
    default:
      break;
  }
  return 0;
}

int zk_fd_epoll_svc::fd_epoll_ctx::CbStub(const void* ctx, int fd, int) {
  auto* self = static_cast<fd_epoll_ctx*>(const_cast<void*>(ctx));
  t_ep_ctrl_msg msg;
  for (;;) {
    // MSG_TRUNC reports the datagram's real length, so a longer one is caught by the size check.
    const ssize_t n = ::recv(fd, &msg, sizeof msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return 0;
      const std::string why = "receive: " + err_text(e);
      x_log_entry(ZK_LOG_ERROR, "ProcMsg", __LINE__, "zk_asio_epoll:%s", why.c_str());
      return 0;
    }
    if (static_cast<size_t>(n) != sizeof msg) continue;
    if (self->Apply(msg) == -1) return -1;
  }
}

bool zk_fd_epoll_svc::fd_epoll_ctx::ApplyQueued(std::vector<t_ep_ctrl_msg>& msgs) {
  for (const auto& m : msgs) {
    if (Apply(m) == -1) return false;
  }
  return true;
}

bool zk_fd_epoll_svc::fd_epoll_ctx::ApplyOwn() {
  while (!own_q.empty()) {
    const t_ep_ctrl_msg m = own_q.front();
    own_q.pop_front();
    if (Apply(m) == -1) {
      quit.store(true);
      return false;
    }
  }
  return true;
}

void zk_fd_epoll_svc::fd_epoll_ctx::IdlePass() {
  // Callbacks cannot change the table while it is walked: their posts wait in own_q.
  for (auto& kv : callbacks) {
    t_ep_callback_ctx& r = kv.second;
    if (r.idle_ticks == 0) continue;
    if (r.idle_count + 1u < r.idle_ticks) {
      ++r.idle_count;
    } else {
      r.idle_count = 0;
      zk_guarded_call(engine->log_name(), __LINE__, r.cb, r.ctx, kv.first, 0);
    }
  }
}

void zk_fd_epoll_svc::fd_epoll_ctx::WaitFailed(int err) {
  const unsigned long long now = zk::osal::get_tickcount64(1);
  if (!err_logged || now - last_err_log_ms >= 1000u) {
    err_logged = true;
    last_err_log_ms = now;
    // The engine's name goes with the line, as if its loop logged it itself.
    x_log_entry(ZK_LOG_ERROR, engine->log_name(), __LINE__, "zk_asio_epoll:%s %d errno %d %s", engine->wait_name(),
                -1, err, err_text(err).c_str());
  }
  backoff_ms = backoff_ms == 0 ? kBackoffFirstMs : (backoff_ms * 2 > kBackoffMaxMs ? kBackoffMaxMs : backoff_ms * 2);
  pollfd p{msg_rx, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(backoff_ms)) > 0) {
    if (CbStub(this, msg_rx, 0) == -1) {
      quit.store(true);
      return;
    }
    ApplyOwn();
  }
}

void zk_fd_epoll_svc::fd_epoll_ctx::Run() {
  t_service = this;
  pthread_setname_np(pthread_self(), engine->thread_name());
  // The descriptor callbacks are application code (see zk_executor::ThreadProc).
  const zk::osal::zk_alt_stack alt_stack;
  // Edge-triggered: CbStub reads the socket empty every time it is called.
  engine->Add(msg_rx, EPOLLIN | EPOLLET);
  callbacks[msg_rx] = t_ep_callback_ctx{this, &CbStub, 0, 0};

  std::vector<t_ep_ctrl_msg> early;
  {
    std::lock_guard<std::mutex> lk(start_mu);
    early.swap(pending);
  }
  if (!ApplyQueued(early)) quit.store(true);
  if (!quit.load()) ApplyOwn();

  std::vector<zk_fd_ready> ready;
  std::vector<int> gone;
  while (!quit.load()) {
    const zk_fd_poll_engine::wait_result r = engine->Wait(kWaitMs, ready, gone);
    if (r == zk_fd_poll_engine::wait_result::failed) {
      const int e = errno;
      if (e == EINTR) continue;
      WaitFailed(e);
      continue;
    }
    backoff_ms = 0;
    for (const int fd : gone) callbacks.erase(fd);
    if (r == zk_fd_poll_engine::wait_result::timeout) {
      IdlePass();
      ApplyOwn();
      continue;
    }
    for (const zk_fd_ready& rd : ready) {
      // Looked up afresh: a message applied earlier in this batch may have changed the table.
      const auto it = callbacks.find(rd.fd);
      if (it == callbacks.end()) continue;
      if (rd.fd == msg_rx) {
        if (CbStub(this, rd.fd, rd.events) == -1) {
          quit.store(true);
          break;
        }
        continue;
      }
      const t_ep_callback_ctx rec = it->second;
      zk_guarded_call(engine->log_name(), __LINE__, rec.cb, rec.ctx, rd.fd, rd.events);
    }
    if (!quit.load()) ApplyOwn();
  }
  engine->Close();
  running.store(false);
  t_service = nullptr;
}

zk_fd_epoll_svc::zk_fd_epoll_svc(bool select_mode) : m_ctx(std::make_shared<fd_epoll_ctx>(select_mode)) {}

zk_fd_epoll_svc::~zk_fd_epoll_svc() = default;

bool zk_fd_epoll_svc::Start() { return m_ctx->Start(); }

bool zk_fd_epoll_svc::Stop() { return m_ctx->PostMsg(make_msg(EP_MSG_STOP, 0, 0)); }

bool zk_fd_epoll_svc::FdAdd(int fd, int events, const void* ctx, t_ep_callback cb, unsigned idle_ticks) {
  if (m_ctx->select_mode && !zk_fd_select_engine::in_range(fd)) {
    ZK_LOGE("zk_asio_epoll:fd %d out of select range", fd);
    return false;
  }
  t_ep_ctrl_msg m = make_msg(EP_MSG_ADD, fd, events);
  m.cb_ctx.ctx = ctx;
  m.cb_ctx.cb = cb;
  m.cb_ctx.idle_ticks = idle_ticks;
  m.cb_ctx.idle_count = 0;
  return m_ctx->PostMsg(m);
}

bool zk_fd_epoll_svc::FdMod(int fd, int events) { return m_ctx->PostMsg(make_msg(EP_MSG_MOD, fd, events)); }

bool zk_fd_epoll_svc::FdDel(int fd) { return m_ctx->PostMsg(make_msg(EP_MSG_DEL, fd, 0)); }

}  // namespace asio
}  // namespace zk

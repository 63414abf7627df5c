#include "zk/asio/svc/zk_fd_epoll_svc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zk/log/zk_log.h"
#include "zk/osal/zk_osal_utils.h"

namespace zk {
namespace asio {
namespace {

constexpr int kMaxEvents = 32;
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

void invoke(t_ep_callback cb, const void* ctx, int fd, int events) {
  if (cb == nullptr) return;
  try {
    cb(ctx, fd, events);
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
  } catch (...) {
    ZK_LOGE("exception %s", "unknown");
  }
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
  void EpollThread(int epfd);
  void SelectThread();
  // Applies one message on the service thread; -1 for a stop.
  int Apply(const t_ep_ctrl_msg& msg, int epfd);
  // Apply what was posted before Start, and what callbacks posted; false when a stop was met.
  bool ApplyQueued(std::vector<t_ep_ctrl_msg>& msgs, int epfd);
  bool ApplyOwn(int epfd);
  void IdlePass();
  // After a failed wait: log at most once a second and back off, still reading messages (a stray
  // descriptor makes every wait fail, and only an FdDel can mend that).
  void WaitFailed(const char* what, int rc, int err, int epfd);
  void WaitSucceeded() { backoff_ms = 0; }

  std::mutex start_mu;  // guards thread, started, pending
  std::thread thread;
  bool started = false;
  std::atomic<bool> started_fast{false};
  std::vector<t_ep_ctrl_msg> pending;  // posted before Start, applied first by the thread

  // Connected local datagram pair: tx for posting, rx read by the service thread. Nobody outside
  // this object can address either end, and a full receiver blocks the sender instead of dropping.
  int msg_rx = -1;
  int msg_tx = -1;

  std::map<int, t_ep_callback_ctx> callbacks;  // service thread only
  std::deque<t_ep_ctrl_msg> own_q;            // posted by callbacks; service thread only
  std::vector<int> ready;                     // select engine scratch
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
  int epfd = -1;
  if (select_mode) {
    if (msg_rx >= FD_SETSIZE) {
      ZK_LOGE("zk_asio_epoll:fd %d out of select range", msg_rx);
      return false;
    }
  } else {
    epfd = ::epoll_create(kMaxEvents);
    if (epfd < 0) {
      const int e = errno;
      ZK_LOGE("zk_asio_epoll:epoll_create %d errno %d %s", epfd, e, err_text(e).c_str());
      return false;
    }
    ::fcntl(epfd, F_SETFD, FD_CLOEXEC);
  }
  quit.store(false);
  running.store(true);
  try {
    if (select_mode) {
      thread = std::thread([this] { SelectThread(); });
    } else {
      thread = std::thread([this, epfd] { EpollThread(epfd); });
    }
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
    running.store(false);
    if (epfd >= 0) ::close(epfd);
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
    if ((e == EAGAIN || e == EWOULDBLOCK) && running.load()) {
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

int zk_fd_epoll_svc::fd_epoll_ctx::Apply(const t_ep_ctrl_msg& msg, int epfd) {
  switch (msg.op) {
    case EP_MSG_STOP:
      return -1;
    case EP_MSG_ADD: {
      if (!select_mode) {
        epoll_event ev{};
        ev.events = static_cast<uint32_t>(msg.events);
        ev.data.fd = msg.fd;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, msg.fd, &ev);  // an existing registration keeps its mask
      }
      callbacks[msg.fd] = msg.cb_ctx;
      break;
    }
    case EP_MSG_DEL:
      if (!select_mode) ::epoll_ctl(epfd, EPOLL_CTL_DEL, msg.fd, nullptr);
      callbacks.erase(msg.fd);
      break;
    case EP_MSG_MOD:
      if (!select_mode) {
        epoll_event ev{};
        ev.events = static_cast<uint32_t>(msg.events);
        ev.data.fd = msg.fd;
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, msg.fd, &ev);
      }
      break;
    default:
      break;
  }
  return 0;
}

int zk_fd_epoll_svc::fd_epoll_ctx::CbStub(const void* ctx, int fd, int events) {
  auto* self = static_cast<fd_epoll_ctx*>(const_cast<void*>(ctx));
  // The epoll engine passes its epoll descriptor in place of the events.
  const int epfd = self->select_mode ? -1 : events;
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
    if (self->Apply(msg, epfd) == -1) return -1;
  }
}

bool zk_fd_epoll_svc::fd_epoll_ctx::ApplyQueued(std::vector<t_ep_ctrl_msg>& msgs, int epfd) {
  for (const auto& m : msgs) {
    if (Apply(m, epfd) == -1) return false;
  }
  return true;
}

bool zk_fd_epoll_svc::fd_epoll_ctx::ApplyOwn(int epfd) {
  while (!own_q.empty()) {
    const t_ep_ctrl_msg m = own_q.front();
    own_q.pop_front();
    if (Apply(m, epfd) == -1) {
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
      invoke(r.cb, r.ctx, kv.first, 0);
    }
  }
}

void zk_fd_epoll_svc::fd_epoll_ctx::WaitFailed(const char* what, int rc, int err, int epfd) {
  const unsigned long long now = zk::osal::get_tickcount64(1);
  if (!err_logged || now - last_err_log_ms >= 1000u) {
    err_logged = true;
    last_err_log_ms = now;
    // The caller's name goes with the line, as if it logged it itself.
    x_log_entry(ZK_LOG_ERROR, select_mode ? "SelectThread" : "EpollThread", __LINE__,
                "zk_asio_epoll:%s %d errno %d %s", what, rc, err, err_text(err).c_str());
  }
  backoff_ms = backoff_ms == 0 ? kBackoffFirstMs : (backoff_ms * 2 > kBackoffMaxMs ? kBackoffMaxMs : backoff_ms * 2);
  pollfd p{msg_rx, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(backoff_ms)) > 0) {
    if (CbStub(this, msg_rx, select_mode ? 1 : epfd) == -1) {
      quit.store(true);
      return;
    }
    ApplyOwn(epfd);
  }
}

void zk_fd_epoll_svc::fd_epoll_ctx::EpollThread(int epfd) {
  t_service = this;
  pthread_setname_np(pthread_self(), "epoll_svc");
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = msg_rx;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, msg_rx, &ev);
  callbacks[msg_rx] = t_ep_callback_ctx{this, &CbStub, 0, 0};

  std::vector<t_ep_ctrl_msg> early;
  {
    std::lock_guard<std::mutex> lk(start_mu);
    early.swap(pending);
  }
  if (!ApplyQueued(early, epfd)) quit.store(true);
  if (!quit.load()) ApplyOwn(epfd);

  epoll_event evs[kMaxEvents];
  while (!quit.load()) {
    const int n = ::epoll_wait(epfd, evs, kMaxEvents, kWaitMs);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      WaitFailed("epoll_wait", n, e, epfd);
      continue;
    }
    WaitSucceeded();
    if (n == 0) {
      IdlePass();
      ApplyOwn(epfd);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      const auto it = callbacks.find(fd);
      if (it == callbacks.end()) continue;
      if (fd == msg_rx) {
        if (CbStub(this, fd, epfd) == -1) {
          quit.store(true);
          break;
        }
        continue;
      }
      const t_ep_callback_ctx r = it->second;
      invoke(r.cb, r.ctx, fd, static_cast<int>(evs[i].events));
    }
    if (!quit.load()) ApplyOwn(epfd);
  }
  ::close(epfd);
  running.store(false);
  t_service = nullptr;
  ZK_LOGI("zk_asio_epoll: EpollThread end");
}

void zk_fd_epoll_svc::fd_epoll_ctx::SelectThread() {
  t_service = this;
  pthread_setname_np(pthread_self(), "select_svc");
  callbacks[msg_rx] = t_ep_callback_ctx{this, &CbStub, 0, 0};

  std::vector<t_ep_ctrl_msg> early;
  {
    std::lock_guard<std::mutex> lk(start_mu);
    early.swap(pending);
  }
  if (!ApplyQueued(early, -1)) quit.store(true);
  if (!quit.load()) ApplyOwn(-1);

  while (!quit.load()) {
    fd_set rs;
    FD_ZERO(&rs);
    int maxfd = -1;
    // Every key is in 0..FD_SETSIZE-1: FdAdd refuses the others.
    for (const auto& kv : callbacks) {
      FD_SET(kv.first, &rs);
      if (kv.first > maxfd) maxfd = kv.first;
    }
    timeval tv{1, 0};
    const int n = ::select(maxfd + 1, &rs, nullptr, nullptr, &tv);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      WaitFailed("select", n, e, -1);
      continue;
    }
    WaitSucceeded();
    if (n == 0) {
      IdlePass();
      ApplyOwn(-1);
      continue;
    }
    // Noted first: the message stub may change the table while the ready ones are called.
    ready.clear();
    for (const auto& kv : callbacks) {
      if (FD_ISSET(kv.first, &rs)) ready.push_back(kv.first);
    }
    for (const int fd : ready) {
      const auto it = callbacks.find(fd);
      if (it == callbacks.end()) continue;
      if (fd == msg_rx) {
        if (CbStub(this, fd, 1) == -1) {
          quit.store(true);
          break;
        }
        continue;
      }
      const t_ep_callback_ctx r = it->second;
      invoke(r.cb, r.ctx, fd, 1);
    }
    if (!quit.load()) ApplyOwn(-1);
  }
  running.store(false);
  t_service = nullptr;
}

zk_fd_epoll_svc::zk_fd_epoll_svc(bool select_mode) : m_ctx(std::make_shared<fd_epoll_ctx>(select_mode)) {}

zk_fd_epoll_svc::~zk_fd_epoll_svc() = default;

bool zk_fd_epoll_svc::Start() { return m_ctx->Start(); }

bool zk_fd_epoll_svc::Stop() { return m_ctx->PostMsg(make_msg(EP_MSG_STOP, 0, 0)); }

bool zk_fd_epoll_svc::FdAdd(int fd, int events, const void* ctx, t_ep_callback cb, unsigned idle_ticks) {
  if (m_ctx->select_mode && (fd < 0 || fd >= FD_SETSIZE)) {
    // FD_SET outside the set's bits would write past it.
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

#include "zk/asio/svc/zk_inotify.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "asio/svc/zk_inotify_probe.h"
#include "osal/zk_callback_guard.h"
#include "zk/asio/svc/zk_fd_epoll_svc.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {
namespace {

constexpr const char kMaskLetters[] = "acew0rmyndDM uox";
constexpr uint32_t kAllEvents = 0xFFF;
constexpr size_t kHeaderSize = 16;  // wd, mask, cookie, len: four 32-bit fields

// The callback of every event is logged as the event procedure's.
#define ZK_EV_LOGE(fmt, ...) x_log_entry(ZK_LOG_ERROR, "EventProc", __LINE__, fmt, ##__VA_ARGS__)

void* wd_key(int wd) { return reinterpret_cast<void*>(static_cast<intptr_t>(wd)); }
int wd_int(void* key) { return static_cast<int>(reinterpret_cast<intptr_t>(key)); }

bool path_exists(const std::string& p) { return !p.empty() && ::access(p.c_str(), F_OK) == 0; }

void letters_of(uint32_t mask, char (&out)[17]) {
  size_t n = 0;
  for (unsigned bit = 0; bit < 16; ++bit) {
    if ((mask & (1u << bit)) != 0) out[n++] = kMaskLetters[bit];
  }
  out[n] = '\0';
}

struct report {
  void* wd;
  zk_notify_cb cb;
  void* user;
  std::string name;
  const char* letters;  // for poll reports
  int mask;
};

// Every callback is made by the event procedure, so its guard logs under that name.
void call(const report& r, const char* letters) {
  zk_guarded_call("EventProc", __LINE__, r.cb, r.wd, r.user, r.name.c_str(), letters, r.mask);
}

}  // namespace

class zk_inotify::zk_inotify_ctx {
 public:
  zk_inotify_ctx() = default;
  ~zk_inotify_ctx();
  zk_inotify_ctx(const zk_inotify_ctx&) = delete;
  zk_inotify_ctx& operator=(const zk_inotify_ctx&) = delete;

  int Start();
  int Stop();
  int AddWatch(const char* path, const char* letters, void* user, zk_notify_cb cb, const char* poll_path,
               unsigned poll_period);
  int RemoveWatch(void* wd);
  size_t records();

 private:
  static int EpollCb(const void* ctx, int fd, int events);
  void Poll();
  void ReadEvents(int fd);

  const char* const mask_letters = kMaskLetters;
  int inotify_fd = -1;  // -1 while there is none
  std::mutex mu;        // guards watches, stale, svc and inotify_fd
  std::map<void*, zk_notify_cb_ctx> watches;
  // Records kept from before the last Stop: their kernel watches died with the old descriptor, so
  // a new watch that gets the same number must start from a fresh record.
  std::set<void*> stale;
  std::shared_ptr<zk_fd_epoll_svc> svc;
};

zk_inotify::zk_inotify_ctx::~zk_inotify_ctx() {
  Stop();
  watches.clear();
}

int zk_inotify::zk_inotify_ctx::Start() {
  std::lock_guard<std::mutex> lk(mu);
  if (svc) {
    ZK_LOGE("inotify already started");
    return -1;
  }
  svc = std::make_shared<zk_fd_epoll_svc>(false);
  if (!svc->Start()) return -1;  // the service logged why
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    ZK_LOGE("inotify_init failed %d", errno);
    return -1;
  }
  inotify_fd = fd;
  svc->FdAdd(fd, 1, this, &EpollCb, 1);
  return 0;
}

int zk_inotify::zk_inotify_ctx::Stop() {
  std::shared_ptr<zk_fd_epoll_svc> s;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!svc) return -1;
    s.swap(svc);
  }
  // Unlocked: the service thread may be waiting for the mutex inside EpollCb.
  s->Stop();
  s.reset();  // joins the service thread
  std::lock_guard<std::mutex> lk(mu);
  if (inotify_fd >= 0) ::close(inotify_fd);
  inotify_fd = -1;
  for (const auto& kv : watches) stale.insert(kv.first);
  return 0;
}

int zk_inotify::zk_inotify_ctx::AddWatch(const char* path, const char* letters, void* user, zk_notify_cb cb,
                                         const char* poll_path, unsigned poll_period) {
  uint32_t mask = 0;
  if (letters == nullptr) {
    mask = kAllEvents;
  } else {
    for (const char* p = letters; *p != '\0'; ++p) {
      const char* hit = std::strchr(mask_letters, *p);
      if (hit != nullptr) mask |= 1u << static_cast<unsigned>(hit - mask_letters);
    }
  }
  int wd;
  int err = 0;
  {
    // The kernel watch and its record appear under one lock, so an event that arrives at once
    // always finds the record (without it the watch would be removed as unknown).
    std::lock_guard<std::mutex> lk(mu);
    wd = path != nullptr ? ::inotify_add_watch(inotify_fd, path, mask) : -1;
    if (wd < 0) {
      err = path != nullptr ? errno : EFAULT;
    } else {
      void* key = wd_key(wd);
      auto it = watches.find(key);
      if (it != watches.end() && stale.erase(key) != 0) it->second = zk_notify_cb_ctx{};
      zk_notify_cb_ctx& r = watches[key];
      r.cb = cb;
      r.user = user;
      if (poll_path != nullptr && poll_period != 0) {
        r.poll_path = poll_path;
        r.poll_ticks = poll_period;
      }
    }
  }
  if (wd < 0) {
    ZK_LOGE("inotify_add_watch failed %d %s", err, path != nullptr ? path : "(null)");
    return 0;
  }
  return wd;
}

int zk_inotify::zk_inotify_ctx::RemoveWatch(void* wd) {
  int rc;
  int err = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    const bool was_stale = stale.erase(wd) != 0;
    watches.erase(wd);
    // A stale number belongs to no watch of the current descriptor.
    rc = was_stale ? -1 : ::inotify_rm_watch(inotify_fd, wd_int(wd));
    if (rc != 0) err = was_stale ? EINVAL : errno;
  }
  if (rc != 0) ZK_LOGE("inotify_rm_watch failed %d %d", err, wd_int(wd));
  return rc;
}

int zk_inotify::zk_inotify_ctx::EpollCb(const void* ctx, int fd, int events) {
  auto* self = static_cast<zk_inotify_ctx*>(const_cast<void*>(ctx));
  int own;
  {
    std::lock_guard<std::mutex> lk(self->mu);
    own = self->inotify_fd;
  }
  if (fd != own) {
    ZK_EV_LOGE("Invalid FD:%d %d", fd, own);
    return 0;
  }
  if (events == 0) {
    self->Poll();
  } else if ((events & 1) != 0) {
    self->ReadEvents(fd);
  } else {
    ZK_EV_LOGE("Invalid EV:%d %d 0x%X", fd, fd, static_cast<unsigned>(events));
  }
  return 0;
}

void zk_inotify::zk_inotify_ctx::Poll() {
  std::vector<report> out;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& kv : watches) {
      zk_notify_cb_ctx& r = kv.second;
      if (r.poll_ticks == 0) continue;
      if (r.poll_count + 1u < r.poll_ticks) {
        ++r.poll_count;
        continue;
      }
      r.poll_count = 0;
      const bool now = path_exists(r.poll_path);
      if (now == r.exists) continue;
      r.exists = now;
      out.push_back(report{kv.first, r.cb, r.user, r.poll_path, now ? "n" : "d", now ? IN_CREATE : IN_DELETE});
    }
  }
  for (const auto& r : out) call(r, r.letters);
}

void zk_inotify::zk_inotify_ctx::ReadEvents(int fd) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
  // At least one record with the longest name, so a single read never fails for lack of room.
  size_t size = sizeof(inotify_event) + NAME_MAX + 1;
  if (avail > 0 && static_cast<size_t>(avail) > size) size = static_cast<size_t>(avail);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return;
  const ssize_t got = ::read(fd, buf.get(), size);
  if (got <= 0) return;
  const size_t n = static_cast<size_t>(got);

  size_t off = 0;
  while (n - off >= kHeaderSize) {
    int32_t wd;
    uint32_t mask, cookie, len;
    std::memcpy(&wd, buf.get() + off, 4);
    std::memcpy(&mask, buf.get() + off + 4, 4);
    std::memcpy(&cookie, buf.get() + off + 8, 4);
    std::memcpy(&len, buf.get() + off + 12, 4);
    (void)cookie;
    if (len > n - off - kHeaderSize) break;
    const char* name = buf.get() + off + kHeaderSize;
    off += kHeaderSize + len;
    if (mask == 0) continue;

    char letters[17];
    letters_of(mask, letters);
    const std::string nm(name, strnlen(name, len));
    std::vector<report> out;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (wd == -1) {
        // The kernel queue overflowed and events were lost: every live watch must rescan.
        for (const auto& kv : watches) {
          if (stale.count(kv.first) == 0) out.push_back(report{kv.first, kv.second.cb, kv.second.user, nm, nullptr, static_cast<int>(mask)});
        }
      } else {
        auto it = watches.find(wd_key(wd));
        const bool ended = (mask & IN_IGNORED) != 0;  // the kernel dropped the watch
        if (it == watches.end()) {
          if (!ended) ::inotify_rm_watch(fd, wd);
        } else {
          zk_notify_cb_ctx& r = it->second;
          if (r.poll_ticks != 0) r.exists = path_exists(r.poll_path);
          out.push_back(report{it->first, r.cb, r.user, nm, nullptr, static_cast<int>(mask)});
          // Its last event: a record kept now would only collect overflow reports.
          if (ended) watches.erase(it);
        }
      }
    }
    for (const auto& r : out) call(r, letters);
  }
}

size_t zk_inotify::zk_inotify_ctx::records() {
  std::lock_guard<std::mutex> lk(mu);
  return watches.size();
}

size_t zk_inotify_probe::records(const zk_inotify& w) { return w.m_ctx->records(); }

zk_inotify::zk_inotify() : m_ctx(std::make_shared<zk_inotify_ctx>()) {}

zk_inotify::~zk_inotify() = default;

int zk_inotify::Start() { return m_ctx->Start(); }

int zk_inotify::Stop() { return m_ctx->Stop(); }

int zk_inotify::AddWatch(const char* path, const char* letters, void* user, zk_notify_cb cb, const char* poll_path,
                         unsigned poll_period) {
  return m_ctx->AddWatch(path, letters, user, cb, poll_path, poll_period);
}

int zk_inotify::RemoveWatch(void* wd) { return m_ctx->RemoveWatch(wd); }

}  // namespace asio
}  // namespace zk

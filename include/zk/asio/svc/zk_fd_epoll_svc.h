// Watches raw descriptors on one thread of its own ("epoll_svc" or "select_svc") and calls a plain
// function for every ready descriptor and, on request, after runs of quiet seconds. Registrations
// may be posted from any thread and are applied on the service thread in the order sent; every
// callback runs on the service thread. The caller owns the object and its descriptors (the service
// never closes them; call FdDel before closing one, and since FdDel is applied on the service
// thread, close the descriptor once it has been: from a callback of this service, or after
// destroying the service); destroying the object stops and joins the thread, so a callback must
// never destroy its own service.
#pragma once

#include <cstdint>
#include <memory>

#include "zk/zk_export.h"

namespace zk {
namespace asio {

// Called with the registration's context, the descriptor and the events: the epoll mask the kernel
// reported (epoll engine), 1 (select engine, readable) or 0 (idle call). The result is ignored.
typedef int (*t_ep_callback)(const void* ctx, int fd, int events);

struct t_ep_callback_ctx {
  const void* ctx;
  t_ep_callback cb;
  uint32_t idle_ticks;  // quiet periods between idle calls; 0 = none
  uint32_t idle_count;  // quiet periods counted since the last idle call
};

enum : int32_t {
  EP_MSG_STOP = 1,
  EP_MSG_ADD = 2,
  EP_MSG_DEL = 3,
  EP_MSG_MOD = 4,
};

// One control message, carried as one datagram inside this process (it holds raw pointers).
struct t_ep_ctrl_msg {
  t_ep_callback_ctx cb_ctx;  // set for an add, zero otherwise
  int32_t op;
  int32_t fd;      // 0 for a stop
  int32_t events;  // epoll mask for an add or a modify, 0 otherwise
};
static_assert(sizeof(void*) != 4 || sizeof(t_ep_ctrl_msg) == 28, "control message layout (32-bit)");
static_assert(sizeof(void*) != 8 || sizeof(t_ep_ctrl_msg) == 40, "control message layout (64-bit)");

class ZK_API zk_fd_epoll_svc {
 public:
  // select_mode true picks the select engine (descriptors 0 to 1023, readability only).
  explicit zk_fd_epoll_svc(bool select_mode);
  ~zk_fd_epoll_svc();
  zk_fd_epoll_svc(const zk_fd_epoll_svc&) = delete;
  zk_fd_epoll_svc& operator=(const zk_fd_epoll_svc&) = delete;

  // Starts the service thread once; false without a message channel, when the engine cannot be
  // set up, or when already started.
  bool Start();
  // The posting operations return once the message is handed over (before it is applied) and
  // false only when it was not delivered. Once the service thread has ended (after a Stop) they
  // return true and nothing is applied. Callbacks may post to their own service.
  bool Stop();
  bool FdAdd(int fd, int events, const void* ctx, t_ep_callback cb, unsigned idle_ticks);
  bool FdMod(int fd, int events);
  bool FdDel(int fd);

  class fd_epoll_ctx;

 private:
  std::shared_ptr<fd_epoll_ctx> m_ctx;
};

}  // namespace asio
}  // namespace zk

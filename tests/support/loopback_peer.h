// Plain POSIX loopback sockets for tests: a listener, a connector, bounded reads, a reserved port and
// the ports this process listens on. Everything binds to 127.0.0.1 only. The descriptor counts of
// leak checks are in open_fds.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/open_fds.h"

namespace zk_test {

inline sockaddr_in loopback_addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1:port (0: the system chooses); -1 on failure. *bound gets the port.
// With backlog 0 the kernel queues one connection that nobody accepts and drops the handshakes
// after it, so a later connect stays pending.
inline int posix_listen(uint16_t port, uint16_t* bound, int backlog = 128) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_addr(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// A socket bound to 127.0.0.1 on a port the system chose, with SO_REUSEADDR, not listening:
// connects to the port are refused, and neither the system's choice of a port (bind to port 0,
// the local port of a connect) in any process nor a bind without SO_REUSEADDR can take the port,
// until ::listen(fd, n) makes it a listener. A listener that sets SO_REUSEADDR (the library's
// servers and nng's, posix_listen) may still bind and listen on it: Linux lets sockets with
// SO_REUSEADDR share a port while at most one of them listens. -1 on failure. *bound gets the port.
inline int posix_reserve_port(uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_addr(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

// A port held for as long as the object lives (see posix_reserve_port), for a test that names a
// port before something listens on it, or one where nothing may listen. A port merely found free
// and let go is not enough: tests of other processes run at the same time and their sockets may
// take it meanwhile, as the local port of a connect among others, and a connect to a port nothing
// listens on may even come out of it and so reach itself.
class reserved_port {
 public:
  reserved_port() : m_fd(posix_reserve_port(&m_port)) {}
  ~reserved_port() { release(); }
  reserved_port(const reserved_port&) = delete;
  reserved_port& operator=(const reserved_port&) = delete;

  bool ok() const { return m_fd >= 0; }
  uint16_t port() const { return m_port; }
  std::string text() const { return std::to_string(m_port); }
  // Lets the port go, once a listener holds it or the test no longer needs it.
  void release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  uint16_t m_port = 0;
  int m_fd = -1;
};

inline bool wait_readable(int fd, std::chrono::milliseconds deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(deadline.count())) == 1;
}

// Accepts one connection within the deadline; -1 otherwise.
inline int posix_accept(int lfd, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  if (!wait_readable(lfd, deadline)) return -1;
  return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A blocking connection to 127.0.0.1:port; -1 on failure.
inline int posix_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback_addr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads until n bytes, the end of the stream, an error or the deadline.
inline std::string recv_n(int fd, size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  std::string out;
  std::vector<char> buf(65536);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, left)) break;
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  return out;
}

// True when the peer ended the stream (end of file or reset) within the deadline.
inline bool peer_closed(int fd, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  char c;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (!wait_readable(fd, std::chrono::milliseconds(50))) continue;
    const ssize_t r = ::recv(fd, &c, 1, 0);
    if (r <= 0) return true;
  }
  return false;
}

// TCP ports (IPv4) on which a socket of this process listens.
inline std::set<uint16_t> own_listening_ports() {
  std::set<unsigned long> inodes;
  for_each_fd([&](int, const std::string& target) {
    unsigned long inode = 0;
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  });
  std::set<uint16_t> ports;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    s >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (st != "0A" || inodes.count(inode) == 0) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

}  // namespace zk_test

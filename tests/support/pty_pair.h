// A pseudo-terminal pair for serial-port tests: the slave's path is what the device opens, the
// master is the far end of the line. Both descriptors are closed with the object.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace zk_test {

class pty_pair {
 public:
  pty_pair() {
    char name[128] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    m_path = name;
  }
  ~pty_pair() {
    close_master();
    close_slave();
  }
  pty_pair(const pty_pair&) = delete;
  pty_pair& operator=(const pty_pair&) = delete;

  const std::string& path() const { return m_path; }
  int master() const { return m_master; }
  // The test's own slave descriptor: keeps the line's settings readable with tcgetattr.
  int slave() const { return m_slave; }

  void close_master() {
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
  }
  void close_slave() {
    if (m_slave >= 0) ::close(m_slave);
    m_slave = -1;
  }

  bool write_master(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads from the master until n bytes arrived or the deadline passed.
  std::string read_master(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{m_master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::read(m_master, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_path;
};

}  // namespace zk_test

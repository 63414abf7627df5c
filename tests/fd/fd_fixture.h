// The descriptor-device tests' fixture: a running executor with a four-slot manager, records
// wired to a callback recorder, the test's own descriptor ends (closed at teardown) and temporary
// files; and a bounded read of what a device sent.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zk/asio/fd/zk_fd_mgr.h>
#include <zk/asio/stream/zk_asio_param_base.h>

#include "support/callback_recorder.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

namespace zk_test {

// Reads from fd until n bytes arrived, the peer ended, or the deadline passed.
inline std::string read_n(int fd, size_t n) {
  std::string out;
  char buf[256];
  wait_until([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) return out.size() >= n;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) out.append(buf, static_cast<size_t>(got));
    return out.size() >= n || got == 0;
  });
  return out;
}

}  // namespace zk_test

class FdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_exec = std::make_shared<zk_test::test_executor>("fd_exec");
    m_exec->Run();
    // The loop has logged its start before any test captures log lines.
    zk_test::run_on(*m_exec, [] {});
    m_mgr = std::make_unique<zk::asio::zk_fd_mgr>(4, m_exec);
  }

  void TearDown() override {
    m_mgr.reset();
    m_exec->Quit();
    m_exec->Join();
    for (int fd : m_fds) ::close(fd);
    for (const auto& f : m_files) ::unlink(f.c_str());
  }

  // Lets what is queued on the executor so far, and what that queues in turn, run: for the first
  // read that Open posts, and to show that nothing else follows.
  void drain() {
    for (int i = 0; i < 3; ++i) zk_test::run_on(*m_exec, [] {});
  }

  std::shared_ptr<zk::asio::zk_asio_param_base> record(bool with_recv = true,
                                                         const std::shared_ptr<zk_test::callback_recorder>& rec = nullptr) {
    auto p = std::make_shared<zk::asio::zk_asio_param_base>();
    (rec ? rec : m_rec)->attach(*p, m_exec,
                                 with_recv ? zk_test::callback_recorder::stream
                                           : zk_test::callback_recorder::error | zk_test::callback_recorder::sent);
    return p;
  }

  // A connected stream socket pair; sv[1] is the test's end, closed at teardown.
  bool socket_pair(int sv[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    keep(sv[1]);
    return true;
  }

  // The test's own ends, closed at teardown (devices close theirs).
  int keep(int fd) {
    m_fds.push_back(fd);
    return fd;
  }
  void drop(int fd) {
    for (auto& f : m_fds) {
      if (f == fd) {
        ::close(f);
        f = -1;
      }
    }
  }

  std::string temp_file(const std::string& content) {
    char tmpl[] = "/tmp/zk_fd_test_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    m_files.push_back(tmpl);
    return tmpl;
  }

  std::shared_ptr<zk_test::test_executor> m_exec;
  std::unique_ptr<zk::asio::zk_fd_mgr> m_mgr;
  std::shared_ptr<zk_test::callback_recorder> m_rec = std::make_shared<zk_test::callback_recorder>();
  std::vector<int> m_fds;
  std::vector<std::string> m_files;
};

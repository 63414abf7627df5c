// Descriptor devices and their manager on real descriptors: pipes, socketpairs, the null device
// and a regular file. Data both ways, end of file, ioctl pass-through, registration failures,
// the manager's handle checks and texts, and the life of a device around its close step.
#include <zk/osal/zk_executor.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/fd/zk_fd_device.h>
#include <zk/asio/fd/zk_fd_mgr.h>
#include <zk/asio/stream/zk_asio_param_base.h>
#include <zk/asio/stream/zk_mgr_context_base.h>

#include "fd/fd_fixture.h"
#include "support/log_capture.h"
#include "support/open_fds.h"
#include "support/callback_recorder.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using zk::asio::zk_asio_param_base;
using zk::asio::zk_fd_device;
using zk::asio::zk_fd_mgr;
using zk::asio::zk_mgr_context_base;
using zk_test::callback_recorder;
using zk_test::fds_open_to;
using zk_test::log_capture;
using zk_test::read_n;
using zk_test::ref_of;
using zk_test::still_open;
using zk_test::test_executor;
using zk_test::wait_until;

namespace {

int tag_of(int handle) { return zk::asio::zk_mgr_context_base::HandleTag(handle); }
int index_of(int handle) { return zk::asio::zk_mgr_context_base::HandleIndex(handle); }

std::string hex(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}


// ---- data ----

TEST_F(FdTest, SocketpairCarriesBytesBothWays) {
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  const auto dev_end = ref_of(sv[0]);
  const int h = m_mgr->Open(sv[0], record());
  EXPECT_EQ(tag_of(h), 4);
  EXPECT_EQ(index_of(h), 0);

  EXPECT_EQ(m_mgr->Write(h, "to peer", 7), 7);
  EXPECT_EQ(read_n(sv[1], 7), "to peer");
  ASSERT_TRUE(wait_until([&] { return m_rec->m_sent.load() == 1; }));
  EXPECT_EQ(m_rec->m_last_queued.load(), 0u);

  ASSERT_EQ(::write(sv[1], "to device", 9), 9);
  ASSERT_TRUE(wait_until([&] { return m_rec->received() == "to device"; }));
  EXPECT_EQ(m_rec->m_last_id.load(), h);
  EXPECT_FALSE(m_rec->m_context_seen.load());
  EXPECT_FALSE(m_rec->m_off_thread.load());

  m_mgr->Close(h);
  EXPECT_FALSE(still_open(dev_end));  // closed when Close returns
  EXPECT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));  // the cancelled read
}

TEST_F(FdTest, PipeEndOfFileReportsAndKeepsTheSlot) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  keep(p[1]);
  const auto read_end = ref_of(p[0]);
  log_capture cap(false);
  const int h = m_mgr->Open(p[0], record());
  ASSERT_EQ(::write(p[1], "piped", 5), 5);
  ASSERT_TRUE(wait_until([&] { return m_rec->received() == "piped"; }));

  drop(p[1]);
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  ASSERT_TRUE(wait_until([&] { return !still_open(read_end); }));  // closed itself
  const auto lines = cap.find("No." + std::to_string(h) + "-fd_" + std::to_string(p[0]) + " ec:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_INFO);
  EXPECT_EQ(lines[0].func, "ReadCompleteInternal");

  // The slot stays until Close by handle; what is written to it now could never leave.
  EXPECT_EQ(m_mgr->Write(h, "late", 4), -1);
  EXPECT_EQ(cap.count("fd_" + std::to_string(p[0]) + " is closed, 4 bytes refused", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(h), 0);
  EXPECT_EQ(m_mgr->Ioctl(h, FIONREAD, nullptr), -1);
  EXPECT_EQ(cap.count("tring to"), 0u);
  m_mgr->Close(h);
  EXPECT_EQ(m_mgr->Write(h, "x", 1), -1);
  EXPECT_EQ(cap.count("tring to write to invalid Worker " + hex(index_of(h))), 1u);
  EXPECT_EQ(m_rec->error_count(), 1u);
}

TEST_F(FdTest, NullDeviceReadsEndAtOnce) {
  log_capture cap(false);
  const size_t before = fds_open_to("/dev/null");
  const int h = m_mgr->Open(std::string("/dev/null"), record());
  EXPECT_EQ(tag_of(h), 4);
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  ASSERT_TRUE(wait_until([&] { return fds_open_to("/dev/null") == before; }));
  EXPECT_EQ(cap.count("No." + std::to_string(h) + "-/dev/null ec:", ZK_LOG_INFO), 1u);
  EXPECT_EQ(cap.count("exception"), 0u);
  EXPECT_EQ(m_mgr->Write(h, "x", 1), -1);  // still in its slot, but closed
  EXPECT_EQ(cap.count("/dev/null is closed", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(cap.count("tring to"), 0u);
  m_mgr->Close(h);
  EXPECT_EQ(m_mgr->Write(h, "x", 1), -1);
  EXPECT_EQ(cap.count("tring to write to invalid Worker"), 1u);
}

TEST_F(FdTest, RegularFileIsReadAndWrittenAtOnce) {
  const std::string path = temp_file("0123456789");
  int h = -1;
  {
    // Held loop: the write is queued right behind the first read and goes to the offset that
    // read leaves, before the end of file closes the device.
    zk_test::loop_gate gate(*m_exec);
    h = m_mgr->Open(path, record());
    EXPECT_EQ(m_mgr->Write(h, "AB", 2), 2);
  }
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  EXPECT_EQ(m_rec->received(), "0123456789");
  EXPECT_EQ(m_rec->m_sent.load(), 1);
  ASSERT_TRUE(wait_until([&] { return fds_open_to(path) == 0; }));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[32] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 12);
  ::close(fd);
  EXPECT_STREQ(buf, "0123456789AB");
  m_mgr->Close(h);
}

TEST_F(FdTest, PathIsOpenedReadWriteOnly) {
  const std::string path = temp_file("");
  int h = -1;
  int flags = -1;
  {
    // Held loop: the empty file's first read (end of file, then the close) waits behind it.
    zk_test::loop_gate gate(*m_exec);
    h = m_mgr->Open(path, record(false));
    int found = -1;
    zk_test::for_fds_open_to(path, [&](int fd) { found = fd; });
    ASSERT_GE(found, 0);
    flags = ::fcntl(found, F_GETFL);
  }
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_EQ(flags & (O_APPEND | O_TRUNC | O_NONBLOCK | O_CREAT), 0);
  m_mgr->Close(h);
}

// ---- ioctl ----

TEST_F(FdTest, IoctlFionreadReturnsWhatWaits) {
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  const int h = m_mgr->Open(sv[0], record());
  drain();  // the first read is outstanding
  {
    // The loop thread is held, so nothing reads what arrives meanwhile.
    zk_test::loop_gate gate(*m_exec);
    ASSERT_EQ(::write(sv[1], "twelve bytes", 12), 12);
    int waiting = -1;
    EXPECT_EQ(m_mgr->Ioctl(h, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 12);
  }
  ASSERT_TRUE(wait_until([&] { return m_rec->received() == "twelve bytes"; }));
  int waiting = -1;
  EXPECT_EQ(m_mgr->Ioctl(h, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  // A request the descriptor does not know: the system's answer, unchanged.
  errno = 0;
  EXPECT_EQ(m_mgr->Ioctl(h, 0x7A7A, nullptr), -1);
  EXPECT_NE(errno, 0);
  m_mgr->Close(h);
}

// ---- failures ----

TEST_F(FdTest, MissingPathIsLoggedAndLeavesAHandle) {
  log_capture cap(false);
  const int h = m_mgr->Open(std::string("/dev/zk_fd_test_no_such_node"), record());
  EXPECT_EQ(tag_of(h), 4);
  const auto lines = cap.find("Open /dev/zk_fd_test_no_such_node = -1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "Open");
  EXPECT_EQ(m_mgr->Ioctl(h, FIONREAD, nullptr), -1);
  EXPECT_EQ(m_mgr->Write(h, "never", 5), -1);  // refused: it could never be sent
  const auto refused = cap.find("/dev/zk_fd_test_no_such_node is closed, 5 bytes refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(h), 0);
  m_mgr->Close(h);
  EXPECT_EQ(cap.count("tring to close"), 0u);
  EXPECT_EQ(m_mgr->Write(h, "x", 1), -1);
}

TEST_F(FdTest, SameDescriptorTwiceFailsTheSecondOnly) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  keep(p[1]);
  const auto read_end = ref_of(p[0]);
  auto second = std::make_shared<callback_recorder>();
  log_capture cap(false);
  const int a = m_mgr->Open(p[0], record());
  const int b = m_mgr->Open(p[0], record(true, second));
  EXPECT_NE(b, -1);
  EXPECT_NE(index_of(a), index_of(b));
  const auto lines = cap.find("exception assign: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "Open");

  m_mgr->Close(b);  // holds no descriptor: the first device keeps it
  drain();
  EXPECT_TRUE(still_open(read_end));
  ASSERT_EQ(::write(p[1], "first", 5), 5);
  ASSERT_TRUE(wait_until([&] { return m_rec->received() == "first"; }));
  EXPECT_EQ(second->received_size(), 0u);
  m_mgr->Close(a);
  ASSERT_TRUE(wait_until([&] { return !still_open(read_end); }));
  EXPECT_EQ(second->error_count(), 0u);
}

TEST_F(FdTest, DescriptorClosedByTheCaller) {
  // A high number: descriptors are handed out lowest first, so no other thread of the process
  // gets this one between the close and the open.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int gone = ::fcntl(p[0], F_DUPFD, 900);
  ASSERT_GE(gone, 900);
  ::close(gone);
  ::close(p[0]);
  ::close(p[1]);
  log_capture cap(false);
  const int h = m_mgr->Open(gone, record());
  EXPECT_EQ(tag_of(h), 4);
  const auto lines = cap.find("exception assign: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "Open");
  EXPECT_EQ(m_mgr->Ioctl(h, FIONREAD, nullptr), -1);
  m_mgr->Close(h);
  drain();
  EXPECT_EQ(m_rec->error_count(), 0u);
}

TEST_F(FdTest, DeviceFromDescriptorIsNamedAfterIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  keep(p[1]);
  const auto read_end = ref_of(p[0]);
  {
    auto dev = std::make_shared<zk_fd_device>(record(false), 0x04000000, p[0]);
    EXPECT_EQ(std::string(dev->GetName()), "fd_" + std::to_string(p[0]));
    EXPECT_TRUE(dev->Open());
    EXPECT_TRUE(dev->Close(false));
    EXPECT_FALSE(still_open(read_end));  // closed when Close returns
    EXPECT_FALSE(dev->Close(false));
  }
  EXPECT_FALSE(still_open(read_end));
}

TEST_F(FdTest, CloseBeforeOpenCompletesKeepsTheDeviceShut) {
  // A close by handle may reach the device while the manager's Open call is still on its way;
  // the open that follows must not start reading on a device nobody holds any more.
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  const auto dev_end = ref_of(sv[0]);
  log_capture cap(false);
  {
    auto dev = std::make_shared<zk_fd_device>(record(), 0x04000000, sv[0]);
    EXPECT_FALSE(dev->Close(false));
    EXPECT_FALSE(dev->Open());
  }
  EXPECT_TRUE(wait_until([&] { return !still_open(dev_end); }));
  const auto lines = cap.find("closed before its open completed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_WARN);
  EXPECT_EQ(lines[0].func, "Open");
}

// ---- the manager's handle checks ----

TEST_F(FdTest, WrongTagsAndEmptySlotsLogTheirTexts) {
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  const auto dev_end = ref_of(sv[0]);
  const int live = m_mgr->Open(sv[0], record());
  const int empty = (4 << 24) | (2 << 16) | 0x1234;  // slot 2 was never used
  const int beyond = (4 << 24) | (200 << 16) | 1;    // 4 slots only
  const int other = (5 << 24) | (index_of(live) << 16) | (live & 0xFFFF);

  struct row {
    int handle;
    const char* text;
    std::string arg;
    const char* write_func;
    const char* close_text;
    const char* close_func;
    const char* ioctl_text;
    std::string ioctl_arg;
  };
  const row rows[] = {
      {other, "Invalid ID ", hex(other), "FindAndCall", "Invalid ID ", "FindAndCall", "Invalid ID ", hex(other)},
      // An index outside the table is an empty slot, like a stale handle.
      {beyond, "tring to write to invalid Worker ", hex(zk::asio::zk_mgr_context_base::HandleIndex(beyond)), "operator()",
       "tring to close invalid Server ", "operator()", "tring to write to invalid Worker ", hex(beyond)},
      {-1, "Invalid ID ", hex(-1), "FindAndCall", "Invalid ID ", "FindAndCall", "Invalid ID ", hex(-1)},
      {empty, "tring to write to invalid Worker ", "2", "operator()", "tring to close invalid Server ", "operator()",
       "tring to write to invalid Worker ", hex(empty)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(hex(r.handle));
    {
      log_capture cap(false);
      EXPECT_EQ(m_mgr->Write(r.handle, "x", 1), -1);
      EXPECT_EQ(m_mgr->GetSizeInTxQueue(r.handle), 0);
      const auto lines = cap.find(r.text);
      ASSERT_EQ(lines.size(), 2u);
      for (const auto& l : lines) {
        EXPECT_EQ(l.msg, r.text + r.arg);
        EXPECT_EQ(l.func, r.write_func);
        EXPECT_EQ(l.level, ZK_LOG_ERROR);
      }
    }
    {
      log_capture cap(false);
      EXPECT_EQ(m_mgr->Ioctl(r.handle, FIONREAD, nullptr), -1);
      const auto lines = cap.find(r.ioctl_text);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].msg, r.ioctl_text + r.ioctl_arg);
      EXPECT_EQ(lines[0].func, "Ioctl");
    }
    {
      log_capture cap(false);
      m_mgr->Close(r.handle);
      const auto lines = cap.find(r.close_text);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].msg, r.close_text + hex(r.handle));
      EXPECT_EQ(lines[0].func, r.close_func);
    }
  }
  // Nothing reached the live device.
  drain();
  EXPECT_TRUE(still_open(dev_end));
  EXPECT_EQ(m_rec->error_count(), 0u);
  m_mgr->Close(live);
}

TEST_F(FdTest, StaleHandleAfterReuseReachesNothing) {
  // The slot of a closed device is taken by a new one; the old handle carries the same index
  // but must get the empty-slot answer for every operation and reach nothing of the new device.
  int old_sv[2];
  ASSERT_TRUE(socket_pair(old_sv));
  const int stale = m_mgr->Open(old_sv[0], record());
  m_mgr->Close(stale);
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  const auto dev_end = ref_of(sv[0]);
  auto fresh_rec = std::make_shared<callback_recorder>();
  const int fresh = m_mgr->Open(sv[0], record(true, fresh_rec));
  ASSERT_EQ(index_of(fresh), index_of(stale));
  ASSERT_NE(fresh, stale);

  struct row {
    const char* op;
    std::function<int()> call;
    int result;
    const char* text;
    std::string arg;
    const char* func;
  };
  const row rows[] = {
      {"Write", [&] { return m_mgr->Write(stale, "stale", 5); }, -1, "tring to write to invalid Worker ",
       hex(index_of(stale)), "operator()"},
      {"GetSizeInTxQueue", [&] { return m_mgr->GetSizeInTxQueue(stale); }, 0, "tring to write to invalid Worker ",
       hex(index_of(stale)), "operator()"},
      {"Ioctl", [&] { return m_mgr->Ioctl(stale, FIONREAD, nullptr); }, -1, "tring to write to invalid Worker ",
       hex(stale), "Ioctl"},
      {"Close",
       [&] {
         m_mgr->Close(stale);
         return 0;
       },
       0, "tring to close invalid Server ", hex(stale), "operator()"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.op);
    log_capture cap(false);
    EXPECT_EQ(r.call(), r.result);
    const auto lines = cap.find(r.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, r.text + r.arg);
    EXPECT_EQ(lines[0].func, r.func);
    EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  }
  // The new device got nothing: no bytes to its peer, no close, no error.
  drain();
  char buf[16];
  EXPECT_EQ(::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_TRUE(still_open(dev_end));
  EXPECT_EQ(fresh_rec->error_count(), 0u);
  EXPECT_EQ(m_mgr->Write(fresh, "fresh", 5), 5);
  EXPECT_EQ(read_n(sv[1], 5), "fresh");
  m_mgr->Close(fresh);
}

TEST_F(FdTest, SlotsRunOutAndAreReused) {
  std::vector<int> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(m_mgr->Open(std::string("/dev/null"), record(false)));
  log_capture cap(false);
  EXPECT_EQ(m_mgr->Open(std::string("/dev/null"), record(false)), -1);
  const auto lines = cap.find("Not available");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "GetOneIdx");
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);

  m_mgr->Close(handles[1]);
  const int again = m_mgr->Open(std::string("/dev/null"), record(false));
  EXPECT_EQ(again & 0xFFFF0000, handles[1] & 0xFFFF0000);
  EXPECT_NE(again, handles[1]);
  handles[1] = again;
  for (int h : handles) m_mgr->Close(h);

  zk_fd_mgr none(0, m_exec);
  EXPECT_EQ(none.Open(std::string("/dev/null"), record(false)), -1);
  EXPECT_EQ(cap.count("Not available"), 2u);
}

TEST_F(FdTest, RecordWithoutExecutorIsRefused) {
  log_capture cap(false);
  EXPECT_EQ(m_mgr->Open(std::string("/dev/null"), nullptr), -1);
  EXPECT_EQ(m_mgr->Open(0, std::make_shared<zk_asio_param_base>()), -1);
  EXPECT_EQ(cap.count("Invalid param", ZK_LOG_ERROR), 2u);
}

// ---- life of a device around its close step ----

TEST_F(FdTest, CloseWhileReadingGivesOneCancellation) {
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  const auto dev_end = ref_of(sv[0]);
  log_capture cap(false);
  const int h = m_mgr->Open(sv[0], record());
  drain();
  m_mgr->Close(h);
  EXPECT_FALSE(still_open(dev_end));  // closed when Close returns
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  drain();
  EXPECT_EQ(m_rec->error_count(), 1u);
  EXPECT_EQ(cap.count(" ec:" + std::to_string(ECANCELED) + " ", ZK_LOG_INFO), 1u);
}

TEST_F(FdTest, DeviceOutlivesTheManagersLastReference) {
  // With the loop held, the slot is emptied while the device's first read and its close step
  // are only queued; a sanitizer build reports it if either ran on a freed device. The close
  // waits for the loop, so it is asked from another thread.
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  const auto dev_end = ref_of(sv[0]);
  std::atomic<bool> closed{false};
  std::thread closer;
  {
    zk_test::loop_gate gate(*m_exec);
    const int h = m_mgr->Open(sv[0], record());
    closer = std::thread([&, h] {
      m_mgr->Close(h);
      closed = true;
    });
    ASSERT_TRUE(wait_until([&] { return m_mgr->Write(h, "x", 1) == -1; }));  // the slot is empty
    EXPECT_FALSE(closed.load());
    EXPECT_TRUE(still_open(dev_end));  // the close step waits behind the held loop
  }
  closer.join();
  EXPECT_FALSE(still_open(dev_end));
}

}  // namespace

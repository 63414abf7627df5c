// The UART manager and its serial ports on real pseudo-terminals: data both ways, the line
// settings as the pty driver keeps them, the open failures and their log lines, the manager's
// return values and the life of a port around its close step.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zk/osal/zk_executor.h>

#include <zk/asio/stream/zk_mgr_context_base.h>
#include <zk/asio/uart/zk_asio_uart_param.h>
#include <zk/asio/uart/zk_serial_port.h>
#include <zk/asio/uart/zk_uart_mgr.h>

#include "support/log_capture.h"
#include "support/open_fds.h"
#include "support/pty_pair.h"
#include "support/callback_recorder.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using zk::asio::SerialPort;
using zk::asio::zk_asio_uart_param;
using zk::asio::zk_uart_mgr;
using zk_test::callback_recorder;
using zk_test::fds_open_to;
using zk_test::log_capture;
using zk_test::pty_pair;
using zk_test::test_executor;
using zk_test::wait_until;

namespace {

constexpr const char* kMissingNode = "/dev/zk_uart_test_no_such_node";

int tag_of(int handle) { return zk::asio::zk_mgr_context_base::HandleTag(handle); }
int index_of(int handle) { return zk::asio::zk_mgr_context_base::HandleIndex(handle); }

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zk_uart_test_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "not a tty", 9), 9);
    ::close(fd);
    m_file = tmpl;

    m_exec = std::make_shared<test_executor>("uart_exec");
    m_exec->Run();
    // The loop has logged its start before any test captures log lines.
    zk_test::run_on(*m_exec, [] {});
    m_paths = {m_pty.path(), kMissingNode, m_file};
    m_mgr = std::make_unique<zk_uart_mgr>(m_paths, m_exec);
  }

  void TearDown() override {
    m_mgr.reset();
    m_exec->Quit();
    m_exec->Join();
    ::unlink(m_file.c_str());
  }

  // Lets everything queued on the executor so far, and what that queues in turn, run: for the
  // first read that Open posts, and to show that nothing else follows.
  void drain() {
    for (int i = 0; i < 3; ++i) zk_test::run_on(*m_exec, [] {});
  }

  std::shared_ptr<zk_asio_uart_param> record(int baud, int bits, int stop, int parity, bool with_recv = true) {
    auto p = std::make_shared<zk_asio_uart_param>();
    p->baud_rate = baud;
    p->character_size = bits;
    p->stop_bits = stop;
    p->parity = parity;
    m_rec->attach(*p, m_exec, with_recv ? callback_recorder::stream : callback_recorder::error | callback_recorder::sent);
    return p;
  }

  // Descriptors of this process on the pty's slave, the test's own included.
  size_t slave_fds() { return fds_open_to(m_pty.path()); }

  termios line() {
    termios t{};
    EXPECT_EQ(::tcgetattr(m_pty.slave(), &t), 0);
    return t;
  }

  pty_pair m_pty;
  std::string m_file;
  std::vector<std::string> m_paths;
  std::shared_ptr<test_executor> m_exec;
  std::unique_ptr<zk_uart_mgr> m_mgr;
  std::shared_ptr<callback_recorder> m_rec = std::make_shared<callback_recorder>();
};

// ---- data and callbacks ----

TEST_F(UartTest, BytesFlowBothWaysOnTheExecutorThread) {
  const size_t before = slave_fds();
  const int h = m_mgr->Open(0, record(115200, 8, 1, 0));
  EXPECT_EQ(tag_of(h), 7);
  EXPECT_EQ(index_of(h), 0);
  EXPECT_EQ(slave_fds(), before + 1);

  EXPECT_EQ(m_mgr->Write(h, "hello", 5), 5);
  EXPECT_EQ(m_pty.read_master(5), "hello");
  ASSERT_TRUE(wait_until([&] { return m_rec->m_sent.load() == 1; }));
  EXPECT_EQ(m_rec->m_last_queued.load(), 0u);

  ASSERT_TRUE(m_pty.write_master("from the line"));
  ASSERT_TRUE(wait_until([&] { return m_rec->received() == "from the line"; }));
  EXPECT_EQ(m_rec->m_last_id.load(), h);
  EXPECT_FALSE(m_rec->m_context_seen.load());
  EXPECT_FALSE(m_rec->m_off_thread.load());

  EXPECT_EQ(m_mgr->Close(h), 1);
  EXPECT_EQ(slave_fds(), before);  // closed when Close returns
}

TEST_F(UartTest, Batch64KiBCompletesOnce) {
  const int h = m_mgr->Open(0, record(9600, 8, 1, 0));
  std::string batch(64 * 1024, '\0');
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<char>('a' + i % 26);

  ASSERT_EQ(m_mgr->Write(h, batch.data(), static_cast<unsigned>(batch.size())), 65536);
  // The pty takes a few KiB at a time; the rest waits in the composed write until read here.
  EXPECT_EQ(m_pty.read_master(batch.size(), std::chrono::seconds(20)), batch);
  ASSERT_TRUE(wait_until([&] { return m_rec->m_sent.load() == 1; }));
  EXPECT_EQ(m_rec->m_last_queued.load(), 0u);
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(h), 0);
  drain();
  EXPECT_EQ(m_rec->m_sent.load(), 1);
  EXPECT_EQ(m_rec->error_count(), 0u);
  EXPECT_EQ(m_mgr->Close(h), 1);
}

TEST_F(UartTest, CloseWhileReadingGivesOneCancellation) {
  log_capture cap(false);
  const size_t before = slave_fds();
  const int h = m_mgr->Open(0, record(19200, 8, 1, 0));
  drain();  // the first read is outstanding now
  EXPECT_EQ(m_mgr->Close(h), 1);
  EXPECT_EQ(slave_fds(), before);  // closed when Close returns
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  drain();
  EXPECT_EQ(m_rec->error_count(), 1u);
  EXPECT_EQ(m_rec->m_last_id.load(), h);
  const std::string cancelled = std::error_code(::asio::error::operation_aborted).message();
  const auto lines = cap.find("No." + std::to_string(h) + "-" + m_pty.path() + " ec:" + std::to_string(ECANCELED));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_INFO);
  EXPECT_EQ(lines[0].func, "ReadCompleteInternal");
  EXPECT_NE(lines[0].msg.find(cancelled), std::string::npos);
  // The handle is gone for every operation.
  EXPECT_EQ(m_mgr->Close(h), 0);
  EXPECT_EQ(m_mgr->Write(h, "x", 1), 0);
  EXPECT_EQ(m_mgr->Flush(h), 0);
}

TEST_F(UartTest, PortThatClosedItselfRefusesWrites) {
  // The line hangs up; the failed read closes the port, which has no way back: bytes written now
  // could never leave, so they are refused rather than queued for ever.
  const int h = m_mgr->Open(0, record(9600, 8, 1, 0));
  ASSERT_EQ(m_mgr->Write(h, "before", 6), 6);
  EXPECT_EQ(m_pty.read_master(6), "before");
  log_capture cap(false);
  m_pty.close_master();
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  // v_OnError runs just before the port closes itself, in the same handler: let it finish.
  zk_test::run_on(*m_exec, [] {});
  EXPECT_EQ(m_mgr->Write(h, "after", 5), -1);
  const auto lines = cap.find(m_pty.path() + " is closed, 5 bytes refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "Write");
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(h), 0);
  EXPECT_EQ(m_mgr->Close(h), 0);  // nothing left to close
}

TEST_F(UartTest, WithoutOnRecvNothingIsRead) {
  const int h = m_mgr->Open(0, record(38400, 8, 1, 0, false));
  EXPECT_EQ(m_mgr->Flush(h), 0);  // open and flushed
  ASSERT_TRUE(m_pty.write_master("stays"));
  int waiting = 0;
  ASSERT_TRUE(wait_until([&] { return ::ioctl(m_pty.slave(), FIONREAD, &waiting) == 0 && waiting == 5; }));
  drain();
  ASSERT_EQ(::ioctl(m_pty.slave(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 5);
  EXPECT_EQ(m_rec->error_count(), 0u);
  EXPECT_EQ(m_mgr->Close(h), 1);
}

// ---- line settings ----

speed_t speed_constant(int baud) {
  switch (baud) {
    case 0: return B0;
    case 50: return B50;
    case 9600: return B9600;
    case 115200: return B115200;
    case 1152000: return B1152000;
    case 4000000: return B4000000;
    default: return static_cast<speed_t>(-1);
  }
}

// The speed the terminal driver keeps when asked for speed directly (user-mode emulators drop the
// higher rates); the line is left as it was.
speed_t driver_keeps_speed(int fd, speed_t speed) {
  termios saved{};
  ::tcgetattr(fd, &saved);
  termios t = saved;
  ::cfsetspeed(&t, speed);
  termios back{};
  if (::tcsetattr(fd, TCSANOW, &t) == 0) ::tcgetattr(fd, &back);
  ::tcsetattr(fd, TCSANOW, &saved);
  return ::cfgetospeed(&back);
}

struct line_case {
  int baud, bits, stop, parity;
  bool cstopb, parodd, inpck;
};

TEST_F(UartTest, LineSettingsAreApplied) {
  // The pty driver forces CS8 and clears PARENB whatever is asked, so parity shows in PARODD
  // and the input checks that go with it: INPCK on and IGNPAR off for odd and even, IGNPAR on
  // for none (which leaves INPCK as it was).
  const line_case cases[] = {
      {9600, 8, 1, 0, false, false, false},   {115200, 8, 2, 1, true, true, true},
      {0, 8, 1, 2, false, false, true},       {4000000, 8, 3, 3, false, false, false},
      {50, 8, 2, 2, true, false, true},       {1152000, 8, 1, 1, false, true, true},
  };
  log_capture cap(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " " + std::to_string(c.stop) + " " + std::to_string(c.parity));
    const speed_t wanted = speed_constant(c.baud);
    const speed_t kept = driver_keeps_speed(m_pty.slave(), wanted);
    if (kept != wanted) std::printf("note: this terminal driver keeps speed %d as %u; compared with that\n", c.baud, kept);
    const int h = m_mgr->Open(0, record(c.baud, c.bits, c.stop, c.parity, false));
    EXPECT_EQ(m_mgr->Flush(h), 0) << "open failed";
    const termios t = line();
    EXPECT_EQ(::cfgetospeed(&t), kept);
    EXPECT_EQ(::cfgetispeed(&t), kept);
    EXPECT_EQ((t.c_cflag & CSIZE), static_cast<tcflag_t>(CS8));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
    if (c.inpck) {
      EXPECT_NE((t.c_iflag & INPCK), 0u);
    }
    EXPECT_EQ((t.c_iflag & IGNPAR) != 0, !c.inpck);
    // Raw mode from the open.
    EXPECT_EQ((t.c_lflag & (ICANON | ECHO | ISIG)), 0u);
    EXPECT_EQ((t.c_oflag & OPOST), 0u);
    EXPECT_EQ(m_mgr->Close(h), 1);
  }
  EXPECT_EQ(cap.count("exception"), 0u);
}

TEST_F(UartTest, EveryListedRateIsAcceptedAndNoOther) {
  const int listed[] = {0,      50,     75,     110,    134,    150,     200,     300,     600,     1200,
                        1800,   2400,   4800,   9600,   19200,  38400,   57600,   115200,  230400,  460800,
                        500000, 576000, 921600, 1000000, 1152000, 2000000, 3000000, 3500000, 4000000};
  const int unlisted[] = {1, 9601, 14400, 28800, 76800, 250000, 4000001, 1 << 30};
  for (int rate : listed) {
    SCOPED_TRACE(rate);
    log_capture cap(false);
    const int h = m_mgr->Open(0, record(rate, 8, 1, 0, false));
    EXPECT_EQ(cap.count("exception"), 0u);
    EXPECT_EQ(m_mgr->Close(h), 1);
  }
  for (int rate : unlisted) {
    SCOPED_TRACE(rate);
    log_capture cap(false);
    const int h = m_mgr->Open(0, record(rate, 8, 1, 0, false));
    EXPECT_EQ(cap.count("exception set_option: ", ZK_LOG_ERROR), 1u);
    EXPECT_EQ(m_mgr->Close(h), 0);
  }
}

// What the pty driver makes of a request for a character size: -1 when it refuses it, else the
// size it keeps. The line is left as it was.
int driver_keeps(int fd, tcflag_t size) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return -2;
  termios t = saved;
  t.c_cflag = (t.c_cflag & ~CSIZE) | size;
  int kept = -1;
  if (::tcsetattr(fd, TCSANOW, &t) == 0) {
    termios back{};
    ::tcgetattr(fd, &back);
    kept = static_cast<int>(back.c_cflag & CSIZE);
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  return kept;
}

TEST_F(UartTest, CharacterSizesAsFarAsThePtyAllows) {
  const struct {
    int bits;
    tcflag_t flag;
  } sizes[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.bits);
    log_capture cap(false);
    const int kept = driver_keeps(m_pty.slave(), s.flag);
    const int h = m_mgr->Open(0, record(9600, s.bits, 1, 0, false));
    if (kept < 0) {
      // The driver refuses the size: the port reports the refused option and holds no line.
      const auto lines = cap.find("exception set_option");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
      EXPECT_EQ(lines[0].func, "Open");
      EXPECT_EQ(m_mgr->Flush(h), 1);
      EXPECT_EQ(m_mgr->Close(h), 0);
    } else {
      EXPECT_EQ(cap.count("exception"), 0u);
      EXPECT_EQ(static_cast<int>(line().c_cflag & CSIZE), kept);
      EXPECT_EQ(m_mgr->Flush(h), 0);
      EXPECT_EQ(m_mgr->Close(h), 1);
    }
  }
}

// ---- open failures ----

TEST_F(UartTest, CharacterSizeNineFailsAfterTheSpeedIsSet) {
  termios t = line();
  ASSERT_EQ(::cfsetspeed(&t, B1200), 0);
  ASSERT_EQ(::tcsetattr(m_pty.slave(), TCSANOW, &t), 0);
  const size_t before = slave_fds();
  log_capture cap(false);

  const int h = m_mgr->Open(0, record(57600, 9, 1, 0));
  ASSERT_NE(h, -1);
  const auto lines = cap.find("exception invalid character_size value");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "Open");
  t = line();
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B57600));
  EXPECT_EQ(slave_fds(), before);  // the port was released and closed the line
  EXPECT_EQ(m_mgr->Flush(h), 1);
  EXPECT_EQ(m_mgr->Write(h, "queued", 6), -1);  // refused: it could never be sent
  const auto refused = cap.find(m_pty.path() + " is closed, 6 bytes refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(refused[0].func, "Write");
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(h), 0);
  EXPECT_EQ(m_mgr->Close(h), 0);
  EXPECT_EQ(m_mgr->Write(h, "x", 1), 0);
}

TEST_F(UartTest, OpenFailuresLogTheirCauseAndLeakNothing) {
  const struct {
    int index;
    int baud;
    const char* text;
  } cases[] = {
      {1, 9600, "exception open: "},            // no such node
      {2, 9600, "exception open: "},            // a regular file is not a terminal
      {0, 1576000, "exception set_option: "},  // between 1152000 and 2000000
      {0, -9600, "exception set_option: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::to_string(c.index));
    log_capture cap(false);
    const size_t pty_before = slave_fds();
    const size_t file_before = fds_open_to(m_file);
    const int h = m_mgr->Open(c.index, record(c.baud, 8, 1, 0));
    EXPECT_EQ(tag_of(h), 7);
    EXPECT_EQ(index_of(h), c.index);
    const auto lines = cap.find(c.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
    EXPECT_EQ(lines[0].func, "Open");
    EXPECT_EQ(slave_fds(), pty_before);
    EXPECT_EQ(fds_open_to(m_file), file_before);
    EXPECT_EQ(m_mgr->Flush(h), 1);
    EXPECT_EQ(m_mgr->Close(h), 0);
    EXPECT_EQ(m_mgr->Close(h), 0);
  }
}

TEST_F(UartTest, ConstructionIsLogged) {
  log_capture cap(false);
  const int h = m_mgr->Open(0, record(9600, 8, 1, 0));
  const auto lines = cap.find(std::to_string(h) + " " + m_pty.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "SerialPort");
  EXPECT_EQ(m_mgr->Close(h), 1);
}

// A port whose line hangs up between configuration and flush: the flush really fails.
class hangup_before_flush : public SerialPort {
 public:
  hangup_before_flush(std::shared_ptr<zk_asio_uart_param> p, int id, pty_pair& pty)
      : SerialPort(std::move(p), id, pty.path()), m_pty(pty) {}
  bool Flush() override {
    m_pty.close_master();
    return SerialPort::Flush();
  }

 private:
  pty_pair& m_pty;
};

TEST_F(UartTest, FailedFlushFailsTheOpenAndStartsNoRead) {
  log_capture cap(false);
  auto port = std::make_shared<hangup_before_flush>(record(9600, 8, 1, 0), 0x07000000, m_pty);
  EXPECT_FALSE(port->Open());
  const auto lines = cap.find("UART flush failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "Open");
  std::string text;
  EXPECT_EQ(port->GetError(text), EIO);
  EXPECT_EQ(text, std::error_code(EIO, std::system_category()).message());
  // A read on the hung-up line would fail at once and report it.
  drain();
  EXPECT_EQ(m_rec->error_count(), 0u);
  EXPECT_TRUE(port->Close(false));  // the port stays open until closed
  EXPECT_FALSE(port->Close(false));
}

TEST_F(UartTest, CloseBeforeOpenCompletesKeepsThePortShut) {
  // A close can reach the port while its Open is still on the caller's thread; the open that
  // follows must not start reading on a line nobody holds any more.
  const size_t before = slave_fds();
  log_capture cap(false);
  {
    auto port = std::make_shared<SerialPort>(record(9600, 8, 1, 0), 0x07000002, m_pty.path());
    EXPECT_FALSE(port->Close(false));
    EXPECT_FALSE(port->Open());
  }
  EXPECT_TRUE(wait_until([&] { return slave_fds() == before; }));
  const auto lines = cap.find("closed before its open completed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_WARN);
  EXPECT_EQ(lines[0].func, "Open");
}

// ---- manager ----

TEST_F(UartTest, IndexOutsideThePathListIsRefused) {
  log_capture cap(false);
  EXPECT_EQ(m_mgr->Open(-1, record(9600, 8, 1, 0)), -1);
  EXPECT_EQ(cap.records().size(), 0u);
  const uint16_t seq = zk::asio::zk_mgr_context_base::m_seq.load();
  EXPECT_EQ(m_mgr->Open(3, record(9600, 8, 1, 0)), -1);
  EXPECT_EQ(m_mgr->Open(1000, record(9600, 8, 1, 0)), -1);
  EXPECT_EQ(zk::asio::zk_mgr_context_base::m_seq.load(), seq);  // no handle formed
  EXPECT_EQ(cap.count("invalid port index", ZK_LOG_ERROR), 2u);
  EXPECT_EQ(cap.count("SerialPort"), 0u);
}

TEST_F(UartTest, IndexBeyond255WrapsInTheHandle) {
  std::vector<std::string> many(301, kMissingNode);
  many[300] = m_pty.path();
  zk_uart_mgr mgr(many, m_exec);
  const int h = mgr.Open(300, record(9600, 8, 1, 0));
  EXPECT_EQ(index_of(h), 44);
  EXPECT_EQ(mgr.Flush(h), 0);  // it is the pty at position 300
  EXPECT_EQ(mgr.Close(h), 1);
}

TEST_F(UartTest, SamePathTwiceGivesTwoPorts) {
  const size_t before = slave_fds();
  const int a = m_mgr->Open(0, record(9600, 8, 1, 0));
  const int b = m_mgr->Open(0, record(9600, 8, 1, 0));
  EXPECT_NE(a, b);
  EXPECT_EQ(a & 0xFFFF0000, b & 0xFFFF0000);
  EXPECT_EQ(slave_fds(), before + 2);
  EXPECT_EQ(m_mgr->Write(a, "A", 1), 1);
  EXPECT_EQ(m_pty.read_master(1), "A");
  EXPECT_EQ(m_mgr->Close(a), 1);
  EXPECT_EQ(m_mgr->Write(b, "B", 1), 1);
  EXPECT_EQ(m_pty.read_master(1), "B");
  EXPECT_EQ(m_mgr->Close(b), 1);
  ASSERT_TRUE(wait_until([&] { return slave_fds() == before; }));
}

TEST_F(UartTest, UnknownHandlesGiveZeroSilently) {
  const int h = m_mgr->Open(0, record(9600, 8, 1, 0));
  log_capture cap(false);
  for (int bad : {-1, 0, h + 1, h ^ 0x01000000, 0x03000000 | (h & 0xFFFF)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(m_mgr->Write(bad, "x", 1), 0);
    EXPECT_EQ(m_mgr->Flush(bad), 0);
    EXPECT_EQ(m_mgr->GetSizeInTxQueue(bad), 0);
    EXPECT_EQ(m_mgr->Close(bad), 0);
  }
  EXPECT_EQ(cap.records().size(), 0u);
  EXPECT_EQ(m_mgr->Close(h), 1);
}

TEST_F(UartTest, StaleHandleFindsNothing) {
  // A closed port's handle is not the handle of the port opened after it on the same path: it
  // finds nothing, silently, and the new port gets nothing from it.
  const int stale = m_mgr->Open(0, record(9600, 8, 1, 0));
  EXPECT_EQ(m_mgr->Close(stale), 1);
  const size_t before = slave_fds();
  const int fresh = m_mgr->Open(0, record(9600, 8, 1, 0));
  ASSERT_EQ(index_of(fresh), index_of(stale));
  ASSERT_NE(fresh, stale);
  log_capture cap(false);
  EXPECT_EQ(m_mgr->Write(stale, "stale", 5), 0);
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(stale), 0);
  EXPECT_EQ(m_mgr->Flush(stale), 0);
  EXPECT_EQ(m_mgr->Close(stale), 0);
  EXPECT_EQ(cap.records().size(), 0u);
  EXPECT_EQ(slave_fds(), before + 1);  // the new port is still open
  EXPECT_EQ(m_mgr->Write(fresh, "fresh", 5), 5);
  EXPECT_EQ(m_pty.read_master(5), "fresh");  // and "stale" never went out ahead of it
  EXPECT_EQ(m_mgr->Close(fresh), 1);
}

TEST_F(UartTest, RecordWithoutExecutorIsRefused) {
  log_capture cap(false);
  EXPECT_EQ(m_mgr->Open(0, nullptr), -1);
  auto p = std::make_shared<zk_asio_uart_param>();
  EXPECT_EQ(m_mgr->Open(0, p), -1);
  EXPECT_EQ(cap.count("Invalid param", ZK_LOG_ERROR), 2u);
}

// ---- life of a port around its close step ----

TEST_F(UartTest, PortOutlivesTheManagersLastReference) {
  // The manager's Close drops the only reference the application could reach; the queued close
  // step must still find the port alive (a sanitizer build reports it otherwise). The close
  // waits for the held loop, so it is asked from another thread.
  const size_t before = slave_fds();
  std::atomic<int> closed{-1};
  std::thread closer;
  {
    zk_test::loop_gate gate(*m_exec);
    const int h = m_mgr->Open(0, record(9600, 8, 1, 0));
    closer = std::thread([&, h] { closed = m_mgr->Close(h); });
    ASSERT_TRUE(wait_until([&] { return m_mgr->Write(h, "x", 1) == 0; }));  // the handle is gone
    EXPECT_EQ(closed.load(), -1);
    EXPECT_EQ(slave_fds(), before + 1);  // the close step waits behind the held loop
  }
  closer.join();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(slave_fds(), before);
}

TEST_F(UartTest, DestroyingTheManagerClosesItsPorts) {
  const size_t before = slave_fds();
  for (int i = 0; i < 3; ++i) m_mgr->Open(0, record(9600, 8, 1, 0));
  m_mgr->Open(1, record(9600, 8, 1, 0));  // failed open: nothing to close
  drain();
  EXPECT_EQ(slave_fds(), before + 3);
  m_mgr.reset();
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 3u; }));
  ASSERT_TRUE(wait_until([&] { return slave_fds() == before; }));
}

TEST_F(UartTest, DestroyedOpenPortClosesItsLine) {
  const size_t before = slave_fds();
  {
    auto port = std::make_shared<SerialPort>(record(9600, 8, 1, 0, false), 0x07000001, m_pty.path());
    EXPECT_TRUE(port->Open());
    EXPECT_EQ(slave_fds(), before + 1);
  }
  EXPECT_EQ(slave_fds(), before);
}

}  // namespace

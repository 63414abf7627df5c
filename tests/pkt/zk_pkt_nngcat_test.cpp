// Packet channels against nng's command-line peer nngcat (nng-utils), a program that is not this
// library. Skipped with a message when nngcat is not installed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "pkt/pkt_test_kit.h"

extern char** environ;

using zk::asio::PKT_TYPE_PAIR;
using zk::asio::PKT_TYPE_PUBSUB;
using zk::asio::zk_pkt_ch;
using namespace zk_test;

namespace {

std::string find_nngcat() {
  const char* path = ::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string full = (dir.empty() ? "." : dir) + "/nngcat";
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// One nngcat process with its standard output collected; killed and reaped with the object.
class nngcat_proc {
 public:
  explicit nngcat_proc(const std::vector<std::string>& args) {
    const std::string exe = find_nngcat();
    int fds[2];
    if (exe.empty() || ::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    m_out = fds[0];
  }
  ~nngcat_proc() {
    kill();
    if (m_out >= 0) ::close(m_out);
  }
  bool started() const { return m_pid > 0; }
  void kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  // Waits (bounded) for the process to end by itself; returns whether it did.
  bool wait_exit(std::chrono::milliseconds d = std::chrono::seconds(15)) {
    return wait_until(
        [&] {
          drain();
          if (m_pid <= 0) return true;
          int st = 0;
          if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;
            drain();
            return true;
          }
          return false;
        },
        d);
  }
  std::string output() {
    drain();
    return m_text;
  }

 private:
  void drain() {
    if (m_out < 0) return;
    pollfd p{m_out, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) break;
      m_text.append(buf, static_cast<size_t>(n));
    }
  }
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_text;
};

class pkt_nngcat : public pkt_fixture {
 protected:
  void SetUp() override {
    if (find_nngcat().empty()) GTEST_SKIP() << "nngcat (nng-utils) is not installed; skipping the nngcat peer tests";
    pkt_fixture::SetUp();
  }
  void TearDown() override {
    if (m_exec) pkt_fixture::TearDown();
  }
  url_maker m_urls{"tcp"};
};

// Our listening pair channel answers nngcat by pipe id.
TEST_F(pkt_nngcat, PairReplyToNngcat) {
  const std::string url = m_urls.next();
  auto rec = std::make_shared<callback_recorder>();
  auto param = make_param(m_exec, rec);
  auto weak = std::make_shared<std::weak_ptr<zk_pkt_ch>>();
  param->v_OnRecv = [weak, rec](int id, const void* data, unsigned len, void* ctx) {
    rec->on_recv(id, data, len, ctx);
    if (auto ch = weak->lock()) ch->Write("pong", 4, ctx);
  };
  auto ch = std::make_shared<zk_pkt_ch>(param, zk::asio::zk_mgr_context_base::MakeHandle(5, 0), url, false,
                                        PKT_TYPE_PAIR);
  *weak = ch;
  m_chs.push_back(ch);
  ASSERT_TRUE(ch->Open());
  nngcat_proc cat({"--pair1", "--dial", url, "--data", "ping", "--count", "1", "--interval", "1", "--quoted", "--recv-timeout", "2"});
  ASSERT_TRUE(cat.started());
  ASSERT_TRUE(cat.wait_exit());
  EXPECT_NE(cat.output().find("\"pong\""), std::string::npos) << cat.output();
  ASSERT_TRUE(rec->wait_messages(1));
  EXPECT_EQ(rec->messages().at(0).data, "ping");
}

// nngcat subscribes to our publisher and hears what it publishes.
TEST_F(pkt_nngcat, NngcatSubscribesToOurPublisher) {
  const std::string url = m_urls.next();
  auto rec = std::make_shared<callback_recorder>();
  auto pub = open(url, false, PKT_TYPE_PUBSUB, rec);
  nngcat_proc cat({"--sub", "--subscribe", "", "--dial", url, "--quoted", "--recv-timeout", "2"});
  ASSERT_TRUE(cat.started());
  // Publish until nngcat has heard something and ended two seconds after the last message.
  int sent = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        if (cat.output().find("\"tick\"") == std::string::npos) {
          pub->Write("tick", 4, nullptr);
          ++sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return cat.output().find("\"tick\"") != std::string::npos;
      },
      std::chrono::seconds(15)));
  EXPECT_TRUE(cat.wait_exit());
  EXPECT_GT(sent, 0);
}

// Our subscriber hears nngcat's publisher.
TEST_F(pkt_nngcat, OurSubscriberHearsNngcat) {
  const std::string url = m_urls.next();
  nngcat_proc cat({"--pub", "--listen", url, "--data", "news", "--interval", "1"});
  ASSERT_TRUE(cat.started());
  auto rec = std::make_shared<callback_recorder>();
  open(url, true, PKT_TYPE_PUBSUB, rec);
  ASSERT_TRUE(rec->wait_messages(1, std::chrono::seconds(15)));
  EXPECT_EQ(rec->messages().at(0).data, "news");
}

// A peer that vanishes mid-stream (killed, so its sockets just disappear): what is written to
// its pipe is dropped by nng without a word, the channel drains its queue, and serves the next
// peer.
TEST_F(pkt_nngcat, PeerVanishesMidStream) {
  const std::string url = m_urls.next();
  auto rec = std::make_shared<callback_recorder>();
  auto param = make_param(m_exec, rec);
  auto weak = std::make_shared<std::weak_ptr<zk_pkt_ch>>();
  param->v_OnRecv = [weak, rec](int id, const void* data, unsigned len, void* ctx) {
    rec->on_recv(id, data, len, ctx);
    if (std::string(static_cast<const char*>(data), len) == "again") {
      if (auto ch = weak->lock()) ch->Write("pong", 4, ctx);
    }
  };
  auto ch = std::make_shared<zk_pkt_ch>(param, zk::asio::zk_mgr_context_base::MakeHandle(5, 0), url, false,
                                        PKT_TYPE_PAIR);
  *weak = ch;
  m_chs.push_back(ch);
  ASSERT_TRUE(ch->Open());
  {
    nngcat_proc cat({"--pair1", "--dial", url, "--data", "hi", "--interval", "1", "--quoted"});
    ASSERT_TRUE(cat.started());
    ASSERT_TRUE(rec->wait_messages(1, std::chrono::seconds(15)));
    void* pipe = rec->messages().at(0).context;
    auto stream = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        const std::string m = "stream" + std::to_string(i);
        ASSERT_EQ(ch->Write(m.data(), static_cast<unsigned>(m.size()), pipe), static_cast<int>(m.size()));
      }
    };
    // nng 1.5.2 itself sometimes leaks a message that is in a pipe when the peer dies (seen with
    // two raw nng sockets as well), so the peer is killed between two parts of the stream,
    // once it has printed what reached it of the first part (nng drops some of a burst) and its
    // output has stood still for a while.
    stream(0, 500);
    EXPECT_TRUE(wait_until([&] { return ch->GetMsgsInTxQueue() == 0; }));
    size_t last = 0;
    auto still_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] {
      const size_t n = cat.output().size();
      if (n != last) {
        last = n;
        still_since = std::chrono::steady_clock::now();
      }
      return n > 0 && std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(300);
    }));
    cat.kill();
    // Directed messages that enter the pipe while nng tears it down are the ones nng leaks; after
    // the teardown nng discards them cleanly. Give it that moment (not a timing check).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stream(500, 1500);
  }
  EXPECT_TRUE(wait_until([&] { return ch->GetMsgsInTxQueue() == 0; }));
  nngcat_proc next({"--pair1", "--dial", url, "--data", "again", "--count", "1", "--interval", "1", "--quoted", "--recv-timeout", "2"});
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(next.wait_exit());
  EXPECT_NE(next.output().find("\"pong\""), std::string::npos) << next.output();
}

}  // namespace

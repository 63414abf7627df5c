// The packet channel manager: slots, handles, the texts of the handle checks, and message
// counts, with real channels underneath.
#include <zk/asio/pkt/zk_pkt_ch_mgr.h>

#include "pkt/pkt_test_kit.h"
#include "support/open_fds.h"

using zk::asio::PKT_TYPE_PAIR;
using zk::asio::PKT_TYPE_PAIR_MONO;
using zk::asio::zk_mgr_context_base;
using zk::asio::zk_pkt_ch_mgr;
using namespace zk_test;

namespace {

class pkt_mgr : public ::testing::Test {
 protected:
  void SetUp() override {
    m_exec = std::make_shared<test_executor>("pkt_mgr");
    m_exec->Run();
  }
  void TearDown() override {
    // Released, then quit and joined with no wait in between: every channel has ended afterwards.
    m_mgr.reset();
    m_exec->Quit();
    m_exec->Join();
    EXPECT_TRUE(wait_until([&] { return destroyed() == m_opened; })) << destroyed() << " of " << m_opened;
  }
  int open(const std::string& url, bool dial) {
    const int h = m_mgr->Open(url, dial, make_param(m_exec, m_rec), PKT_TYPE_PAIR);
    if (h != -1) ++m_opened;
    return h;
  }

  size_t destroyed() const {
    size_t n = 0;
    for (const auto& r : m_cap.records())
      if (r.func == "~zk_pkt_ch") ++n;
    return n;
  }

  log_capture m_cap{false};
  std::shared_ptr<test_executor> m_exec;
  std::shared_ptr<callback_recorder> m_rec = std::make_shared<callback_recorder>();
  std::unique_ptr<zk_pkt_ch_mgr> m_mgr;
  size_t m_opened = 0;
  url_maker m_urls{"inproc"};
};

TEST_F(pkt_mgr, SlotsTagsAndReuse) {
  m_mgr.reset(new zk_pkt_ch_mgr(2, m_exec));
  const int a = open(m_urls.next(), true);
  const int b = open(m_urls.next(), false);
  ASSERT_NE(a, -1);
  ASSERT_NE(b, -1);
  EXPECT_EQ(zk_mgr_context_base::HandleTag(a), 6);
  EXPECT_EQ(zk_mgr_context_base::HandleTag(b), 5);
  EXPECT_EQ(zk_mgr_context_base::HandleIndex(a), 0);
  EXPECT_EQ(zk_mgr_context_base::HandleIndex(b), 1);

  EXPECT_EQ(m_mgr->Open(m_urls.next(), true, make_param(m_exec, m_rec), PKT_TYPE_PAIR), -1);
  ASSERT_TRUE(m_cap.wait_for("Not available", 1, ZK_LOG_ERROR));
  EXPECT_EQ(m_cap.find("Not available").at(0).func, "GetOneIdx");

  m_mgr->Close(a);
  const int c = open(m_urls.next(), true);
  EXPECT_EQ(zk_mgr_context_base::HandleIndex(c), 0);
  EXPECT_NE(c & 0xFFFF, a & 0xFFFF) << "a new sequence number";
}

// A manager with no slots refuses every open.
TEST_F(pkt_mgr, NoSlots) {
  m_mgr.reset(new zk_pkt_ch_mgr(0, m_exec));
  EXPECT_EQ(m_mgr->Open(m_urls.next(), true, make_param(m_exec, m_rec), PKT_TYPE_PAIR), -1);
  EXPECT_TRUE(m_cap.wait_for("Not available", 1, ZK_LOG_ERROR));
}

// Every handle check: wrong tag, an index beyond the table, a freed slot; each operation's
// failure result and text.
TEST_F(pkt_mgr, HandleChecks) {
  m_mgr.reset(new zk_pkt_ch_mgr(2, m_exec));
  const int live = open(m_urls.next(), false);
  const int freed = open(m_urls.next(), false);
  m_mgr->Close(freed);
  const int tag4 = (4 << 24) | (live & 0xFFFFFF);
  const int beyond = (5 << 24) | (7 << 16) | 1;  // slot 7 of a 2-slot manager

  struct row {
    int handle;
    const char* write_text;
    const char* close_text;
  } rows[] = {
      {tag4, "Invalid ID", "Invalid ID"},
      {beyond, "tring to write to invalid Worker", "tring to close invalid Server"},
      {-1, "Invalid ID", "Invalid ID"},
      {freed, "tring to write to invalid Worker", "tring to close invalid Server"},
  };
  for (const row& r : rows) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(r.handle));
    SCOPED_TRACE(hex);
    const size_t base = m_cap.records().size();
    // Records of this row only, with the given text.
    auto since = [&](const std::string& text) {
      std::vector<std::string> funcs;
      auto all = m_cap.records();
      for (size_t i = base; i < all.size(); ++i)
        if (all[i].level == ZK_LOG_ERROR && all[i].msg.find(text) != std::string::npos) funcs.push_back(all[i].func);
      return funcs;
    };
    EXPECT_EQ(m_mgr->Write(r.handle, "x", 1, nullptr), -1);
    EXPECT_EQ(m_mgr->GetSizeInTxQueue(r.handle), 0);
    m_mgr->Close(r.handle);
    const std::string wt = std::string(r.write_text) + " " + hex;
    const std::string ct = std::string(r.close_text) + " " + hex;
    const size_t want = wt == ct ? 3 : 2;
    ASSERT_TRUE(wait_until([&] { return since(wt).size() == want && since(ct).size() == (wt == ct ? 3u : 1u); }));
    if (wt == ct) {
      EXPECT_EQ(since(wt), (std::vector<std::string>{"Write", "GetSizeInTxQueue", "Close"}));
    } else {
      EXPECT_EQ(since(wt), (std::vector<std::string>{"Write", "GetSizeInTxQueue"}));
      EXPECT_EQ(since(ct), (std::vector<std::string>{"Close"}));
    }
  }
  EXPECT_EQ(m_mgr->Write(live, "ok", 2, nullptr), 2);
}

// GetSizeInTxQueue counts messages: those a channel that failed to open keeps, and none once a
// connected channel's messages went out.
TEST_F(pkt_mgr, QueuedMessagesCounted) {
  m_mgr.reset(new zk_pkt_ch_mgr(3, m_exec));
  const int bad = m_mgr->Open("garbage", true, make_param(m_exec, m_rec), PKT_TYPE_PAIR);
  ASSERT_NE(bad, -1) << "the handle comes back also when the channel failed to open";
  ++m_opened;
  EXPECT_TRUE(m_cap.wait_for("nng error 3 ", 1, ZK_LOG_ERROR));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m_mgr->Write(bad, "abc", 3, nullptr), 3);
  EXPECT_TRUE(wait_until([&] { return m_mgr->GetSizeInTxQueue(bad) == 3; }));
  m_mgr->Close(bad);

  const std::string url = m_urls.next();
  const int l = open(url, false);
  const int d = open(url, true);
  auto peer_rec = m_rec;
  EXPECT_EQ(m_mgr->Write(d, "hello", 5, nullptr), 5);
  ASSERT_TRUE(peer_rec->wait_messages(1));
  EXPECT_TRUE(wait_until([&] { return m_mgr->GetSizeInTxQueue(d) == 0; }));
  // The reply goes back by the pipe the request came in on.
  EXPECT_EQ(m_mgr->Write(l, "back", 4, peer_rec->messages().at(0).context), 4);
  ASSERT_TRUE(peer_rec->wait_messages(2));
  EXPECT_EQ(peer_rec->messages().at(1).data, "back");
}

TEST_F(pkt_mgr, MissingParamRefused) {
  m_mgr.reset(new zk_pkt_ch_mgr(1, m_exec));
  EXPECT_EQ(m_mgr->Open(m_urls.next(), true, nullptr, PKT_TYPE_PAIR), -1);
  auto no_exec = std::make_shared<zk::asio::zk_asio_pkt_ch_param>();
  EXPECT_EQ(m_mgr->Open(m_urls.next(), true, no_exec, PKT_TYPE_PAIR), -1);
  EXPECT_TRUE(m_cap.wait_for("Invalid param", 2, ZK_LOG_ERROR));
  EXPECT_NE(open(m_urls.next(), true), -1) << "the slot stayed free";
}

// A handle whose channel was closed never reaches the channel that took its slot since: every
// operation gives the empty-slot answer, the new channel's peer receives nothing from it, and a
// stale Close leaves the new channel open.
TEST_F(pkt_mgr, StaleHandleAfterReuseReachesNothing) {
  m_mgr.reset(new zk_pkt_ch_mgr(1, m_exec));
  struct row {
    const char* name;
    bool old_dial;  // the closed channel's mode (its tag); the new one listens
  } rows[] = {{"same tag", false}, {"other tag", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const int stale = open(m_urls.next(), r.old_dial);
    ASSERT_NE(stale, -1);
    m_mgr->Close(stale);
    const std::string url = m_urls.next();
    const int fresh = open(url, false);
    ASSERT_EQ(zk_mgr_context_base::HandleIndex(fresh), zk_mgr_context_base::HandleIndex(stale));
    nng_peer peer(nng_peer::pair1);
    ASSERT_EQ(peer.dial(url), 0);
    ASSERT_TRUE(peer.wait_pipes(1));
    // Once the new channel has heard the peer, its own side of the pipe is up too.
    const size_t before = m_rec->message_count();
    ASSERT_EQ(peer.send("hi"), 0);
    ASSERT_TRUE(m_rec->wait_messages(before + 1));

    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(stale));
    const std::string wt = std::string("tring to write to invalid Worker ") + hex;
    const std::string ct = std::string("tring to close invalid Server ") + hex;
    const size_t w0 = m_cap.count(wt, ZK_LOG_ERROR), c0 = m_cap.count(ct, ZK_LOG_ERROR);
    EXPECT_EQ(m_mgr->Write(stale, "stale", 5, nullptr), -1);
    EXPECT_EQ(m_mgr->GetSizeInTxQueue(stale), 0);
    m_mgr->Close(stale);
    EXPECT_EQ(m_cap.count(wt, ZK_LOG_ERROR), w0 + 2) << "Write and GetSizeInTxQueue";
    EXPECT_EQ(m_cap.count(ct, ZK_LOG_ERROR), c0 + 1);

    // The new channel is still open, and its peer's first message is the new channel's own.
    EXPECT_EQ(m_mgr->Write(fresh, "fresh", 5, nullptr), 5);
    int rv = -1;
    EXPECT_EQ(peer.recv(&rv), "fresh");
    EXPECT_EQ(rv, 0) << nng_strerror(rv);
    m_mgr->Close(fresh);
  }
}

// Close closes: when it returns the socket is closed and the URL is free, so listening on it
// again succeeds at once, every time; also with a peer connected and messages on their way.
TEST_F(pkt_mgr, CloseFreesTheUrlAtOnce) {
  m_mgr.reset(new zk_pkt_ch_mgr(2, m_exec));
  for (const char* transport : {"inproc", "ipc", "tcp"}) {
    SCOPED_TRACE(transport);
    url_maker urls(transport);
    const std::string url = urls.next();
    const int rounds = 100;
    int refused = 0;
    for (int i = 0; i < rounds; ++i) {
      const int h = open(url, false);
      ASSERT_NE(h, -1);
      if (i % 10 == 0) {
        nng_peer peer(nng_peer::pair1);
        ASSERT_EQ(peer.dial(url), 0);
        ASSERT_TRUE(peer.wait_pipes(1));
        const size_t before = m_rec->message_count();
        ASSERT_EQ(peer.send("x"), 0);
        ASSERT_TRUE(m_rec->wait_messages(before + 1));
        // Settled before the close: nng 1.5.2 can hang in nng_close while a pipe operation is
        // being started (nng issue 1543, mended upstream in 1.8), with raw sockets as well.
        for (int k = 0; k < 3; ++k) {
          ASSERT_EQ(m_mgr->Write(h, "y", 1, nullptr), 1);
          EXPECT_EQ(peer.recv(), "y");
        }
        ASSERT_TRUE(wait_until([&] { return m_mgr->GetSizeInTxQueue(h) == 0; }));
        m_mgr->Close(h);
      } else {
        m_mgr->Close(h);
      }
      nng_socket s = NNG_SOCKET_INITIALIZER;
      ASSERT_EQ(nng_pair1_open(&s), 0);
      const int rv = nng_listen(s, url.c_str(), nullptr, 0);
      if (rv != 0) ++refused;
      nng_close(s);
    }
    EXPECT_EQ(refused, 0) << "of " << rounds << " closes, listening again failed after these";
  }
}

// Releasing the manager closes every channel; each ends once its receive has come back.
TEST_F(pkt_mgr, DestructionClosesChannels) {
  m_mgr.reset(new zk_pkt_ch_mgr(4, m_exec));
  for (int i = 0; i < 3; ++i) ASSERT_NE(open(m_urls.next(), i % 2 == 0), -1);
  m_mgr.reset();
  EXPECT_TRUE(wait_until([&] { return destroyed() == 3; }));
}

// The two orders in which applications stop, with no drain step: (a) close by handle, release
// the manager, Quit, Join, release the executor; (b) Quit, Join, then close, release the manager
// and the executor. Afterwards executor and channels are gone and so are their descriptors.
enum class stop_order { close_then_quit, quit_then_close };

class pkt_stop : public ::testing::TestWithParam<std::tuple<stop_order, const char*>> {
 protected:
  // One device's worth of channels: a listener with a plain peer connected and a reply
  // exchanged, and a dialer whose peer is not there yet, holding messages in nng's buffer, in
  // flight and in its own queue when the stop comes.
  void run(std::weak_ptr<zk::osal::zk_executor>* weak_exec, std::weak_ptr<callback_recorder>* weak_rec) {
    const stop_order order = std::get<0>(GetParam());
    url_maker urls(std::get<1>(GetParam()));
    auto exec = std::make_shared<test_executor>("pkt_stop");
    exec->Run();
    auto rec = std::make_shared<callback_recorder>();
    auto mgr = std::make_unique<zk_pkt_ch_mgr>(4, exec);
    const std::string url = urls.next();
    const int l = mgr->Open(url, false, make_param(exec, rec), PKT_TYPE_PAIR);
    const int d = mgr->Open(urls.next(), true, make_param(exec, rec), PKT_TYPE_PAIR_MONO);
    nng_peer peer(nng_peer::pair1);
    ASSERT_EQ(peer.dial(url), 0);
    ASSERT_TRUE(peer.wait_pipes(1));
    ASSERT_EQ(peer.send("hello"), 0);
    ASSERT_TRUE(rec->wait_messages(1));
    ASSERT_EQ(mgr->Write(l, "back", 4, rec->messages().at(0).context), 4);
    // The exchange has settled before the stop: nng 1.5.2 can hang in nng_close while one of a
    // pipe's transfers is being started (nng issue 1543, mended upstream in 1.8), with raw
    // sockets as well.
    EXPECT_EQ(peer.recv(), "back");
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(mgr->Write(d, "queued", 6, nullptr), 6);
    if (order == stop_order::close_then_quit) {
      mgr->Close(l);
      mgr->Close(d);
      mgr.reset();
      exec->Quit();
      exec->Join();
    } else {
      exec->Quit();
      exec->Join();
      mgr->Close(l);
      mgr->Close(d);
      mgr.reset();
    }
    peer.close();
    *weak_exec = exec;
    *weak_rec = rec;
  }
};

TEST_P(pkt_stop, NothingOutlivesTheStop) {
  log_capture cap(false);
  // The first run brings up what nng and the library keep for the whole process (nng's threads
  // and pollers, the log writer); the second must give back everything it takes.
  std::weak_ptr<zk::osal::zk_executor> weak_exec;
  std::weak_ptr<callback_recorder> weak_rec;
  run(&weak_exec, &weak_rec);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return weak_exec.expired() && weak_rec.expired(); }));
  const size_t baseline = open_fd_count();
  run(&weak_exec, &weak_rec);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return weak_exec.expired(); })) << "the executor outlived its stop";
  EXPECT_TRUE(wait_until([&] { return weak_rec.expired(); })) << "a channel (and its record) outlived the stop";
  EXPECT_TRUE(wait_until([&] { return open_fd_count() <= baseline; })) << open_fd_count() << " descriptors, " << baseline << " before";
}

INSTANTIATE_TEST_SUITE_P(Orders, pkt_stop,
                         ::testing::Combine(::testing::Values(stop_order::close_then_quit, stop_order::quit_then_close),
                                            ::testing::Values("inproc", "ipc", "tcp")),
                         [](const ::testing::TestParamInfo<std::tuple<stop_order, const char*>>& i) {
                           return std::string(std::get<0>(i.param) == stop_order::close_then_quit ? "CloseThenQuit"
                                                                                                  : "QuitThenClose") +
                                  "_" + std::get<1>(i.param);
                         });

}  // namespace

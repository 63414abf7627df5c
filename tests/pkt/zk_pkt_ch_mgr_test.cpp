// The packet channel manager: slots, handles, the texts of the handle checks, and message
// counts, with real channels underneath.
#include <zk/asio/pkt/zk_pkt_ch_mgr.h>

#include "pkt/pkt_test_kit.h"

using zk::asio::PKT_TYPE_PAIR;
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
    m_mgr.reset();
    // Every channel ends (its last completion has run on the executor) before the executor quits.
    EXPECT_TRUE(wait_until([&] { return destroyed() == m_opened; })) << destroyed() << " of " << m_opened;
    m_exec->Quit();
    m_exec->Join();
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
  std::shared_ptr<recorder> m_rec = std::make_shared<recorder>();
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
  ASSERT_TRUE(peer_rec->wait_count(1));
  EXPECT_TRUE(wait_until([&] { return m_mgr->GetSizeInTxQueue(d) == 0; }));
  // The reply goes back by the pipe the request came in on.
  EXPECT_EQ(m_mgr->Write(l, "back", 4, peer_rec->msgs().at(0).pipe), 4);
  ASSERT_TRUE(peer_rec->wait_count(2));
  EXPECT_EQ(peer_rec->msgs().at(1).data, "back");
}

TEST_F(pkt_mgr, MissingParamRefused) {
  m_mgr.reset(new zk_pkt_ch_mgr(1, m_exec));
  EXPECT_EQ(m_mgr->Open(m_urls.next(), true, nullptr, PKT_TYPE_PAIR), -1);
  auto no_exec = std::make_shared<zk::asio::zk_asio_pkt_ch_param>();
  EXPECT_EQ(m_mgr->Open(m_urls.next(), true, no_exec, PKT_TYPE_PAIR), -1);
  EXPECT_TRUE(m_cap.wait_for("Invalid param", 2, ZK_LOG_ERROR));
  EXPECT_NE(open(m_urls.next(), true), -1) << "the slot stayed free";
}

// Releasing the manager closes every channel; each ends once its receive has come back.
TEST_F(pkt_mgr, DestructionClosesChannels) {
  m_mgr.reset(new zk_pkt_ch_mgr(4, m_exec));
  for (int i = 0; i < 3; ++i) ASSERT_NE(open(m_urls.next(), i % 2 == 0), -1);
  m_mgr.reset();
  EXPECT_TRUE(wait_until([&] { return destroyed() == 3; }));
}

}  // namespace

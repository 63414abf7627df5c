#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <zk/media/zk_media_mgr_base.h>
#include <zk/media/zk_media_mgr_context_base.h>
#include <zk/media/zk_spss_cfg.h>

#include "support/log_capture.h"
#include "support/test_executor.h"
#include "zk/asio/stream/zk_mgr_context_base.h"

using zk::asio::zk_asio_media_mgr_param;
using zk::asio::zk_media_cfg_base;
using zk::asio::zk_media_mgr_base;
using zk::asio::zk_media_mgr_context_base;
using zk::asio::zk_mgr_context_base;
using zk::media::tag_zk_media_property;

namespace {

int seq_of(int handle) { return handle & 0xFFFF; }

// --- context base ---------------------------------------------------------------------------

TEST(MediaMgrContext, Idx2IdFormsTagOneHandlesFromTheSharedCounter) {
  zk_test::log_capture logs(false);
  zk_media_mgr_context_base ctx(std::make_shared<zk_media_cfg_base>());

  for (int index : {0, 3, 200, 255}) {
    const int a = ctx.Idx2Id(index);
    const int b = ctx.Idx2Id(index);
    EXPECT_EQ((a >> 24) & 0xFF, 1) << index;
    EXPECT_EQ((a >> 16) & 0xFF, index);
    EXPECT_EQ(b & ~0xFFFF, a & ~0xFFFF);
    EXPECT_EQ(static_cast<uint16_t>(seq_of(b) - seq_of(a)), 1) << index;
    EXPECT_EQ(ctx.Id2Idx(a), index);
  }

  // One counter for every manager: a TCP handle and a media handle formed in a row are adjacent.
  const int tcp = zk_mgr_context_base::MakeHandle(zk::asio::ZK_TAG_TCP_WORKER, 2);
  const int media = ctx.Idx2Id(2);
  EXPECT_EQ(static_cast<uint16_t>(seq_of(media) - seq_of(tcp)), 1);

  // The counter wraps; the handle stays a positive tag-1 handle.
  zk_mgr_context_base::m_seq.store(0xFFFF);
  EXPECT_EQ(ctx.Idx2Id(7), 0x0107FFFF);
  EXPECT_EQ(ctx.Idx2Id(7), 0x01070000);

  // Negative indexes come back as they are and draw nothing; indexes without room in a handle
  // are refused instead of aliasing channel index & 0xFF, and draw nothing either.
  struct refused {
    int index;
    int result;
    const char* log;
  };
  const refused cases[] = {{-1, -1, nullptr}, {-5, -5, nullptr}, {256, -1, "Invalid index 256"},
                           {300, -1, "Invalid index 300"}};
  for (const auto& c : cases) {
    logs.clear();
    const uint16_t before = zk_mgr_context_base::m_seq.load();
    EXPECT_EQ(ctx.Idx2Id(c.index), c.result) << c.index;
    EXPECT_EQ(zk_mgr_context_base::m_seq.load(), before) << c.index;
    const auto recs = logs.records();
    if (c.log == nullptr) {
      EXPECT_TRUE(recs.empty()) << c.index;
    } else {
      ASSERT_EQ(recs.size(), 1u) << c.index;
      EXPECT_EQ(recs[0].level, ZK_LOG_ERROR);
      EXPECT_EQ(recs[0].msg, c.log);
      EXPECT_EQ(recs[0].func, "Idx2Id");
    }
  }
}

struct route_case {
  int id;
  int index;              // what Id2Idx returns and FindAndCall passes on
  const char* invalid;    // the "Invalid ID %x" line, or null
};

const route_case kRoutes[] = {
    {0x01000000, 0, nullptr},
    {0x01C81234, 200, nullptr},  // no table size is examined
    {0x01FFFFFF, 255, nullptr},
    {0x03020005, -1, "Invalid ID 3020005"},  // a TCP worker's handle
    {0x07000001, -1, "Invalid ID 7000001"},
    {0x00010001, -1, "Invalid ID 10001"},
    {0, -1, "Invalid ID 0"},
    {-1, -1, "Invalid ID ffffffff"},
};

TEST(MediaMgrContext, Id2IdxAndFindAndCallRouteByTagAndIndexOnly) {
  zk_test::log_capture logs(false);
  const zk_media_mgr_context_base ctx(nullptr);
  int token = 0;
  for (const auto& c : kRoutes) {
    logs.clear();
    EXPECT_EQ(ctx.Id2Idx(c.id), c.index) << std::hex << c.id;
    EXPECT_TRUE(logs.records().empty()) << "Id2Idx only computes";

    std::vector<std::pair<int, void*>> calls;
    const std::thread::id caller = std::this_thread::get_id();
    ctx.FindAndCall(
        c.id,
        [&](int index, void* arg) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          calls.emplace_back(index, arg);
        },
        &token);
    ASSERT_EQ(calls.size(), 1u) << std::hex << c.id;
    EXPECT_EQ(calls[0].first, c.index);
    EXPECT_EQ(calls[0].second, &token);

    const auto recs = logs.records();
    if (c.invalid == nullptr) {
      EXPECT_TRUE(recs.empty()) << std::hex << c.id;
    } else {
      ASSERT_EQ(recs.size(), 1u) << std::hex << c.id;
      EXPECT_EQ(recs[0].level, ZK_LOG_ERROR);
      EXPECT_EQ(recs[0].msg, c.invalid);
      EXPECT_EQ(recs[0].func, "FindAndCall");
    }
  }

  // An empty function is refused with a line instead of throwing at the caller.
  logs.clear();
  ctx.FindAndCall(0x01000001, nullptr, &token);
  const auto recs = logs.find("no function for ID 1000001", ZK_LOG_ERROR);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].func, "FindAndCall");
}

// --- manager base ---------------------------------------------------------------------------

// Provides only what every manager must; everything else is the base's.
class bare_media_mgr : public zk_media_mgr_base {
 public:
  using zk_media_mgr_base::zk_media_mgr_base;
  int Init() override { return 0; }
  int Uninit() override { return 0; }
  int CloseLogicChannel(int) override { return 0; }
  int StartLogicChannel(int) override { return 0; }
  int StopLogicChannel(int) override { return 0; }
  int GetLogicChannelProperty(int, tag_zk_media_property&) override { return 0; }
  int RequestKeyFrame(int) override { return 0; }
};

TEST(MediaMgrBase, DefaultsRefuseAndReleaseWhatTheyHold) {
  auto cfg = std::make_shared<zk::asio::zk_spss_update_cfg>();
  auto exec = std::make_shared<zk_test::test_executor>("media_bare");
  std::weak_ptr<zk_media_cfg_base> weak_cfg = cfg;
  std::weak_ptr<zk::osal::zk_executor> weak_exec = exec;

  std::shared_ptr<zk_media_mgr_base> mgr = std::make_shared<bare_media_mgr>(cfg, exec);
  EXPECT_EQ(mgr->cfg, cfg);
  EXPECT_EQ(mgr->GetExecutor(), exec);

  std::vector<tag_zk_media_property> list(1);
  list[0].ch_no = 9;
  EXPECT_EQ(mgr->QueryMediaChList(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ch_no, 9);

  auto param = std::make_shared<zk_asio_media_mgr_param>();
  std::shared_ptr<zk::asio::zk_asio_simple_param_base> as_root = param;
  EXPECT_EQ(std::dynamic_pointer_cast<zk_asio_media_mgr_param>(as_root), param);

  auto frame = std::make_shared<zk::media::zk_media_frame>();
  char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const int media_id = zk_media_mgr_context_base(nullptr).Idx2Id(0);
  for (int id : {media_id, 0x03000000, -1}) {
    EXPECT_EQ(mgr->OpenLogicChannel(param, zk::asio::E_MEDIA_DEV_VIDEO_ENC), -1);
    EXPECT_EQ(mgr->Config(id, cfg), -1);
    EXPECT_EQ(mgr->Write(id, buf, sizeof buf), -1);
    EXPECT_EQ(mgr->Write(id, frame), -1);
    EXPECT_EQ(mgr->Read(id, buf, sizeof buf), -1);
    EXPECT_EQ(mgr->Ioctl(id, zk::asio::E_MEDIA_CTRL_SET_BITRATE, buf), -1);
    EXPECT_FALSE(mgr->IsValidDevId(id));
    mgr->On1HZ();
  }
  EXPECT_EQ(buf[0], 1) << "Read must not touch the buffer";
  EXPECT_EQ(frame.use_count(), 1) << "a refused frame is not kept";

  cfg.reset();
  exec.reset();
  EXPECT_FALSE(weak_cfg.expired());
  mgr.reset();
  EXPECT_TRUE(weak_cfg.expired());
  EXPECT_TRUE(weak_exec.expired());
}

// A manager with a table of its own: channels count the bytes written to them. The derived
// context guards the table; every handle reaches it through FindAndCall.
struct counting_channel {
  std::shared_ptr<zk_asio_media_mgr_param> param;
  std::atomic<int64_t> bytes{0};
};

class table_ctx : public zk_media_mgr_context_base {
 public:
  table_ctx(std::shared_ptr<zk_media_cfg_base> cfg, size_t n)
      : zk_media_mgr_context_base(std::move(cfg)), m_table(n) {}

  int Open(std::shared_ptr<zk_asio_media_mgr_param> param) {
    std::lock_guard<std::mutex> lk(m_mu);
    for (size_t i = 0; i < m_table.size(); ++i) {
      if (!m_table[i]) {
        m_table[i] = std::make_shared<counting_channel>();
        m_table[i]->param = std::move(param);
        return Idx2Id(static_cast<int>(i));
      }
    }
    return -1;
  }
  // The base does not know the table's size: an index past it is this context's to refuse.
  std::shared_ptr<counting_channel> Get(int index) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (index < 0 || static_cast<size_t>(index) >= m_table.size()) return nullptr;
    return m_table[index];
  }
  bool Drop(int index) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (index < 0 || static_cast<size_t>(index) >= m_table.size() || !m_table[index]) return false;
    m_table[index].reset();
    return true;
  }

 private:
  std::mutex m_mu;
  std::vector<std::shared_ptr<counting_channel>> m_table;
};

class table_media_mgr : public bare_media_mgr {
 public:
  table_media_mgr(std::shared_ptr<zk_media_cfg_base> cfg,
                  std::shared_ptr<zk::osal::zk_executor> exec, size_t channels)
      : bare_media_mgr(cfg, std::move(exec)), m_ctx(std::make_unique<table_ctx>(cfg, channels)) {}

  using zk_media_mgr_base::Write;

  int OpenLogicChannel(std::shared_ptr<zk_asio_media_mgr_param> param,
                       zk::asio::e_media_dev_type) override {
    return m_ctx->Open(std::move(param));
  }
  int CloseLogicChannel(int id) override {
    bool dropped = false;
    m_ctx->FindAndCall(
        id, [this](int index, void* arg) { *static_cast<bool*>(arg) = m_ctx->Drop(index); }, &dropped);
    return dropped ? 0 : -1;
  }
  int Write(int id, const void*, int len) override {
    struct call {
      int len;
      int result;
    } c{len, -1};
    m_ctx->FindAndCall(
        id,
        [this](int index, void* arg) {
          auto* w = static_cast<call*>(arg);
          if (auto ch = m_ctx->Get(index)) {
            ch->bytes += w->len;
            w->result = w->len;
          }
        },
        &c);
    return c.result;
  }
  bool IsValidDevId(int id) override { return m_ctx->Get(m_ctx->Id2Idx(id)) != nullptr; }
  int64_t BytesOf(int id) {
    auto ch = m_ctx->Get(m_ctx->Id2Idx(id));
    return ch ? ch->bytes.load() : -1;
  }

 private:
  std::unique_ptr<table_ctx> m_ctx;
};

TEST(MediaMgrBase, DerivedTableThroughFindAndCallFromSeveralThreads) {
  zk_test::log_capture logs(false);
  auto cfg = std::make_shared<zk_media_cfg_base>();
  auto exec = std::make_shared<zk_test::test_executor>("media_table");
  table_media_mgr mgr(cfg, exec, 4);
  auto param = std::make_shared<zk_asio_media_mgr_param>();

  constexpr int kWriters = 4;
  std::vector<int> own(kWriters);
  for (auto& id : own) id = mgr.OpenLogicChannel(param, zk::asio::E_MEDIA_DEV_VIDEO_ENC);
  const int full = mgr.OpenLogicChannel(param, zk::asio::E_MEDIA_DEV_VIDEO_ENC);
  EXPECT_EQ(full, -1);
  for (int id : own) ASSERT_TRUE(mgr.IsValidDevId(id));

  // Slot 3 is closed and reopened while the writers keep writing to it: each write either lands
  // on a channel or is refused, and the stable channels count every byte.
  const int churn_idx = 3;
  std::atomic<int64_t> churn_written{0};
  std::vector<std::thread> writers;
  constexpr int kRounds = 3000;
  for (int w = 0; w < kWriters - 1; ++w) {
    writers.emplace_back([&, w] {
      const char data[3] = {};
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(mgr.Write(own[w], data, 3), 3);
        const int stale = zk_mgr_context_base::MakeHandle(zk::asio::ZK_TAG_MEDIA_CHANNEL, churn_idx);
        const int r = mgr.Write(stale, data, 1);
        if (r > 0) churn_written += r;
        EXPECT_EQ(mgr.Write(0x01C80000, data, 1), -1) << "index 200 of a 4-channel table";
        EXPECT_EQ(mgr.Write(0x04000000, data, 1), -1) << "a descriptor handle";
      }
    });
  }
  std::thread closer([&] {
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(mgr.CloseLogicChannel(own[churn_idx]), 0);
      EXPECT_EQ(mgr.CloseLogicChannel(own[churn_idx]), -1);
      own[churn_idx] = mgr.OpenLogicChannel(param, zk::asio::E_MEDIA_DEV_VIDEO_ENC);
      ASSERT_EQ(zk_mgr_context_base::HandleIndex(own[churn_idx]), churn_idx);
    }
  });
  for (auto& t : writers) t.join();
  closer.join();

  for (int w = 0; w < kWriters - 1; ++w) EXPECT_EQ(mgr.BytesOf(own[w]), 3 * kRounds);
  EXPECT_LE(mgr.BytesOf(own[churn_idx]), churn_written.load());
  EXPECT_EQ(logs.count("Invalid ID 4000000", ZK_LOG_ERROR), static_cast<size_t>((kWriters - 1) * kRounds));
  EXPECT_EQ(mgr.Write(own[0], std::make_shared<zk::media::zk_media_frame>()), -1)
      << "the frame overload stays the base's";
}

}  // namespace

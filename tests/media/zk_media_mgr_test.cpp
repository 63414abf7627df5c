#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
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
    EXPECT_EQ(ctx.Id2Idx(b), index);
    EXPECT_EQ(ctx.Id2Idx(a), -1) << "the index was handed out again";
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
  const char* invalid;  // the "Invalid ID %x" line
};

// Handles that are not media handles reach nothing.
const route_case kForeign[] = {
    {0x03020005, "Invalid ID 3020005"},  // a TCP worker's handle
    {0x07000001, "Invalid ID 7000001"},
    {0x00010001, "Invalid ID 10001"},
    {0, "Invalid ID 0"},
    {-1, "Invalid ID ffffffff"},
};

// Runs Id2Idx and FindAndCall for id and checks the index both give, and the one line (or none).
void expect_route(const zk_media_mgr_context_base& ctx, zk_test::log_capture& logs, int id, int index,
                  const std::string& invalid) {
  logs.clear();
  EXPECT_EQ(ctx.Id2Idx(id), index) << std::hex << id;
  EXPECT_TRUE(logs.records().empty()) << "Id2Idx only computes";
  int token = 0;
  std::vector<std::pair<int, void*>> calls;
  const std::thread::id caller = std::this_thread::get_id();
  ctx.FindAndCall(
      id,
      [&](int i, void* arg) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        calls.emplace_back(i, arg);
      },
      &token);
  ASSERT_EQ(calls.size(), 1u) << std::hex << id;
  EXPECT_EQ(calls[0].first, index);
  EXPECT_EQ(calls[0].second, &token);
  const auto recs = logs.records();
  if (invalid.empty()) {
    EXPECT_TRUE(recs.empty()) << std::hex << id;
  } else {
    ASSERT_EQ(recs.size(), 1u) << std::hex << id;
    EXPECT_EQ(recs[0].level, ZK_LOG_ERROR);
    EXPECT_EQ(recs[0].msg, invalid);
    EXPECT_EQ(recs[0].func, "FindAndCall");
  }
}

std::string invalid_text(int id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Invalid ID %x", static_cast<unsigned>(id));
  return buf;
}

TEST(MediaMgrContext, Id2IdxAndFindAndCallRouteTheHandleLastFormed) {
  zk_test::log_capture logs(false);
  const zk_media_mgr_context_base ctx(nullptr);
  for (const auto& c : kForeign) {
    SCOPED_TRACE(c.invalid);
    expect_route(ctx, logs, c.id, -1, c.invalid);
  }

  // A media handle reaches its index while it is the last one formed for it (no table size is
  // examined: 200 and 255 route as well); a stale one gets the answer of a foreign handle.
  const int other = zk_media_mgr_context_base(nullptr).Idx2Id(4);
  const int current0 = ctx.Idx2Id(0);
  const int stale4 = ctx.Idx2Id(4);
  const int current4 = ctx.Idx2Id(4);
  const int at200 = ctx.Idx2Id(200);
  const int at255 = ctx.Idx2Id(255);
  struct row {
    const char* name;
    int id;
    int index;
  } rows[] = {
      {"current", current0, 0},
      {"index reused", stale4, -1},
      {"its successor", current4, 4},
      {"index 200", at200, 200},
      {"index 255", at255, 255},
      {"never formed here", current0 + (9 << 16), -1},
      {"formed by another context", other, -1},
      {"right index, other sequence", (current4 & ~0xFFFF) | ((current4 + 7) & 0xFFFF), -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_route(ctx, logs, r.id, r.index, r.index < 0 ? invalid_text(r.id) : std::string());
  }

  // An empty function is refused with a line instead of throwing at the caller.
  logs.clear();
  int token = 0;
  ctx.FindAndCall(current0, nullptr, &token);
  char text[48];
  std::snprintf(text, sizeof text, "no function for ID %x", static_cast<unsigned>(current0));
  const auto recs = logs.find(text, ZK_LOG_ERROR);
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

  // A handle of a closed channel never reaches the channel that took its index since: writes
  // and a close through it are refused and the new channel counts nothing.
  {
    const int old_id = own[3];
    ASSERT_EQ(mgr.CloseLogicChannel(old_id), 0);
    own[3] = mgr.OpenLogicChannel(param, zk::asio::E_MEDIA_DEV_VIDEO_ENC);
    ASSERT_EQ(zk_mgr_context_base::HandleIndex(own[3]), 3);
    const char data[5] = {};
    EXPECT_EQ(mgr.Write(old_id, data, 5), -1);
    EXPECT_EQ(mgr.CloseLogicChannel(old_id), -1);
    EXPECT_FALSE(mgr.IsValidDevId(old_id));
    EXPECT_TRUE(mgr.IsValidDevId(own[3]));
    EXPECT_EQ(mgr.BytesOf(own[3]), 0);
  }

  // Slot 3 is closed and reopened while the writers keep writing to it through the handle they
  // last saw: each write either lands on the channel that handle names or is refused, and the
  // stable channels count every byte.
  const int churn_idx = 3;
  std::atomic<int> churn_id{own[churn_idx]};
  std::atomic<int64_t> churn_written{0};
  std::vector<std::thread> writers;
  constexpr int kRounds = 3000;
  for (int w = 0; w < kWriters - 1; ++w) {
    writers.emplace_back([&, w] {
      const char data[3] = {};
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(mgr.Write(own[w], data, 3), 3);
        const int r = mgr.Write(churn_id.load(), data, 1);
        if (r > 0) churn_written += r;
        EXPECT_EQ(mgr.Write(0x01C80000, data, 1), -1) << "a media handle this manager never formed";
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
      churn_id.store(own[churn_idx]);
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

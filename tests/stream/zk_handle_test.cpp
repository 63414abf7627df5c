#include <gtest/gtest.h>

#include <memory>

#include "asio/stream/zk_slot_table.h"
#include "support/log_capture.h"
#include "zk/asio/stream/zk_mgr_context_base.h"

using zk::asio::zk_mgr_context_base;
using zk::asio::zk_slot_table;

struct layout_case {
  int tag;
  int index;
};

TEST(Handle, LayoutRoundTrips) {
  const layout_case cases[] = {{1, 0}, {3, 2}, {7, 255}, {2, 128}, {5, 1}, {6, 77}, {4, 254}};
  for (const auto& c : cases) {
    const int h = zk_mgr_context_base::MakeHandle(c.tag, c.index);
    EXPECT_GT(h, 0);
    EXPECT_GE(h, 0x01000000);
    EXPECT_LE(h, 0x07FFFFFF);
    EXPECT_EQ(zk_mgr_context_base::HandleTag(h), c.tag);
    EXPECT_EQ(zk_mgr_context_base::HandleIndex(h), c.index);
  }
}

TEST(Handle, ExampleAndConsecutiveSequence) {
  zk_mgr_context_base::m_seq.store(5);
  EXPECT_EQ(zk_mgr_context_base::MakeHandle(3, 2), 0x03020005);
  const int a = zk_mgr_context_base::MakeHandle(4, 0);
  const int b = zk_mgr_context_base::MakeHandle(5, 0);
  EXPECT_EQ((b & 0xFFFF) - (a & 0xFFFF), 1);
}

TEST(Handle, SequenceWrapsAfter65536) {
  const int first = zk_mgr_context_base::MakeHandle(2, 0) & 0xFFFF;
  for (int i = 0; i < 65535; ++i) zk_mgr_context_base::MakeHandle(2, 0);
  EXPECT_EQ(zk_mgr_context_base::MakeHandle(2, 0) & 0xFFFF, first);
}

TEST(SlotTable, FullTableAndReuse) {
  zk_test::log_capture logs(false);
  zk_slot_table<int> t(2);
  ASSERT_EQ(t.FindFree("GetOneIdx"), 0);
  t.Set(0, std::make_shared<int>(1));
  ASSERT_EQ(t.FindFree("GetOneIdx"), 1);
  t.Set(1, std::make_shared<int>(2));
  EXPECT_EQ(t.FindFree("GetOneIdx"), -1);
  auto rec = logs.find("Not available", ZK_LOG_ERROR);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].func, "GetOneIdx");
  EXPECT_EQ(*t.Take(0), 1);
  EXPECT_EQ(t.FindFree("GetOneIdx"), 0);
}

TEST(SlotTable, ZeroSlotsRefuseEveryOpen) {
  zk_test::log_capture logs(false);
  zk_slot_table<int> t(0);
  EXPECT_EQ(t.FindFree("GetOneWorkerIdx"), -1);
  EXPECT_EQ(logs.count("Not available", ZK_LOG_ERROR), 1u);
}

TEST(SlotTable, IndexOutsideTableIsEmptyAndCountsAreClamped) {
  zk_test::log_capture logs(false);
  zk_slot_table<int> small(3);
  small.Set(2, std::make_shared<int>(7));
  for (int idx : {3, 4, 255, -1}) {
    EXPECT_EQ(small.Get(idx), nullptr) << idx;
    EXPECT_EQ(small.Take(idx), nullptr) << idx;
  }
  zk_slot_table<int> big(1000);
  EXPECT_EQ(big.size(), 256u);
  EXPECT_EQ(logs.count("clamped", ZK_LOG_WARN), 1u);
}

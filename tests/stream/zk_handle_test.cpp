/*
 * Checks the integer handles that name devices and the slot table that resolves them. A handle
 * packs a tag from bit 24 up, a slot index in bits 16 to 23 and a sequence number in the low 16
 * bits. The sequence comes from one static counter shared by the tests here, so they compare
 * differences or set it first. The table tests follow one cycle: FindFree picks a slot, Set fills
 * it under a handle, and Find or Remove needs that same handle.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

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

// The counter's value is used before it advances: tag 3, index 2 and sequence 5 give 0x03020005.
// The next two handles then carry 6 and 7; starting at 5 also keeps the wrap from falling between
// them, which would make the difference negative.
TEST(Handle, ExampleAndConsecutiveSequence) {
  zk_mgr_context_base::m_seq.store(5);
  EXPECT_EQ(zk_mgr_context_base::MakeHandle(3, 2), 0x03020005);
  const int a = zk_mgr_context_base::MakeHandle(4, 0);
  const int b = zk_mgr_context_base::MakeHandle(5, 0);
  EXPECT_EQ((b & 0xFFFF) - (a & 0xFFFF), 1);
}

// The first call plus 65535 in the loop use up all 65536 sequence values, so the next call repeats
// the first, whatever the counter held at the start.
TEST(Handle, SequenceWrapsAfter65536) {
  const int first = zk_mgr_context_base::MakeHandle(2, 0) & 0xFFFF;
  for (int i = 0; i < 65535; ++i) zk_mgr_context_base::MakeHandle(2, 0);
  EXPECT_EQ(zk_mgr_context_base::MakeHandle(2, 0) & 0xFFFF, first);
}

namespace {
using zk::asio::zk_handle_texts;
const zk_handle_texts kTexts{"TagFunc", "EmptyFunc", "empty %x"};
}  // namespace

TEST(SlotTable, FullTableAndReuse) {
  zk_test::log_capture logs(false);
  std::mutex mu;
  zk_slot_table<int> t(mu, 2, 3);
  ASSERT_EQ(t.FindFree("GetOneIdx"), 0);
  const int h0 = zk_mgr_context_base::MakeHandle(3, 0);
  t.Set(0, h0, std::make_shared<int>(1));
  ASSERT_EQ(t.FindFree("GetOneIdx"), 1);
  t.Set(1, zk_mgr_context_base::MakeHandle(3, 1), std::make_shared<int>(2));
  EXPECT_EQ(t.FindFree("GetOneIdx"), -1);
  auto rec = logs.find("Not available", ZK_LOG_ERROR);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].func, "GetOneIdx");
  // Remove hands back the stored device, and its slot becomes the free one again.
  EXPECT_EQ(*t.Remove(h0, kTexts), 1);
  EXPECT_EQ(t.FindFree("GetOneIdx"), 0);
}

TEST(SlotTable, ZeroSlotsRefuseEveryOpen) {
  zk_test::log_capture logs(false);
  std::mutex mu;
  zk_slot_table<int> t(mu, 0, 3);
  EXPECT_EQ(t.FindFree("GetOneWorkerIdx"), -1);
  EXPECT_EQ(logs.count("Not available", ZK_LOG_ERROR), 1u);
}

// Every handle that does not name the device now in its slot gets the empty-slot answer (or the
// wrong-tag one), never another device.
TEST(SlotTable, OnlyTheWholeHandleReachesItsDevice) {
  std::mutex mu;
  zk_slot_table<int> t(mu, 3, 5, 6);
  // The table accepts tags 5 and 6, so this handle still passes the tag check after slot 2 is
  // refilled; only comparing the whole handle rejects it.
  const int stale = zk_mgr_context_base::MakeHandle(5, 2);
  t.Set(2, stale, std::make_shared<int>(1));
  ASSERT_EQ(*t.Remove(stale, kTexts), 1);
  const int live = zk_mgr_context_base::MakeHandle(6, 2);
  t.Set(2, live, std::make_shared<int>(2));
  struct lookup_case {
    const char* what;
    int handle;
    const char* text;  // the line logged, with its function name
    const char* func;
  };
  const lookup_case cases[] = {
      {"stale handle of the reused slot", stale, "empty", "EmptyFunc"},
      {"same slot, other sequence", (live & ~0xFFFF) | ((live + 1) & 0xFFFF), "empty", "EmptyFunc"},
      {"index outside the table", zk_mgr_context_base::MakeHandle(6, 3), "empty", "EmptyFunc"},
      {"index 255", zk_mgr_context_base::MakeHandle(5, 255), "empty", "EmptyFunc"},
      {"wrong tag", zk_mgr_context_base::MakeHandle(4, 2), "Invalid ID", "TagFunc"},
      {"no handle", -1, "Invalid ID", "TagFunc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zk_test::log_capture logs(false);
    EXPECT_EQ(t.Find(c.handle, kTexts), nullptr);
    EXPECT_EQ(t.Remove(c.handle, kTexts), nullptr);
    auto rec = logs.find(c.text, ZK_LOG_ERROR);
    // Find and Remove log one line each.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].func, c.func);
  }
  // The failed Remove calls above must have left the live device in place.
  ASSERT_NE(t.Find(live, kTexts), nullptr);
  EXPECT_EQ(*t.Find(live, kTexts), 2);
}

// The index field has 8 bits, so 256 slots, 0 to 255, are the most a handle can address.
TEST(SlotTable, CountsAreClamped) {
  zk_test::log_capture logs(false);
  std::mutex mu;
  zk_slot_table<int> big(mu, 1000, 3);
  EXPECT_EQ(big.size(), 256u);
  EXPECT_EQ(logs.count("clamped", ZK_LOG_WARN), 1u);
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zk/osal/zk_executor.h>
#include <zk/osal/zk_osal_utils.h>

#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using namespace zk::osal;
using zk_test::log_capture;
using zk_test::run_on;
using zk_test::test_executor;

namespace {

std::string not_found(const void* id) {
  return "timerId " + std::to_string(static_cast<unsigned int>(reinterpret_cast<uintptr_t>(id))) + " not found";
}

struct fire {
  const void* id;
  void* user;
  long long at_us;
};

// A running executor whose OnTimer records every expiry and then calls the test's hook; both the
// record and the hook belong to the loop thread (tests read them through run_on).
class ExecutorTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_e = std::make_shared<test_executor>("timers");
    m_e->m_on_timer = [this](const void* id, void* user) {
      m_fires.push_back(fire{id, user, get_tick_us64()});
      m_count++;
      if (m_hook) m_hook(id, user);
    };
    m_e->Run();
  }
  void TearDown() override {
    m_e->Quit();
    m_e->Join();
  }
  std::vector<fire> fires() {
    return run_on(*m_e, [this] { return m_fires; });
  }
  // Lets at least ms pass and everything queued meanwhile run, so "nothing more happened" holds.
  void settle(unsigned int ms) {
    sleep_ms(ms);
    run_on(*m_e, [] {});
  }

  log_capture m_cap{false};
  std::shared_ptr<test_executor> m_e;
  std::vector<fire> m_fires;
  std::function<void(const void*, void*)> m_hook;
  std::atomic<int> m_count{0};
};

}  // namespace

TEST_F(ExecutorTimer, OneShotFiresOnceThenIdIsReused) {
  int tag = 0;
  struct started {
    const void* id;
    long long at_us;
  };
  const started s = run_on(*m_e, [&] {
    const long long t0 = get_tick_us64();
    return started{m_e->StartTimer(&tag, 100, false), t0};
  });
  ASSERT_NE(s.id, nullptr);
  ASSERT_TRUE(zk_test::wait_until([&] { return m_count.load() == 1; }));
  settle(20);
  const auto f = fires();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, s.id);
  EXPECT_EQ(f[0].user, &tag);
  EXPECT_GE(f[0].at_us - s.at_us, 100 * 1000);

  EXPECT_FALSE(run_on(*m_e, [&] { return m_e->IsTimerRepeat(s.id); }));
  const auto lines = m_cap.find(not_found(s.id));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "IsTimerRepeat");

  // The ended record is the only one waiting for reuse, so the next timer gets its id.
  EXPECT_EQ(run_on(*m_e, [&] { return m_e->StartTimer(nullptr, 1000, false); }), s.id);
}

TEST_F(ExecutorTimer, FreedRecordsAreReusedFirstInFirstOut) {
  std::vector<const void*> ids = run_on(*m_e, [&] {
    std::vector<const void*> v;
    for (int i = 0; i < 3; ++i) v.push_back(m_e->StartTimer(nullptr, 10000, false));
    m_e->StopTimer(v[1]);
    m_e->StopTimer(v[0]);
    m_e->StopTimer(v[2]);
    return v;
  });
  ASSERT_TRUE(m_cap.wait_for("not found", 3));  // the three cancelled waits have completed
  const std::vector<const void*> again = run_on(*m_e, [&] {
    std::vector<const void*> v;
    for (int i = 0; i < 3; ++i) v.push_back(m_e->StartTimer(nullptr, 10000, false));
    return v;
  });
  EXPECT_EQ(again, (std::vector<const void*>{ids[1], ids[0], ids[2]}));
}

TEST_F(ExecutorTimer, RepeatPeriodCountsFromRescheduling) {
  m_hook = [](const void*, void*) { sleep_ms(20); };  // a slow callback on a 10 ms timer
  const void* id = run_on(*m_e, [&] { return m_e->StartTimer(nullptr, 10, true); });
  EXPECT_TRUE(run_on(*m_e, [&] { return m_e->IsTimerRepeat(id); }));
  ASSERT_TRUE(zk_test::wait_until([&] { return m_count.load() >= 5; }));
  m_e->StopTimer(id);
  ASSERT_TRUE(m_cap.wait_for(not_found(id)));
  const auto f = fires();
  ASSERT_GE(f.size(), 5u);
  for (size_t i = 1; i < f.size(); ++i) {
    // Callback (20 ms) plus a full interval (10 ms) between starts: never back to back, no catch-up.
    EXPECT_GE(f[i].at_us - f[i - 1].at_us, 29 * 1000) << i;
  }
}

TEST_F(ExecutorTimer, ZeroIntervalFires) {
  const void* id = run_on(*m_e, [&] { return m_e->StartTimer(nullptr, 0, false); });
  ASSERT_TRUE(zk_test::wait_until([&] { return m_count.load() == 1; }));
  EXPECT_EQ(fires()[0].id, id);
}

TEST_F(ExecutorTimer, StopFromAnotherThreadEndsRepeating) {
  const void* id = run_on(*m_e, [&] { return m_e->StartTimer(nullptr, 5, true); });
  ASSERT_TRUE(zk_test::wait_until([&] { return m_count.load() >= 3; }));
  m_e->StopTimer(id);
  ASSERT_TRUE(m_cap.wait_for(not_found(id)));
  const int stopped_at = m_count.load();
  settle(40);
  EXPECT_EQ(m_count.load(), stopped_at);
  const auto lines = m_cap.find(not_found(id));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "TimerHandler");
}

TEST_F(ExecutorTimer, StopInsideOwnCallback) {
  m_hook = [this](const void* id, void*) {
    if (m_count.load() == 1) m_e->StopTimer(id);  // rescheduled first, then stopped by the queued call
  };
  const void* id = run_on(*m_e, [&] { return m_e->StartTimer(nullptr, 10, true); });
  ASSERT_TRUE(m_cap.wait_for(not_found(id)));
  settle(40);
  EXPECT_EQ(m_count.load(), 1);
  const auto lines = m_cap.find(not_found(id));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "TimerHandler");
}

TEST_F(ExecutorTimer, UnknownIdsAndWrongThread) {
  int not_a_timer = 0;
  m_e->StopTimer(&not_a_timer);
  ASSERT_TRUE(m_cap.wait_for(not_found(&not_a_timer)));
  auto lines = m_cap.find(not_found(&not_a_timer));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "StopTimer");

  EXPECT_EQ(m_e->StartTimer(nullptr, 10, false), nullptr);
  EXPECT_FALSE(m_e->IsTimerRepeat(&not_a_timer));
  lines = m_cap.find("StartTimer MUST be called by this-thread");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[0].func, "StartTimer");
  EXPECT_EQ(lines[1].level, ZK_LOG_ERROR);
  EXPECT_EQ(lines[1].func, "IsTimerRepeat");
  settle(20);
  EXPECT_EQ(m_count.load(), 0);  // nothing was started off the loop thread
}

// A stopped timer's cancelled wait completes after its record has already gone to a newer timer;
// that late completion must not take the newer timer with it.
TEST_F(ExecutorTimer, LateCancellationSparesNewerTimerOnSameRecord) {
  int tag_b = 0;
  auto b_id = std::make_shared<const void*>(nullptr);
  const void* a = run_on(*m_e, [&] {
    const void* id = m_e->StartTimer(nullptr, 10000, false);
    m_e->StopTimer(id);  // runs next: cancels the wait and frees the record
    m_e->Invoke(         // runs after the stop, before the cancelled completion
        [this, b_id, &tag_b](const zk_mq_msg&) {
          *b_id = m_e->StartTimer(&tag_b, 20, false);
          return 0;
        },
        zk_mq_msg{});
    return id;
  });
  ASSERT_TRUE(zk_test::wait_until([&] { return m_count.load() == 1; }));
  settle(20);
  EXPECT_EQ(run_on(*m_e, [&] { return *b_id; }), a);  // the record was indeed reused
  const auto f = fires();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].user, &tag_b);
  const auto lines = m_cap.find("timerId ");
  ASSERT_EQ(lines.size(), 1u);  // only the late completion's line, no error removal of the newer timer
  EXPECT_EQ(lines[0].msg, not_found(a));
  EXPECT_EQ(lines[0].func, "TimerHandler");
}

TEST_F(ExecutorTimer, ThrowingCallbackLeavesTimerRegisteredWithoutWait) {
  m_hook = [](const void*, void*) { throw std::runtime_error("timer boom"); };
  const void* id = run_on(*m_e, [&] { return m_e->StartTimer(nullptr, 5, true); });
  ASSERT_TRUE(m_cap.wait_for("thread exception timer boom"));
  settle(40);
  EXPECT_EQ(m_count.load(), 1);
  EXPECT_TRUE(run_on(*m_e, [&] { return m_e->IsTimerRepeat(id); }));
  m_e->StopTimer(id);  // no wait is pending, so no late completion follows
  settle(20);
  EXPECT_EQ(m_cap.count("timerId "), 0u);
  EXPECT_FALSE(run_on(*m_e, [&] { return m_e->IsTimerRepeat(id); }));
}

TEST(ExecutorTimerQuit, QuitDropsActiveTimersSilently) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("timer_quit");
  std::atomic<int> count{0};
  e->m_on_timer = [&](const void*, void*) { count++; };
  e->Run();
  run_on(*e, [&] {
    e->StartTimer(nullptr, 5, true);
    e->StartTimer(nullptr, 10000, false);
    const void* ended = e->StartTimer(nullptr, 10000, false);
    e->StopTimer(ended);  // one record in the free queue as well
  });
  ASSERT_TRUE(zk_test::wait_until([&] { return count.load() >= 1; }));
  e->Quit();
  e->Join();
  const int at_quit = count.load();
  sleep_ms(20);
  EXPECT_EQ(count.load(), at_quit);
  EXPECT_EQ(cap.count("timerId "), 1u);  // the explicit stop's late completion only
}

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include <zk/osal/zk_osal_utils.h>

using namespace zk::osal;

struct int2str_case {
  const char* prefix;
  int value;
  const char* expected;
};

TEST(Int2Str, AppendsPaddedDecimal) {
  const int2str_case cases[] = {
      {"ab", 7, "ab07"}, {"ab", 10, "ab10"}, {"ab", 123, "ab123"}, {"", 0, "00"}, {"x", -5, "x0-5"},
  };
  for (const auto& c : cases) {
    std::string s = c.prefix;
    int2str(s, c.value);
    EXPECT_EQ(s, c.expected) << c.value;
  }
}

struct build_time_case {
  const char* date;
  const char* time;
  const char* expected;
};

TEST(BuildTime, CompactStamp) {
  const build_time_case cases[] = {
      {"Mar  7 2021", "09:05:30", "20210307090530"},
      {"Dec 31 1999", "23:59:59", "19991231235959"},
      {"Foo 1 2000", "1:2:3", "20001301010203"},
      {"", "", "001300000000"},  // nothing supplied: zeros, month 13
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x_get_build_time(c.date, c.time), c.expected) << c.date << " " << c.time;
    EXPECT_EQ(get_build_time(c.date, c.time), c.expected);
  }
}

TEST(Ticks, DivisorsAgree) {
  for (int i = 0; i < 100; ++i) {
    const unsigned long long ms = get_tickcount64(1);
    const unsigned long long s = get_tickcount64(1000);
    // Taken a moment apart: the seconds reading may only have advanced.
    EXPECT_GE(s, ms / 1000);
    EXPECT_LE(s, ms / 1000 + 1);
  }
  // The 32-bit count is the low half of the 64-bit one: read in this order, the later reading
  // can only be ahead, by the little time between the calls.
  const unsigned int low = get_tickcount32(1);
  const unsigned long long full = get_tickcount64(1);
  EXPECT_LE(static_cast<unsigned int>(full) - low, 1000u);
  EXPECT_GT(get_tick_us64(), 0);
}

TEST(Sleep, ZeroReturnsAndSleepLasts) {
  sleep_ms(0);
  sleep_us(0);
  const long long t0 = get_tick_us64();
  sleep_ms(20);
  EXPECT_GE(get_tick_us64() - t0, 20000);
  const long long t1 = get_tick_us64();
  sleep_us(1500);
  EXPECT_GE(get_tick_us64() - t1, 1500);
}

TEST(ThreadId, IsKernelId) {
  EXPECT_EQ(get_current_thread_id(), static_cast<int>(::getpid()));  // the main thread's id is the pid
}

TEST(DiskFree, ReportsRootAndZerosOnFailure) {
  unsigned int fr = 1, total = 1;
  EXPECT_EQ(zk_df("/", &fr, &total), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(fr, total);
  EXPECT_EQ(zk_df("/no/such/path/here", &fr, &total), 0);
  EXPECT_EQ(fr, 0u);
  EXPECT_EQ(total, 0u);
}

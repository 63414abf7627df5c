// The entry point: line layout, level names, filter, control file, hooks, truncation and the
// bounded formatting helpers. Anything that depends on a fresh process (first entry, default
// level) or on real standard error runs in a forked child.
#include <pthread.h>
#include <sys/prctl.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <zk/log/zk_log.h>

#include "log/log_test_util.h"
#include "support/child_check.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace {

using zk_log_test::log_test;
using zk_log_test::parsed_line;
using zk_test::run_in_child;

// Milliseconds of the monotonic clock, for comparison with the [ms] field of a log line. The
// nanoseconds are divided down, so the fraction is cut, not rounded: 12 s and 345,999,999 ns give
// 12345.
long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads the filter level straight from the library's variable, so a test can tell the level itself
// apart from its effect on the output. A relaxed load is enough because each caller made its
// entries on the same thread.
int level_now() { return __atomic_load_n(&zk_log::slg, __ATOMIC_RELAXED); }

// ---- line layout ----

using LineFormat = log_test;

// The child logs two lines from two threads with clock readings taken around them; the parent then
// parses the child's standard error and checks every field, the times against those readings, and
// the writer's one announcement.
TEST_F(LineFormat, RealStandardErrorLineHasTheDocumentedLayout) {
  const auto r = run_in_child([] {
    pthread_setname_np(pthread_self(), "worker");
    const time_t t0 = std::time(nullptr);
    const long long ms0 = mono_ms();
    x_log_entry(ZK_LOG_ERROR, "StopTimer", 70, "timerId %d not found", 7);
    if (!x_log_flush(10000)) return 2;  // lines of different threads have no order between them
    // The name has 15 characters, the longest Linux keeps for a thread (16 bytes with the
    // terminator), so a layout that cut names any shorter would show here. The join keeps the
    // entry before the second clock reading.
    std::thread([] {
      pthread_setname_np(pthread_self(), "fifteen_chars_x");
      x_log_entry(ZK_LOG_NOTICE, "Start", 40, "some message");
    }).join();
    const long long ms1 = mono_ms();
    const time_t t1 = std::time(nullptr);
    if (!x_log_flush(10000)) return 2;
    // The readings exist only in the child, so they travel to the parent as text on standard
    // output. This line must not contain "zk_log", since the parent checks that standard output is
    // free of it.
    std::printf("range %lld %lld %lld %lld\n", static_cast<long long>(t0), static_cast<long long>(t1), ms0, ms1);
    return 0;
  });
  ASSERT_TRUE(zk_test::child_passed(r));

  const auto lines = zk_log_test::log_lines(r.err);
  // The writer's notices were filtered out, so exactly the two entries remain; the flush between
  // them fixes which is lines[0].
  ASSERT_EQ(lines.size(), 2u) << r.err;
  parsed_line a;
  parsed_line b;
  ASSERT_TRUE(zk_log_test::parse_line(lines[0], a)) << lines[0];
  ASSERT_TRUE(zk_log_test::parse_line(lines[1], b)) << lines[1];
  // Level names fill six characters, so the trailing blank in "ERROR " is part of the expected
  // value.
  EXPECT_EQ(a.level, "ERROR ");
  EXPECT_EQ(a.thread, "worker");
  EXPECT_EQ(a.msg, "timerId 7 not found");
  EXPECT_EQ(a.func, "StopTimer");
  EXPECT_EQ(a.line, 70);
  EXPECT_EQ(b.level, "NOTICE");
  EXPECT_EQ(b.thread, "fifteen_chars_x");
  EXPECT_EQ(b.msg, "some message");
  EXPECT_EQ(b.func, "Start");
  EXPECT_EQ(b.line, 40);
  // Nothing but the listed pieces: the second line rebuilt from its parts is the line itself.
  EXPECT_EQ(lines[1], b.date + " NOTICET[fifteen_chars_x]  [" + std::to_string(b.ms) + "] some message  Start (40)");

  long long t0 = 0, t1 = 0, ms0 = 0, ms1 = 0;
  const auto pos = r.out.find("range ");
  ASSERT_NE(pos, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + pos, "range %lld %lld %lld %lld", &t0, &t1, &ms0, &ms1), 4);
  // Monotonic milliseconds and local wall-clock time of the moment of the entry.
  EXPECT_GE(a.ms, ms0);
  EXPECT_LE(b.ms, ms1);
  EXPECT_LE(a.ms, b.ms);
  struct tm tmv {};
  ASSERT_NE(strptime(a.date.c_str(), "%Y-%m-%d %H:%M:%S", &tmv), nullptr);
  // strptime leaves the daylight saving field at its initial 0, which would mean standard time and
  // put the result an hour off in summer. -1 makes mktime work it out for that date.
  tmv.tm_isdst = -1;
  const long long when = static_cast<long long>(std::mktime(&tmv));
  // The line's date and the two bounds are all cut to whole seconds, so one second of slack is
  // given on either side.
  EXPECT_GE(when, t0 - 1);
  EXPECT_LE(when, t1 + 1);

  // The first line created the writer, which announced its event descriptor once, on standard
  // error: standard output belongs to the application.
  const auto first = r.err.find("async zk_log:FD:");
  ASSERT_NE(first, std::string::npos) << r.err;
  // Searching from first + 1 skips the match already found, so any hit is a second announcement.
  EXPECT_EQ(r.err.find("async zk_log:FD:", first + 1), std::string::npos) << r.err;
  int fd = -1;
  EXPECT_EQ(std::sscanf(r.err.c_str() + first, "async zk_log:FD:%d", &fd), 1);
  // 0 to 2 are the standard streams; the writer's event must have a descriptor of its own.
  EXPECT_GT(fd, 2);
  EXPECT_EQ(r.out.find("zk_log"), std::string::npos) << r.out;
}

// The new name need not appear in the very next line, so the child keeps logging probes until one
// carries it, and fails only when 300 rounds pass without it. The line logged before the rename
// must still show the old name.
TEST_F(LineFormat, RenamedThreadShowsItsNewNameWithinASecondOrSo) {
  const auto r = run_in_child([] {
    pthread_setname_np(pthread_self(), "before");
    x_log_entry(ZK_LOG_NOTICE, "f", 1, "first");
    pthread_setname_np(pthread_self(), "after");
    for (int i = 0; i < 300; ++i) {  // 3 s at most
      x_log_entry(ZK_LOG_NOTICE, "f", 2, "probe");
      // Without this flush the probe could still be queued when the file is read below.
      if (!x_log_flush(5000)) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The child's standard error is a file: look at what the writer has written so far.
      std::ifstream in("/proc/self/fd/2");
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration. Opening the /proc path again gives a separate read position at the start of
      // the file, so the whole output is read each time.
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find("T[after]") != std::string::npos) return 0;
    }
    return 1;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  const auto lines = zk_log_test::log_lines(r.err);
  ASSERT_FALSE(lines.empty());
  parsed_line p;
  ASSERT_TRUE(zk_log_test::parse_line(lines[0], p));
  EXPECT_EQ(p.thread, "before");
}

// ---- level names ----

using LevelTable = log_test;

// The division truncates toward zero, which decides the negative cases: -99 / 100 is 0 and gives
// "FATAL ", while -100 / 100 is -1 and falls outside the table. At the upper end 799 / 100 is 7,
// "DEBUG ", and 800 / 100 is 8, already unknown.
TEST_F(LevelTable, NameIsChosenByTheQuotientOfLevelAndHundred) {
  const std::map<int, std::string> expected = {
      {0, "FATAL "},    {100, "ALERT "},  {200, "CRIT  "},  {300, "ERROR "},  {400, "WARN  "},
      {500, "NOTICE"},  {600, "INFO  "},  {700, "DEBUG "},  {350, "ERROR "},  {799, "DEBUG "},
      {800, "UNKNOW"},  {850, "UNKNOW"},  {900, "UNKNOW"},  {-50, "FATAL "},  {-99, "FATAL "},
      {-100, "UNKNOW"}, {-150, "UNKNOW"},
  };
  const auto r = run_in_child([&expected] {
    // An entry is written when its level is not above the filter level, so 1000 lets even the 900
    // entry through.
    x_log_set_filter_level(static_cast<ZK_LOG_SEVERITY_LEVEL>(1000));
    // The message is the level's own number, which lets the parent pair each printed name with the
    // level that produced it.
    for (const auto& e : expected) x_log_entry(static_cast<ZK_LOG_SEVERITY_LEVEL>(e.first), "lv", 1, "%d", e.first);
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  std::map<int, std::string> seen;
  for (const auto& l : zk_log_test::log_lines(r.err)) {
    parsed_line p;
    ASSERT_TRUE(zk_log_test::parse_line(l, p)) << l;
    seen[std::stoi(p.msg)] = p.level;
  }
  // Comparing whole maps also catches a level whose line never arrived.
  EXPECT_EQ(seen, expected);
}

// ---- filter, configuration record and control file ----

// Each case logs DEBUG, INFO, NOTICE, WARN and ERROR entries as the first entries of a fresh
// process (DEBUG first: a control file takes effect from the very first entry on).
struct filter_case {
  const char* name;
  const char* file;  // control file content; nullptr: no file
  int set_level;     // level set through x_log_set_filter_level before the first entry, -1: none
  std::vector<std::string> visible;
};

// GoogleTest finds this by the argument's namespace and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const filter_case& c, std::ostream* os) { *os << c.name; }

// log_test already brings the ::testing::Test base, so the parameter comes from
// WithParamInterface; TestWithParam would add a second such base.
class FilterAndControlFile : public log_test, public ::testing::WithParamInterface<filter_case> {};

TEST_P(FilterAndControlFile, LinesPassExactlyAtTheResultingLevel) {
  const filter_case& c = GetParam();
  if (c.file != nullptr) {
    // Written before the fork, so the file is in place when the child makes its first entry.
    ASSERT_TRUE(file_.write(c.file));
  }
  const auto r = run_in_child([&c] {
    if (c.set_level >= 0) x_log_set_filter_level(static_cast<ZK_LOG_SEVERITY_LEVEL>(c.set_level));
    ZK_LOGD("DEBUG");
    ZK_LOGI("INFO");
    ZK_LOGN("NOTICE");
    ZK_LOGW("WARN");
    ZK_LOGE("ERROR");
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  // All entries come from one thread, so their order is fixed and the lists can be compared
  // exactly: a missing line, an extra one or a swap fails.
  EXPECT_EQ(zk_log_test::messages(r.err), c.visible);
}

// What the default level of 500 lets through: INFO at 600 and DEBUG at 700 are above it.
const std::vector<std::string> kAtNotice = {"NOTICE", "WARN", "ERROR"};

// The cases mark the limits of the control file: 0 and 700 are accepted, while -1, 701, a word, an
// empty file or an empty first line leave the level as it was. A value between two named levels
// works as a plain number: at 450 WARN (400) passes and NOTICE (500) does not. In the last case
// the file's 300 wins over the 700 set in code.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterAndControlFile,
    ::testing::Values(filter_case{"NoConfiguration", nullptr, -1, kAtNotice},
                      filter_case{"SetToWarn", nullptr, 400, {"WARN", "ERROR"}},
                      filter_case{"FileAt700ShowsDebugFromTheFirstEntry", "700\n", -1,
                                  {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR"}},
                      filter_case{"FileAt0", "0\n", -1, {}},
                      filter_case{"FileAt450", "450\n", -1, {"WARN", "ERROR"}},
                      filter_case{"FileWithoutNewline", "600", -1, {"INFO", "NOTICE", "WARN", "ERROR"}},
                      filter_case{"FileOnlyFirstLineCounts", "400\n700\n", -1, {"WARN", "ERROR"}},
                      filter_case{"FileAt701Ignored", "701\n", -1, kAtNotice},
                      filter_case{"FileNegativeIgnored", "-1\n", -1, kAtNotice},
                      filter_case{"FileWordIgnored", "verbose\n", -1, kAtNotice},
                      filter_case{"FileEmptyIgnored", "", -1, kAtNotice},
                      filter_case{"FileEmptyFirstLineIgnored", "\n700\n", -1, kAtNotice},
                      filter_case{"FileReplacesLevelSetInCode", "300\n", 700, {"ERROR"}}),
    [](const ::testing::TestParamInfo<filter_case>& i) { return std::string(i.param.name); });

using FilterLevel = log_test;

// reserved0 is given 700, which would let INFO through if it were taken as a level. The record
// must hold the value while the level stays at 500, so only NOTICE is written.
TEST_F(FilterLevel, InitCopiesTheRecordButLeavesTheLevel) {
  const auto r = run_in_child([] {
    x_log_cfg cfg;
    cfg.reserved0 = 700;
    cfg.reserved3 = 11;
    x_log_init(&cfg);
    ZK_LOGI("INFO");
    ZK_LOGN("NOTICE");
    if (level_now() != 500 || zk_log::s_cfg.reserved0 != 700 || zk_log::s_cfg.reserved3 != 11) return 3;
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(zk_log_test::messages(r.err), std::vector<std::string>{"NOTICE"});
}

// The file is read by the first entry and then again only by an entry made ten or more seconds
// later; removing it leaves the level it set.
TEST_F(FilterLevel, ControlFileIsReadAgainOnlyAfterTenSeconds) {
  ASSERT_TRUE(file_.write("700\n"));
  const auto r = run_in_child(
      [this] {
        // Taken before the first entry, so the measured time is never shorter than the time since
        // the file was read.
        const auto start = std::chrono::steady_clock::now();
        ZK_LOGD("first");  // reads the file
        if (level_now() != 700) return 3;
        if (!file_.write("300\n")) return 4;
        bool changed = false;
        for (int i = 0; i < 130 && !changed; ++i) {  // 13 s at most
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // The file is read again by an entry, not by a timer, so the loop has to keep logging
          // for the change to be noticed.
          ZK_LOGD("probe");
          const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          const int lv = level_now();
          // The new level must show between 9 and 11 seconds after the start, a second of slack
          // around the ten. Until then each probe has to find 700 still in force.
          if (lv == 300) {
            changed = true;
            if (s < 9.0) return 5;  // read again too early
          } else if (lv != 700 || s > 11.0) {
            return 6;  // never read again, or changed to something else
          }
        }
        if (!changed) return 7;
        file_.remove();
        ZK_LOGE("still 300");
        return level_now() == 300 && x_log_flush(10000) ? 0 : 8;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(zk_test::child_passed(r));
}

// ---- hooks ----

struct hook_case {
  const char* name;
  void (*install)();
  std::vector<std::string> lines;  // what reaches standard error
};

void PrintTo(const hook_case& c, std::ostream* os) { *os << c.name; }

class Hooks : public log_test, public ::testing::WithParamInterface<hook_case> {};

// The level stays at its default, so the debug and info entries never appear on standard error;
// whether notice and error do depends on what the case's install function leaves in place.
TEST_P(Hooks, HookSeesEveryEntryAndLinesFollowTheFilterAndFlag) {
  const hook_case& c = GetParam();
  const auto r = run_in_child([&c] {
    zk_test::log_capture cap;  // installs with write_after_hook true
    // Must come after the capture is built: the install functions take the hook from
    // zk_log::s_cfg, where the capture has just put it.
    c.install();               // then replaces the function and the flag
    ZK_LOGD("debug %d", 1);
    ZK_LOGI("info");
    ZK_LOGN("notice");
    ZK_LOGE("error");
    if (!x_log_flush(10000)) return 2;
    return 0;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(zk_log_test::messages(r.err), c.lines);
}

// The capture hook's records, checked in the child where they were made.
using HookRecords = log_test;

// The DEBUG entry lies above the default filter level and still has to reach the hook, with its
// arguments already formatted into the message.
TEST_F(HookRecords, HookReceivesLevelFunctionLineAndFormattedMessage) {
  const auto r = run_in_child([] {
    zk_test::log_capture cap(false);
    x_log_entry(ZK_LOG_DEBUG, "FindAndCall", 123, "value %d of %s", 5, "x");
    x_log_entry(ZK_LOG_ERROR, "operator()", 7, "bad");
    const auto rec = cap.records();
    if (rec.size() != 2) return 3;
    if (rec[0].level != ZK_LOG_DEBUG || rec[0].func != "FindAndCall" || rec[0].line != 123 ||
        rec[0].msg != "value 5 of x")
      return 4;
    if (rec[1].level != ZK_LOG_ERROR || rec[1].func != "operator()" || rec[1].msg != "bad") return 5;
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  // The raw text is compared, notices included, so not even the writer's announcement may appear:
  // with the flag false, no line gets as far as starting the writer.
  EXPECT_EQ(r.err, "");
}

void capture_into_cap_false() {
  // log_capture's hook function with the flag cleared: same function, no lines.
  x_log_set_hook_ex(zk_log::s_cfg.hook, false);
}
// This setter takes no flag, and lines are expected to go on being written after the hook.
void capture_into_cap_true() { x_log_set_hook(zk_log::s_cfg.hook); }
// An install function has no result to return, so a refusal aborts the child, which the parent
// sees as a failed run.
void capture_via_media() {
  if (zk::media::zma_set_log_hook(zk_log::s_cfg.hook) != 0) std::abort();
}
// With no hook left, the filter alone decides, so notice and error are written.
void hook_removed() { x_log_set_hook(nullptr); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Hooks,
    ::testing::Values(hook_case{"WithoutWriteAfterHook", capture_into_cap_false, {}},
                      hook_case{"WithWriteAfterHook", capture_into_cap_true, {"notice", "error"}},
                      hook_case{"MediaName", capture_via_media, {"notice", "error"}},
                      hook_case{"Removed", hook_removed, {"notice", "error"}}),
    [](const ::testing::TestParamInfo<hook_case>& i) { return std::string(i.param.name); });

// The same rule through the macros: debug and info, which the default level keeps off standard
// error, are each recorded exactly once.
TEST_F(HookRecords, HookWithoutWriteAfterHookReceivesDebugEntries) {
  const auto r = run_in_child([] {
    zk_test::log_capture cap(false);
    ZK_LOGD("debug");
    ZK_LOGI("info");
    ZK_LOGN("notice");
    if (cap.count("debug", ZK_LOG_DEBUG) != 1 || cap.count("info", ZK_LOG_INFO) != 1 ||
        cap.count("notice", ZK_LOG_NOTICE) != 1)
      return 3;
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(r.err, "");
}

// ---- truncation ----

using Truncation = log_test;

TEST_F(Truncation, MessageIsCutTo1023CharactersAndTheLineStaysComplete) {
  // Lengths on both sides of the cut: 1022 and 1023 pass whole, 1024 loses one character and 5000
  // loses 3,977.
  const std::vector<size_t> lengths = {1022, 1023, 1024, 5000};
  const auto r = run_in_child([&lengths] {
    zk_test::log_capture cap;
    // The original length goes in as the line number, so each output line tells which input it
    // came from even after the cut.
    for (size_t n : lengths) x_log_entry(ZK_LOG_ERROR, "Cut", static_cast<int>(n), "%s", std::string(n, 'x').c_str());
    const auto rec = cap.records();
    for (size_t i = 0; i < lengths.size(); ++i) {
      // The size is tested first, so rec[i] is never read past the end when a record is missing.
      if (rec.size() != lengths.size() || rec[i].msg.size() != std::min<size_t>(lengths[i], 1023)) return 3;
    }
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  const auto lines = zk_log_test::log_lines(r.err);
  ASSERT_EQ(lines.size(), lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    // The expected end of the line: the cut message, two blanks, the function and the number.
    // Finding it whole proves that the cut shortens the message only.
    const std::string tail = std::string(std::min<size_t>(lengths[i], 1023), 'x') + "  Cut (" +
                             std::to_string(lengths[i]) + ")";
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << "length " << lengths[i];
    // This is the character just before the expected message. Had more than 1023 characters been
    // kept, an 'x' would stand here.
    EXPECT_EQ(lines[i][lines[i].size() - tail.size() - 1], ' ');  // "] " before the message
  }
}

// ---- bounded formatting ----

int call_v(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// x_log_vsnprintf takes a va_list, so this wrapper builds one from ordinary arguments and lets
// both forms be called alike.
int call_v(char* buf, int size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = x_log_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

struct fmt_case {
  const char* name;
  int size;
  bool null_buffer;
  // The number of characters stored, without the terminator. Unlike snprintf, a cut result does
  // not report the full length: 20 letters into 8 bytes give 7.
  int expect_ret;
  const char* expect_text;  // nullptr: buffer untouched
};

void PrintTo(const fmt_case& c, std::ostream* os) { *os << c.name; }

class BoundedFormat : public ::testing::TestWithParam<fmt_case> {};

TEST_P(BoundedFormat, BothFormsHonourSizeAndBuffer) {
  const fmt_case& c = GetParam();
  for (int form = 0; form < 2; ++form) {
    char buf[64];
    // The fill shows which bytes were written: an untouched buffer still starts with '#'.
    std::memset(buf, '#', sizeof buf);
    char* b = c.null_buffer ? nullptr : buf;
    const int n = form == 0 ? call_v(b, c.size, "%s", "abcdefghijklmnopqrst")
                            : x_log_snprintf(b, c.size, "%s", "abcdefghijklmnopqrst");
    EXPECT_EQ(n, c.expect_ret) << (form == 0 ? "x_log_vsnprintf" : "x_log_snprintf");
    if (c.expect_text == nullptr) {
      EXPECT_EQ(buf[0], '#');
    } else {
      EXPECT_STREQ(buf, c.expect_text);
      // The terminator sits at index strlen, so the next byte must still hold the fill. For "Cut"
      // that is index 8, the first byte beyond the size passed in.
      EXPECT_EQ(buf[std::strlen(c.expect_text) + 1], '#') << "wrote past the terminator";
    }
  }
}

// The text has 20 letters and needs 21 bytes with its terminator: size 20 drops the last letter,
// 21 fits exactly. Size 1 holds just the terminator and returns 0, as do a null buffer and sizes
// of zero or less, which write nothing.
INSTANTIATE_TEST_SUITE_P(Cases, BoundedFormat,
                         ::testing::Values(fmt_case{"NullBuffer", 16, true, 0, nullptr},
                                           fmt_case{"SizeZero", 0, false, 0, nullptr},
                                           fmt_case{"SizeNegative", -5, false, 0, nullptr},
                                           fmt_case{"SizeOne", 1, false, 0, ""},
                                           fmt_case{"SizeTwo", 2, false, 1, "a"},
                                           fmt_case{"Cut", 8, false, 7, "abcdefg"},
                                           fmt_case{"OneShort", 20, false, 19, "abcdefghijklmnopqrs"},
                                           fmt_case{"ExactFit", 21, false, 20, "abcdefghijklmnopqrst"},
                                           fmt_case{"Roomy", 64, false, 20, "abcdefghijklmnopqrst"}),
                         [](const ::testing::TestParamInfo<fmt_case>& i) { return std::string(i.param.name); });

TEST(BoundedFormatError, FormatterErrorGivesSizeMinusOneAndATerminatedBuffer) {
  // In the C locale a non-ASCII wide character cannot be converted: the formatter fails.
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // A failing formatter returns a negative number, which must not reach the caller as a length;
  // the result is the size less one, 16 - 1 = 15.
  EXPECT_EQ(x_log_snprintf(buf, sizeof buf, "%ls", L"\u00e9"), 15);
  // Only the presence of a terminator within the buffer is required, not any particular text
  // before it.
  EXPECT_NE(std::memchr(buf, '\0', sizeof buf), nullptr);
}

}  // namespace

/*
 * Drives zk_inotify with real file operations in a temporary directory and checks the events,
 * return values, log lines and released resources. Typically a test calls Start, passes AddWatch a
 * recorder as the user pointer, changes files, and waits on that recorder before asserting.
 * Callbacks arrive on the service's own thread, so what they share with the test thread sits
 * behind a mutex or in atomics. To prove that an event did not come, tests first wait for a later
 * event that must come, because one inotify descriptor delivers in queue order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <zk/asio/svc/zk_inotify.h>
#include <zk/log/zk_log.h>

#include "asio/svc/zk_inotify_probe.h"
#include "support/fd_exhaustion.h"
#include "support/log_capture.h"
#include "support/open_fds.h"
#include "support/wait_until.h"
#include "svc/proc_view.h"

using zk::asio::zk_inotify;
using zk_test::log_capture;
using zk_test::wait_until;

namespace {

// One callback call, held by value so that it outlives the pointers the callback was given. The
// tests pair letters with masks: n is IN_CREATE, d IN_DELETE, m IN_MOVED_FROM, y IN_MOVED_TO, D
// IN_DELETE_SELF, x IN_IGNORED and o IN_Q_OVERFLOW.
struct event {
  int wd;
  std::string name;
  std::string letters;
  int mask;
};

// The user object behind most watches. mu guards events, which the service thread appends to while
// the test thread reads; the methods return copies, so no reference escapes the lock.
struct recorder {
  std::mutex mu;
  std::vector<event> events;

  std::vector<event> all() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  // Both strings must match in full; a letter is not searched for inside a longer string.
  bool has(const std::string& name, const std::string& letters) {
    std::lock_guard<std::mutex> lk(mu);
    return std::any_of(events.begin(), events.end(),
                       [&](const event& e) { return e.name == name && e.letters == letters; });
  }
  // Without a match it returns an event with wd 0 and mask 0, so a missing event shows up as a
  // failed comparison in the caller instead of a crash.
  event first(const std::string& name, const std::string& letters) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& e : events) {
      if (e.name == name && e.letters == letters) return e;
    }
    return event{0, "", "", 0};
  }
  // The lock is taken anew for each probe through has(), which lets the callback append between
  // probes.
  bool wait(const std::string& name, const std::string& letters) {
    return wait_until([&] { return has(name, letters); });
  }
};

// wd is the integer watch number carried in a pointer, not an address, hence the cast back through
// intptr_t. name and letters become std::string, so both must be non-null.
int record_cb(void* wd, void* user, const char* name, const char* letters, int mask) {
  auto* r = static_cast<recorder*>(user);
  std::lock_guard<std::mutex> lk(r->mu);
  r->events.push_back(event{static_cast<int>(reinterpret_cast<intptr_t>(wd)), name, letters, mask});
  return 0;
}

// An existing file is just opened, with no create event, so a test waiting for "n" needs a new
// name. A failed ASSERT here leaves this helper alone; the calling test runs on.
void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Gives a test its own directory and a watcher that is built but not started, so tests decide when
// Start happens.
class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zk_inotify_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The watcher goes before the directory: recorders are locals of the test body and already
    // destroyed here, and the deletions below would otherwise raise events for them.
    w.reset();
    const std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Takes a name relative to dir and returns the full path. Passing subdir(...).c_str() straight
  // to AddWatch works because the temporary string lives until that call's full expression ends.
  std::string subdir(const std::string& name) const {
    const std::string p = path(name);
    ::mkdir(p.c_str(), 0755);
    return p;
  }

  std::string dir;
  std::unique_ptr<zk_inotify> w = std::make_unique<zk_inotify>();
};

TEST_F(InotifyTest, DirectoryEventsCarryNameLettersAndMask) {
  ASSERT_EQ(w->Start(), 0);
  recorder r;
  const int wd = w->AddWatch(dir.c_str(), "ndmy", &r, record_cb, nullptr, 0);
  ASSERT_GE(wd, 1);

  touch(path("f"));
  ASSERT_TRUE(r.wait("f", "n"));
  EXPECT_EQ(r.first("f", "n").mask, IN_CREATE);
  EXPECT_EQ(r.first("f", "n").wd, wd);

  ASSERT_EQ(::rename(path("f").c_str(), path("g").c_str()), 0);
  ASSERT_TRUE(r.wait("g", "y"));
  // No separate wait for "m" is needed: a rename queues the moved-from half before the moved-to
  // half, so once "y" is recorded "m" is too.
  EXPECT_EQ(r.first("f", "m").mask, IN_MOVED_FROM);
  EXPECT_EQ(r.first("g", "y").mask, IN_MOVED_TO);

  ASSERT_EQ(::unlink(path("g").c_str()), 0);
  ASSERT_TRUE(r.wait("g", "d"));
  EXPECT_EQ(r.first("g", "d").mask, IN_DELETE);

  subdir("sub");
  ASSERT_TRUE(r.wait("sub", "n"));
  // For a directory the letter stays "n", while the raw mask also carries IN_ISDIR.
  EXPECT_EQ(r.first("sub", "n").mask, IN_CREATE | IN_ISDIR);
}

TEST_F(InotifyTest, DeletedWatchedFileGivesDeleteSelfThenIgnored) {
  ASSERT_EQ(w->Start(), 0);
  touch(path("f"));
  recorder r;
  ASSERT_GE(w->AddWatch(path("f").c_str(), nullptr, &r, record_cb, nullptr, 0), 1);
  ASSERT_EQ(::unlink(path("f").c_str()), 0);
  // IN_IGNORED is the last event of a watch, so once "x" is in, the snapshot below holds
  // everything this watch will report. It also means the search for "x" cannot come back empty.
  ASSERT_TRUE(r.wait("", "x"));
  const auto ev = r.all();
  const auto del = std::find_if(ev.begin(), ev.end(), [](const event& e) { return e.letters == "D"; });
  const auto ign = std::find_if(ev.begin(), ev.end(), [](const event& e) { return e.letters == "x"; });
  ASSERT_NE(del, ev.end());
  EXPECT_EQ(del->mask, IN_DELETE_SELF);
  EXPECT_EQ(ign->mask, IN_IGNORED);
  EXPECT_LT(del - ev.begin(), ign - ev.begin());
}

// live stays watched throughout, so the record count goes from 1 to 2 and back to 1 in both cases,
// and the final touch shows that dropping one watch did not disturb another.
TEST_F(InotifyTest, WatchTheKernelDroppedLosesItsRecord) {
  ASSERT_EQ(w->Start(), 0);
  recorder live;
  ASSERT_GE(w->AddWatch(dir.c_str(), "n", &live, record_cb, nullptr, 0), 1);
  struct drop_case {
    const char* what;
    bool is_dir;
  };
  const drop_case cases[] = {{"directory removed", true}, {"file deleted", false}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("gone" + std::to_string(i++));
    if (c.is_dir) {
      // subdir wants a bare name, so the directory and its slash are cut off: with dir "/tmp/q",
      // "/tmp/q/gone0" becomes "gone0".
      subdir(p.substr(dir.size() + 1));
    } else {
      touch(p);
    }
    recorder r;
    const int wd = w->AddWatch(p.c_str(), nullptr, &r, record_cb, nullptr, 0);
    ASSERT_GE(wd, 1);
    EXPECT_EQ(zk::asio::zk_inotify_probe::records(*w), 2u);
    ASSERT_EQ(c.is_dir ? ::rmdir(p.c_str()) : ::unlink(p.c_str()), 0);
    ASSERT_TRUE(r.wait("", "x"));
    EXPECT_EQ(r.first("", "x").wd, wd);
    EXPECT_EQ(zk::asio::zk_inotify_probe::records(*w), 1u);
  }
  touch(path("still"));
  EXPECT_TRUE(live.wait("still", "n"));
}

TEST_F(InotifyTest, LettersSelectTheMask) {
  log_capture cap(false);
  ASSERT_EQ(w->Start(), 0);
  struct letter_case {
    const char* letters;
    bool accepted;
    std::vector<std::string> want;    // letters that must be seen when a file is created and written
    std::vector<std::string> forbid;  // letters that must not be seen
  };
  // A null letters pointer subscribes to at least create, open, modify and close events; the
  // unknown z in "nz" is passed over, leaving the same result as "n".
  const letter_case cases[] = {
      {nullptr, true, {"n", "r", "c", "w"}, {}},
      {"nz", true, {"n"}, {"r", "c", "w"}},
      {"n", true, {"n"}, {"r", "c", "w"}},
      {"", false, {}, {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string d = subdir("d" + std::to_string(i++));
    recorder r;
    const int wd = w->AddWatch(d.c_str(), c.letters, &r, record_cb, nullptr, 0);
    if (!c.accepted) {
      EXPECT_EQ(wd, 0);
      // 22 is EINVAL, which inotify_add_watch gives for a mask without a valid event bit. The path
      // in the text ties the line to this case.
      EXPECT_EQ(cap.count("inotify_add_watch failed 22 " + d, ZK_LOG_ERROR), 1u);
      continue;
    }
    ASSERT_GE(wd, 1);
    const int fd = ::open((d + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    // A later create is queued after every event of the first file.
    touch(d + "/sentinel");
    ASSERT_TRUE(r.wait("sentinel", "n"));
    for (const auto& l : c.want) EXPECT_TRUE(r.has("f", l)) << (c.letters ? c.letters : "null") << " " << l;
    for (const auto& l : c.forbid) EXPECT_FALSE(r.has("f", l)) << (c.letters ? c.letters : "null") << " " << l;
    // The watch must end inside the iteration because its recorder r dies here. RemoveWatch takes
    // the number in the same pointer form that callbacks receive.
    w->RemoveWatch(reinterpret_cast<void*>(static_cast<intptr_t>(wd)));
  }
}

TEST_F(InotifyTest, SamePathTwiceReplacesCallbackAndRemoveEndsIt) {
  log_capture cap(false);
  ASSERT_EQ(w->Start(), 0);
  recorder first, second;
  const int wd = w->AddWatch(dir.c_str(), "n", &first, record_cb, nullptr, 0);
  ASSERT_GE(wd, 1);
  // The kernel returns the existing number when the same inode is watched again on one descriptor,
  // so the second call lands on the first one's record and replaces its callback and user.
  EXPECT_EQ(w->AddWatch(dir.c_str(), "n", &second, record_cb, nullptr, 0), wd);
  touch(path("a"));
  ASSERT_TRUE(second.wait("a", "n"));
  EXPECT_TRUE(first.all().empty());

  void* key = reinterpret_cast<void*>(static_cast<intptr_t>(wd));
  EXPECT_EQ(w->RemoveWatch(key), 0);
  recorder control;
  const std::string other = subdir("other");
  ASSERT_GE(w->AddWatch(other.c_str(), "n", &control, record_cb, nullptr, 0), 1);
  touch(path("b"));
  touch(other + "/c");
  // "c" was created after "b", so by the time it is reported an event for "b" would already have
  // been delivered.
  ASSERT_TRUE(control.wait("c", "n"));
  EXPECT_FALSE(second.has("b", "n"));
  // The kernel no longer knows the number, so a second removal fails and logs; the count of one
  // below also shows that the first removal logged nothing.
  EXPECT_EQ(w->RemoveWatch(key), -1);
  EXPECT_EQ(cap.count("inotify_rm_watch failed", ZK_LOG_ERROR), 1u);
}

// Walks one object through its states: Stop fails unless started, Start fails when already
// started, AddWatch gives 0 outside a started period, and a stopped watcher can start again and
// deliver events.
TEST_F(InotifyTest, StartStopLifecycle) {
  log_capture cap(false);
  recorder r;
  EXPECT_EQ(w->AddWatch(dir.c_str(), "n", &r, record_cb, nullptr, 0), 0);
  // 9 is EBADF: before Start there is no inotify descriptor to add to. The 2 further down is
  // ENOENT.
  EXPECT_EQ(cap.count("inotify_add_watch failed 9 " + dir, ZK_LOG_ERROR), 1u);
  EXPECT_EQ(w->Stop(), -1);
  ASSERT_EQ(w->Start(), 0);
  EXPECT_EQ(w->Start(), -1);
  EXPECT_EQ(w->AddWatch("/no/such/dir", "n", &r, record_cb, nullptr, 0), 0);
  EXPECT_EQ(cap.count("inotify_add_watch failed 2 /no/such/dir", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(w->AddWatch(nullptr, "n", &r, record_cb, nullptr, 0), 0);
  EXPECT_EQ(w->Stop(), 0);
  EXPECT_EQ(w->Stop(), -1);
  EXPECT_EQ(w->AddWatch(dir.c_str(), "n", &r, record_cb, nullptr, 0), 0);
  ASSERT_EQ(w->Start(), 0);
  ASSERT_GE(w->AddWatch(dir.c_str(), "n", &r, record_cb, nullptr, 0), 1);
  touch(path("again"));
  EXPECT_TRUE(r.wait("again", "n"));
}

TEST_F(InotifyTest, PolledPathsReportedByPeriod) {
  ASSERT_EQ(w->Start(), 0);
  // Polled files live where no kernel watch sees them; they exist before their watch is added.
  const std::string polled = subdir("polled");
  recorder r;
  // The watched directories stay empty, so the recorder receives nothing but poll results. Those
  // carry the polled file's full path as name, unlike kernel events, which carry the bare file
  // name.
  for (unsigned period = 1; period <= 3; ++period) {
    const std::string p = polled + "/p" + std::to_string(period);
    touch(p);
    const std::string watched = subdir("w" + std::to_string(period));
    ASSERT_GE(w->AddWatch(watched.c_str(), "n", &r, record_cb, p.c_str(), period), 1);
  }
  const std::string p1 = polled + "/p1", p2 = polled + "/p2", p3 = polled + "/p3";
  ASSERT_TRUE(wait_until([&] { return r.has(p3, "n"); }, std::chrono::seconds(15)));
  // Counted in quiet seconds of the whole service, the first polls come in order of the period.
  const auto ev = r.all();
  ASSERT_GE(ev.size(), 3u);
  // p1 comes due again before p3 is first polled, yet the first three events are p1, p2, p3: a
  // path that has not changed since its last poll is not reported again.
  EXPECT_EQ(ev[0].name, p1);
  EXPECT_EQ(ev[1].name, p2);
  EXPECT_EQ(ev[2].name, p3);
  for (const auto& e : ev) EXPECT_EQ(e.mask, IN_CREATE);

  for (const auto& p : {p1, p2, p3}) ASSERT_EQ(::unlink(p.c_str()), 0);
  for (const auto& p : {p1, p2, p3}) {
    ASSERT_TRUE(wait_until([&] { return r.has(p, "d"); }, std::chrono::seconds(15))) << p;
    EXPECT_EQ(r.first(p, "d").mask, IN_DELETE);
  }
}

// Stop must discard the old records. The test sets up a reused watch number so that a leftover
// polled path would report its deletion to the new watch's recorder.
TEST_F(InotifyTest, RestartDoesNotHandOldPolledPathToANewWatch) {
  ASSERT_EQ(w->Start(), 0);
  const std::string gone = path("gone");
  touch(gone);
  recorder old_user;
  const int old_wd = w->AddWatch(subdir("a").c_str(), "n", &old_user, record_cb, gone.c_str(), 1);
  ASSERT_GE(old_wd, 1);
  // The old watch has to see the file exist first; otherwise a leftover record would have no
  // change to report after the unlink, and the test would prove nothing.
  ASSERT_TRUE(wait_until([&] { return old_user.has(gone, "n"); }));
  ASSERT_EQ(w->Stop(), 0);
  // Deleted while the service is stopped, so the old watch cannot report it.
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  ASSERT_EQ(w->Start(), 0);

  // The new descriptor numbers its watches from 1 again.
  recorder fresh, control;
  const int new_wd = w->AddWatch(subdir("b").c_str(), "n", &fresh, record_cb, nullptr, 0);
  ASSERT_EQ(new_wd, old_wd);
  const std::string here = path("here");
  touch(here);
  ASSERT_GE(w->AddWatch(subdir("c").c_str(), "n", &control, record_cb, here.c_str(), 1), new_wd + 1);
  // Both records are polled in the same pass, the fresh one first.
  ASSERT_TRUE(wait_until([&] { return control.has(here, "n"); }));
  EXPECT_TRUE(fresh.all().empty());
}

namespace {
// Records the event, then throws a std::runtime_error or an int.
struct throwing_recorder {
  recorder rec;
  bool throws_int = false;
};

// Recording comes before the throw so that the test can see the call happened. The int is not a
// std::exception, which exercises the "unknown exception" log text.
int throwing_cb(void* wd, void* user, const char* name, const char* letters, int mask) {
  auto* t = static_cast<throwing_recorder*>(user);
  record_cb(wd, &t->rec, name, letters, mask);
  if (t->throws_int) throw 42;
  throw std::runtime_error("boom");
}
}  // namespace

TEST_F(InotifyTest, ThrowingCallbackIsLoggedAndEventsGoOn) {
  log_capture cap(false);
  ASSERT_EQ(w->Start(), 0);
  throwing_recorder cases[2];
  cases[1].throws_int = true;
  for (int i = 0; i < 2; ++i) {
    const std::string d = subdir("t" + std::to_string(i));
    ASSERT_GE(w->AddWatch(d.c_str(), "n", &cases[i], throwing_cb, nullptr, 0), 1);
  }
  // The second name is the real check: "b" arrives only if the service thread survived the throws
  // for "a". Two names on two watches give two log lines per exception kind.
  for (const char* name : {"a", "b"}) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(cases[i].throws_int ? "int" : "runtime_error");
      touch(path("t" + std::to_string(i) + "/" + name));
      EXPECT_TRUE(cases[i].rec.wait(name, "n")) << name;
    }
  }
  // A callback records the event before it throws: the line follows a moment later.
  ASSERT_TRUE(cap.wait_for("exception boom", 2, ZK_LOG_ERROR));
  ASSERT_TRUE(cap.wait_for("exception unknown exception", 2, ZK_LOG_ERROR));
  EXPECT_EQ(cap.count("exception boom", ZK_LOG_ERROR), 2u);
  EXPECT_EQ(cap.count("exception unknown exception", ZK_LOG_ERROR), 2u);
  EXPECT_TRUE(cap.all_from("exception ", ZK_LOG_ERROR, "EventProc"));
}

namespace {
// Moves its watch on at the first event: removes its own watch and adds one on the next directory.
struct mover {
  zk_inotify* w = nullptr;
  std::string next;
  recorder rec;
  std::atomic<int> moved{0};
  std::atomic<bool> added{false};  // set once the new watch is in place
};

// fetch_add returns the old value, so just the first call moves the watch. AddWatch and
// RemoveWatch run here on the service thread, inside a callback; if either waited for the running
// callback to finish, it would wait for itself.
int moving_cb(void* wd, void* user, const char*, const char*, int) {
  auto* m = static_cast<mover*>(user);
  if (m->moved.fetch_add(1) == 0) {
    m->w->RemoveWatch(wd);
    m->w->AddWatch(m->next.c_str(), "n", &m->rec, record_cb, nullptr, 0);
    m->added = true;
  }
  return 0;
}
}  // namespace

TEST_F(InotifyTest, CallbackMayAddAndRemoveWatches) {
  ASSERT_EQ(w->Start(), 0);
  mover m;
  m.w = w.get();
  // Set before the watch is added, because the callback reads w and next without a lock.
  m.next = subdir("next");
  ASSERT_GE(w->AddWatch(subdir("first").c_str(), "n", &m, moving_cb, nullptr, 0), 1);
  touch(path("first/a"));
  // Wait for the new watch itself: an event made before it exists is rightly never reported.
  ASSERT_TRUE(wait_until([&] { return m.added.load(); }));
  touch(path("first/b"));
  touch(path("next/c"));
  // "first/b" was created before "next/c", so a watch still alive on the first directory would
  // have raised moved to 2 by now.
  ASSERT_TRUE(m.rec.wait("c", "n"));
  EXPECT_EQ(m.moved.load(), 1) << "the removed watch still reported";
}

namespace {
// Parks the service thread inside a callback. mu guards blocked, set by the callback, and release,
// set by the test; cv signals both changes. The recorder has its own mutex.
struct blocker {
  recorder rec;
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool release = false;
};

// The first call waits for release, and meanwhile the thread reads no further events, so the
// kernel queue fills. Later calls pass straight through. The 20 seconds bound the stall if release
// is never set, and mu is dropped before recording.
int blocking_cb(void* wd, void* user, const char* name, const char* letters, int mask) {
  auto* b = static_cast<blocker*>(user);
  {
    std::unique_lock<std::mutex> lk(b->mu);
    if (!b->blocked) {
      b->blocked = true;
      b->cv.notify_all();
      b->cv.wait_for(lk, std::chrono::seconds(20), [&] { return b->release; });
    }
  }
  return record_cb(wd, &b->rec, name, letters, mask);
}
}  // namespace

TEST_F(InotifyTest, QueueOverflowReachesEveryLiveWatch) {
  // The kernel's queue length is a setting of the machine (16384 unless changed).
  long queue = 16384;
  {
    // If this file cannot be opened, the extraction leaves queue at 16384; if its content is not a
    // number, queue becomes 0 and the test is skipped.
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    in >> queue;
  }
  if (queue <= 0 || queue > 1000000) GTEST_SKIP() << "inotify queue of " << queue << " events: too long to overflow here";
  // With the default 16384 this makes 40768 writes, more than twice what the queue holds.
  const long writes = 2 * queue + 8000;
  ASSERT_EQ(w->Start(), 0);
  blocker b;
  recorder other, dead;
  const std::string busy = subdir("busy");
  ASSERT_GE(w->AddWatch(busy.c_str(), "c", &b, blocking_cb, nullptr, 0), 1);
  ASSERT_GE(w->AddWatch(subdir("quiet").c_str(), "n", &other, record_cb, nullptr, 0), 1);
  // A watch the kernel ended before the overflow must not hear of it.
  const std::string gone = subdir("gone");
  ASSERT_GE(w->AddWatch(gone.c_str(), nullptr, &dead, record_cb, nullptr, 0), 1);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ASSERT_TRUE(dead.wait("", "x"));

  const int fa = ::open((busy + "/a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  const int fb = ::open((busy + "/b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  // This single write triggers the callback that parks the thread. The flood starts after blocked
  // is seen, so the reader cannot drain the queue alongside it.
  ASSERT_EQ(::write(fa, "x", 1), 1);
  {
    std::unique_lock<std::mutex> lk(b.mu);
    ASSERT_TRUE(b.cv.wait_for(lk, std::chrono::seconds(10), [&] { return b.blocked; }));
  }
  // Alternating files keep the kernel from merging the events; more than its queue holds.
  for (long i = 0; i < writes; ++i) ASSERT_EQ(::write(i % 2 ? fb : fa, "x", 1), 1);
  ::close(fa);
  ::close(fb);
  {
    std::lock_guard<std::mutex> lk(b.mu);
    b.release = true;
  }
  b.cv.notify_all();
  // The kernel queues one overflow event with watch number -1, belonging to no watch; the service
  // passes it to both live watches, including the one whose directory saw no activity.
  ASSERT_TRUE(wait_until([&] { return b.rec.has("", "o") && other.has("", "o"); }, std::chrono::seconds(20)));
  EXPECT_EQ(b.rec.first("", "o").mask, IN_Q_OVERFLOW);
  EXPECT_EQ(other.first("", "o").mask, IN_Q_OVERFLOW);
  EXPECT_FALSE(dead.has("", "o"));
  // The busy and quiet watches remain; the record of the removed directory is gone.
  EXPECT_EQ(zk::asio::zk_inotify_probe::records(*w), 2u);
}

TEST_F(InotifyTest, StopAndDestructionInAnyOrderReleaseThreadAndDescriptors) {
  enum order { stop_then_destroy, destroy_started, restart_then_destroy, destroy_unstarted };
  const struct {
    const char* what;
    order how;
  } cases[] = {{"Stop, then destroy", stop_then_destroy},
               {"destroy a started watcher", destroy_started},
               {"Stop, Start again, destroy", restart_then_destroy},
               {"destroy a watcher never started", destroy_unstarted}};
  ZK_LOGI("log writer up before descriptors are counted");
  // The fixture's own watcher is released first so that it does not count in the descriptor
  // baseline.
  w.reset();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t fds_before = zk_test::open_fd_count();
    recorder r;
    w = std::make_unique<zk_inotify>();
    if (c.how != destroy_unstarted) {
      ASSERT_EQ(w->Start(), 0);
      const std::string d = subdir("d" + std::to_string(i++));
      // The watch also has a polled path, so teardown is tested with both kinds of work in place.
      ASSERT_GE(w->AddWatch(d.c_str(), "n", &r, record_cb, (d + "/polled").c_str(), 1), 1);
      touch(d + "/f");
      ASSERT_TRUE(r.wait("f", "n"));
    }
    if (c.how == stop_then_destroy || c.how == restart_then_destroy) {
      ASSERT_EQ(w->Stop(), 0);
    }
    if (c.how == restart_then_destroy) {
      ASSERT_EQ(w->Start(), 0);
    }
    // Must come before the iteration ends, since r is still the user pointer of the watch.
    w.reset();
    // Joined, the thread may still be listed for a moment while the kernel reaps it.
    EXPECT_TRUE(wait_until([] { return zk_test::threads_named("epoll_svc") == 0; }));
    EXPECT_EQ(zk_test::open_fd_count(), fds_before);
  }
}

TEST_F(InotifyTest, StartFailsWithoutInotifyDescriptor) {
  log_capture cap(false);
  ZK_LOGI("log writer up before the descriptors run out");
  // Everything that runs short of descriptors has run once before: the sanitizers' first checks of
  // a type need a descriptor of their own.
  {
    zk_inotify warm;
    ASSERT_EQ(warm.Start(), 0);
    ASSERT_EQ(warm.Stop(), 0);
  }
  // Room for the service (its socket pair and epoll instance) and nothing more.
  zk_test::fd_exhaustion short_of_fds(3);
  ASSERT_TRUE(short_of_fds.active());
  // Results are stored and checked after release(), so the assertions do not run while descriptors
  // are short.
  const int rc = w->Start();
  const int again = w->Start();
  const int stopped = w->Stop();
  short_of_fds.release();

  EXPECT_EQ(rc, -1);
  // A Start that failed to get its inotify descriptor still leaves the object started: a second
  // Start is refused and Stop succeeds.
  EXPECT_EQ(again, -1);
  EXPECT_EQ(stopped, 0);
  const auto lines = cap.find("inotify_init failed 24", ZK_LOG_ERROR);
  // 24 is EMFILE. Two Start calls give one line, so the second was refused before it tried
  // inotify_init.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "Start");
  // Once descriptors are available and Stop has run, the same object starts normally.
  EXPECT_EQ(w->Start(), 0);
}

}  // namespace

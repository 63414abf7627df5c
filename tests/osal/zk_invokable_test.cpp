/*
 * Checks how functions queued through an invokable object reach an executor's loop thread, and how
 * the base object stores a context and a last error. The fixture runs one executor and wraps it; a
 * test queues a function from its own thread, waits for the loop to run it, and reads the outcome
 * from state the function shares. A test that ends the loop itself must install a fresh running
 * executor, because teardown quits and joins whatever the fixture then holds. The base object
 * tests need no executor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zk/osal/zk_base.h>
#include <zk/osal/zk_executor.h>
#include <zk/osal/zk_invokable.h>

#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using namespace zk::osal;
using zk_test::log_capture;
using zk_test::test_executor;

namespace {

// What the function received. The contents are copied into bytes during the call, so they can be
// checked later; ptr is only compared, never dereferenced.
struct delivery {
  unsigned int value = 0;
  const void* ptr = nullptr;
  unsigned int size = 0;
  std::vector<unsigned char> bytes;
};

class InvokableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_e = std::make_shared<test_executor>("invokable");
    m_e->Run();
    m_obj.reset(new zk_invokable(m_e));
  }
  void TearDown() override {
    // Already null in a test that released the object itself, which is harmless; m_e, however,
    // must not be null here.
    m_obj.reset();
    m_e->Quit();
    m_e->Join();
  }
  // Queues one Invoke that records what the function received, and waits until it has run.
  delivery invoke(const void* data, unsigned int size, unsigned int value = 3) {
    // Shared with the queued function rather than captured by reference, so a call that runs after
    // the wait has timed out still writes to live memory.
    auto got = std::make_shared<delivery>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(m_obj->Invoke(
                  [got, done](unsigned int v, const void* p, unsigned int n) {
                    got->value = v;
                    got->ptr = p;
                    got->size = n;
                    if (p != nullptr) got->bytes.assign(static_cast<const unsigned char*>(p),
                                                        static_cast<const unsigned char*>(p) + n);
                    *done = true;
                    // The flag is set after the other fields, so a waiter that sees it true also
                    // sees the plain fields complete.
                    return 0;
                  },
                  value, data, size),
              0);
    EXPECT_TRUE(zk_test::wait_until([&] { return done->load(); }));
    return *got;
  }

  std::shared_ptr<test_executor> m_e;
  std::unique_ptr<zk_invokable> m_obj;
};

}  // namespace

// One input for the call; expect_block false means the function must get a null pointer and size
// 0, whatever size was passed.
struct block_case {
  const char* what;
  bool null_data;
  unsigned int size;
  bool expect_block;
};

TEST_F(InvokableTest, DataBlockIsCopiedOrNull) {
  const unsigned char src[4] = {1, 2, 3, 4};
  const block_case cases[] = {
      {"4-byte block", false, 4, true},
      {"data with size 0", false, 0, false},
      {"null data with a size", true, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const delivery d = invoke(c.null_data ? nullptr : src, c.size);
    EXPECT_EQ(d.value, 3u);
    if (c.expect_block) {
      EXPECT_NE(d.ptr, nullptr);
      // A different address shows that the function got a copy, not the caller's array.
      EXPECT_NE(d.ptr, static_cast<const void*>(src));
      EXPECT_EQ(d.size, 4u);
      EXPECT_EQ(d.bytes, (std::vector<unsigned char>{1, 2, 3, 4}));
    } else {
      EXPECT_EQ(d.ptr, nullptr);
      // For null data passed with size 4, the function must still see 0, so it cannot read past a
      // missing block.
      EXPECT_EQ(d.size, 0u);
    }
  }
}

TEST_F(InvokableTest, CallerMayReuseItsBufferAtOnce) {
  unsigned char buf[4] = {9, 8, 7, 6};
  auto got = std::make_shared<std::vector<unsigned char>>();
  {
    zk_test::loop_gate gate(*m_e);  // the call cannot run before the buffer changes
    m_obj->Invoke(
        [got](unsigned int, const void* p, unsigned int n) {
          got->assign(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
          return 0;
        },
        0, buf, sizeof buf);
    // Done while the gate still holds the loop: had only the pointer been queued, the function
    // would read four zeros instead of 9, 8, 7, 6.
    std::memset(buf, 0, sizeof buf);
  }
  // Queued behind the call above, so its return means that call has finished and got can be read
  // without a lock.
  zk_test::run_on(*m_e, [] {});
  EXPECT_EQ(*got, (std::vector<unsigned char>{9, 8, 7, 6}));
}

TEST_F(InvokableTest, InvokePtrHandsOverThePointer) {
  int target = 0;
  auto got = std::make_shared<void*>(nullptr);
  auto value = std::make_shared<unsigned int>(0);
  // No copy is made here, so target has to stay alive until the queued call has run; the run_on
  // below ensures that.
  m_obj->InvokePtr(
      [got, value](unsigned int v, void* p) {
        *got = p;
        *value = v;
        return 0;
      },
      11, &target);
  zk_test::run_on(*m_e, [] {});
  EXPECT_EQ(*got, &target);
  EXPECT_EQ(*value, 11u);
}

TEST_F(InvokableTest, InvokeOnLoopThreadReturnsFirst) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The loop is busy with this lambda, so a queued function cannot start before it returns; true
  // here would mean Invoke had run it in place.
  const bool ran_inside = zk_test::run_on(*m_e, [&] {
    m_obj->Invoke(
        [ran](unsigned int, const void*, unsigned int) {
          *ran = true;
          return 0;
        },
        0, nullptr, 0);
    return ran->load();
  });
  EXPECT_FALSE(ran_inside);
  EXPECT_TRUE(zk_test::wait_until([&] { return ran->load(); }));
}

TEST_F(InvokableTest, EmptyFunctionsReachTheLoopAndAreLogged) {
  log_capture cap(false);
  // An empty function is accepted with 0 and fails only when the loop calls it, giving one
  // exception line per call, hence the wait for two.
  EXPECT_EQ(m_obj->Invoke(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(m_obj->InvokePtr(nullptr, 0, nullptr), 0);
  ASSERT_TRUE(cap.wait_for("thread exception bad_function_call", 2));
  EXPECT_EQ(zk_test::run_on(*m_e, [] { return 5; }), 5);  // the loop goes on
  for (const auto& r : cap.find("thread exception")) {
    EXPECT_EQ(r.level, ZK_LOG_ERROR);
    EXPECT_EQ(r.func, "ThreadProc");
  }
}

TEST_F(InvokableTest, KeepsItsExecutorAlive) {
  std::weak_ptr<test_executor> w = m_e;
  EXPECT_EQ(m_obj->GetExecutor().get(), m_e.get());
  m_e->Quit();
  m_e->Join();
  m_e.reset();
  // The invokable now holds the last strong reference, so releasing it below destroys the
  // executor, whose loop has already been joined.
  EXPECT_FALSE(w.expired());
  m_obj.reset();
  EXPECT_TRUE(w.expired());
  m_e = std::make_shared<test_executor>("invokable2");  // for TearDown
  m_e->Run();
}

// Once the executor's loop has ended, a call is destroyed at once (with what it holds) and -1
// comes back: nothing is left queued behind a loop that will never run it.
TEST_F(InvokableTest, CallsAfterTheLoopEndedAreDroppedAtOnce) {
  m_e->Quit();
  m_e->Join();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> w = held;
  // Each lambda holds its own copy of held, so the weak pointer can expire only if both refused
  // functions have been destroyed.
  EXPECT_EQ(m_obj->Invoke([held](unsigned int, const void*, unsigned int) { return 0; }, 0, "ab", 2), -1);
  EXPECT_EQ(m_obj->InvokePtr([held](unsigned int, void*) { return 0; }, 0, nullptr), -1);
  held.reset();
  EXPECT_TRUE(w.expired());
  m_e = std::make_shared<test_executor>("invokable2");  // for TearDown
  m_e->Run();
}

TEST(InvokableNull, NullExecutorIsRefused) {
  log_capture cap(false);
  // Construction accepts null; it is each later call that returns -1 and logs a line under its own
  // name.
  zk_invokable obj(nullptr);
  EXPECT_EQ(obj.Invoke([](unsigned int, const void*, unsigned int) { return 0; }, 0, nullptr, 0), -1);
  EXPECT_EQ(obj.InvokePtr([](unsigned int, void*) { return 0; }, 0, nullptr), -1);
  const auto lines = cap.find("Invalid param");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].func, "Invoke");
  EXPECT_EQ(lines[1].func, "InvokePtr");
}

TEST(BaseObject, ContextAndError) {
  int ctx_a = 0, ctx_b = 0;
  zk_base b(&ctx_a);
  // Starts non-empty to show that GetError overwrites the text even when no error is stored.
  std::string text = "stale";
  EXPECT_EQ(b.GetError(text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(b.GetContext(), &ctx_a);
  b.SetError(5, "x");
  EXPECT_EQ(b.GetError(text), 5);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(b.GetContext(), &ctx_a);
  b.SetContext(&ctx_b);
  EXPECT_EQ(b.GetContext(), &ctx_b);

  zk_invokable inv(nullptr);  // invokables start with a null context
  EXPECT_EQ(inv.GetContext(), nullptr);
}

// Objects made with a null context (every device) create their record only when something is
// stored: the first stores may come from several threads at once, and exactly one record must
// win, with no store lost to a losing one (LeakSanitizer sees a loser that is not freed).
TEST(BaseObject, FirstStoresFromSeveralThreadsMeetInOneRecord) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new object each round, since only the first store on an object can race to create the
    // record.
    zk_base b(nullptr);
    std::string text = "stale";
    EXPECT_EQ(b.GetError(text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(b.GetContext(), nullptr);
    int marks[kThreads] = {};
    // Holds the threads in a spin until all are started, so that their stores overlap as closely
    // as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        b.SetContext(&marks[i]);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    void* const ctx = b.GetContext();
    // Which thread stores last is not fixed, so any of the eight marks is accepted; null, meaning
    // a lost store, is not.
    EXPECT_TRUE(ctx >= static_cast<void*>(&marks[0]) && ctx <= static_cast<void*>(&marks[kThreads - 1]));
    b.SetError(7, "seven");
    EXPECT_EQ(b.GetError(text), 7);
    EXPECT_EQ(text, "seven");
    // The error must land in the record that holds the context, leaving the winning pointer
    // unchanged.
    EXPECT_EQ(b.GetContext(), ctx);
  }
}

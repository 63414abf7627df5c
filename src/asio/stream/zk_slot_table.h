// Internal: the fixed slot table of a manager context, and the one lookup by handle.
// Sized once, never resized, clamped to the 256 indices a handle can carry. Each occupied slot
// remembers the whole handle it was given, so a handle reaches its device only while that device
// holds the slot: a stale handle (its slot freed, or reused by a later open), an index outside the
// table and an empty slot all get the same answer. The owning context's mutex guards the table:
// FindFree, Set and ForEach are called with it held; Find, Remove, Take and TakeAll take it
// themselves.
//
// Call is the hot path (a Write by handle from any thread): it takes neither the mutex nor a
// reference, only a count of callers in the slot, which a slot that gives its device up waits
// to see drop to zero before it lets the device go. That wait is made without the mutex: a
// device's Write may log, and the application's log hook may call the manager (even close the
// handle being written, on the writing thread itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "osal/zk_backoff.h"
#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

namespace detail {
// The slots the calling thread is inside (Call, innermost last) and the devices whose last
// manager reference a give-up on this thread handed over until it has left them all.
struct zk_slot_calls {
  static constexpr int kTracked = 4;
  const void* slots[kTracked];
  int depth = 0;
  std::vector<std::shared_ptr<void>>* kept = nullptr;  // made on first use, rarely
};
// Touched by every Write by handle: the initial-exec model makes it a plain load off the thread
// pointer instead of a call (a few dozen bytes of the static TLS block).
inline thread_local zk_slot_calls t_slot_calls __attribute__((tls_model("initial-exec")));
}  // namespace detail

// How one manager operation answers a handle that reaches none of its devices.
struct zk_handle_texts {
  const char* tag_func;    // function name of ERROR "Invalid ID %x" (tag not of this table)
  const char* empty_func;  // function name of the empty-slot line
  const char* empty_text;  // the empty-slot line's format, given the handle (or the index)
  bool empty_by_index = false;
};

template <typename T>
class zk_slot_table {
 public:
  // tag (and alt_tag, when not 0) are the handle tags this table answers to.
  zk_slot_table(std::mutex& mutex, size_t count, int tag, int alt_tag = 0)
      : m_mutex(mutex), m_slots(clamp(count)), m_tag(tag), m_altTag(alt_tag) {}

  size_t size() const { return m_slots.size(); }

  bool OwnsTag(int handle) const {
    const int tag = zk_mgr_context_base::HandleTag(handle);
    return handle > 0 && (tag == m_tag || (m_altTag != 0 && tag == m_altTag));
  }

  // First empty slot, or -1 with ERROR "Not available" logged under func. Mutex held.
  int FindFree(const char* func) const {
    for (size_t i = 0; i < m_slots.size(); ++i) {
      if (!m_slots[i].device && !m_slots[i].draining) return static_cast<int>(i);
    }
    x_log_entry(ZK_LOG_ERROR, func, __LINE__, "Not available");
    return -1;
  }

  // Stores device under the handle formed for slot index. Mutex held.
  void Set(int index, int handle, std::shared_ptr<T> device) {
    if (!InRange(index)) return;
    Slot& s = m_slots[static_cast<size_t>(index)];
    s.device = std::move(device);
    s.handle.store(handle, std::memory_order_relaxed);
    s.live.store(s.device.get());
  }

  // f(device) for the device the handle addresses, without the mutex and without a reference;
  // empty (with the line of texts logged) for a wrong tag, an empty slot or a stale handle. f
  // must be short and must not take the mutex: a slot that gives its device up waits for it.
  template <typename R, typename F>
  R Call(int handle, const zk_handle_texts& texts, R empty, F&& f) const {
    if (!CheckTag(handle, texts)) return empty;
    const int index = zk_mgr_context_base::HandleIndex(handle);
    if (InRange(index)) {
      const Slot& s = m_slots[static_cast<size_t>(index)];
      detail::zk_slot_calls& here = detail::t_slot_calls;
      if (here.depth < detail::zk_slot_calls::kTracked) here.slots[here.depth] = &s;
      ++here.depth;
      // Counted before the device is read: a Vacate that empties the slot after this read sees
      // the count and waits; one that emptied it before is seen here as an empty slot. Both
      // sides are sequentially consistent, so one of the two always holds.
      s.callers.fetch_add(1);
      struct leave {
        std::atomic<unsigned>& callers;
        detail::zk_slot_calls& here;
        ~leave() {
          callers.fetch_sub(1, std::memory_order_release);
          // Devices given up from inside (a log hook that closed them) go once nothing on this
          // thread is inside a device any more.
          if (--here.depth == 0 && here.kept) {
            // Taken off first: a device's destructor may write by handle itself.
            std::vector<std::shared_ptr<void>>* const kept = here.kept;
            here.kept = nullptr;
            delete kept;
          }
        }
      } counted{s.callers, here};
      T* device = s.live.load();
      if (device && s.handle.load(std::memory_order_relaxed) == handle) return f(*device);
    }
    LogEmpty(handle, texts);
    return empty;
  }

  // The device the handle addresses, held for the caller; empty (with the line of texts logged)
  // for a wrong tag, an empty slot or a stale handle.
  std::shared_ptr<T> Find(int handle, const zk_handle_texts& texts) const {
    if (!CheckTag(handle, texts)) return nullptr;
    std::shared_ptr<T> device;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const Slot* s = Lookup(handle);
      if (s) device = s->device;
    }
    if (!device) LogEmpty(handle, texts);
    return device;
  }

  // Like Find, and frees the slot: the caller owns the device's last manager reference.
  std::shared_ptr<T> Remove(int handle, const zk_handle_texts& texts) {
    if (!CheckTag(handle, texts)) return nullptr;
    std::shared_ptr<T> device;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Slot* s = const_cast<Slot*>(Lookup(handle));
      if (s) device = Vacate(*s);
    }
    if (!device) {
      LogEmpty(handle, texts);
      return device;
    }
    Drain(m_slots[static_cast<size_t>(zk_mgr_context_base::HandleIndex(handle))], device);
    return device;
  }

  // Frees the slot of index if it still holds handle (a failed open gives its slot back).
  std::shared_ptr<T> Take(int index, int handle) {
    std::shared_ptr<T> device;
    if (!InRange(index)) return device;
    Slot& s = m_slots[static_cast<size_t>(index)];
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (s.device && s.handle.load(std::memory_order_relaxed) == handle) device = Vacate(s);
    }
    if (device) Drain(s, device);
    return device;
  }

  // Empties every slot and gives back the devices it held, in index order.
  std::vector<std::shared_ptr<T>> TakeAll() {
    std::vector<std::shared_ptr<T>> devices;
    std::vector<Slot*> vacated;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t i = 0; i < m_slots.size(); ++i) {
        if (!m_slots[i].device) continue;
        devices.push_back(Vacate(m_slots[i]));
        vacated.push_back(&m_slots[i]);
      }
    }
    for (size_t i = 0; i < devices.size(); ++i) Drain(*vacated[i], devices[i]);
    return devices;
  }

  // Mutex held.
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].device) f(m_slots[i].device);
    }
  }

 private:
  struct alignas(64) Slot {
    std::shared_ptr<T> device;     // mutex
    std::atomic<T*> live{nullptr};  // device.get() while the slot holds it, for Call
    std::atomic<int> handle{-1};    // written under the mutex
    mutable std::atomic<unsigned> callers{0};
    bool draining = false;  // mutex; given up, Drain not done: not free yet
  };

  // Empties the slot and returns its device; Drain must follow, without the mutex. Mutex held.
  static std::shared_ptr<T> Vacate(Slot& s) {
    s.live.store(nullptr);
    s.handle.store(-1, std::memory_order_relaxed);
    s.draining = true;
    return std::move(s.device);
  }

  // Waits until no Call uses the device given up from s, then frees the slot. The wait is for
  // calls already inside (a queue append each; calls that come later find the slot empty), and
  // not for those of this thread: when this runs from inside one of them (a log hook that closes
  // the handle it was called for), the device is kept for the thread until it has left them.
  void Drain(Slot& s, const std::shared_ptr<T>& device) {
    detail::zk_slot_calls& here = detail::t_slot_calls;
    unsigned own = 0;
    const int tracked = here.depth < detail::zk_slot_calls::kTracked ? here.depth : detail::zk_slot_calls::kTracked;
    for (int i = 0; i < tracked; ++i) own += here.slots[i] == &s;
    for (osal::zk_backoff backoff; s.callers.load() > own;) backoff.Pause();
    if (own != 0) {
      if (!here.kept) here.kept = new std::vector<std::shared_ptr<void>>();
      here.kept->push_back(device);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    s.draining = false;
  }

  bool InRange(int index) const { return index >= 0 && static_cast<size_t>(index) < m_slots.size(); }

  const Slot* Lookup(int handle) const {
    const int index = zk_mgr_context_base::HandleIndex(handle);
    if (!InRange(index)) return nullptr;
    const Slot& s = m_slots[static_cast<size_t>(index)];
    return (s.device && s.handle.load(std::memory_order_relaxed) == handle) ? &s : nullptr;
  }

  bool CheckTag(int handle, const zk_handle_texts& texts) const {
    if (OwnsTag(handle)) return true;
    x_log_entry(ZK_LOG_ERROR, texts.tag_func, __LINE__, "Invalid ID %x", handle);
    return false;
  }

  static void LogEmpty(int handle, const zk_handle_texts& texts) {
    x_log_entry(ZK_LOG_ERROR, texts.empty_func, __LINE__, texts.empty_text,
                texts.empty_by_index ? zk_mgr_context_base::HandleIndex(handle) : handle);
  }

  static size_t clamp(size_t count) {
    if (count > kZkMaxSlots) {
      x_log_entry(ZK_LOG_WARN, "zk_slot_table", __LINE__, "slot count %zu clamped to %u", count, kZkMaxSlots);
      return kZkMaxSlots;
    }
    return count;
  }

  std::mutex& m_mutex;
  std::vector<Slot> m_slots;
  const int m_tag;
  const int m_altTag;
};

}  // namespace asio
}  // namespace zk

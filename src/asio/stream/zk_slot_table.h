// Internal: the fixed slot table of a manager context. Sized once, never resized, clamped to the
// 256 indices a handle can carry; an index outside the table reads as an empty slot. The owning
// context's mutex guards every call.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

template <typename T>
class zk_slot_table {
 public:
  explicit zk_slot_table(size_t count) : m_slots(clamp(count)) {}

  size_t size() const { return m_slots.size(); }
  bool InRange(int index) const { return index >= 0 && static_cast<size_t>(index) < m_slots.size(); }

  // First empty slot, or -1 with ERROR "Not available" logged under func.
  int FindFree(const char* func) const {
    for (size_t i = 0; i < m_slots.size(); ++i) {
      if (!m_slots[i]) return static_cast<int>(i);
    }
    x_log_entry(ZK_LOG_ERROR, func, __LINE__, "Not available");
    return -1;
  }

  // A copy of the slot's pointer; empty for a free slot or an index outside the table.
  std::shared_ptr<T> Get(int index) const { return InRange(index) ? m_slots[static_cast<size_t>(index)] : nullptr; }

  void Set(int index, std::shared_ptr<T> p) {
    if (InRange(index)) m_slots[static_cast<size_t>(index)] = std::move(p);
  }

  // Empties the slot and hands its pointer back (empty when there was none).
  std::shared_ptr<T> Take(int index) {
    if (!InRange(index)) return nullptr;
    std::shared_ptr<T> p;
    p.swap(m_slots[static_cast<size_t>(index)]);
    return p;
  }

  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& p : m_slots) {
      if (p) f(p);
    }
  }

 private:
  static size_t clamp(size_t count) {
    if (count > kZkMaxSlots) {
      x_log_entry(ZK_LOG_WARN, "zk_slot_table", __LINE__, "slot count %zu clamped to %u", count, kZkMaxSlots);
      return kZkMaxSlots;
    }
    return count;
  }

  std::vector<std::shared_ptr<T>> m_slots;
};

}  // namespace asio
}  // namespace zk

/*
 * Keeps a context pointer and the last error in one heap record that is created on first need.
 * Setters go through State(), which creates it; getters only look and fall back to defaults; the
 * destructor frees it.
 */
#include "zk/osal/zk_base.h"

#include <atomic>

namespace zk {
namespace osal {

struct zk_base::zk_base_ctx {
  explicit zk_base_ctx(void* context) : m_context(context) {}
  std::atomic<void*> m_context;
  std::string m_error_text;
  std::atomic<int> m_error_code{0};
};

zk_base::zk_base(void* context) : m_state(context ? new zk_base_ctx(context) : nullptr) {}

zk_base::~zk_base() { delete m_state.load(); }

zk_base::zk_base_ctx* zk_base::State() {
  zk_base_ctx* s = m_state.load();
  if (s) return s;
  // Two threads may get here at once (SetContext is callable from any thread): one record wins.
  auto* fresh = new zk_base_ctx(nullptr);
  // On failure the exchange loads the winner's pointer into s, so the loser deletes its own record
  // and both threads return the same one.
  if (m_state.compare_exchange_strong(s, fresh)) return fresh;
  delete fresh;
  return s;
}

void zk_base::SetContext(void* context) { State()->m_context.store(context); }

void* zk_base::GetContext() {
  const zk_base_ctx* s = m_state.load();
  return s ? s->m_context.load() : nullptr;
}

void zk_base::SetError(int code, const char* text) {
  zk_base_ctx* s = State();
  s->m_error_code.store(code);
  s->m_error_text = text;
}

int zk_base::GetError(std::string& text) {
  const zk_base_ctx* s = m_state.load();
  // No record reads as code 0 with empty text, the same as a record that only SetContext has
  // touched.
  if (!s) {
    text.clear();
    return 0;
  }
  text = s->m_error_text;
  return s->m_error_code.load();
}

}  // namespace osal
}  // namespace zk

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

zk_base::zk_base(void* context) : m_state(new zk_base_ctx(context)) {}

zk_base::~zk_base() { delete m_state; }

void zk_base::SetContext(void* context) { m_state->m_context.store(context); }

void* zk_base::GetContext() { return m_state->m_context.load(); }

void zk_base::SetError(int code, const char* text) {
  m_state->m_error_code.store(code);
  m_state->m_error_text = text;
}

int zk_base::GetError(std::string& text) {
  text = m_state->m_error_text;
  return m_state->m_error_code.load();
}

}  // namespace osal
}  // namespace zk

#include "zk/osal/zk_invokable.h"

#include <cstring>
#include <utility>

#include "osal/zk_executor_access.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace osal {

class zk_invokable::zk_invokable_conext {
 public:
  explicit zk_invokable_conext(std::shared_ptr<zk_executor> executor) : m_executor(std::move(executor)) {}
  std::shared_ptr<zk_executor> m_executor;
};

zk_invokable::zk_invokable(std::shared_ptr<zk_executor> executor)
    : zk_base(nullptr), m_ctx(new zk_invokable_conext(std::move(executor))) {}

zk_invokable::~zk_invokable() = default;

int zk_invokable::Invoke(std::function<int(unsigned int, const void*, unsigned int)> fn, unsigned int value,
                         const void* data, unsigned int size) const {
  if (!m_ctx->m_executor) {
    ZK_LOGE("Invalid param");
    return -1;
  }
  std::unique_ptr<unsigned char[]> copy;
  if (data != nullptr && size != 0) {
    copy.reset(new unsigned char[size]);
    std::memcpy(copy.get(), data, size);
  } else {
    size = 0;
  }
  // An empty fn is queued too: calling it throws std::bad_function_call on the loop thread, where
  // the loop logs it and goes on.
  // Through the loop gate: once the executor's loop has ended the call is dropped (-1), so it
  // cannot keep what it holds alive behind a loop that will never run it.
  const bool queued = zk_post(*m_ctx->m_executor, [fn = std::move(fn), value, copy = std::move(copy), size]() {
    fn(value, copy.get(), size);
  });
  return queued ? 0 : -1;
}

int zk_invokable::InvokePtr(std::function<int(unsigned int, void*)> fn, unsigned int value, void* ptr) const {
  if (!m_ctx->m_executor) {
    ZK_LOGE("Invalid param");
    return -1;
  }
  return zk_post(*m_ctx->m_executor, [fn = std::move(fn), value, ptr]() { fn(value, ptr); }) ? 0 : -1;
}

const std::shared_ptr<zk_executor>& zk_invokable::GetExecutor() const { return m_ctx->m_executor; }

}  // namespace osal
}  // namespace zk

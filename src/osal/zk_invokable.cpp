#include "zk/osal/zk_invokable.h"

#include <asio.hpp>
#include <cstring>
#include <utility>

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
  asio::post(m_ctx->m_executor->GetIoContext(), [fn = std::move(fn), value, copy = std::move(copy), size]() {
    fn(value, copy.get(), size);
  });
  return 0;
}

int zk_invokable::InvokePtr(std::function<int(unsigned int, void*)> fn, unsigned int value, void* ptr) const {
  if (!m_ctx->m_executor) {
    ZK_LOGE("Invalid param");
    return -1;
  }
  asio::post(m_ctx->m_executor->GetIoContext(), [fn = std::move(fn), value, ptr]() { fn(value, ptr); });
  return 0;
}

const std::shared_ptr<zk_executor>& zk_invokable::GetExecutor() const { return m_ctx->m_executor; }

}  // namespace osal
}  // namespace zk

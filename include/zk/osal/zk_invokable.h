// zk_invokable: binds an object (manager, device, server) to an executor it keeps alive, and
// carries calls with one integer and a data block to that executor's loop thread. Invoke and
// InvokePtr may be called from any thread; the functions run on the executor's thread.
#pragma once

#include <functional>
#include <memory>

#include "zk/osal/zk_base.h"
#include "zk/zk_export.h"

namespace zk {
namespace osal {

class zk_executor;

class ZK_API zk_invokable : public zk_base {
 public:
  class zk_invokable_conext;

  explicit zk_invokable(std::shared_ptr<zk_executor> executor);
  virtual ~zk_invokable();
  zk_invokable(const zk_invokable&) = delete;
  zk_invokable& operator=(const zk_invokable&) = delete;

  // Queues fn(value, copy, size) with a private copy of the size bytes at data (null and 0 when
  // data is null or size is 0); the copy is freed after fn returns. Returns 0; -1 once the
  // executor's loop has ended (the call is destroyed unrun).
  int Invoke(std::function<int(unsigned int, const void*, unsigned int)> fn, unsigned int value,
             const void* data, unsigned int size) const;
  // Queues fn(value, ptr); the caller keeps *ptr alive until the call has run. Returns 0; -1
  // once the executor's loop has ended.
  int InvokePtr(std::function<int(unsigned int, void*)> fn, unsigned int value, void* ptr) const;

  // The executor this object is bound to.
  const std::shared_ptr<zk_executor>& GetExecutor() const;

 private:
  std::unique_ptr<zk_invokable_conext> m_ctx;
};

}  // namespace osal
}  // namespace zk

// zk_base: a user context pointer and a last-error record (code plus text) carried by executors,
// invokable objects and every device. No callbacks; the object's owner owns it. The context and
// the code are atomic; the text is not locked, so only one thread may set or read it at a time.
#pragma once

#include <atomic>
#include <string>

#include "zk/zk_export.h"

namespace zk {
namespace osal {

class ZK_API zk_base {
 public:
  explicit zk_base(void* context);
  ~zk_base();
  zk_base(const zk_base&) = delete;
  zk_base& operator=(const zk_base&) = delete;

  void SetContext(void* context);
  void* GetContext();
  // Stores the code, then a copy of text, which must not be null.
  void SetError(int code, const char* text);
  // Copies the text into text and returns the code.
  int GetError(std::string& text);

 private:
  struct zk_base_ctx;
  // Created by the first SetContext or SetError (or by a non-null constructor context): most
  // objects, every idle device among them, never record anything, and need no record.
  zk_base_ctx* State();
  std::atomic<zk_base_ctx*> m_state;
};

}  // namespace osal
}  // namespace zk

// Message records carried by value through zk_executor::Invoke. The executor copies them and never
// reads them; their meaning belongs to the application. Plain data, no owner, no thread rules.
#pragma once

#include <cstdint>

namespace zk {
namespace osal {

// Three 32-bit words.
struct zk_mq_msg {
  uint32_t m_msg;
  uint32_t m_wparam;
  uint32_t m_lparam;
};
static_assert(sizeof(zk_mq_msg) == 12, "zk_mq_msg is 12 bytes");

// Four 32-bit words and 264 bytes of payload.
struct zk_mq_msg_ex {
  uint32_t m_msg;
  uint32_t m_wparam;
  uint32_t m_lparam;
  uint32_t m_size;
  uint8_t m_data[264];
};
static_assert(sizeof(zk_mq_msg_ex) == 280, "zk_mq_msg_ex is 280 bytes");

}  // namespace osal
}  // namespace zk

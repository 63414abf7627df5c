// Interface of an asynchronous host-name resolver. Present as a stub: every operation returns at
// once with a fixed result, nothing is stored and no callback is ever made (TCP clients resolve
// names themselves). Safe on any thread; the caller owns the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zk/zk_export.h"

namespace zk {
namespace asio {

// One DNS server: a numeric IPv4 or IPv6 address and its port.
struct ZkDnsServer {
  char address[46] = {0};  // room for the longest IPv6 text
  uint16_t port = 53;
};

// Addresses found for a host, as numeric text.
typedef std::vector<std::string> ZkIpList;

enum tagE_DNR_ERROR_CODE : int {
  E_DNR_OK = 0,
  E_DNR_NOT_FOUND = 1,
  E_DNR_TIMEOUT = 2,
  E_DNR_NOT_RUNNING = 3,
};

// Result code, addresses, and the user context given to AddHost.
typedef std::function<void(tagE_DNR_ERROR_CODE, ZkIpList, void*)> zk_dnr_cb;

class ZK_API zk_dnr {
 public:
  zk_dnr();
  virtual ~zk_dnr();
  zk_dnr(const zk_dnr&) = delete;
  zk_dnr& operator=(const zk_dnr&) = delete;

  // -1: no resolver runs.
  int Start();
  int Stop();
  // 0: accepted (and dropped).
  int AddServer(ZkDnsServer server);
  int GetServer(ZkDnsServer& server);  // leaves server unchanged
  int AddServerByFile(const char* path);
  // timeout_ms: how long a real resolver would try. The callback is never called.
  int AddHost(const char* host, void* user, zk_dnr_cb cb, unsigned timeout_ms);

  class zk_dnr_ctx;

 private:
  std::shared_ptr<zk_dnr_ctx> m_ctx;
};

}  // namespace asio
}  // namespace zk

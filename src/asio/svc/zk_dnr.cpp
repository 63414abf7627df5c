/*
 * Answers each call with a fixed code, -1 from Start and Stop and 0 elsewhere, keeping none of the
 * arguments.
 */
#include "zk/asio/svc/zk_dnr.h"

namespace zk {
namespace asio {

// Empty, yet it must be complete here for make_shared to construct it.
class zk_dnr::zk_dnr_ctx {};

zk_dnr::zk_dnr() : m_ctx(std::make_shared<zk_dnr_ctx>()) {}

zk_dnr::~zk_dnr() = default;

int zk_dnr::Start() { return -1; }

int zk_dnr::Stop() { return -1; }

int zk_dnr::AddServer(ZkDnsServer server) {
  (void)server;
  return 0;
}

int zk_dnr::GetServer(ZkDnsServer& server) {
  (void)server;
  // The caller's server is left exactly as passed in.
  return 0;
}

int zk_dnr::AddServerByFile(const char* path) {
  (void)path;
  return 0;
}

int zk_dnr::AddHost(const char* host, void* user, zk_dnr_cb cb, unsigned timeout_ms) {
  (void)host;
  (void)user;
  (void)timeout_ms;
  zk_dnr_cb dropped = std::move(cb);  // taken and dropped, never called
  (void)dropped;
  return 0;
}

}  // namespace asio
}  // namespace zk

/*
 * Keeps the configuration and passes the executor on to zk_invokable; the operations themselves
 * are stubs that ignore their arguments and report failure, apart from the channel query and the
 * empty On1HZ.
 */
#include "zk/media/zk_media_mgr_base.h"

#include <utility>

namespace zk {
namespace asio {

zk_media_mgr_base::zk_media_mgr_base(std::shared_ptr<zk_media_cfg_base> cfg,
                                     std::shared_ptr<zk::osal::zk_executor> executor)
    : zk_invokable(std::move(executor)), cfg(std::move(cfg)) {}

zk_media_mgr_base::~zk_media_mgr_base() = default;

// Returns 0 rather than -1 and leaves the vector as passed, so entries already in it stay.
int zk_media_mgr_base::QueryMediaChList(std::vector<zk::media::tag_zk_media_property>&) { return 0; }

// The configuration passed here is dropped; the one from the constructor stays.
int zk_media_mgr_base::Config(int, std::shared_ptr<zk_media_cfg_base>) { return -1; }

int zk_media_mgr_base::Write(int, const void*, int) { return -1; }

int zk_media_mgr_base::Write(int, std::shared_ptr<zk::media::zk_media_frame>) { return -1; }

int zk_media_mgr_base::Read(int, void*, int) { return -1; }

int zk_media_mgr_base::Ioctl(int, e_media_ctrl_code, void*) { return -1; }

bool zk_media_mgr_base::IsValidDevId(int) { return false; }

void zk_media_mgr_base::On1HZ() {}

int zk_media_mgr_base::OpenLogicChannel(std::shared_ptr<zk_asio_media_mgr_param>, e_media_dev_type) {
  return -1;
}

}  // namespace asio
}  // namespace zk

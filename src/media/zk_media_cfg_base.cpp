#include "zk/media/zk_media_cfg_base.h"

namespace zk {
namespace asio {

zk_media_cfg_base::zk_media_cfg_base() = default;
zk_media_cfg_base::~zk_media_cfg_base() = default;

}  // namespace asio
}  // namespace zk

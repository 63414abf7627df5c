/*
 * Defines the defaulted constructors and destructors of both spss configuration types out of line.
 */
#include "zk/media/zk_spss_cfg.h"

namespace zk {
namespace asio {

zk_spss_init_cfg::zk_spss_init_cfg() = default;
zk_spss_init_cfg::~zk_spss_init_cfg() = default;

zk_spss_update_cfg::zk_spss_update_cfg() = default;
zk_spss_update_cfg::~zk_spss_update_cfg() = default;

}  // namespace asio
}  // namespace zk

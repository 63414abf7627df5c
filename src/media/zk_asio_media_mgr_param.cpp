#include "zk/media/zk_asio_media_mgr_param.h"

namespace zk {
namespace asio {

// Out of line so the record's type information lives in the library.
zk_asio_media_mgr_param::~zk_asio_media_mgr_param() = default;

}  // namespace asio
}  // namespace zk

#include "zk/asio/pkt/zk_asio_pkt_ch_param.h"

namespace zk {
namespace asio {

// Out of line so the record's type information lives in the library.
zk_asio_pkt_ch_param::~zk_asio_pkt_ch_param() = default;

}  // namespace asio
}  // namespace zk

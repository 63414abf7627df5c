// E_PKT_TYPE: the socket pattern of a packet channel, chosen when it is opened. A plain value;
// no threads or owners involved.
#pragma once

namespace zk {
namespace asio {

enum E_PKT_TYPE : int {
  // Polyamorous pair: any number of peers, replies addressed by the pipe a request came from.
  PKT_TYPE_PAIR = 0,
  // Publish/subscribe: the dialing side subscribes to everything, the listening side publishes.
  PKT_TYPE_PUBSUB = 1,
  // Monogamous pair: one peer at a time, nothing lost. A send waits while the peer is absent or
  // slow (nng's back-pressure); messages arrive in the order written.
  PKT_TYPE_PAIR_MONO = 2,
};

}  // namespace asio
}  // namespace zk

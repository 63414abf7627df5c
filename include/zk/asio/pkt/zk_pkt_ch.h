// zk_pkt_ch: a message channel on one nng socket (polyamorous or monogamous pair, or
// publish/subscribe) that dials or listens on an nng URL; every Write is one message, every
// received message one v_OnRecv.
// nng completes on its own threads; each completion is posted to the record's executor, where all
// state changes and every callback happen. A message nng can take at once is handed over on the
// executor without an nng completion, and the messages nng already holds are taken along with the
// one a receive completion brought, so a request/reply round trip crosses to the executor only
// for the two receives. Created, opened and closed by zk_pkt_ch_mgr; always
// owned by std::shared_ptr (an open channel also holds itself until its receive has ended).
//
// Delivery. A monogamous pair (PKT_TYPE_PAIR_MONO) loses nothing to a live peer: while its one
// peer is absent or slow, messages wait (in nng's buffers, then in this channel) and go out in
// the order written. nng's polyamorous pair gives no back-pressure: a message the peer's pipe
// cannot take at once is discarded, also within short bursts and for messages written before
// the first peer connected; a directed send to a pipe that is gone is discarded; a publisher
// drops for an absent or slow subscriber. v_OnSent only says that nng took the message. To lose nothing on a
// pair channel, send a peer its next message only after it acknowledged the previous one (one
// message outstanding per peer, as in request/reply); a window of several unacknowledged
// messages still loses a few. Publish/subscribe cannot be made lossless: number the messages so
// a subscriber sees its gaps. GetMsgsInTxQueue and v_OnSent's count tell how much still waits
// in this channel.
//
// Lifetime. When Close returns the socket is closed and its URL free, whether the executor still
// runs (the close is carried out on its loop) or has quit (then on the caller's thread); the
// channel lets go of itself there, and ends with its last posted completion, or with the loop's
// end. A close that arrives before or while the open runs keeps the channel shut.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "zk/asio/pkt/zk_asio_pkt_ch_param.h"
#include "zk/asio/pkt/zk_pkt_type.h"
#include "zk/asio/stream/zk_stream_base.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_pkt_ch : public zk_stream_base {
 public:
  // The nng objects, transmit queue and self reference; defined in the source.
  class zk_pkt_ch_ctx;

  // Nothing is opened here; the URL becomes the device name.
  zk_pkt_ch(std::shared_ptr<zk_asio_pkt_ch_param> param, int id, const std::string& url, bool dial,
            E_PKT_TYPE type);
  // Stops both aios, frees what is still queued and closes a socket that is still open.
  ~zk_pkt_ch() override;
  zk_pkt_ch(const zk_pkt_ch&) = delete;
  zk_pkt_ch& operator=(const zk_pkt_ch&) = delete;

  // Caller's thread: creates the socket, dials or listens (without waiting for a peer) and starts
  // receiving. False when the set-up failed or the channel was opened before (a channel opens
  // once; nng's aios cannot be reused after the close).
  bool Open() override;
  // Any thread, but not while holding a lock that callbacks on the channel's executor take: frees
  // queued messages, stops the aios and closes the socket on the executor's loop (waited for), or
  // here when no loop runs. True if the channel was open. final is not used.
  bool Close(bool final) override;
  // Executor thread: starts one receive.
  void DoRead() override;
  // Not used by channels (logs an ERROR).
  void DoWrite(const ::asio::mutable_buffer& buffer) override;
  // Any thread: queues one message; context, when not null, is the pipe id (as delivered in
  // v_OnRecv's context) of the peer to send to. Returns length, or the negated nng error code
  // (-3, nng's NNG_EINVAL, for a null data pointer with a non-zero length).
  int Write(const void* data, unsigned length, void* context) override;
  // Executor thread: one message was taken by nng; reports v_OnSent and sends the next.
  void WriteComplete(const std::error_code& ec) override;
  // Executor thread: hands the oldest queued message to nng unless one is in flight.
  void WriteBegin() override;

  // Any thread: messages written and not yet taken by nng (queued plus the one in flight).
  int GetMsgsInTxQueue();

 private:
  // Set-up and tear-down of the nng objects; init_nng returns 0 or the failing code. release_nng
  // runs on the loop thread, or where no loop runs, and hands back the self reference for the
  // caller to let go of.
  int init_nng(const std::string& url, bool dial);
  std::shared_ptr<zk_pkt_ch> release_nng();
  // nng_close with a bounded wait; false (socket left open, channel kept) when it did not return.
  bool CloseSocketBounded();
  // Carries an nng completion (kind 0 receive, 1 transmit) to the executor.
  void PostCall(int kind);
  // Executor thread: the receive or transmit aio completed.
  void OnRxCallback();
  void OnTxCallback();
  // Executor thread: nng took a message; v_OnSent with what still waits.
  void ReportSent();

  std::unique_ptr<zk_pkt_ch_ctx> m_ctx;
};

}  // namespace asio
}  // namespace zk

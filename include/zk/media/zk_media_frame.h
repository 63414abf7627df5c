// A media frame: shared references to a payload, the channel it belongs to and further records of
// the media manager implementation. A plain record, built and read by whichever thread holds it;
// it owns one reference to each record it points to and is itself held by std::shared_ptr.
#pragma once

#include <cstdint>
#include <memory>

#include "zk/zk_export.h"

namespace zk {
namespace media {

// The bytes of a frame. An implementation derives its own payload (a pool buffer, a mapped DMA
// region) and points data and len at the bytes it owns.
struct ZK_API zk_media_payload {
  zk_media_payload();
  virtual ~zk_media_payload();
  uint8_t* data;
  uint32_t len;
};

// The channel a frame belongs to; implementations derive from it to carry more.
struct ZK_API zk_media_channel {
  zk_media_channel();
  virtual ~zk_media_channel();
  int32_t ch_no;
};

class ZK_API zk_media_frame {
 public:
  zk_media_frame();
  virtual ~zk_media_frame();

  // The three accessors require payload (or channel) to be set; they do not check it.
  uint8_t* GetPtr() const { return payload->data; }
  uint32_t GetLen() const { return payload->len; }
  int32_t GetChNo() const { return channel->ch_no; }

  std::shared_ptr<zk_media_payload> payload;
  std::shared_ptr<zk_media_channel> channel;
  std::shared_ptr<void> extra;
};

class ZK_API zk_media_frame_with_meta : public zk_media_frame {
 public:
  zk_media_frame_with_meta();
  ~zk_media_frame_with_meta() override;

  std::shared_ptr<void> meta;
};

}  // namespace media
}  // namespace zk

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zk/media/zk_media_cfg_base.h>
#include <zk/media/zk_media_frame.h>
#include <zk/media/zk_media_spss_rect.h>
#include <zk/media/zk_media_spss_update.h>
#include <zk/media/zk_spss_cfg.h>

using namespace zk::media;

namespace {

TEST(MediaRecords, Defaults) {
  const t_media_spss_rect_with_meta r;
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.height, 720);
  EXPECT_EQ(r.aux0 | r.aux1 | r.aux2 | r.aux3, 0);
  EXPECT_TRUE(r.text.empty());
  EXPECT_FALSE(r.flag);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.meta32, 0);
  EXPECT_EQ(r.meta64, 0);

  const t_media_spss_update_with_meta u;
  EXPECT_EQ(u.value, 0);
  EXPECT_FALSE(u.flag);
  EXPECT_TRUE(u.text.empty());
  EXPECT_TRUE(u.entries.empty());
  EXPECT_EQ(u.meta32, 0);
  EXPECT_EQ(u.meta64, 0);

  const zk_media_frame_with_meta f;
  EXPECT_FALSE(f.payload || f.channel || f.extra || f.meta);
  EXPECT_TRUE(zk::asio::zk_spss_init_cfg().records.empty());
  EXPECT_FALSE(zk::asio::zk_spss_update_cfg().record);
}

TEST(MediaRecords, FrameReadsPayloadAndChannel) {
  uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  auto payload = std::make_shared<zk_media_payload>();
  payload->data = bytes;
  payload->len = sizeof bytes;
  auto channel = std::make_shared<zk_media_channel>();
  channel->ch_no = 7;

  auto a = std::make_shared<zk_media_frame>();
  a->payload = payload;
  a->channel = channel;
  auto b = std::make_shared<zk_media_frame_with_meta>();
  b->payload = payload;
  b->meta = std::make_shared<int>(3);
  EXPECT_EQ(a->GetPtr(), bytes);
  EXPECT_EQ(a->GetLen(), 6u);
  EXPECT_EQ(a->GetChNo(), 7);
  EXPECT_EQ(payload.use_count(), 3);

  // Destroying a frame releases exactly its own references.
  std::weak_ptr<void> meta = b->meta;
  std::shared_ptr<zk_media_frame> base = std::move(b);
  base.reset();
  EXPECT_TRUE(meta.expired());
  EXPECT_EQ(payload.use_count(), 2);
  EXPECT_EQ(a->GetLen(), 6u);
  a.reset();
  EXPECT_EQ(payload.use_count(), 1);
  EXPECT_EQ(channel.use_count(), 1);
}

// Counts destructions, so deleting through a base shows that the whole object went.
int g_destroyed = 0;
struct counted_update : t_media_spss_update_with_meta {
  ~counted_update() override { ++g_destroyed; }
};
struct counted_rect : t_media_spss_rect_with_meta {
  ~counted_rect() override { ++g_destroyed; }
};

TEST(MediaRecords, DeletedThroughTheBase) {
  g_destroyed = 0;
  t_media_spss_update* u = new counted_update();
  u->text.assign(200, 'x');  // long enough to live on the heap
  u->entries.assign(100, 5);
  delete u;  // a leak of the string or list is an ASan failure
  EXPECT_EQ(g_destroyed, 1);

  std::weak_ptr<t_media_spss_rect> rect;
  std::weak_ptr<t_media_spss_update> upd;
  {
    std::shared_ptr<zk::asio::zk_media_cfg_base> cfg;
    {
      auto init = std::make_shared<zk::asio::zk_spss_init_cfg>();
      auto r = std::make_shared<counted_rect>();
      r->text.assign(100, 'r');
      init->records.push_back(r);
      rect = r;
      cfg = init;
    }
    EXPECT_FALSE(rect.expired());
    cfg.reset();
    EXPECT_TRUE(rect.expired());
    EXPECT_EQ(g_destroyed, 2);

    std::unique_ptr<zk::asio::zk_media_cfg_base> one(new zk::asio::zk_spss_update_cfg());
    auto record = std::make_shared<counted_update>();
    upd = record;
    static_cast<zk::asio::zk_spss_update_cfg*>(one.get())->record = std::move(record);
  }
  EXPECT_TRUE(upd.expired());
  EXPECT_EQ(g_destroyed, 3);
}

}  // namespace

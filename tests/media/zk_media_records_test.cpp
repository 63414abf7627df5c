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

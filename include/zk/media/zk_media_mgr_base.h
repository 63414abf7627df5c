// Abstract media channel manager: the interface a camera, encoder or display back end implements
// and applications use by channel handle (tag 1, formed with zk_media_mgr_context_base::Idx2Id).
// Operations are called on the caller's thread, from any thread; a derived manager guards its own
// state and runs channel callbacks on the executor of the channel's record. Owned by the
// application (shared_ptr); bound to its executor through zk_invokable.
#pragma once

#include <memory>
#include <vector>

// Seen first: it brings the executor header in before namespace zk::asio is opened.
#include "zk/media/zk_asio_media_mgr_param.h"
#include "zk/media/zk_media_cfg_base.h"
#include "zk/media/zk_media_frame.h"
#include "zk/media/zk_media_mgr_types.h"
#include "zk/osal/zk_invokable.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

// Every operation that is not pure has a default that refuses: -1, false, 0 or nothing. A derived
// class that overrides one Write should add `using zk_media_mgr_base::Write;` to keep the other.
class ZK_API zk_media_mgr_base : public zk::osal::zk_invokable {
 public:
  zk_media_mgr_base(std::shared_ptr<zk_media_cfg_base> cfg,
                    std::shared_ptr<zk::osal::zk_executor> executor);
  ~zk_media_mgr_base() override;

  // Appends the media channels on offer to list; returns how many it appended. Default: 0.
  virtual int QueryMediaChList(std::vector<zk::media::tag_zk_media_property>& list);

  // Brings the back end up with cfg; 0 or -1. Separate from construction so a failure is a result
  // and a derived class is complete when it runs.
  virtual int Init() = 0;
  // Takes the back end down and closes every channel; call before releasing the manager, while
  // the derived class still exists and its executors still run.
  virtual int Uninit() = 0;
  // Closes a channel opened by OpenLogicChannel; 0, or -1 for an unknown handle.
  virtual int CloseLogicChannel(int id) = 0;
  // Starts and stops the flow of frames (or pictures, or samples) of a channel; 0 or -1.
  virtual int StartLogicChannel(int id) = 0;
  virtual int StopLogicChannel(int id) = 0;
  // Describes the media channel behind an open channel's handle; 0 or -1.
  virtual int GetLogicChannelProperty(int id, zk::media::tag_zk_media_property& prop) = 0;
  // Asks an encoding channel for a key frame as soon as it can (a new viewer needs one); 0 or -1.
  virtual int RequestKeyFrame(int id) = 0;

  // Replaces a channel's configuration. Default: -1.
  virtual int Config(int id, std::shared_ptr<zk_media_cfg_base> cfg);
  // Bytes or a frame to a channel: the amount taken, or -1. Default: -1.
  virtual int Write(int id, const void* data, int len);
  virtual int Write(int id, std::shared_ptr<zk::media::zk_media_frame> frame);
  // Up to len bytes from a channel: the amount read, or -1. Default: -1.
  virtual int Read(int id, void* buf, int len);
  // A control request (see e_media_ctrl_code): 0, or -1. Default: -1.
  virtual int Ioctl(int id, e_media_ctrl_code code, void* arg);
  // Whether id names an open channel of this manager. Default: false.
  virtual bool IsValidDevId(int id);
  // Once a second, called by the manager's owner (the library never calls it), for instance from
  // a repeating timer of the executor. Default: nothing.
  virtual void On1HZ();

  // Opens a logical channel of the given kind on the media channel param->m_chNo: its handle
  // (from Idx2Id), or -1. Default: -1.
  virtual int OpenLogicChannel(std::shared_ptr<zk_asio_media_mgr_param> param, e_media_dev_type type);

  // The configuration given at construction.
  std::shared_ptr<zk_media_cfg_base> cfg;
};

}  // namespace asio
}  // namespace zk

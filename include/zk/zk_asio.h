// Everything libzk_asio offers, in one include.
#pragma once

#include "zk/zk_export.h"
#include "zk/zk_version.h"

#include "zk/log/x_log_event.h"
#include "zk/log/zk_log.h"
#include "zk/log/zk_log_th.h"

#include "zk/osal/t_zk_timer.h"
#include "zk/osal/zk_base.h"
#include "zk/osal/zk_executor.h"
#include "zk/osal/zk_executor_dbg.h"
#include "zk/osal/zk_invokable.h"
#include "zk/osal/zk_mq_msg.h"
#include "zk/osal/zk_osal_utils.h"

#include "zk/asio/stream/zk_acceptor_socket_param.h"
#include "zk/asio/stream/zk_asio_param_base.h"
#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/asio/stream/zk_stream_base.h"
#include "zk/asio/stream/zk_worker_socket_param.h"

#include "zk/asio/tcp/zk_tcp_cfg.h"
#include "zk/asio/tcp/zk_tcp_mgr.h"
#include "zk/asio/tcp/zk_tcp_server.h"
#include "zk/asio/tcp/zk_tcp_worker.h"

#include "zk/asio/uart/zk_asio_uart_param.h"
#include "zk/asio/uart/zk_serial_port.h"
#include "zk/asio/uart/zk_uart_mgr.h"

#include "zk/asio/fd/zk_fd_device.h"
#include "zk/asio/fd/zk_fd_mgr.h"

#include "zk/asio/pkt/zk_asio_pkt_ch_param.h"
#include "zk/asio/pkt/zk_pkt_ch.h"
#include "zk/asio/pkt/zk_pkt_ch_mgr.h"
#include "zk/asio/pkt/zk_pkt_type.h"

#include "zk/asio/svc/zk_dnr.h"
#include "zk/asio/svc/zk_fd_epoll_svc.h"
#include "zk/asio/svc/zk_inotify.h"

#include "zk/media/zk_h26x_bitstream.h"
#include "zk/media/zk_h26x_sps.h"
#include "zk/media/zk_asio_media_mgr_param.h"
#include "zk/media/zk_media_cfg_base.h"
#include "zk/media/zk_media_frame.h"
#include "zk/media/zk_media_mgr_base.h"
#include "zk/media/zk_media_mgr_context_base.h"
#include "zk/media/zk_media_mgr_types.h"
#include "zk/media/zk_media_spss_rect.h"
#include "zk/media/zk_media_spss_update.h"
#include "zk/media/zk_spss_cfg.h"

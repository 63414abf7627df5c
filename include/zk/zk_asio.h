// Everything libzk_asio offers, in one include.
#pragma once

#include "zk/zk_export.h"

#include "zk/log/x_log_event.h"
#include "zk/log/zk_log.h"
#include "zk/log/zk_log_th.h"

#include "zk/osal/zk_osal_utils.h"

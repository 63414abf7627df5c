// Symbol visibility for libzk_asio: the library is built with hidden visibility, and only what is
// marked ZK_API is exported from libzk_asio.so.
#pragma once

#if defined(ZK_BUILDING_LIBRARY)
#define ZK_API __attribute__((visibility("default")))
#else
#define ZK_API
#endif

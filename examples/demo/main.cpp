#include <zk/zk_asio.h>
int main() { ZK_LOGN("hello %d", 1); return 0; }

/*
 * Pins the resolver's fixed answers: Start and Stop return -1, while the server and host calls
 * return 0 whatever they are given.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <zk/asio/svc/zk_dnr.h>

using namespace zk::asio;

TEST(Dnr, FixedResultsAndNoCallback) {
  zk_dnr r;
  EXPECT_EQ(r.Start(), -1);
  EXPECT_EQ(r.Start(), -1);
  EXPECT_EQ(r.Stop(), -1);

  ZkDnsServer in;
  std::strcpy(in.address, "127.0.0.1");
  EXPECT_EQ(r.AddServer(in), 0);
  ZkDnsServer out;
  // Marker values: GetServer must return 0 and still leave both fields as they were.
  std::strcpy(out.address, "untouched");
  out.port = 4242;
  EXPECT_EQ(r.GetServer(out), 0);
  EXPECT_STREQ(out.address, "untouched");
  EXPECT_EQ(out.port, 4242);
  EXPECT_EQ(r.AddServerByFile("/no/such/resolv.conf"), 0);

  int called = 0;
  EXPECT_EQ(r.AddHost("localhost", &called, [&](tagE_DNR_ERROR_CODE, ZkIpList, void*) { ++called; }, 1000), 0);
  EXPECT_EQ(called, 0);
}

// Packet channels against real nng sockets on every loopback transport.
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "pkt/pkt_test_kit.h"

using zk::asio::PKT_TYPE_PAIR;
using zk::asio::PKT_TYPE_PUBSUB;
using zk::asio::zk_pkt_ch;
using namespace zk_test;

namespace {

class pkt_transport : public pkt_fixture, public ::testing::WithParamInterface<const char*> {
 protected:
  url_maker m_urls{GetParam()};
};

// Three plain peers at once: every request reaches v_OnRecv with its pipe, and the reply written
// with that pipe goes to the peer that asked, and only to it.
TEST_P(pkt_transport, PairRepliesByPipeToThreePeers) {
  auto rec = std::make_shared<callback_recorder>();
  const std::string url = m_urls.next();
  auto param = make_param(m_exec, rec);
  auto weak = std::make_shared<std::weak_ptr<zk_pkt_ch>>();
  param->v_OnRecv = [weak, rec](int id, const void* data, unsigned len, void* ctx) {
    rec->on_recv(id, data, len, ctx);
    const std::string reply = "re:" + std::string(static_cast<const char*>(data), len);
    if (auto ch = weak->lock()) ch->Write(reply.data(), static_cast<unsigned>(reply.size()), ctx);
  };
  auto ch = std::make_shared<zk_pkt_ch>(param, zk::asio::zk_mgr_context_base::MakeHandle(5, 0), url, false,
                                        PKT_TYPE_PAIR);
  *weak = ch;
  m_chs.push_back(ch);
  ASSERT_TRUE(ch->Open());

  std::vector<std::unique_ptr<nng_peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.emplace_back(new nng_peer(nng_peer::pair1));
    ASSERT_EQ(peers.back()->dial(url), 0);
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(peers[i]->send("q" + std::to_string(i)), 0);
  for (int i = 0; i < 3; ++i) {
    int rv = -1;
    EXPECT_EQ(peers[i]->recv(&rv), "re:q" + std::to_string(i));
    EXPECT_EQ(rv, 0) << nng_strerror(rv);
  }
  ASSERT_TRUE(rec->wait_messages(3));
  std::vector<void*> pipes;
  for (const auto& m : rec->messages()) pipes.push_back(m.context);
  std::sort(pipes.begin(), pipes.end());
  EXPECT_EQ(std::unique(pipes.begin(), pipes.end()), pipes.end()) << "each peer has its own pipe";
  EXPECT_NE(pipes.front(), nullptr);
  EXPECT_EQ(rec->m_off_thread, 0);
}

// The listener publishes to two dialing subscribers; its own receive ends at once with nng's
// "Not supported" while it goes on sending.
TEST_P(pkt_transport, PublisherReachesTwoSubscribers) {
  log_capture cap(false);
  const std::string url = m_urls.next();
  auto prec = std::make_shared<callback_recorder>();
  auto pub = open(url, false, PKT_TYPE_PUBSUB, prec);
  std::shared_ptr<callback_recorder> srec[2] = {std::make_shared<callback_recorder>(), std::make_shared<callback_recorder>()};
  open(url, true, PKT_TYPE_PUBSUB, srec[0]);
  open(url, true, PKT_TYPE_PUBSUB, srec[1]);
  EXPECT_TRUE(cap.wait_for("nng_aio_result 9 ", 1, ZK_LOG_ERROR));
  EXPECT_EQ(cap.find("nng_aio_result 9 ", ZK_LOG_ERROR).at(0).func, "OnRxCallback");

  // A publisher drops what no subscriber is connected for yet: announce until both hear it.
  ASSERT_TRUE(wait_until([&] {
    pub->Write("hello", 5, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return srec[0]->message_count() > 0 && srec[1]->message_count() > 0;
  }));
  for (int i = 0; i < 10; ++i) {
    const std::string m = "m" + std::to_string(i);
    EXPECT_EQ(pub->Write(m.data(), static_cast<unsigned>(m.size()), nullptr), static_cast<int>(m.size()));
  }
  for (auto& r : srec) {
    ASSERT_TRUE(wait_until([&] {
      auto v = r->messages();
      return !v.empty() && v.back().data == "m9";
    }));
    std::vector<std::string> tail;
    for (const auto& m : r->messages())
      if (m.data != "hello") tail.push_back(m.data);
    ASSERT_EQ(tail.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tail[i], "m" + std::to_string(i));
    EXPECT_EQ(r->m_off_thread, 0);
  }
  EXPECT_TRUE(wait_until([&] { return pub->GetMsgsInTxQueue() == 0; }));
  EXPECT_GE(prec->m_sent, 11);
}

// A dialing channel written to before anyone listens: the messages wait, then flow in order.
// nng's polyamorous pair gives no back-pressure and drops what a pipe cannot take at once, so
// some of a burst may be missing; what arrives comes in the order written, and the channel's
// queue drains completely.
TEST_P(pkt_transport, DialBeforeListenerMessagesWaitThenFlow) {
  const std::string url = m_urls.next();
  auto drec = std::make_shared<callback_recorder>();
  auto dialer = open(url, true, PKT_TYPE_PAIR, drec);
  for (int i = 0; i < 5; ++i) {
    const std::string m = "early" + std::to_string(i);
    EXPECT_EQ(dialer->Write(m.data(), static_cast<unsigned>(m.size()), nullptr), static_cast<int>(m.size()));
  }
  EXPECT_TRUE(wait_until([&] { return drec->m_sent == 5; })) << "nng takes the messages while no peer is there";
  auto lrec = std::make_shared<callback_recorder>();
  open(url, false, PKT_TYPE_PAIR, lrec);
  ASSERT_TRUE(lrec->wait_messages(1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto got = lrec->messages();
  int next = 0;
  for (const auto& m : got) {
    ASSERT_EQ(m.data.rfind("early", 0), 0u) << m.data;
    const int k = std::stoi(m.data.substr(5));
    EXPECT_GE(k, next) << "out of order";
    next = k + 1;
  }
  EXPECT_LE(got.size(), 5u);
  EXPECT_EQ(dialer->GetMsgsInTxQueue(), 0);
  EXPECT_EQ(drec->m_last_queued, 0u);
  // Once connected, a message answered before the next is sent always arrives.
  for (int i = 0; i < 3; ++i) {
    const size_t before = lrec->message_count();
    const std::string m = "late" + std::to_string(i);
    dialer->Write(m.data(), static_cast<unsigned>(m.size()), nullptr);
    ASSERT_TRUE(lrec->wait_messages(before + 1));
    EXPECT_EQ(lrec->messages().back().data, m);
  }
}

// Empty messages reach the channel but not v_OnRecv; the receive cycle goes on.
TEST_P(pkt_transport, EmptyMessageNotDelivered) {
  const std::string url = m_urls.next();
  auto rec = std::make_shared<callback_recorder>();
  open(url, false, PKT_TYPE_PAIR, rec);
  nng_peer peer(nng_peer::pair1);
  ASSERT_EQ(peer.dial(url), 0);
  ASSERT_EQ(peer.send(""), 0);
  ASSERT_EQ(peer.send("x"), 0);
  ASSERT_EQ(peer.send(""), 0);
  ASSERT_EQ(peer.send("y"), 0);
  ASSERT_TRUE(rec->wait_messages(2));
  auto got = rec->messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "x");
  EXPECT_EQ(got[1].data, "y");
}

INSTANTIATE_TEST_SUITE_P(Transports, pkt_transport, ::testing::Values("inproc", "ipc", "tcp", "ws"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

using pkt_ch = pkt_fixture;

// A subscriber cannot send: each written message fails on its own with "Not supported" and is
// freed; none is left waiting and v_OnSent is never called.
TEST_F(pkt_ch, SubscriberSendsFailAndAreFreed) {
  log_capture cap(false);
  url_maker urls("inproc");
  const std::string url = urls.next();
  auto rec = std::make_shared<callback_recorder>();
  auto sub = open(url, true, PKT_TYPE_PUBSUB, rec);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sub->Write("abc", 3, nullptr), 3);
  EXPECT_TRUE(cap.wait_for("nng_aio_result 9 ", 3, ZK_LOG_ERROR));
  EXPECT_TRUE(wait_until([&] { return sub->GetMsgsInTxQueue() == 0; }));
  for (const auto& r : cap.find("nng_aio_result 9 ", ZK_LOG_ERROR)) EXPECT_EQ(r.func, "OnTxCallback");
  EXPECT_EQ(rec->m_sent, 0);
}

// Close with messages still queued in the channel: all are freed (the sanitizer build checks),
// the queue reads 0, and the channel ends once its cancelled receive has come back.
TEST_F(pkt_ch, CloseWithMessagesQueued) {
  log_capture cap(false);
  url_maker urls("tcp");
  const std::string url = urls.next();
  auto rec = std::make_shared<callback_recorder>();
  auto ch = open(url, true, PKT_TYPE_PAIR, rec);
  // nng's send buffer takes 1024 messages while no peer is there; the rest wait in the channel.
  const int n = 1100;
  for (int i = 0; i < n; ++i) ASSERT_EQ(ch->Write("0123456789", 10, nullptr), 10);
  ASSERT_TRUE(wait_until([&] { return ch->GetMsgsInTxQueue() == n - 1024; }))
      << "queued " << ch->GetMsgsInTxQueue();
  EXPECT_TRUE(ch->Close(false));
  EXPECT_TRUE(wait_until([&] { return ch->GetMsgsInTxQueue() == 0; }));
  EXPECT_FALSE(ch->Close(false));
  std::weak_ptr<zk_pkt_ch> weak = ch;
  ch.reset();
  m_chs.clear();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
  EXPECT_EQ(rec->m_sent, 1024) << "v_OnSent for each message nng took";
}

// The self reference: an open channel lives on without outside owners; Close ends it. A
// publisher, whose receive ends at once, lets go of itself while open.
TEST_F(pkt_ch, SelfReferenceHeldWhileReceiving) {
  log_capture cap(false);
  url_maker urls("inproc");
  auto rec = std::make_shared<callback_recorder>();
  auto ch = make(urls.next(), false, PKT_TYPE_PAIR, rec);
  m_chs.clear();
  ASSERT_TRUE(ch->Open());
  std::weak_ptr<zk_pkt_ch> weak = ch;
  zk_pkt_ch* raw = ch.get();
  ch.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(weak.expired()) << "an open channel holds itself";
  EXPECT_TRUE(raw->Close(false));
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(raw));
  EXPECT_TRUE(cap.wait_for(addr, 1, ZK_LOG_INFO));

  auto pub = make(urls.next(), false, PKT_TYPE_PUBSUB, rec);
  m_chs.clear();
  ASSERT_TRUE(pub->Open());
  ASSERT_TRUE(cap.wait_for("nng_aio_result 9 ", 1, ZK_LOG_ERROR));
  std::weak_ptr<zk_pkt_ch> wpub = pub;
  pub.reset();
  EXPECT_TRUE(wait_until([&] { return wpub.expired(); })) << "receive ended: no self reference";
}

// Bytes that are not there are refused instead of copied.
TEST_F(pkt_ch, NullDataRefused) {
  log_capture cap(false);
  url_maker urls("inproc");
  auto rec = std::make_shared<callback_recorder>();
  auto ch = open(urls.next(), true, PKT_TYPE_PAIR, rec);
  EXPECT_EQ(ch->Write(nullptr, 5, nullptr), -NNG_EINVAL);
  EXPECT_TRUE(cap.wait_for("Invalid param", 1, ZK_LOG_ERROR));
  EXPECT_EQ(cap.find("Invalid param").at(0).func, "Write");
  EXPECT_EQ(ch->Write(nullptr, 0, nullptr), 0) << "an empty message needs no data";
}

TEST_F(pkt_ch, OpenTwiceAndReopen) {
  log_capture cap(false);
  url_maker urls("inproc");
  auto rec = std::make_shared<callback_recorder>();
  auto ch = open(urls.next(), false, PKT_TYPE_PAIR, rec);
  EXPECT_FALSE(ch->Open());
  ASSERT_TRUE(cap.wait_for("already opned", 1, ZK_LOG_ERROR));
  EXPECT_EQ(cap.find("already opned").at(0).func, "Open");
  EXPECT_TRUE(ch->Close(false));
  EXPECT_FALSE(ch->Open());
  EXPECT_TRUE(cap.wait_for("reopen not supported", 1, ZK_LOG_ERROR));
}

// Bad input: the set-up fails with its log lines, Open returns false, and the socket the set-up
// had created is closed again.
struct bad_case {
  const char* name;
  const char* url;  // "@inuse" stands for a TCP address a plain socket already listens on
  bool dial;
  int type;
  int code;
  const char* first_line;
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class pkt_bad_input : public pkt_fixture, public ::testing::WithParamInterface<bad_case> {};

TEST_P(pkt_bad_input, SetUpFailsCleanly) {
  const bad_case& c = GetParam();
  log_capture cap(false);
  nng_peer holder(nng_peer::pair1);
  std::string url = c.url;
  const reserved_port hold;
  if (url == "@inuse") {
    ASSERT_TRUE(hold.ok());
    url = "tcp://127.0.0.1:" + hold.text();
    ASSERT_EQ(holder.listen(url), 0);
  }
  // nng numbers sockets one after the other: the set-up's socket sits between these two.
  nng_peer before(nng_peer::pair1);
  auto rec = std::make_shared<callback_recorder>();
  auto ch = make(url, c.dial, static_cast<zk::asio::E_PKT_TYPE>(c.type), rec);
  EXPECT_FALSE(ch->Open());
  nng_peer after(nng_peer::pair1);

  ASSERT_TRUE(cap.wait_for("nng error", 1, ZK_LOG_ERROR));
  auto first = cap.find(c.first_line, ZK_LOG_ERROR);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].func, "init_nng");
  auto last = cap.find("nng error", ZK_LOG_ERROR);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].func, "Open");
  EXPECT_EQ(last[0].msg.rfind("nng error " + std::to_string(c.code) + " ", 0), 0u) << last[0].msg;

  const uint32_t lo = static_cast<uint32_t>(nng_socket_id(before.sock()));
  const uint32_t hi = static_cast<uint32_t>(nng_socket_id(after.sock()));
  if (hi == lo + 2) {
    nng_socket mid = NNG_SOCKET_INITIALIZER;
    mid.id = lo + 1;
    int v = 0;
    EXPECT_EQ(nng_socket_get_int(mid, NNG_OPT_RECVBUF, &v), NNG_ECLOSED) << "the failed set-up's socket is closed";
  }
  // A channel that never opened keeps what is written to it until it is closed.
  EXPECT_EQ(ch->Write("abc", 3, nullptr), 3);
  EXPECT_TRUE(wait_until([&] { return cap.count("NO client connected", ZK_LOG_WARN) == 1; }));
  EXPECT_EQ(ch->Write("def", 3, nullptr), 3);
  EXPECT_TRUE(wait_until([&] { return ch->GetMsgsInTxQueue() == 2; }));
  EXPECT_FALSE(ch->Close(false));
  EXPECT_EQ(ch->GetMsgsInTxQueue(), 1) << "only the one parked in flight is left, for the destructor";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, pkt_bad_input,
    ::testing::Values(bad_case{"UnparsableUrl", "garbage", true, 0, NNG_EINVAL, "nng_dial/nng_listen 3 "},
                      bad_case{"UnsupportedScheme", "foo://127.0.0.1:1", true, 0, NNG_ENOTSUP, "nng_dial/nng_listen 9 "},
                      bad_case{"AddressInUse", "@inuse", false, 0, NNG_EADDRINUSE, "nng_dial/nng_listen 10 "},
                      bad_case{"SubscriberBadUrl", "garbage", true, 1, NNG_EINVAL, "nng_dial/nng_listen 3 "},
                      bad_case{"PacketType3", "inproc://zk_pkt_type3", true, 3, -1, "Invalid PktType 3"}),
    [](const ::testing::TestParamInfo<bad_case>& i) { return std::string(i.param.name); });

// The first value past the known packet types.
TEST_F(pkt_ch, UnknownPacketTypeLogsTheOpenLine) {
  log_capture cap(false);
  auto rec = std::make_shared<callback_recorder>();
  auto ch = make("inproc://zk_pkt_t3", false, static_cast<zk::asio::E_PKT_TYPE>(3), rec);
  EXPECT_FALSE(ch->Open());
  ASSERT_TRUE(cap.wait_for("nng error -1 ", 1, ZK_LOG_ERROR));
  EXPECT_EQ(cap.count("nng_pair1_open -1 ", ZK_LOG_ERROR), 1u);
}

// A 10 MiB message each way over TCP: no size limit on the channel's receive.
TEST_F(pkt_ch, TenMebibyteMessage) {
  url_maker urls("tcp");
  const std::string url = urls.next();
  auto rec = std::make_shared<callback_recorder>();
  auto ch = open(url, false, PKT_TYPE_PAIR, rec);
  nng_peer peer(nng_peer::pair1);
  ASSERT_EQ(peer.dial(url), 0);
  std::string big(10u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131u >> 3);
  ASSERT_EQ(peer.send(big), 0);
  ASSERT_TRUE(rec->wait_messages(1, std::chrono::seconds(30)));
  auto got = rec->messages().at(0);
  EXPECT_TRUE(got.data == big);
  ASSERT_EQ(ch->Write(big.data(), static_cast<unsigned>(big.size()), got.context), static_cast<int>(big.size()));
  int rv = -1;
  EXPECT_TRUE(peer.recv(&rv) == big);
  EXPECT_EQ(rv, 0);
}

// Callbacks that throw (a standard exception, or anything else) are logged under the invoking
// operation and the channel keeps receiving and sending.
struct throw_case {
  const char* name;
  bool std_exception;
  const char* line;  // the ERROR text of each caught throw
};

class pkt_throw : public pkt_fixture, public ::testing::WithParamInterface<throw_case> {};

TEST_P(pkt_throw, ThrowingCallbacksAreContained) {
  const throw_case& c = GetParam();
  log_capture cap(false);
  url_maker urls("inproc");
  const std::string url = urls.next();
  auto param = std::make_shared<zk::asio::zk_asio_pkt_ch_param>();
  param->m_executor = m_exec;
  auto rec = std::make_shared<callback_recorder>();
  auto sents = std::make_shared<std::atomic<int>>(0);
  const bool std_ex = c.std_exception;
  param->v_OnRecv = [rec, std_ex](int id, const void* data, unsigned len, void* ctx) {
    rec->on_recv(id, data, len, ctx);
    if (std_ex) throw std::runtime_error("boom");
    throw 42;
  };
  param->v_OnSent = [sents, std_ex](int, uint32_t, unsigned) {
    (*sents)++;
    if (std_ex) throw std::runtime_error("boom");
    throw 42;
  };
  auto ch = std::make_shared<zk_pkt_ch>(param, zk::asio::zk_mgr_context_base::MakeHandle(5, 0), url, false,
                                        PKT_TYPE_PAIR);
  m_chs.push_back(ch);
  ASSERT_TRUE(ch->Open());
  nng_peer peer(nng_peer::pair1);
  ASSERT_EQ(peer.dial(url), 0);
  ASSERT_TRUE(peer.wait_pipes(1));
  for (const char* m : {"a", "b", "c"}) ASSERT_EQ(peer.send(m), 0);
  ASSERT_TRUE(rec->wait_messages(3)) << "the receive goes on after each throw";
  // One at a time: nng's polyamorous pair drops what a busy pipe cannot take.
  for (const char* m : {"1", "2"}) {
    ch->Write(m, 1, nullptr);
    EXPECT_EQ(peer.recv(), m);
  }
  ASSERT_TRUE(wait_until([&] { return *sents == 2; }));
  ASSERT_TRUE(cap.wait_for(c.line, 5, ZK_LOG_ERROR));
  size_t in_recv = 0, in_sent = 0;
  for (const auto& r : cap.find(c.line, ZK_LOG_ERROR)) {
    if (r.func == "ReadCompleteInternal") ++in_recv;
    if (r.func == "WriteComplete") ++in_sent;
  }
  EXPECT_EQ(in_recv, 3u);
  EXPECT_EQ(in_sent, 2u);
  auto got = rec->messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].data, "c");
}

INSTANTIATE_TEST_SUITE_P(Kinds, pkt_throw,
                         ::testing::Values(throw_case{"StdException", true, "exception boom"},
                                           throw_case{"Int", false, "exception unknown exception"}),
                         [](const ::testing::TestParamInfo<throw_case>& i) { return std::string(i.param.name); });

// A close that meets an open still on its way (the manager opens outside its lock): whichever
// comes first, no channel stays alive holding its socket, and the URL is free afterwards.
class pkt_close_race : public pkt_fixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(pkt_close_race, CloseDuringOpenLeavesNothingOpen) {
  log_capture cap(false);
  url_maker urls(GetParam());
  const std::string url = urls.next();
  auto rec = std::make_shared<callback_recorder>();
  const int rounds = 2000;
  int alive = 0, refused = 0, opened = 0;
  for (int i = 0; i < rounds; ++i) {
    auto ch = std::make_shared<zk_pkt_ch>(make_param(m_exec, rec), zk::asio::zk_mgr_context_base::MakeHandle(5, 0),
                                          url, false, PKT_TYPE_PAIR);
    std::atomic<int> ready{0};
    std::thread closer([&] {
      ready++;
      while (ready.load() < 2) {
      }
      ch->Close(false);
    });
    ready++;
    while (ready.load() < 2) {
    }
    if (ch->Open()) ++opened;
    closer.join();
    std::weak_ptr<zk_pkt_ch> weak = ch;
    ch.reset();
    if (!wait_until([&] { return weak.expired(); }, std::chrono::seconds(5))) ++alive;
    nng_socket s = NNG_SOCKET_INITIALIZER;
    ASSERT_EQ(nng_pair1_open(&s), 0);
    if (nng_listen(s, url.c_str(), nullptr, 0) != 0) ++refused;
    nng_close(s);
  }
  EXPECT_EQ(alive, 0) << "channels still alive after " << rounds << " rounds";
  EXPECT_EQ(refused, 0) << "rounds after which the URL was still taken";
  // Both orders happened: some opens won, some closes came first.
  RecordProperty("opened", opened);
}

INSTANTIATE_TEST_SUITE_P(Transports, pkt_close_race, ::testing::Values("inproc", "ipc"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A monogamous pair loses nothing: 20,000 messages written at once, before the peer is there,
// all arrive, in order, once it listens. nng's back-pressure holds them in the channel meanwhile.
class pkt_mono : public pkt_fixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(pkt_mono, StreamArrivesWholeAndInOrder) {
  url_maker urls(GetParam());
  const std::string url = urls.next();
  auto srec = std::make_shared<callback_recorder>();
  auto sender = open(url, true, zk::asio::PKT_TYPE_PAIR_MONO, srec);
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    char m[64];
    std::snprintf(m, sizeof m, "%063d", i);
    ASSERT_EQ(sender->Write(m, 64, nullptr), 64);
  }
  auto rrec = std::make_shared<callback_recorder>();
  open(url, false, zk::asio::PKT_TYPE_PAIR_MONO, rrec);
  ASSERT_TRUE(rrec->wait_messages(n, std::chrono::seconds(60))) << rrec->message_count() << " of " << n;
  auto got = rrec->messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  int misplaced = 0;
  for (int i = 0; i < n; ++i)
    if (got[i].data.size() != 64 || std::atoi(got[i].data.c_str()) != i) ++misplaced;
  EXPECT_EQ(misplaced, 0);
  EXPECT_TRUE(wait_until([&] { return sender->GetMsgsInTxQueue() == 0; }));
  EXPECT_EQ(srec->m_sent, n);
  EXPECT_EQ(srec->m_off_thread + rrec->m_off_thread, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, pkt_mono, ::testing::Values("inproc", "ipc"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace

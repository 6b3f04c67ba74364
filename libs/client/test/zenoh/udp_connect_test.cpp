// A session that connects to a Zenoh node over UDP unicast (as to a device that speaks Zenoh): a
// scripted node on loopback, built on the codec and the transport session alone, declares a token, a
// queryable and a subscriber; the session sees the token, gets the node's reply, puts to it and takes
// its put and deletion.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "session_fixture.hpp"
#include "transport/peer.hpp"
#include "zarn/runtime/random.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace testing;
namespace tt = transport::test;

// A UDP socket on loopback, connected to whoever sends to it first (its datagram left unread).
struct UdpNode {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  UdpNode() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  bool connect_to_first_sender() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    sockaddr_in from{};
    socklen_t n = sizeof from;
    char b;
    if (::recvfrom(fd, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &n) < 0) return false;
    return ::connect(fd, reinterpret_cast<sockaddr*>(&from), n) == 0;
  }
};

// The node's answers: its declarations to the initial interest, a reply to each query.
void script(transport::Session& s, const proto::NetworkMessage& m, std::vector<std::string>& puts, std::mutex& pm) {
  using namespace proto;
  if (const auto* i = std::get_if<Interest>(&m); i && i->id == 0) {
    s.send(Declare{0, {}, DeclareToken{1, WireExpr{0, "zarn/UDP1/@alive", false}}});
    s.send(Declare{0, {}, DeclareQueryable{2, WireExpr{0, "zarn/UDP1/**", false}, std::nullopt}});
    s.send(Declare{0, {}, DeclareSubscriber{3, WireExpr{0, "zarn/UDP1/in", false}}});
    s.send(Declare{0, {}, DeclareFinal{}});
  } else if (const auto* r = std::get_if<Request>(&m)) {
    // The query's own key, named by the number the session declared it with (the receiver's mapping).
    ASSERT_NE(r->key.scope, 0) << "a key sent again and again is declared";
    s.send(proto::Response{r->id, WireExpr{r->key.scope, std::nullopt, false}, {}, {}, {},
                           proto::Reply{{}, proto::Put{{}, {}, {}, {}, View::of("from udp")}}});
    s.send(ResponseFinal{r->id, {}, {}});
  } else if (const auto* d = std::get_if<Declare>(&m); d && std::holds_alternative<DeclareSubscriber>(d->body)) {
    // To a subscriber of ours: a put and a deletion, naming no source (as a plain Zenoh program sends them).
    s.send(Push{WireExpr{0, "zarn/UDP1/out", false}, {}, proto::Put{{}, {}, {}, {}, View::of("p1")}});
    s.send(Push{WireExpr{0, "zarn/UDP1/out", false}, {}, Del{}});
  } else if (const auto* p = std::get_if<Push>(&m)) {
    const auto* put = std::get_if<proto::Put>(&p->body);
    std::lock_guard lock(pm);
    puts.emplace_back(put ? put->payload.text() : "del");
  }
  s.flush();
}

TEST(UdpConnect, ASessionReachesAZenohNodeOverUdp) {
  UdpNode udp;
  std::vector<std::string> puts;
  std::mutex pm;
  Config c;
  ASSERT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
  ASSERT_TRUE(c.insert_json5("listen/endpoints", "[]"));
  ASSERT_TRUE(c.insert_json5("connect/endpoints", "[\"udp/127.0.0.1:" + std::to_string(udp.port) + "\"]"));
  auto opening = std::async(std::launch::async, [&] { return Session::open(c); });

  ASSERT_TRUE(udp.connect_to_first_sender());
  tt::Ours node;
  transport::SessionConfig nc;
  rt::random_bytes(nc.zid.bytes.data(), nc.zid.size);
  node.start(udp.fd, transport::LinkKind::Datagram, false, nc,
             [&](transport::Session& s, const proto::NetworkMessage& m) { script(s, m, puts, pm); });
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& s = *opened;
  ASSERT_EQ(s.peers().size(), 1u);

  // Declared before the open returned: the node's declarations are in.
  auto alive = drain(s.liveliness_get("zarn/*/@alive").value());
  ASSERT_TRUE(alive.ended);
  ASSERT_EQ(alive.values.size(), 1u);
  EXPECT_EQ(alive.values[0].result->key_expr, "zarn/UDP1/@alive");

  auto replies = drain(s.get("zarn/UDP1/x").value());
  ASSERT_TRUE(replies.ended);
  ASSERT_EQ(replies.values.size(), 1u);
  EXPECT_EQ(text(replies.values[0].result->payload), "from udp");
  EXPECT_EQ(replies.values[0].result->key_expr, "zarn/UDP1/x");

  auto pub = s.declare_publisher("zarn/UDP1/in").value();
  EXPECT_EQ(pub.matching_status(), true);
  ASSERT_TRUE(pub.put(bytes("one")));
  ASSERT_TRUE(pub.put(bytes("two")));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(pm);
    return puts == std::vector<std::string>{"one", "two"};
  }));

  auto sub = s.declare_subscriber("zarn/UDP1/out").value();
  auto first = recv_for(sub.receiver());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, SampleKind::Put);
  EXPECT_EQ(text(first->payload), "p1");
  auto second = recv_for(sub.receiver());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, SampleKind::Delete);
  EXPECT_EQ(second->key_expr, "zarn/UDP1/out");
  s.close();
  EXPECT_TRUE(node.wait_end());
}

}  // namespace
}  // namespace zarn::client::zenoh

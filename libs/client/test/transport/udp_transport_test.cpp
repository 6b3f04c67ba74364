#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "support.hpp"
#include "zarn/client/transport/broadcast_collector.hpp"
#include "zarn/client/transport/udp_transport.hpp"
#include "zarn/runtime/detail/wait.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

namespace log = rt::log;
constexpr const char* kUdp = "zarn_client::transport::udp";

// A plain UDP socket on 127.0.0.1 with a read time-out, as discovery makes its sockets.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};

  explicit Socket(std::chrono::milliseconds read_timeout = 50ms) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(read_timeout).count())};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { ::close(fd); }
  std::uint16_t port() const { return ntohs(addr.sin_port); }
  SocketAddress address() const { return SocketAddress::of(reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }
  void send_to(std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in to = addr;
    to.sin_port = htons(port);
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
};

std::unique_ptr<UdpTransport> open_udp(const std::string& address) {
  auto t = run(UdpTransport::open(address, std::nullopt));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : nullptr;
}

// The next datagram on the transport, decoded.
core::WireFrame recv_frame(UdpTransport& t) {
  std::array<std::uint8_t, 1500> buf{};
  auto n = run(t.recv(buf));
  EXPECT_TRUE(n.has_value());
  auto f = core::decode_frame(std::span(buf).first(n.value_or(0)));
  EXPECT_TRUE(f.has_value());
  return f.value_or(core::WireFrame{});
}

TEST(UdpTransport, ExchangesFramesWithTheDeviceAndNamesItsPeer) {
  auto sim = start_sim({});
  log::Capture cap;
  auto t = open_udp(sim->udp_address());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->info(), (DiscoveryRecord{sim->udp_address(), std::nullopt, std::nullopt, TransportKind::Udp, DeviceType::Unknown}));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp, "Async UDP transport: local=127.0.0.1:"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp, ", remote=" + sim->udp_address()));

  ASSERT_TRUE(run(t->send(discover_request(1))).has_value());
  EXPECT_EQ(recv_frame(*t).header.msg_type, msg::DISCOVER_RESP);

  // close changes nothing: the link keeps working until the transport goes.
  EXPECT_TRUE(run(t->close()).has_value());
  ASSERT_TRUE(run(t->send(discover_request(2))).has_value());
  const auto again = recv_frame(*t);
  EXPECT_EQ(again.header.msg_type, msg::DISCOVER_RESP);
  EXPECT_EQ(again.header.seq, 2u);
}

// A numeric address is taken as it is; a host name still goes through the system resolver.
TEST(UdpTransport, ReachesTheDeviceByNumericAddressOrHostName) {
  auto sim = start_sim({});
  const std::string port = sim->udp_address().substr(sim->udp_address().rfind(':') + 1);
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto t = open_udp(address);
    ASSERT_TRUE(t) << address;
    ASSERT_TRUE(run(t->send(discover_request(3))).has_value()) << address;
    EXPECT_EQ(recv_frame(*t).header.msg_type, msg::DISCOVER_RESP) << address;
  }
}

TEST(UdpTransport, DatagramsFromAnyOtherPeerNeverArrive) {
  auto sim = start_sim({});
  log::Capture cap;
  auto t = open_udp(sim->udp_address());
  ASSERT_TRUE(t);
  const auto records = cap.records();
  ASSERT_FALSE(records.empty());
  const std::string& m = records.back().message;
  const auto colon = m.find(':', m.find("local="));
  const auto port = static_cast<std::uint16_t>(std::stoi(m.substr(colon + 1)));

  Socket stranger;
  stranger.send_to(port, discover_request(99));
  ASSERT_TRUE(run(t->send(discover_request(7))).has_value());
  EXPECT_EQ(recv_frame(*t).header.seq, 7u);  // the device's reply, not the stranger's datagram
}

// The frames queued at the socket, taken without waiting: a burst larger than one batched read comes whole and
// in order (empty datagrams skipped), then nothing; a waiter is woken by the next datagram; a refused peer is
// the link's failure.
TEST(UdpTransport, QueuedFramesAreTakenInBatchesAndAWaiterWakesForTheNext) {
  Socket peer(1s);
  auto t = open_udp("127.0.0.1:" + std::to_string(peer.port()));
  ASSERT_TRUE(t);
  ASSERT_TRUE(run(t->send(discover_request(1))).has_value());
  std::array<std::uint8_t, 1500> in{};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_GT(::recvfrom(peer.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len), 0);
  const std::uint16_t port = ntohs(from.sin_port);

  ReadyFrames* frames = t->ready_frames();
  ASSERT_NE(frames, nullptr);
  EXPECT_FALSE(frames->try_next().has_value());  // nothing sent yet
  auto first = std::make_shared<rt::detail::BlockingWaiter>();
  frames->subscribe(first);
  constexpr std::uint32_t kBurst = 40;
  for (std::uint32_t seq = 0; seq < kBurst; ++seq) {
    peer.send_to(port, discover_request(seq));
    if (seq == 20) peer.send_to(port, Bytes{});
  }
  EXPECT_TRUE(first->wait_until(std::chrono::steady_clock::now() + 10s));
  frames->unsubscribe(first.get());
  // A loopback send has queued its datagram at the receiver by the time it returns: the whole burst is there.
  std::vector<std::uint32_t> seqs;
  while (auto next = frames->try_next()) {
    ASSERT_TRUE(next->has_value()) << next->error().to_string();
    auto f = core::decode_frame(**next);
    ASSERT_TRUE(f.has_value());
    seqs.push_back(f->header.seq);
  }
  std::vector<std::uint32_t> expected(kBurst);
  for (std::uint32_t i = 0; i < kBurst; ++i) expected[i] = i;
  EXPECT_EQ(seqs, expected);

  auto waiter = std::make_shared<rt::detail::BlockingWaiter>();
  frames->subscribe(waiter);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    peer.send_to(port, discover_request(77));
  });
  EXPECT_TRUE(waiter->wait_until(std::chrono::steady_clock::now() + 10s));
  later.join();
  frames->unsubscribe(waiter.get());
  auto next = frames->try_next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(core::decode_frame(**next).value_or(core::WireFrame{}).header.seq, 77u);

  // Nobody listens at the peer's port any more: the system reports the refusal on the next read.
  const std::uint16_t gone = peer.port();
  auto refused = open_udp("127.0.0.1:" + std::to_string(gone));
  ASSERT_TRUE(refused);
  ::close(peer.fd);
  peer.fd = -1;
  EXPECT_FALSE(refused->ready_frames()->try_next().has_value());
  auto told = std::make_shared<rt::detail::BlockingWaiter>();
  refused->ready_frames()->subscribe(told);
  ASSERT_TRUE(run(refused->send(discover_request(2))).has_value());
  EXPECT_TRUE(told->wait_until(std::chrono::steady_clock::now() + 10s));
  refused->ready_frames()->unsubscribe(told.get());
  auto failure = refused->ready_frames()->try_next();
  ASSERT_TRUE(failure.has_value());
  ASSERT_FALSE(failure->has_value());
  EXPECT_EQ(failure->error().to_string(), "IO error: Connection refused");
}

TEST(UdpTransport, OpenFailuresAreIoErrorsWithoutRecords) {
  struct Case {
    std::string address;
    std::optional<std::string> local_ip;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", std::nullopt, "IO error: invalid socket address"},
      {"127.0.0.1:port", std::nullopt, "IO error: invalid port value"},
      {"127.0.0.1:40000", "192.0.2.1", "IO error: Cannot assign requested address"},  // not on this host
  };
  for (const auto& c : cases) {
    log::Capture cap;
    auto t = run(UdpTransport::open(c.address, c.local_ip));
    ASSERT_FALSE(t.has_value()) << c.address;
    EXPECT_EQ(t.error().kind, ClientError::Kind::Transport) << c.address;
    EXPECT_EQ(t.error().transport.to_string(), c.text) << c.address;
    EXPECT_TRUE(cap.records().empty()) << c.address;
  }
}

TEST(UdpTransport, BindsTheGivenLocalInterface) {
  auto sim = start_sim({});
  log::Capture cap;
  auto t = run(UdpTransport::open(sim->udp_address(), "127.0.0.1"));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp, "local=127.0.0.1:"));
  ASSERT_TRUE(run((*t)->send(discover_request(1))).has_value());
  EXPECT_EQ(recv_frame(**t).header.msg_type, msg::DISCOVER_RESP);
}

// A simulated device that answers discovery requests on a port of its own.
std::unique_ptr<sim::Simulator> discovery_device() {
  sim::SimOptions o;
  o.discovery_port = 0;
  return start_sim(o);
}

// Two simulated devices answer discovery requests, replying to the port the request names.
TEST(BroadcastCollector, ListsRepliesInArrivalOrderAndSkipsItsOwnSender) {
  auto first = discovery_device();
  auto second = discovery_device();
  Socket sender;
  Socket replies;

  sender.send_to(replies.port(), Bytes(40, 0xAB));  // its own broadcast, looped back
  // Each device's reply is on its way (a write is logged once made) before the next device is asked.
  sender.send_to(*first->discovery_port(), discover_request(1, replies.port()));
  ASSERT_TRUE(first->log().wait_for_writes(1, 10s));
  sender.send_to(*second->discovery_port(), discover_request(2, replies.port()));
  ASSERT_TRUE(second->log().wait_for_writes(1, 10s));

  log::Capture cap;
  auto got = collect_broadcast_replies(replies.fd, 200ms, sender.address(), sender.port(), replies.port());
  ASSERT_EQ(got.size(), 2u);
  // A device answers from its session socket.
  EXPECT_EQ(got[0].second.to_string(), first->udp_address());
  EXPECT_EQ(got[1].second.to_string(), second->udp_address());
  for (const auto& [bytes, from] : got) EXPECT_EQ(core::decode_frame(bytes)->header.msg_type, msg::DISCOVER_RESP);

  EXPECT_EQ(cap.count(log::Level::Debug, kUdp, "UDP broadcast: received "), 2u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp,
                           "from " + first->udp_address() + " on reply_port " +
                               std::to_string(replies.port())));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp, "collected 2 responses on reply_port " + std::to_string(replies.port())));
  EXPECT_FALSE(cap.contains(log::Level::Debug, kUdp, std::to_string(sender.port())));
}

// Holds up the thread that writes a record containing `text` in `hold` (once): a collector on a busy machine,
// descheduled after taking a reply.
class HoldOnRecord : public spdlog::sinks::base_sink<std::mutex> {
 public:
  HoldOnRecord(std::string text, std::function<void()> hold) : text_(std::move(text)), hold_(std::move(hold)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) == std::string_view::npos) return;
    if (auto hold = std::exchange(hold_, nullptr)) hold();
  }
  void flush_() override {}

 private:
  std::string text_;
  std::function<void()> hold_;
};

TEST(BroadcastCollector, AReplyThatCameWithinTheWindowCountsThoughReadAfterIt) {
  auto first = discovery_device();
  auto second = discovery_device();
  Socket sender;
  Socket replies;
  sender.send_to(*first->discovery_port(), discover_request(1, replies.port()));
  ASSERT_TRUE(first->log().wait_for_writes(1, 10s));

  // Taking the first reply, the collector is held until the second device has answered and its window has closed.
  constexpr auto kWindow = 2s;
  bool answered_in_time = false;
  log::set_level(kUdp, log::Level::Debug);
  log::set_sink(std::make_shared<HoldOnRecord>("UDP broadcast: received ", [&] {
    const auto held = std::chrono::steady_clock::now();  // after the window opened
    sender.send_to(*second->discovery_port(), discover_request(2, replies.port()));
    answered_in_time = second->log().wait_for_writes(1, 10s) && std::chrono::steady_clock::now() < held + kWindow;
    while (std::chrono::steady_clock::now() < held + kWindow + 10ms) std::this_thread::sleep_for(5ms);
  }));
  auto got = collect_broadcast_replies(replies.fd, kWindow, sender.address(), sender.port(), replies.port());
  log::set_sink(nullptr);
  log::reset_levels();

  ASSERT_TRUE(answered_in_time) << "the second device answered after the window";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.to_string(), first->udp_address());
  EXPECT_EQ(got[1].second.to_string(), second->udp_address());
}

// A reply still waiting when the window closed that came after it is no reply to this broadcast.
TEST(BroadcastCollector, AReplyThatCameAfterTheWindowIsLeftOut) {
  auto device = discovery_device();
  Socket sender;
  Socket replies;
  constexpr auto kWindow = 100ms;
  log::set_level(kUdp, log::Level::Debug);
  log::set_sink(std::make_shared<HoldOnRecord>("UDP broadcast: received ", [&] {
    const auto held = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < held + kWindow + 10ms) std::this_thread::sleep_for(5ms);
    sender.send_to(*device->discovery_port(), discover_request(2, replies.port()));
    EXPECT_TRUE(device->log().wait_for_writes(1, 10s));
  }));
  Socket other;
  other.send_to(replies.port(), Bytes(8, 0x01));
  auto got = collect_broadcast_replies(replies.fd, kWindow, sender.address(), sender.port(), replies.port());
  log::set_sink(nullptr);
  log::reset_levels();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, Bytes(8, 0x01));
}

TEST(BroadcastCollector, NoReplyWaitsTheWholeTimeAndSaysSo) {
  Socket replies;
  log::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  auto got = collect_broadcast_replies(replies.fd, 150ms, std::nullopt, 50001, replies.port());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp,
                           "! send_port=50001, reply_port=" + std::to_string(replies.port()) +
                               " (device may have responded to send_port instead of reply_port)"));
  // After the time it waited: 150 ms and more on a loaded machine, so the figure itself is not checked.
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp, "UDP broadcast: NO response after "));
}

TEST(BroadcastCollector, KeepsTheFirst1500BytesOfALongReply) {
  Socket other;
  Socket replies;
  Bytes big(2000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  other.send_to(replies.port(), big);
  auto got = collect_broadcast_replies(replies.fd, 100ms, std::nullopt, 1, replies.port());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, Bytes(big.begin(), big.begin() + 1500));
}

// A receive error that is no time-out ends the collection with what it has: the port-unreachable
// answer to a datagram sent to a closed port, which the socket reports once asked to.
TEST(BroadcastCollector, AReceiveErrorStopsEarlyKeepingTheReplies) {
  auto device = discovery_device();
  Socket replies;
  const int on = 1;
  ASSERT_EQ(::setsockopt(replies.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  std::uint16_t closed_port = 0;
  {
    Socket gone;
    closed_port = gone.port();
  }

  log::Capture cap;
  std::vector<BroadcastReply> got;
  const auto start = std::chrono::steady_clock::now();
  std::thread collector([&] { got = collect_broadcast_replies(replies.fd, 3s, std::nullopt, 1, replies.port()); });
  replies.send_to(*device->discovery_port(), discover_request(1, replies.port()));
  // The error only once the reply is taken: a socket reports a pending error before the data queued on it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cap.contains(log::Level::Debug, kUdp, "UDP broadcast: received ") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  replies.send_to(closed_port, Bytes(4, 0));
  collector.join();

  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kUdp, "UDP broadcast recv error: Connection refused (kind: ConnectionRefused)"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUdp, "collected 1 responses"));
}

TEST(DurationDebug, WritesTheLargestWholeUnit) {
  EXPECT_EQ(duration_debug(400'125'000ns), "400.125ms");
  EXPECT_EQ(duration_debug(8s), "8s");
  EXPECT_EQ(duration_debug(1'500'000'000ns), "1.5s");
  EXPECT_EQ(duration_debug(1'500ns), "1.5µs");
  EXPECT_EQ(duration_debug(12ns), "12ns");
  EXPECT_EQ(duration_debug(0ns), "0ns");
}

}  // namespace
}  // namespace zarn::client::test

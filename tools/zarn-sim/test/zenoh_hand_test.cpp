// The hand whose firmware speaks Zenoh on UDP, against a host written on the Zenoh codec and transport alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/client/zenoh/capability/records.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/proto/network.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/zenoh_hand.hpp"
#include "zenoh_wire_client.hpp"

namespace zarn::sim {
namespace {

namespace zn = client::zenoh;
namespace option = zn::proto::interest_option;
using testing::Bytes;
using testing::WireClient;
using testing::WireDeclaration;
using Kind = WireDeclaration::Kind;
using namespace std::chrono_literals;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
Bytes postcard(const T& v) {
  Bytes out;
  core::serialize_postcard(v, out);
  return out;
}

struct Hand {
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<ZenohHand> hand;
  std::string key;
  std::string topic;  // a topic of the hand's, its full key

  explicit Hand(ZenohDeviceOptions z = {}, std::function<void(Simulator&)> before = {}) {
    SimOptions o;
    o.identity.type = DeviceType::Zh2;
    o.identity.sn = "ZH2.0042";
    o.identity.firmware = {2, 6, 9};
    o.identity.data_port = 7447;
    o.discovery_port = 0;
    auto s = Simulator::start(o);
    EXPECT_TRUE(s);
    sim = std::move(*s);
    if (before) before(*sim);
    z.listen = "udp/127.0.0.1:0";
    auto h = ZenohHand::start(*sim, z);
    EXPECT_TRUE(h) << h.error();
    hand = std::move(*h);
    key = hand->key();
    for (const Resource& r : sim->model().resources()) {
      if (has(r.access, Access::Sub)) {
        topic = zn::resource_key_expr(key, sim->model().full_path(r));
        break;
      }
    }
  }
  std::unique_ptr<WireClient> connect() const { return WireClient::open(hand->locator()); }
  // The data port the hand's discovery reply names, asked on loopback.
  std::uint16_t announced_port() const {
    client::UdpScanOptions o;
    o.list_interfaces = [] { return std::vector<client::LocalInterface>{{"lo", "127.0.0.1"}}; };
    o.target = "127.0.0.1";
    o.port = *sim->discovery_port();
    o.wait = 300ms;
    const auto found = client::udp_scan(o);
    if (found.size() != 1) return 0;
    return client::address_port(found[0].address).value_or(0);
  }
};

TEST(ZenohHand, OpensDeclaresItselfAndAnswersQueries) {
  Hand h;
  EXPECT_EQ(h.key, "ZH2_0042");
  auto c = h.connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session().agreed().batch_size, 8192) << "a datagram's batch";

  // Its token and queryables come unasked on open as the answer to the initial interest (0), and again for an
  // interest, each answer ended by DECLARE FINAL.
  const std::string alive = zn::alive_key_expr(h.key);
  ASSERT_TRUE(c->wait_declaration([](const WireDeclaration& d) { return d.kind == Kind::Final && d.interest == 0u; }));
  const auto initial = c->declarations();
  EXPECT_TRUE(std::ranges::any_of(initial, [&](const auto& d) { return d.kind == Kind::Token && d.key == alive; }));
  EXPECT_EQ(std::ranges::count(initial, Kind::Queryable, &WireDeclaration::kind), 3);
  EXPECT_TRUE(std::ranges::all_of(initial, [](const auto& d) { return d.interest == 0u; }));
  auto tokens = c->interest(option::kTokens, std::string(zn::kDeviceScanKeyExpr));
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].kind, Kind::Token);
  EXPECT_EQ((*tokens)[0].key, alive);
  EXPECT_EQ((*tokens)[1].kind, Kind::Final);
  auto none = c->interest(option::kTokens, std::string("zarn/OTHER/@alive"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 1u) << "only DECLARE FINAL for a key it holds nothing under";
  auto all = c->interest(option::kQueryables | option::kSubscribers, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::ranges::count(*all, Kind::Queryable, &WireDeclaration::kind), 3);
  EXPECT_EQ(std::ranges::count(*all, Kind::Subscriber, &WireDeclaration::kind), 1);

  // Its status comes to a subscriber of it.
  const std::string status = zn::status_key_expr(h.key);
  c->subscribe(7, status);
  ASSERT_TRUE(c->wait_samples(status, 1));
  EXPECT_EQ(text(c->samples(status).at(0)), "online");

  // The capability record, a resource, an error, and a key nobody serves.
  auto record = c->get(zn::capability_key_expr(h.key));
  ASSERT_TRUE(record.final);
  ASSERT_EQ(record.replies.size(), 1u);
  auto parsed = zn::read_capability_response(text(record.replies[0].payload));
  ASSERT_TRUE(parsed) << text(record.replies[0].payload);
  EXPECT_EQ(parsed->firmware_version, "2.6.9");
  EXPECT_EQ(parsed->serial_number, "ZH2.0042");
  EXPECT_FALSE(parsed->resources.empty());

  auto version = c->get(zn::resource_key_expr(h.key, "firmware_version"));
  ASSERT_TRUE(version.final);
  ASSERT_EQ(version.replies.size(), 1u);
  EXPECT_EQ(version.replies[0].key, zn::resource_key_expr(h.key, "firmware_version"));
  EXPECT_EQ(core::deserialize_postcard<std::string>(version.replies[0].payload).value_or(""), "2.6.9");

  auto missing = c->get(zn::resource_key_expr(h.key, "no/such"));
  ASSERT_TRUE(missing.final);
  ASSERT_EQ(missing.replies.size(), 1u);
  EXPECT_TRUE(missing.replies[0].error);
  EXPECT_EQ(text(missing.replies[0].payload), "not_found: no/such");

  auto elsewhere = c->get("zarn/OTHER/firmware_version");
  EXPECT_TRUE(elsewhere.final);
  EXPECT_TRUE(elsewhere.replies.empty());

  auto probe = c->get(zn::time_sync_key_expr(h.key), "", Bytes{'p', 'r', 'o', 'b', 'e'});
  ASSERT_EQ(probe.replies.size(), 1u);
  EXPECT_EQ(probe.replies[0].payload.size(), 16u);
  EXPECT_EQ(h.hand->counts().time_probes, 1u);
}

TEST(ZenohHand, StreamsOnlyToMatchingSubscribersAndTakesCommands) {
  Hand h;
  ASSERT_FALSE(h.topic.empty());
  auto a = h.connect();
  auto b = h.connect();
  ASSERT_TRUE(a && b);
  // A wildcard over the hand's keys matches its topics; the other host subscribes to another device only.
  a->subscribe(1, "zarn/" + h.key + "/**");
  b->subscribe(1, "zarn/OTHER/**");
  ASSERT_TRUE(a->wait_samples(h.topic, 20));
  // b asks something after a has its samples: the answer comes after any sample the hand would have sent it.
  ASSERT_TRUE(b->get(zn::resource_key_expr(h.key, "firmware_version")).final);
  EXPECT_TRUE(b->sample_counts().empty());
  EXPECT_EQ(h.hand->sessions(), 2u) << "each host a session of its own on the one port";

  // A 1 kHz topic comes whole, from its first sample on.
  const std::string ticks = zn::resource_key_expr(h.key, "sim/ticks");
  ASSERT_TRUE(a->wait_samples(ticks, 300));
  const auto got = a->samples(ticks);
  for (std::uint32_t n = 0; n < got.size(); ++n) {
    ASSERT_EQ(core::deserialize_postcard<std::uint32_t>(got[n]).value_or(~0u), n);
  }

  // A subscriber under a key expression the host declared by number.
  b->declare_key(9, "zarn/" + h.key);
  b->subscribe(2, 9, "/sim/ticks");
  ASSERT_TRUE(b->wait_samples(ticks, 10));
  EXPECT_EQ(b->sample_counts().size(), 1u) << "that topic alone";

  a->put(zn::resource_key_expr(h.key, "joint_command"), Bytes{1, 2, 3});
  a->put(zn::resource_key_expr(h.key, "elsewhere"), Bytes{1});
  // Puts and queries travel in order on the session: the query's answer comes after the put was taken.
  ASSERT_TRUE(a->get(zn::resource_key_expr(h.key, "firmware_version")).final);
  EXPECT_EQ(h.hand->counts().joint_commands, 1u);
}

TEST(ZenohHand, KeepsItsFaultsOnTheWire) {
  ZenohDeviceOptions z;
  z.faults.silent_capability = true;
  Hand h(z);
  auto c = h.connect();
  ASSERT_TRUE(c);
  const auto held = c->send_get(zn::capability_key_expr(h.key), "kind=summary");
  // Asked after it, answered: the held query would have had its answer before.
  ASSERT_TRUE(c->get(zn::resource_key_expr(h.key, "firmware_version")).final);
  const auto answer = c->answer(held);
  EXPECT_FALSE(answer.final);
  EXPECT_TRUE(answer.replies.empty());
  EXPECT_EQ(h.hand->counts().summary, 1u);
}

// Bytes from the network are anyone's: what is no INIT opens nothing, and a sound host still gets in.
TEST(ZenohHand, IgnoresWhatIsNoSessionOpening) {
  Hand h;
  const std::string at = h.hand->locator().substr(4);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(at.substr(at.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  for (const Bytes& junk : {Bytes{}, Bytes{0xff}, Bytes{0x01, 0x09}, Bytes(3000, 0x41), Bytes{0x21, 0x09, 0x01},
                            Bytes{0x05, 0x00, 0x1d, 0x00}}) {
    ASSERT_EQ(::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(junk.size()));
  }
  auto c = h.connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->get(zn::resource_key_expr(h.key, "firmware_version")).final);
  EXPECT_EQ(h.hand->sessions(), 1u);
  ::close(fd);
}

// Keys it cannot read (a scope never declared, a malformed expression) get an answer that holds nothing.
TEST(ZenohHand, AnswersKeysItCannotReadWithNothing) {
  Hand h;
  auto c = h.connect();
  ASSERT_TRUE(c);
  const std::pair<std::uint16_t, std::string_view> keys[] = {{77, "/firmware_version"}, {0, "zarn//x"}, {0, "zarn/a*b"}};
  for (const auto& [scope, suffix] : keys) {
    SCOPED_TRACE(suffix);
    zn::proto::Request r;
    r.id = c->next_id();
    r.key = zn::proto::WireExpr{scope, suffix, true};
    c->send(r);
    ASSERT_TRUE(c->wait_final(r.id));
    EXPECT_TRUE(c->answer(r.id).replies.empty());

    zn::proto::Interest i;
    i.id = c->next_id();
    i.mode = zn::proto::interest_mode::kCurrent;
    i.options = option::kTokens | option::kQueryables | option::kSubscribers;
    i.key = zn::proto::WireExpr{scope, suffix, true};
    c->send(i);
    ASSERT_TRUE(c->wait_declaration([&](const WireDeclaration& d) { return d.interest == i.id && d.kind == Kind::Final; }));
    EXPECT_EQ(std::ranges::count(c->declarations(), std::optional(i.id), &WireDeclaration::interest), 1);
  }
  EXPECT_TRUE(c->get(zn::resource_key_expr(h.key, "firmware_version")).final) << "the session lives on";
}

// An upgrade ends in a reboot: the hand goes silent and its host's session ends within the lease. Booted below 2.7
// it takes a new session and reports the new version, its discovery reply still naming port 7447; booted past 2.7
// it speaks the plain protocol on its UDP port, which its reply names now, and its Zenoh port stays closed.
TEST(ZenohHand, RebootsIntoTheUpgradedFirmwareOnTheRoadItsVersionSpeaks) {
  struct Row {
    std::array<std::uint8_t, 3> image;
    const char* version;
    bool zenoh;
  };
  for (const Row& row : {Row{{2, 6, 12}, "2.6.12", true}, Row{{2, 9, 0}, "2.9.0", false}}) {
    SCOPED_TRACE(row.version);
    std::shared_ptr<FirmwareSide> fw;
    ZenohDeviceOptions z;
    z.lease = 600ms;
    Hand h(z, [&](Simulator& sim) {
      auto fitted = fit_firmware(sim);
      ASSERT_TRUE(fitted);
      fw = std::move(*fitted);
      for (const char* s : {"erase-ms=20", "write-ms=20", "rebooting-ms=20", "reboot-ms=300"}) ASSERT_EQ(fw->apply(s), "ok");
    });
    ASSERT_TRUE(fw);
    auto c = h.connect();
    ASSERT_TRUE(c);
    auto ask = [&](WireClient& host, std::string_view path, std::optional<Bytes> payload) {
      return host.get(zn::resource_key_expr(h.key, path), "", std::move(payload));
    };
    auto state_is = [&](core::schemas::UpgradeStateInner want) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto a = ask(*c, "upgrade_status", std::nullopt);
        if (!a.replies.empty() && !a.replies[0].error) {
          auto st = core::deserialize_postcard<core::schemas::UpgradeStatusResponse>(a.replies[0].payload);
          if (st && st->state == want) return true;
        }
      }
      return false;
    };
    ASSERT_EQ(h.announced_port(), 7447);
    const auto image = make_firmware_image(DeviceType::Zh2, row.image, 3000).value();
    auto prepared = ask(*c, "upgrade_control", postcard(core::schemas::UpgradeControlRequest{
                                                   core::schemas::UpgradeAction::Prepare, std::uint32_t(image.size())}));
    ASSERT_EQ(prepared.replies.size(), 1u);
    ASSERT_FALSE(prepared.replies[0].error) << text(prepared.replies[0].payload);
    ASSERT_TRUE(state_is(core::schemas::UpgradeStateInner::Ready));
    for (std::size_t at = 0; at < image.size(); at += 1400) {
      const std::size_t len = std::min<std::size_t>(1400, image.size() - at);
      core::schemas::UpgradeDataRequest req{at == 0 ? std::uint32_t(image.size()) : 0u, std::uint32_t(at),
                                            {image.begin() + at, image.begin() + at + len}, at + len == image.size()};
      auto sent = ask(*c, "upgrade_data", postcard(req));
      ASSERT_EQ(sent.replies.size(), 1u) << at;
    }
    auto end = c->wait_end(5s);
    ASSERT_TRUE(end) << "the reboot ends the session";
    // Silent, or its port closed: either way the host hears nothing more.
    EXPECT_TRUE(end->kind == zn::transport::SessionEnd::Kind::Expired ||
                end->kind == zn::transport::SessionEnd::Kind::LinkFailed)
        << end->to_string();

    // Booted once the device is powered again.
    const auto booted = std::chrono::steady_clock::now() + 5s;
    while (!h.sim->powered() && std::chrono::steady_clock::now() < booted) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(h.sim->powered());
    std::unique_ptr<WireClient> again;
    const auto deadline = std::chrono::steady_clock::now() + (row.zenoh ? 5s : 1s);
    while (!again && std::chrono::steady_clock::now() < deadline) again = h.connect();
    if (!row.zenoh) {
      EXPECT_FALSE(again) << "past 2.7 the hand speaks Zenoh no more";
      EXPECT_EQ(h.announced_port(), *h.sim->udp_port());
      EXPECT_EQ(h.sim->model().identity().firmware, row.image);
      continue;
    }
    ASSERT_TRUE(again) << "booted, it takes a new session";
    EXPECT_EQ(h.announced_port(), 7447);
    auto version = ask(*again, "firmware_version", std::nullopt);
    ASSERT_EQ(version.replies.size(), 1u);
    EXPECT_EQ(core::deserialize_postcard<std::string>(version.replies[0].payload).value_or(""), row.version);
  }
}

}  // namespace
}  // namespace zarn::sim

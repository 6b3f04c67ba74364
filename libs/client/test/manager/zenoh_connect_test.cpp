// Connecting through the publish/subscribe layer against the simulated device that speaks it itself, and
// against a device this process holds and shares through its bridge.

#include "zarn/client/manager/zenoh_connect.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "../zenoh/session_fixture.hpp"
#include "sim_support.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/zenoh/bridge/bridge.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/oneshot.hpp"
#include "zarn/sim/zenoh_device.hpp"
#include "zarn/sim/own_loopback.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
using client::test::quick;
using client::test::start_device;
using zenoh::testing::eventually;

// Threads of this process whose name starts with the text.
std::size_t threads_named(std::string_view prefix) {
  // Reads the thread names from the kernel, which keeps at most 15 characters of each, so a longer
  // prefix would match nothing. An empty prefix counts all threads.
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread can end between the listing and this open. The name then stays empty and doesn't
    // match a real prefix.
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

// Sets or removes an environment variable for one scope and puts the former state back at its end,
// so one test's protocol choice doesn't leak into the next.
class ScopedEnv {
 public:
  // A null value removes the variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was unset before, so it is removed again. One that was
    // set but empty is restored as empty.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A ZH2 that speaks the layer, on a loopback port of the system's choosing.
struct ZenohSim {
  // The layer's device is built on the simulator's model. Declared after it, the device is
  // destroyed first.
  std::unique_ptr<sim::Simulator> sim;
  std::unique_ptr<sim::ZenohDevice> device;
  std::string endpoint;

  // Starts the simulator and then the device that speaks the layer over the same model. If the
  // second step fails, the test is marked failed but goes on with a null device and an empty
  // endpoint, so direct() must not be called then.
  static ZenohSim start(sim::ZenohDeviceOptions z, std::string sn = "ZH2K0001") {
    (void)zenoh::testing::kRuntimeDir;
    sim::SimOptions o;
    o.identity.sn = std::move(sn);
    o.identity.firmware = {2, 6, 9};
    ZenohSim out;
    out.sim = start_device(std::move(o));
    // The default listen address is swapped for port 0, so that tests don't compete for one port.
    // An address the caller chose is kept.
    if (z.listen == sim::kZenohDeviceListen) z.listen = "tcp/127.0.0.1:0";
    auto d = sim::ZenohDevice::start(out.sim->model(), std::move(z));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    if (d) {
      out.device = std::move(*d);
      // With port 0 the real port is known only once the device listens, so it is read back from
      // the locators.
      out.endpoint = out.device->locators().at(0);
    }
    return out;
  }
  // Builds a request that goes straight to this device's endpoint and names it by the device's own
  // key.
  ZenohConnectRequest direct() const {
    ZenohConnectRequest r;
    r.key = device->key();
    r.connect_endpoints = std::vector<std::string>{endpoint};
    r.mode = 1;  // no holder probe: nothing else holds it
    return r;
  }
};

// A set drops order and repeats, so tables fetched in different forms compare equal when they name
// the same paths.
std::set<std::string> paths_of(const DeviceCapability& c) {
  std::set<std::string> out;
  for (const auto& r : c.resources) out.insert(r.path);
  return out;
}

TEST(ZenohConnectThread, AnUnpagedRecordIsOneSummaryFetchAndThePagedFormsGiveTheSameTable) {
  auto full = ZenohSim::start({});
  // With default options the device gives its whole record in the summary, which is the reference
  // for the paged forms below.
  auto outcome = zenoh_connect_thread(full.direct());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The connection reached the device itself and did not attach to another holder's session. The
  // outcome also hands over the runtime that drives it.
  EXPECT_FALSE(outcome->client_attach);
  EXPECT_TRUE(outcome->runtime);
  EXPECT_EQ(outcome->summary.serial_number, "ZH2K0001");
  EXPECT_EQ(outcome->summary.firmware_version, "2.6.9");
  const auto counts = full.device->counts();
  EXPECT_EQ(counts.summary, 1u);
  EXPECT_EQ(counts.full, 0u);
  EXPECT_EQ(counts.node_types + counts.nodes, 0u) << "no page fetch";
  // The check for a known path that follows guards the later comparisons: two empty tables would
  // be equal too.
  const auto expected = paths_of(outcome->table);
  ASSERT_TRUE(expected.contains("sim/counter"));

  for (auto form : {sim::ZenohCapabilityForm::JsonPages, sim::ZenohCapabilityForm::PostcardPages}) {
    SCOPED_TRACE(static_cast<int>(form));
    sim::ZenohDeviceOptions z;
    z.capability = form;
    auto paged = ZenohSim::start(z);
    auto got = zenoh_connect_thread(paged.direct());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(paths_of(got->table), expected);
    // A lower bound, since the number of pages depends on how the device splits its table.
    EXPECT_GE(paged.device->counts().node_types, 1u);
    EXPECT_GE(paged.device->counts().nodes, 1u);
  }
}

TEST(ZenohConnectThread, TheDevicesPageFaultsGiveTheirTexts) {
  struct Case {
    const char* name;
    sim::ZenohCapabilityForm form;
    sim::ZenohFaults faults;
    std::string text;  // empty: the connect succeeds
    // The two page counts tell how far the connect got. Node types are fetched before nodes, so a
    // fault in the first leaves the second at 0.
    std::uint32_t node_type_pages;
    std::uint32_t node_pages;
  };
  using F = sim::ZenohFaults;
  const auto postcard = sim::ZenohCapabilityForm::PostcardPages;
  const auto json = sim::ZenohCapabilityForm::JsonPages;
  // A page count of 0 is treated like 1: one page of each kind is fetched and the connect
  // succeeds. The last three cases fail in parsing, because a list, a name or a path is longer
  // than the parser takes.
  const Case cases[] = {
      {"wrong index", postcard, F{.wrong_page_index = true},
       "Protocol error: Zenoh capability node_types page index mismatch: requested 0, got 1", 1, 0},
      {"wrong index, json", json, F{.wrong_page_index = true},
       "Protocol error: Zenoh capability node_types page index mismatch: requested 0, got 1", 1, 0},
      {"encoding 3", postcard, F{.page_encoding_3 = true},
       "Protocol error: Unsupported Zenoh capability node_types page encoding 3", 1, 0},
      {"count 0", postcard, F{.page_count = 0}, "", 1, 1},
      {"count 1", json, F{.page_count = 1}, "", 1, 1},
      {"17 nodes", postcard, F{.seventeen_nodes = true},
       "Protocol error: Failed to parse Zenoh capability nodes page 0 as postcard: ", 1, 1},
      {"25-byte name", postcard, F{.long_node_name = true},
       "Protocol error: Failed to parse Zenoh capability nodes page 0 as postcard: ", 1, 1},
      {"33-byte path", postcard, F{.long_resource_path = true},
       "Protocol error: Failed to parse Zenoh capability node_types page 0 as postcard: ", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ZenohDeviceOptions z;
    z.capability = c.form;
    z.faults = c.faults;
    auto s = ZenohSim::start(z);
    auto got = zenoh_connect_thread(s.direct());
    if (c.text.empty()) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      // Compares the start of the text, because the parse errors go on with the decoder's own
      // detail.
      EXPECT_TRUE(got.error().to_string().starts_with(c.text)) << got.error().to_string();
    }
    // Exact counts, so a faulty page that was fetched again would fail the test: these errors end
    // the connect at once.
    EXPECT_EQ(s.device->counts().node_types, c.node_type_pages);
    EXPECT_EQ(s.device->counts().nodes, c.node_pages);
  }
}

TEST(ZenohConnectThread, ASilentSummaryGivesUpAfterTheDeadlineAndItsRuntimeIsGone) {
  sim::ZenohDeviceOptions z;
  // The device gets the query but doesn't answer, so the connect has to end by its own deadline.
  z.faults.silent_capability = true;
  auto s = ZenohSim::start(z);
  auto r = s.direct();
  r.summary_deadline = 3s;
  // Measured beforehand and compared, not expected to be zero, as the process may already have
  // such threads.
  const auto before = threads_named("zenoh-connect");
  const auto started = std::chrono::steady_clock::now();
  auto got = run_zenoh_connect_thread(std::move(r));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  // The text names both attempts: the summary query and the fallback without parameters each went
  // unanswered.
  EXPECT_TRUE(got.error().to_string().starts_with(
      "Protocol error: Failed to get Zenoh capabilities: Zenoh query error: summary failed: No reply from Zenoh "
      "queryable; no-param fallback failed: No reply from Zenoh queryable"))
      << got.error().to_string();
  EXPECT_GE(took, 3s) << "the attempt that ends past the deadline is the last";
  // The query did arrive, so the failure comes from the silence and not from an unreachable
  // device.
  EXPECT_GE(s.device->counts().summary, 1u);
  EXPECT_EQ(threads_named("zenoh-connect"), before) << "the thread's runtime was shut down";
}

TEST(ZenohConnect, EndpointsFollowTheAddressAndTheProtocol) {
  struct Case {
    std::optional<std::string_view> address;
    std::string_view protocol;
    // No value and an empty list are different results: no value means that no address was given,
    // an empty list that the given address yields no endpoint.
    std::optional<std::vector<std::string>> endpoints;
  };
  const Case cases[] = {
      {"192.168.1.20:7447", "udp", std::vector<std::string>{"udp/192.168.1.20:7447"}},
      {"udp/192.168.1.20:7447", "udp", std::vector<std::string>{"udp/192.168.1.20:7447"}},
      {"udp/192.168.1.20:7447", "tcp", std::vector<std::string>{"tcp/192.168.1.20:7447"}},
      {"udp/a/b:7447", "udp", std::vector<std::string>{}},
      {"192.168.1.20:7447", "tcp", std::vector<std::string>{"tcp/192.168.1.20:7447"}},
      {"192.168.1.20:9000", "udp", std::vector<std::string>{}},
      {"zenoh://ZH2K0001", "tcp", std::vector<std::string>{}},
      {std::nullopt, "udp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address.value_or("(none)")) + " " + std::string(c.protocol));
    EXPECT_EQ(zenoh_connect_endpoints(c.address, c.protocol), c.endpoints);
  }
}

// Unset is udp; udp and tcp are taken as given; anything else is refused naming the variable, before a connect.
TEST(ZenohConnect, TheProtocolVariableTakesUdpOrTcpOnly) {
  // On the left null means unset, on the right null means refused. An empty value is not the same
  // as unset, upper case is not accepted, and a byte that isn't valid text is refused like any
  // other wrong word.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "udp"}, {"udp", "udp"}, {"tcp", "tcp"}, {"bogus", nullptr}, {"", nullptr},
      {"UDP", nullptr}, {"udp/", nullptr}, {"\xff", nullptr},
  };
  for (const auto& [value, taken] : cases) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    // Made anew in each round and restored at its end, including the rounds that leave through
    // continue.
    ScopedEnv env("ZARN_ZENOH_PROTO", value);
    auto protocol = zenoh_connect_protocol();
    if (taken != nullptr) {
      EXPECT_EQ(protocol, std::string(taken));
      continue;
    }
    ASSERT_FALSE(protocol);
    EXPECT_EQ(protocol.error().kind, ClientError::Kind::InvalidConfig);
    EXPECT_TRUE(protocol.error().text.starts_with("ZARN_ZENOH_PROTO=")) << protocol.error().text;
    EXPECT_NE(protocol.error().text.find("expected udp or tcp"), std::string::npos) << protocol.error().text;
    DeviceManager m;
    // A full connect must return the very error of the protocol check, which shows that the
    // variable is read before the endpoint is tried.
    auto refused = m.connect_zenoh("far", "ZH2K0009", "127.0.0.1:7447", 1, std::nullopt, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), protocol.error()) << "refused before anything is opened";
  }
}

// A hand's own endpoint where nothing answers: the connect names it and gives up; nothing is registered.
TEST(ZenohConnect, AHandThatDoesNotAnswerFailsTheNativeConnect) {
  (void)zenoh::testing::kRuntimeDir;
  DeviceManager m;
  {
    // The inner scope ends this override before the tcp one is made, so the two restore in the
    // right order.
    ScopedEnv unset("ZARN_ZENOH_PROTO", nullptr);
    // A loopback address of this process's own, so that a service on port 7447 of the usual
    // address can't answer by chance.
    const std::string host = sim::own_loopback_address();
    auto udp = m.connect_zenoh("far", "ZH2K0009", host + ":7447", 1, std::nullopt, 1);
    ASSERT_FALSE(udp);
    EXPECT_TRUE(udp.error().to_string().starts_with("Protocol error: Zenoh native connect failed: "))
        << udp.error().to_string();
    // The endpoint in the message carries the protocol that was used, which confirms that an unset
    // variable means udp.
    EXPECT_NE(udp.error().to_string().find("udp/" + host + ":7447"), std::string::npos) << udp.error().to_string();
  }
  // Over TCP the hand's own endpoint is tried as a connect, and its failure is said as one (the netns tests take
  // the same road off this host).
  ScopedEnv tcp("ZARN_ZENOH_PROTO", "tcp");
  const std::string host = sim::own_loopback_address();
  // The alias is the same as in the first attempt and is accepted again, since a failed connect
  // doesn't reserve it.
  auto refused = m.connect_zenoh("far", "ZH2K0009", host + ":7447", 1, std::nullopt, 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("cannot connect: tcp/" + host + ":7447"), std::string::npos)
      << refused.error().to_string();
  // A hand that can't be reached is not reported as a fault of the device.
  EXPECT_FALSE(refused.error().device_fault);
  // Checked after both attempts, so neither the udp nor the tcp failure left an entry behind.
  EXPECT_TRUE(m.aliases().empty());
}

// On port 7447, as the road requires, at a loopback address of this process's own.
TEST(ZenohConnect, ADeviceOnTheDefaultPortTakesTheRouterRoleAndServesItsResources) {
  // Must match the device's listen address below, which is a tcp one.
  ScopedEnv tcp("ZARN_ZENOH_PROTO", "tcp");
  const std::string address = sim::own_loopback_address() + ":7447";
  sim::ZenohDeviceOptions z;
  // The device leaves out its serial number, so the client has to take it from the one it was
  // asked to connect to.
  z.faults.no_serial = true;
  z.listen = "tcp/" + address;
  (void)zenoh::testing::kRuntimeDir;
  sim::SimOptions o;
  o.identity.sn = "ZG1.001";
  o.identity.type = sim::DeviceType::Zh2;
  auto simulator = start_device(std::move(o));
  ASSERT_TRUE(simulator);
  auto device = sim::ZenohDevice::start(simulator->model(), z);
  ASSERT_TRUE(device) << device.error();

  // Started before the connect, because the log lines checked below are written while it runs.
  rt::log::Capture cap;
  DeviceManager m;
  // Subscribed before the connect, so that the connected event has a receiver when it is sent.
  auto events = m.subscribe_events();
  auto dev = m.connect_zenoh("hand", "ZG1.001", address, 0, std::nullopt, 1);
  ASSERT_TRUE(dev) << dev.error().to_string();
  // The dot of the requested "ZG1.001" has become an underscore. The address, the log lines and
  // the event use this changed form as well.
  EXPECT_EQ((*dev)->serial_number(), "ZG1_001") << "the device reported none";
  EXPECT_EQ((*dev)->endpoint().address, "zenoh://ZG1_001");
  EXPECT_EQ((*dev)->endpoint().transport, DeviceTransport::Zenoh);
  EXPECT_TRUE((*dev)->zenoh_default_port());
  ASSERT_TRUE((*dev)->device_info());
  EXPECT_EQ((*dev)->device_info()->model, "zarn-proto");
  EXPECT_EQ((*dev)->device_info()->firmware_version, "2.8.0");
  EXPECT_EQ((*dev)->device_info()->device_type, 2);
  EXPECT_EQ((*dev)->device_info()->ip, sim::own_loopback_address()) << "the hand's own address";
  EXPECT_EQ((*dev)->device_info()->data_port, 0) << "a Zenoh port is no data port";
  EXPECT_EQ(zenoh_serial_at(address, 1500ms), "ZG1_001") << "the hand names itself at its own endpoint";
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager", "Device connect: router role"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager",
                           "native device ZG1_001: router listening at [\"tcp/127.0.0.1:"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager", "capability negotiation: "));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::manager", "Device uptime: "));
  // Doesn't wait: the event must already be queued when connect_zenoh returns.
  auto connected = events.try_recv();
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, ConnectionEvent::connected(DeviceTransport::Zenoh, "hand", "ZG1_001"));
  EXPECT_TRUE(DeviceManager::is_connected(**dev));

  // The device answers through the record: GET, SET (it is the device), and its stream.
  auto before = get_raw(**dev, "sim/counter");
  ASSERT_TRUE(before) << before.error().to_string();
  // Writes back the value just read, so the SET is a real one but leaves the counter's content
  // alone.
  auto set = set_raw(**dev, "sim/counter", *before);
  EXPECT_TRUE(set) << set.error().to_string();
  // The device's own count shows that the SET reached it and was not answered on the way.
  EXPECT_GE((*device)->counts().sets, 1u);
  auto stream = subscribe_raw(*dev, "sim/ticks");
  ASSERT_TRUE(stream) << stream.error().to_string();
  // The lookup gives a null pointer for another kind of backend, so this proves which one serves
  // the calls above.
  auto* backend = zenoh_backend_of((*dev)->backend());
  ASSERT_NE(backend, nullptr);
  auto first = stream->blocking_recv();
  EXPECT_TRUE(first);
  auto unknown = get_raw(**dev, "no/such");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ClientError::path_not_found("no/such")) << "the hand's not_found: is an unknown path";
  EXPECT_TRUE(eventually([&] { return (*device)->counts().time_applies >= 1; }, 5s)) << "the router keeps its clock";

  // A connected alias is not taken over.
  auto again = m.connect_zenoh("hand", "ZG1.001", address, 0, std::nullopt, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Protocol error: Alias 'hand' already in use by a connected device");
  ASSERT_TRUE(m.disconnect("hand", DisconnectReason::UserInitiated));
  // The test's handle outlives the manager's entry and must report the lost connection itself.
  EXPECT_FALSE(DeviceManager::is_connected(**dev));
}

// Connected and streaming, the process holds at most four threads it did not have before: the connect runtime's
// worker and the stand-ins it lent, and the layer's own; not a worker per core.
TEST(ZenohConnect, AConnectedDeviceAddsAFewThreadsNotOnePerCore) {
  ScopedEnv tcp("ZARN_ZENOH_PROTO", "tcp");
  const std::string address = sim::own_loopback_address() + ":7447";
  sim::ZenohDeviceOptions z;
  z.listen = "tcp/" + address;
  (void)zenoh::testing::kRuntimeDir;
  sim::SimOptions o;
  o.identity.sn = "ZH2K0002";
  o.identity.type = sim::DeviceType::Zh2;
  auto simulator = start_device(std::move(o));
  ASSERT_TRUE(simulator);
  auto device = sim::ZenohDevice::start(simulator->model(), z);
  ASSERT_TRUE(device) << device.error();
  // The simulated hand's own threads are not the connection's.
  const auto ours = [] { return threads_named("") - threads_named("zenoh-hand"); };
  // Taken once the simulator and the device are running, so the threads of their start are part of
  // the baseline.
  const std::size_t before = ours();

  DeviceManager m;
  auto dev = m.connect_zenoh("hand", "ZH2K0002", address, 0, std::nullopt, 1);
  ASSERT_TRUE(dev) << dev.error().to_string();
  ASSERT_TRUE(get_raw(**dev, "sim/counter"));
  auto stream = subscribe_raw(*dev, "sim/ticks");
  ASSERT_TRUE(stream) << stream.error().to_string();
  // Waits for a first sample, so the threads are counted while the stream is really running.
  EXPECT_TRUE(stream->blocking_recv());
  // The limit is relative: with 10 threads before, at most 14 are allowed, whatever the number of
  // cores. The message tells how many belong to the connect runtime.
  EXPECT_LE(ours(), before + 4) << threads_named("zenoh-connect") << " zenoh-connect threads";
  ASSERT_TRUE(m.disconnect("hand", DisconnectReason::UserInitiated));
}

// The router of a shared device session listens so that other processes can attach; a listen port another socket
// holds must not cost the device: the router opens without listening, and says so.
TEST(ZenohConnect, ARouterWhoseListenPortIsTakenGoesOnWithoutListening) {
  auto hand = ZenohSim::start({});
  ASSERT_TRUE(hand.device);
  // This socket plays the other program that holds the port. It has to listen, not just be bound,
  // to stand for a port in real use.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The bind asked for port 0, so the kernel chose one. This call writes it back into the same
  // structure, in network byte order, and ntohs turns it round for the text.
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string listen = "tcp/127.0.0.1:" + std::to_string(ntohs(at.sin_port));

  rt::log::Capture cap;
  auto runtime = rt::Runtime::multi_thread({}).value();
  // The request asks for a listen port that is taken and for the device's own endpoint to connect
  // to; the first must fail without spoiling the second.
  zenoh::ZenohOpenRequest r{std::nullopt, listen, {hand.endpoint}, hand.device->key(), 1, true};
  // The port has to stay taken until the session is open. The socket is closed straight
  // afterwards, before the assertions, so a failing one can't leak it.
  auto opened = runtime->block_on(zenoh::open_zenoh_session(std::move(r)));
  ::close(taken);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_FALSE(opened->attached) << "the router role, not a client attach";
  // No locators means that the router listens nowhere, in line with the warnings checked next.
  EXPECT_TRUE(opened->session->locators().empty());
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, "zarn_client::zenoh::session", "router listen on " + listen + " failed ("));
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, "zarn_client::zenoh::session",
                           "continuing without listen \u2014 other local processes cannot client-attach to this device"));
  // An open session alone doesn't prove a link, so a resource of the device is queried through it.
  auto replies = opened->session->get(zenoh::resource_key_expr(hand.device->key(), "sim/counter"), {.timeout = 2000ms});
  ASSERT_TRUE(replies);
  auto reply = zenoh::testing::recv_for(*replies);
  ASSERT_TRUE(reply && reply->result) << "the router reaches the device";
  opened->session->close();
}

// What a second program does to reach a device this process holds: no address, the process-wide session.
TEST(ZenohConnect, AttachReachesADeviceThisProcessSharesThroughItsBridge) {
  (void)zenoh::testing::kRuntimeDir;
  sim::SimOptions o;
  o.identity.sn = "ZH2K0002";
  auto native = start_device(std::move(o));
  ASSERT_TRUE(native);
  // Holds the native connection over UDP. A second manager below plays the other program, so the
  // two share no table of aliases.
  DeviceManager holder;
  auto held = holder.connect("held", native->udp_address(), quick());
  ASSERT_TRUE(held) << held.error().to_string();
  // The channel is the supervisor's stop signal: its receiving end goes into the task, and the
  // sending end is kept until the test is done.
  auto [tx, rx] = rt::oneshot::channel<std::monostate>();
  // Called from a plain thread, so the task runs on the runtime of the held device's session.
  auto supervisor = spawn_task(**held, zenoh::bridge_supervisor_task((*held)->serial_number(), *held, std::move(rx)));

  DeviceManager attacher;
  // Starts as an error so that it can be declared before the loop. Each attempt replaces it, and
  // the failure message prints the last one.
  std::expected<std::shared_ptr<ClientDevice>, ClientError> attached = std::unexpected(ClientError::of(ClientError::Kind::NoData));
  // The bridge comes up in the background, so the first attempts may find nothing to attach to.
  // They are repeated for up to 30 seconds.
  ASSERT_TRUE(eventually([&] {
    attached = attacher.connect_zenoh_attach("shared", "ZH2K0002");
    return attached.has_value();
  }, 30s)) << attached.error().to_string();
  EXPECT_EQ((*attached)->endpoint().address, "zenoh://ZH2K0002");
  EXPECT_FALSE((*attached)->zenoh_default_port());
  // The attached side learned its table through the bridge, yet must know the same paths as the
  // native connection.
  EXPECT_EQ(paths_of((*attached)->capability()), paths_of((*held)->capability()));
  auto through = get_raw(**attached, "rate/capabilities");
  ASSERT_TRUE(through) << through.error().to_string();
  // The same resource read both ways must give the same bytes, so the bridge passes the value on
  // unchanged.
  EXPECT_EQ(*through, get_raw(**held, "rate/capabilities").value());
  // Takes the attached side down first, while the bridge it depends on is still running.
  ASSERT_TRUE(attacher.disconnect("shared", DisconnectReason::UserInitiated));

  (void)std::move(tx).send(std::monostate{});
  // Gives the supervisor up to 5 seconds to end before the device it serves is disconnected. The
  // result isn't checked, as this is tidying up.
  eventually([&] { return supervisor.is_finished(); }, 5s);
  (void)holder.disconnect("held", DisconnectReason::UserInitiated);
}

}  // namespace
}  // namespace zarn::client

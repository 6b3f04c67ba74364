// Stream rates and the device's identity against the simulator, and what a custom backend answers.

#include "zarn/client/manager/device_identity.hpp"

#include <gtest/gtest.h>

#include "path_backend.hpp"
#include "sim_support.hpp"
#include "zarn/client/manager/resource_ops.hpp"

namespace zarn::client::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rates = std::expected<std::optional<std::vector<RateCapability>>, ClientError>;

// Wraps a protocol error the way the client reports it, which keeps the expectations below short.
ClientError protocol(ProtocolError e) { return ClientError(e); }

// Gives each test its own simulator, manager and record. A test calls connect first, then compares
// return values, the cached table of the record and the number of requests that reached the
// simulator; the last tells a cached answer from a fresh one.
class Identity : public ::testing::Test {
 protected:
  // Prepares the device's table before the connect negotiates it.
  void connect(const std::function<void(sim::DeviceModel&)>& prepare = {}) {
    // The order matters: the model can be changed once the simulator exists, but the change must
    // be made before the connect, which copies the resource table into the record.
    device_ = start_device();
    ASSERT_TRUE(device_);
    if (prepare) prepare(device_->model());
    auto d = manager_.connect("dev", device_->udp_address(), quick());
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    dev_ = *d;
  }
  // Counts the frames of one type logged so far, those of the connect included. Tests therefore
  // take a count first and compare the difference.
  std::size_t requests(std::uint8_t type) const { return frames_of(*device_, type).size(); }
  // The connect filled both caches; tests of the first read start without them.
  void forget_caches() {
    // Works on a copy of the table and puts it back whole, so the resources stay known and just
    // the two caches are emptied.
    auto table = dev_->capability();
    table.rate_capabilities.reset();
    table.hardware_capability.reset();
    dev_->replace_capability(table);
  }
  // Makes the simulator answer requests of one type with a forced status, a shortened reply, or
  // both; an empty argument leaves that part alone. The rule is not used up by one reply: it stays
  // until the next set_faults, which replaces the whole set.
  void fail_next(std::uint8_t type, std::optional<std::uint16_t> status, std::optional<std::size_t> truncate = {}) {
    sim::Faults f;
    auto rule = reply_rule(type);
    rule.status = status;
    rule.truncate = truncate;
    f.rules.push_back(rule);
    device_->set_faults(f);
  }

  // Members are destroyed in reverse order, so the record and the manager are gone before the
  // simulator they talk to.
  std::unique_ptr<sim::Simulator> device_;
  DeviceManager manager_;
  std::shared_ptr<ClientDevice> dev_;
};

// Takes a stream from the device's own list, so the path is sure to exist, and checks the result
// twice: the rate the call returns and the rate the simulator's model now holds.
TEST_F(Identity, ARateRequestChangesTheStreamsRate) {
  connect();
  auto list = rate_capabilities(*dev_);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  // Two things are checked before the list is opened: the optional may be empty for a device
  // without the resource, and the list itself may have no entries.
  ASSERT_TRUE(*list && !(*list)->empty());
  const auto topic = (**list)[0];
  EXPECT_EQ(set_stream_rate(*dev_, topic.path, 10), 10);
  EXPECT_EQ(device_->model().topic_rate_hz(topic.path), 10);
}

// Tests both sides of the limit for both rate sizes. At 100 Hz a 62-byte path gives 1 + 62 + 1 =
// 64 and fits, while 63 gives 65. At 20000 Hz a 60-byte path gives 1 + 60 + 3 = 64 and fits, while
// 61 gives 65.
TEST_F(Identity, TheRequestMustFitSixtyFourBytesAndIsNotSentOtherwise) {
  connect();
  // Path length varint (1) + path + rate varint (1 byte below 128, 3 bytes for 20000).
  struct Case {
    std::size_t path_len;
    std::uint16_t hz;
    bool fits;
  };
  for (const auto& c : {Case{62, 100, true}, Case{63, 100, false}, Case{60, 20000, true}, Case{61, 20000, false}}) {
    SCOPED_TRACE(::testing::Message() << c.path_len << " bytes at " << c.hz << " Hz");
    // The log keeps growing over the loop, so each case counts from its own starting point.
    const auto sent = requests(msg::SET);
    auto r = set_stream_rate(*dev_, std::string(c.path_len, 'p'), c.hz);
    if (c.fits) {
      ASSERT_EQ(requests(msg::SET), sent + 1);
      // The frame has five bytes ahead of the request data, which the 64-byte limit does not
      // include.
      EXPECT_EQ(frames_of(*device_, msg::SET).back().payload.size(), 5u + 64u);
      // A request that fits still fails, but for another reason: it was sent, and the device
      // refused the made-up path.
      ASSERT_FALSE(r) << "the device has no such stream";
    } else {
      // A request that is too long fails while it is being built, before a frame goes out.
      EXPECT_EQ(r, std::unexpected(protocol(ProtocolError::serialize_error())));
      EXPECT_EQ(requests(msg::SET), sent);
    }
  }
}

// Two statuses get a meaning of their own for streams: 9 becomes a missing stream and 3 an
// unsupported operation. Others are passed on as the plain device error, and a number outside the
// known ones, such as 40, is treated like 1.
TEST_F(Identity, TheDevicesStatusDecidesTheError) {
  connect();
  struct Case {
    std::uint16_t status;
    ClientError want;
  };
  const Case cases[] = {
      {9, ClientError::of(ClientError::Kind::StreamNotFound)},
      {3, ClientError::unsupported("the device cannot change the rate of this stream")},
      {5, ClientError(*status_error(5))},
      {40, ClientError(*status_error(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The forced status decides the outcome, so the path in the call below does not matter.
    fail_next(msg::SET, c.status);
    EXPECT_EQ(set_stream_rate(*dev_, "p", 10), std::unexpected(c.want));
  }
  EXPECT_EQ(ClientError(*status_error(40)).to_string(), ClientError(*status_error(1)).to_string());
  // Success, but nothing after the three-byte head.
  fail_next(msg::SET, 0, 3);
  // Status 0 alone is not enough: the reply must also carry its data, or the call fails to decode
  // it.
  EXPECT_EQ(set_stream_rate(*dev_, "p", 10), std::unexpected(protocol(ProtocolError::deserialize_error())));
}

// The resource is removed before the connect, so it is missing from the negotiated table. The call
// is refused from that table alone and no SET goes out.
TEST_F(Identity, WithoutRateRequestTheFirmwareHasNoRateControl) {
  connect([](sim::DeviceModel& m) { ASSERT_TRUE(m.remove_resource("rate/request")); });
  EXPECT_EQ(set_stream_rate(*dev_, "p", 10),
            std::unexpected(ClientError::unsupported("device firmware does not implement rate control")));
  EXPECT_EQ(requests(msg::SET), 0u);
}

// The connect itself sends three GETs: one for the rate list and two for the identity. What they
// bring is stored in the record's table, and later reads are answered from there.
TEST_F(Identity, TheConnectFillsBothCachesAndLaterReadsAskNothing) {
  connect();
  const auto gets = frames_of(*device_, msg::GET);
  ASSERT_EQ(gets.size(), 3u) << "rate/capabilities, hw_version, handedness";
  const DeviceCapability table = dev_->capability();
  ASSERT_TRUE(table.rate_capabilities && !table.rate_capabilities->empty());
  EXPECT_EQ(table.hardware_capability, (HardwareCapability{std::array<std::uint8_t, 3>{1, 0, 0}, 2}));
  EXPECT_TRUE(rate_capabilities(*dev_).has_value());
  EXPECT_TRUE(hardware_capability(*dev_).has_value());
  // Still the three from the connect, so neither read above sent a request.
  EXPECT_EQ(requests(msg::GET), 3u);
}

// Prefetching is a convenience: if it fails, the connect still succeeds and the caches just stay
// empty. The shared connect helper does not fit here, because the fault must be set between
// starting the simulator and connecting.
TEST_F(Identity, AFailedPrefetchLeavesTheConnectStandingAndTheFirstUseAsks) {
  device_ = start_device();
  ASSERT_TRUE(device_);
  sim::Faults f;
  auto refuse_every_get = reply_rule(msg::GET);
  refuse_every_get.status = 5;
  f.rules.push_back(refuse_every_get);
  device_->set_faults(f);
  auto d = manager_.connect("dev", device_->udp_address(), quick());
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  dev_ = *d;
  EXPECT_FALSE(dev_->capability().rate_capabilities);
  EXPECT_FALSE(dev_->capability().hardware_capability);
  // With the fault gone, the next read has to ask the device, as nothing was cached.
  device_->set_faults({});
  EXPECT_EQ(hardware_capability(*dev_), (HardwareCapability{std::array<std::uint8_t, 3>{1, 0, 0}, 2}));
}

// Counts GETs through the three ways of reading: a plain read asks when the cache is empty, a
// refresh asks regardless, and a prefetch fills an empty cache.
TEST_F(Identity, TheRateListIsReadOnceAndRefreshAsksAgain) {
  connect();
  forget_caches();
  const auto gets = requests(msg::GET);
  auto first = rate_capabilities(*dev_);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(rate_capabilities(*dev_), first);
  // One request for two calls, so the second was answered from the cache.
  EXPECT_EQ(requests(msg::GET), gets + 1);
  EXPECT_EQ(refresh_rate_capabilities(*dev_), first);
  EXPECT_EQ(requests(msg::GET), gets + 2);
  EXPECT_EQ(dev_->capability().rate_capabilities, *first);

  // A new table starts with empty caches; the prefetch fills them anew.
  forget_caches();
  prefetch_rate_capabilities(*dev_);
  prefetch_hardware_capability(*dev_);
  // Two requests came from the first half, then one for the rate list and two for version and
  // handedness: 2 + 1 + 2 = 5.
  EXPECT_EQ(requests(msg::GET), gets + 5);
  EXPECT_EQ(dev_->capability().rate_capabilities, *first);
  EXPECT_EQ(dev_->capability().hardware_capability, (HardwareCapability{std::array<std::uint8_t, 3>{1, 0, 0}, 2}));
}

// A reply that breaks off must not leave half a list behind, or later calls would take it for the
// device's full answer.
TEST_F(Identity, ARateListThatDoesNotDecodeIsNotCached) {
  connect();
  forget_caches();
  fail_next(msg::GET, std::nullopt, 6);  // the head and one byte of a longer list
  EXPECT_EQ(rate_capabilities(*dev_), std::unexpected(protocol(ProtocolError::deserialize_error())));
  EXPECT_FALSE(dev_->capability().rate_capabilities);
}

// A missing resource is not an error. The call succeeds with an empty optional, which callers must
// tell apart from a failure and from an empty list.
TEST_F(Identity, WithoutRateCapabilitiesThereIsNoListAndNothingIsAsked) {
  connect([](sim::DeviceModel& m) { ASSERT_TRUE(m.remove_resource("rate/capabilities")); });
  const auto gets = requests(msg::GET);
  EXPECT_EQ(rate_capabilities(*dev_), Rates(std::nullopt));
  // Even a refresh sends nothing when the table has no such resource.
  EXPECT_EQ(refresh_rate_capabilities(*dev_), Rates(std::nullopt));
  EXPECT_FALSE(dev_->capability().rate_capabilities);
  EXPECT_EQ(requests(msg::GET), gets);
}

// A device may have just one of the two identity resources. The missing one leaves its field
// empty, and one GET is enough for the rest.
TEST_F(Identity, TheIdentityIsReadOnceAndCached) {
  connect([](sim::DeviceModel& m) {
    ASSERT_TRUE(m.remove_resource("handedness"));
    ASSERT_TRUE(m.set_value("hw_version", {1, 2, 3}));
  });
  forget_caches();
  const auto gets = requests(msg::GET);
  const HardwareCapability want{std::array<std::uint8_t, 3>{1, 2, 3}, std::nullopt};
  EXPECT_EQ(hardware_capability(*dev_), want);
  EXPECT_EQ(hardware_capability(*dev_), want);
  EXPECT_EQ(requests(msg::GET), gets + 1);
  EXPECT_EQ(dev_->capability().hardware_capability, want);
}

// With neither resource the answer is an identity with no fields set. It counts as a valid answer
// and is cached like any other.
TEST_F(Identity, ADeviceWithNeitherResourceIsNotAsked) {
  connect([](sim::DeviceModel& m) {
    ASSERT_TRUE(m.remove_resource("handedness"));
    ASSERT_TRUE(m.remove_resource("hw_version"));
  });
  forget_caches();
  const auto gets = requests(msg::GET);
  EXPECT_EQ(hardware_capability(*dev_), HardwareCapability{});
  EXPECT_EQ(dev_->capability().hardware_capability, HardwareCapability{});
  EXPECT_EQ(requests(msg::GET), gets);
}

// A failure must leave the cache empty, so that a passing fault does not stick to the record for
// the rest of its life.
TEST_F(Identity, AShortReplyOrAnErrorIsNotCachedAndTheNextCallAsksAgain) {
  connect();
  forget_caches();
  const auto gets = requests(msg::GET);
  fail_next(msg::GET, std::nullopt, 5 + 2);  // two bytes of hw_version
  EXPECT_EQ(hardware_capability(*dev_), std::unexpected(protocol(ProtocolError::deserialize_error())));
  EXPECT_FALSE(dev_->capability().hardware_capability);
  fail_next(msg::GET, 5);
  EXPECT_EQ(hardware_capability(*dev_), std::unexpected(ClientError(*status_error(5))));
  EXPECT_FALSE(dev_->capability().hardware_capability);
  device_->set_faults({});
  EXPECT_EQ(hardware_capability(*dev_), (HardwareCapability{std::array<std::uint8_t, 3>{1, 0, 0}, 2}));
  // Each failed call stops at its first request, hw_version, and does not go on to handedness: 1 +
  // 1 + 2 = 4.
  EXPECT_EQ(requests(msg::GET), gets + 4) << "two failures, then both resources";
}

// On a custom backend the stream rate cannot be set, but the identity is read through the
// backend's own get.
TEST(IdentityCustom, RatesAreRefusedAndTheIdentityComesFromTheBackend) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"hw_version", {3, 1, 4, 9}}, {"handedness", {1}}});
  auto dev = custom_device(backend);
  EXPECT_EQ(set_stream_rate(*dev, "p", 10),
            std::unexpected(ClientError::unsupported("set_stream_rate is not supported on CppNative backend")));
  // The backend gives four bytes for hw_version (3, 1, 4, 9); the first three make up the version
  // and the last is ignored.
  EXPECT_EQ(hardware_capability(*dev), (HardwareCapability{std::array<std::uint8_t, 3>{3, 1, 4}, 1}));
  // The order is fixed too: version first, then handedness.
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"hw_version", "handedness"}));
}

// The backend has an entry for both paths, so the empty list of seen requests at the end means
// that the cache answered, not that there was nothing to ask for.
TEST(IdentityCustom, AFilledCacheFromTheBackendAnswersWithoutAsking) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"hw_version", {}}, {"rate/capabilities", {}}});
  const HardwareCapability cached{std::array<std::uint8_t, 3>{7, 7, 7}, 2};
  backend->table().hardware_capability = cached;
  backend->table().rate_capabilities = std::vector<RateCapability>{{"s", 100}};
  auto dev = custom_device(backend);
  EXPECT_EQ(hardware_capability(*dev), cached);
  EXPECT_EQ(rate_capabilities(*dev), Rates(std::vector<RateCapability>{{"s", 100}}));
  EXPECT_TRUE(backend->seen().empty());
}

}  // namespace
}  // namespace zarn::client::test

// Typed streams, the joint-command publisher, the asynchronous SET and task spawning, end to end against
// the simulator, and what a custom backend sees of each.

#include "zarn/client/manager/typed_streams.hpp"

#include <gtest/gtest.h>

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include "path_backend.hpp"
#include "sim_support.hpp"
#include "zarn/client/manager/async_set.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/manager/typed_ops.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/tactile.hpp"

namespace zarn::client::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::schemas::JointCommandFrame;
using core::schemas::TactileFrame;

// Holds one simulated device and one native connection to it. The pointers stay null until a test
// calls connect(), which comes first so that a test can pick the device type and change the table
// afterwards.
class TypedStreamsSim : public ::testing::Test {
 protected:
  // Returns void because the ASSERT_ macros leave the function with a plain return. On success
  // dev_ shares ownership of the connected device with the manager, so a test can go on using it
  // after a disconnect.
  void connect(sim::DeviceType type = sim::DeviceType::Zh2) {
    sim::SimOptions o;
    o.identity.type = type;
    device_ = start_device(std::move(o));
    ASSERT_TRUE(device_);
    auto d = manager_.connect("dev", device_->udp_address(), quick());
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    dev_ = *d;
  }
  // Counts what the simulator has logged, not what the client believes it sent, so an unchanged
  // count shows that a refusal happened before the wire.
  std::size_t requests(std::uint8_t type) const { return frames_of(*device_, type).size(); }
  // Changes the client's copy of the capability table and leaves the device's model as it is, so
  // client and device then disagree on the format. The path is compared as written, so it must be
  // given without a leading slash; one that matches no row changes nothing.
  void set_format(std::string_view path, std::uint8_t format) {
    auto table = dev_->capability();
    for (auto& row : table.resources) {
      if (row.path == path) row.format = format;
    }
    dev_->replace_capability(table);
  }

  // Members are destroyed in reverse order: the client handle goes first, then the manager, and
  // the simulator last, so the device is still there while the connection is taken down.
  std::unique_ptr<sim::Simulator> device_;
  DeviceManager manager_;
  std::shared_ptr<ClientDevice> dev_;
};

TEST_F(TypedStreamsSim, TheGlovesTactileFramesArriveDecodedAndTheLastDropCancels) {
  connect(sim::DeviceType::Glove);
  auto first = subscribe_typed<TactileFrame>(*dev_, "/tactile");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The same resource is found with or without the leading slash. Asking for plain bytes conflicts
  // with the row's schema.
  auto second = subscribe_typed<Bytes>(*dev_, "tactile");
  EXPECT_EQ(second.error().kind, ClientError::Kind::SchemaMismatch) << "a postcard TactileFrame row";
  auto frame = first->blocking_recv();
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_FALSE(frame->data.empty());
  // A single SUB although two subscriptions were asked for: the mismatched one was refused in the
  // client.
  EXPECT_EQ(requests(msg::SUB), 1u);
  // Assigning an error destroys the subscription held inside the expected. It was the sole
  // subscriber, so the device must now see a CANCEL.
  first = std::unexpected(ClientError::of(ClientError::Kind::NoData));
  EXPECT_TRUE(saw(*device_, msg::CANCEL));
}

TEST_F(TypedStreamsSim, APublisherSendsEachFrameOnItsGrantedStreamAndItsDropCancels) {
  connect();
  auto pub = publish_typed(*dev_, "joint_command");
  ASSERT_TRUE(pub.has_value()) << pub.error().to_string();
  EXPECT_EQ(requests(msg::PUB), 1u);
  JointCommandFrame frame;
  frame.seq = 42;
  ASSERT_TRUE(pub->publish(frame));
  ASSERT_TRUE(pub->publish(frame));
  // publish() may return before the simulator has logged the frame, so wait for both frames before
  // reading the log; indexing data[0] below relies on it.
  ASSERT_TRUE(device_->log().wait_until(
      [](const auto& frames) {
        return std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.header.msg_type == msg::STREAM_DATA; }) >= 2;
      },
      2s));
  const auto data = frames_of(*device_, msg::STREAM_DATA);
  // The payload starts with the stream id, low byte first: bytes 0x05 0x01 would read as 5 + 256 =
  // 261. It must be the id that the publisher was granted.
  EXPECT_EQ(data[0].payload[0] | (data[0].payload[1] << 8), pub->stream_id());
  // The encoded frame starts after ten bytes of stream header. Comparing the whole rest also shows
  // that nothing is appended to it.
  EXPECT_EQ(Bytes(data[0].payload.begin() + 10, data[0].payload.end()), encode_stream_payload(frame, PayloadEncoding::Postcard).value());

  // Replacing the publisher with an error destroys it, which is what ends the stream on the
  // device.
  pub = std::unexpected(ClientError::of(ClientError::Kind::NoData));
  ASSERT_TRUE(saw(*device_, msg::CANCEL));
  EXPECT_EQ(requests(msg::CANCEL), 1u);
}

TEST_F(TypedStreamsSim, APublisherIsRefusedByTheDeviceOrByItsEncoding) {
  connect();
  sim::Faults f;
  // The rule answers PUB with status 3, and that number must turn up in the client's error text.
  auto refuse = reply_rule(msg::PUB);
  refuse.status = 3;
  f.rules.push_back(refuse);
  device_->set_faults(f);
  auto refused = publish_typed(*dev_, "joint_command");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::with_text(ClientError::Kind::Protocol, "PUB failed: status_code=3"));
  // Clear the rule, or the PUB of the next part would be refused as well.
  device_->set_faults({});

  set_format("joint_command", 2);  // le_bytes, which no frame has
  // Opening still succeeds: the format is not checked against the frame until something is
  // published, so the error belongs to publish() and not to publish_typed().
  auto pub = publish_typed(*dev_, "joint_command");
  ASSERT_TRUE(pub.has_value()) << pub.error().to_string();
  EXPECT_EQ(pub->publish(JointCommandFrame{}), std::unexpected(ClientError::of(ClientError::Kind::SerializeError)));
  // That nothing was sent can't be waited for, so a frame sent by mistake gets 100 ms to reach the
  // log before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(msg::STREAM_DATA), 0u);

  // Publishing blocks, and a current-thread runtime cannot block.
  auto local = rt::Runtime::current_thread();
  // publish_raw takes ready bytes, so the unusable format set above can't be what fails here. The
  // publisher is a parameter, not a capture, because a coroutine frame keeps its parameters while
  // captures live in the lambda object.
  auto from_local = local->block_on([](StreamPublisher& p) -> asio::awaitable<std::expected<void, ClientError>> {
    co_return p.publish_raw(Bytes{1});
  }(*pub));
  EXPECT_EQ(from_local, std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported)));
}

TEST(TypedStreamsCustom, ThePublisherNeedsAFittingRowAndACustomBackendPublishesRawOnly) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"joint_command", {}}, {"state", {}}});
  // Row 1 is "state", the second key in the map's order. It gets a schema id that differs from the
  // joint command's.
  backend->table().resources[1].schema_id = 330;
  auto dev = custom_device(backend);
  EXPECT_EQ(publish_typed(*dev, "/nope").error(), ClientError::path_not_found("/nope"));
  // The error carries the id the publisher needs, 315, and then the one the row has, 330.
  EXPECT_EQ(publish_typed(*dev, "state").error(), ClientError::schema_mismatch("state", 315, 330));
  EXPECT_EQ(publish_typed(*dev, "joint_command").error(),
            ClientError::with_text(ClientError::Kind::Protocol,
                                   "Typed publish not supported on CppNative backend, use publish_raw() instead"));
  // None of the three refusals reached the backend, not even the last, whose row fits.
  EXPECT_TRUE(backend->seen().empty());
}

// ---- Asynchronous SET ----

class AsyncSet : public TypedStreamsSim {
 protected:
  // Runs the coroutine to its end on a fresh current-thread runtime, which works here because the
  // SET is awaited, unlike the blocking publish. The argument's C++ type decides the encoding, so
  // callers spell out std::uint16_t.
  std::expected<void, ClientError> write(std::string path, auto value) {
    auto runtime = rt::Runtime::current_thread();
    return runtime->block_on(set_postcard_async(*dev_, std::move(path), value));
  }
};

TEST_F(AsyncSet, WritesPostcardWhateverTheRowSaysAndChecksTheReply) {
  connect();
  set_format("sim/counter", 1);  // JSON in the table: still postcard on the wire
  ASSERT_TRUE(write("/sim/counter", std::uint16_t{300}));
  // 300 as a postcard varint: the low seven bits are 0x2C, sent with the continuation bit as 0xAC,
  // and the remaining 300 >> 7 = 2 follows as 0x02.
  EXPECT_EQ(device_->model().resource("sim/counter")->value, (Bytes{0xAC, 0x02}));
  // No schema check here: an f64 is sent, and the device refuses it.
  const auto server_error = [](std::uint16_t status) {
    auto e = ClientError::with_text(ClientError::Kind::Protocol, "Server error: " + std::to_string(status));
    e.status = core::status_code_from_u16(status);  // the SDK reads the refusal by it
    return e;
  };
  EXPECT_EQ(write("sim/counter", 1.5), std::unexpected(server_error(14)));

  struct Case {
    sim::ReplyRule rule;
    ClientError want;
  };
  // A reply of another message type is refused by its type, even though the request itself was
  // answered.
  auto wrong_type = reply_rule(msg::SET);
  wrong_type.reply_type = msg::GET_RESP;
  // Two bytes are too few to decode a SET reply from, which is a different error from a status
  // that was read and is bad.
  auto two_bytes = reply_rule(msg::SET);
  two_bytes.truncate = 2;
  auto refused = reply_rule(msg::SET);
  refused.status = 5;
  const Case cases[] = {
      {wrong_type, ClientError::with_text(ClientError::Kind::Protocol, "Unexpected response type: expected 0x23, got 0x21")},
      {two_bytes, ClientError::of(ClientError::Kind::DeserializeError)},
      {refused, server_error(5)},
  };
  // Each round installs a new fault set with one rule, so the rules don't add up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.to_string());
    sim::Faults f;
    f.rules.push_back(c.rule);
    device_->set_faults(f);
    EXPECT_EQ(write("sim/counter", std::uint16_t{1}), std::unexpected(c.want));
  }
}

TEST_F(AsyncSet, TheValueIsCheckedFirstThenThePathThenTheSession) {
  connect();
  // Taken after connecting, so a SET sent while connecting would not disturb the comparison below.
  const auto sets = requests(msg::SET);
  EXPECT_EQ(write("/nope", Bytes(2047, 1)), std::unexpected(ClientError::of(ClientError::Kind::SerializeError)))
      << "2047 bytes and their length need more than 2048";
  // 2046 bytes plus a two-byte length make exactly 2048, so the value passes and the unknown path
  // is reported. With one byte more, the same path gave the value's error, which proves the order.
  EXPECT_EQ(write("/nope", Bytes(2046, 1)), std::unexpected(ClientError::path_not_found("/nope")));
  EXPECT_EQ(write("sim/counter", Bytes(1600, 1)),
            std::unexpected(ClientError::with_text(ClientError::Kind::Protocol, "Payload serialize error")))
      << "fits 2048 bytes, not one frame";
  EXPECT_EQ(requests(msg::SET), sets);
  ASSERT_TRUE(manager_.disconnect("dev", DisconnectReason::UserInitiated));
  // Value and path are both good now, so the closed session is what is left to fail.
  EXPECT_EQ(write("sim/counter", std::uint16_t{1}), std::unexpected(ClientError(SessionError::not_established())));
}

TEST(AsyncSetCustom, ACustomBackendIsHandedThePostcardBytesAndThePath) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"x", {}}});
  auto dev = custom_device(backend);
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime->block_on(set_postcard_async(*dev, "/x", Bytes{1, 2})));
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"/x"}));
  // Postcard puts the length before the bytes: 2, then 1 and 2. The backend saw the path with its
  // slash, yet the value is found without it.
  EXPECT_EQ(get_raw(*dev, "x"), (Bytes{2, 1, 2}));
}

// ---- Task spawning ----

asio::awaitable<rt::RuntimeHandle> where() { co_return rt::Runtime::current(); }

TEST_F(TypedStreamsSim, ANativeDevicesTaskRunsOnTheCallersRuntimeElseOnTheSessions) {
  connect();
  const auto session_rt = runtime_handle(*dev_);
  // A plain thread has no current runtime, so the task falls back to the one that runs the
  // session.
  EXPECT_EQ(spawn_task(*dev_, where()).join_blocking().value(), session_rt) << "from a plain thread";
  rt::RuntimeOptions o;
  o.workers = 1;
  o.thread_name = "caller-test";
  auto caller = rt::Runtime::multi_thread(o).value();
  // The outer coroutine runs on the caller's runtime, which spawn_task picks up as the current
  // one. It awaits join() because join_blocking() would block inside that runtime.
  auto ran_on = caller->block_on([](std::shared_ptr<ClientDevice> d) -> asio::awaitable<rt::RuntimeHandle> {
    co_return (co_await spawn_task(*d, where()).join()).value();
  }(dev_));
  EXPECT_EQ(ran_on, caller);
  caller->shutdown(2s);
}

TEST(TaskSpawning, ACustomDevicesTaskAlwaysRunsOnTheSharedCustomRuntime) {
  auto dev = custom_device(std::make_shared<PathBackend>(std::map<std::string, Bytes>{}));
  rt::RuntimeOptions o;
  o.workers = 1;
  o.thread_name = "caller-test";
  auto caller = rt::Runtime::multi_thread(o).value();
  // The same call as in the native case, made from inside another runtime, but here the caller's
  // runtime must not be chosen.
  auto ran_on = caller->block_on([](std::shared_ptr<ClientDevice> d) -> asio::awaitable<rt::RuntimeHandle> {
    co_return (co_await spawn_task(*d, where()).join()).value();
  }(dev));
  EXPECT_EQ(ran_on, custom_backend_runtime());
  EXPECT_EQ(runtime_handle(*dev), custom_backend_runtime());
  caller->shutdown(2s);
}

}  // namespace
}  // namespace zarn::client::test

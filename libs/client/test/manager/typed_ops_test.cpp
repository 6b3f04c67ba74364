// Typed reads and writes: the schema rule as one table of cases run for every typed operation, what reaches
// the backend, and a round trip per payload encoding against the simulator.

#include "zarn/client/manager/typed_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "one_row.hpp"
#include "path_backend.hpp"
#include "sim_support.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/manager/typed_streams.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/stream_rate.hpp"
#include "zarn/core/schemas/tactile.hpp"

namespace zarn::client::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::schemas::HwVersion;
using core::schemas::MitParam;
using core::schemas::MitParams;
using core::schemas::RateRequest;
using core::schemas::TactileFrame;

constexpr std::uint8_t kPostcard = 0, kJson = 1, kLeBytes = 2;

// One typed operation of value type T, its result reduced to the error (if any).
using Op = std::function<std::optional<ClientError>(const std::shared_ptr<ClientDevice>&, std::string_view)>;
template <class T>
std::vector<std::pair<std::string, Op>> typed_ops() {
  auto error_of = [](const auto& r) -> std::optional<ClientError> {
    if (r) return std::nullopt;
    return r.error();
  };
  return {
      {"get", [=](const auto& d, std::string_view p) { return error_of(get_typed<T>(*d, p)); }},
      {"set", [=](const auto& d, std::string_view p) { return error_of(set_typed<T>(*d, p, T{})); }},
      {"subscribe", [=](const auto& d, std::string_view p) { return error_of(subscribe_typed<T>(*d, p)); }},
  };
}

struct RuleCase {
  std::string type;
  std::vector<std::pair<std::string, Op>> ops;
  std::uint16_t row_schema;
  std::uint8_t row_format;
  std::optional<std::string> mismatch;  // the SchemaMismatch text, when the row does not fit
};

TEST(TypedOps, TheSchemaRuleIsOneForEveryOperation) {
  const RuleCase cases[] = {
      {"f64", typed_ops<double>(), 0, kPostcard, std::nullopt},
      {"f64", typed_ops<double>(), 10, kPostcard, std::nullopt},
      {"f64", typed_ops<double>(), 0x0101, kPostcard, "Schema mismatch for '/p': expected 0x000A, got 0x0101"},
      {"Vec<u8>", typed_ops<Bytes>(), 17, kPostcard, std::nullopt},
      {"Vec<u8>", typed_ops<Bytes>(), 257, kLeBytes, std::nullopt},
      {"Vec<u8>", typed_ops<Bytes>(), 330, kLeBytes, std::nullopt},
      {"Vec<u8>", typed_ops<Bytes>(), 257, kPostcard, "Schema mismatch for '/p': expected 0x0011, got 0x0101"},
      {"Vec<u8>", typed_ops<Bytes>(), 257, kJson, "Schema mismatch for '/p': expected 0x0011, got 0x0101"},
      {"Vec<u8>", typed_ops<Bytes>(), 21, kPostcard, "Schema mismatch for '/p': expected 0x0011, got 0x0015"},
      {"u16", typed_ops<std::uint16_t>(), 257, kLeBytes, "Schema mismatch for '/p': expected 0x0002, got 0x0101"},
      {"TactileFrame", typed_ops<TactileFrame>(), 258, kPostcard,
       "Schema mismatch for '/p': expected 0x0100, got 0x0102"},
      {"RateRequest", typed_ops<RateRequest>(), 272, kJson, "Schema mismatch for '/p': expected 0x0224, got 0x0110"},
  };
  for (const RuleCase& c : cases) {
    for (const auto& [name, op] : c.ops) {
      SCOPED_TRACE(::testing::Message() << name << " " << c.type << " on schema " << c.row_schema << " format "
                                        << int(c.row_format));
      auto [backend, dev] = one_row(c.row_schema, c.row_format);
      const auto error = op(dev, "/p");
      if (c.mismatch) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, ClientError::Kind::SchemaMismatch);
        EXPECT_EQ(error->to_string(), *c.mismatch);
        EXPECT_TRUE(backend->seen().empty()) << "a mismatch never reaches the backend";
      } else {
        EXPECT_FALSE(error && error->kind == ClientError::Kind::SchemaMismatch) << error->to_string();
        EXPECT_EQ(backend->seen(), (std::vector<std::string>{"/p"})) << "the caller's path, unchanged";
      }
    }
  }
}

TEST(TypedOps, AnUnknownPathComesFirstWhateverTheValue) {
  auto [backend, dev] = one_row(0, kLeBytes);
  for (const auto& [name, op] : typed_ops<MitParams>()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(dev, "/nope"), ClientError::path_not_found("/nope"));
  }
  EXPECT_TRUE(backend->seen().empty());
}

TEST(TypedOps, LeBytesIsOnlyForByteListsReadsAskThenFailWritesSendNothing) {
  {
    auto [backend, dev] = one_row(0, kLeBytes, {1, 2, 3});
    EXPECT_EQ(get_typed<HwVersion>(*dev, "p"), std::unexpected(ClientError::of(ClientError::Kind::DeserializeError)));
    EXPECT_EQ(backend->seen().size(), 1u);
    EXPECT_EQ(get_typed<Bytes>(*dev, "p"), (Bytes{1, 2, 3})) << "the payload as received";
  }
  {
    auto [backend, dev] = one_row(1, kLeBytes);
    EXPECT_EQ(set_typed<std::uint8_t>(*dev, "p", 7), std::unexpected(ClientError::of(ClientError::Kind::SerializeError)));
    EXPECT_TRUE(backend->seen().empty());
    ASSERT_TRUE(set_typed<Bytes>(*dev, "p", Bytes{9, 8}));
    EXPECT_EQ(get_raw(*dev, "p"), (Bytes{9, 8})) << "the bytes unchanged";
  }
  {
    auto [backend, dev] = one_row(5, 7);  // an unknown format code is le_bytes
    EXPECT_EQ(set_typed<std::int8_t>(*dev, "p", 1), std::unexpected(ClientError::of(ClientError::Kind::SerializeError)));
  }
}

TEST(TypedOps, AReplyThatDoesNotDecodeIsADeserializeErrorAndTrailingPostcardBytesAreIgnored) {
  {
    auto [backend, dev] = one_row(2, kPostcard, {0x05, 0xFF, 0xFF});
    EXPECT_EQ(get_typed<std::uint16_t>(*dev, "p"), 5);
  }
  {
    auto [backend, dev] = one_row(2, kJson, {'x'});
    EXPECT_EQ(get_typed<std::uint16_t>(*dev, "p"), std::unexpected(ClientError::of(ClientError::Kind::DeserializeError)));
  }
}

// Every payload encoding the simulated hand serves, written and read back through its session.
TEST(TypedOpsSim, ARoundTripPerEncoding) {
  auto device = start_device();
  ASSERT_TRUE(device);
  DeviceManager m;
  auto d = m.connect("dev", device->udp_address(), quick());
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  auto& dev = **d;
  // Native capability pages carry no payload format (every native row reads postcard); the table is told
  // the encodings the simulated device really uses for its JSON and le_bytes resources.
  auto table = dev.capability();
  for (auto& row : table.resources) {
    if (row.path == "sim/note") row.format = kJson;
    if (row.path == "sim/raw") row.format = kLeBytes;
  }
  dev.replace_capability(table);

  ASSERT_TRUE(set_typed<std::uint16_t>(dev, "sim/counter", 300));  // postcard
  EXPECT_EQ(get_typed<std::uint16_t>(dev, "/sim/counter"), 300);
  EXPECT_EQ(device->model().resource("sim/counter")->value, (Bytes{0xAC, 0x02}));

  auto note = set_typed<std::string>(dev, "sim/note", "ab");  // JSON
  ASSERT_TRUE(note) << note.error().to_string();
  EXPECT_EQ(get_typed<std::string>(dev, "sim/note"), "ab");
  EXPECT_EQ(device->model().resource("sim/note")->value, (Bytes{'"', 'a', 'b', '"'}));

  ASSERT_TRUE(set_typed<Bytes>(dev, "sim/raw", Bytes{7, 8, 9}));  // le_bytes
  EXPECT_EQ(get_typed<Bytes>(dev, "sim/raw"), (Bytes{7, 8, 9}));

  MitParams gains;  // a record
  gains.joints.assign(20, MitParam{1.5f, 0.25f});
  auto written = set_typed(dev, "mit_params", gains);
  ASSERT_TRUE(written) << written.error().to_string();
  auto back = get_typed<MitParams>(dev, "mit_params");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, gains);

  const auto sets = frames_of(*device, msg::SET).size();
  EXPECT_EQ(set_typed<double>(dev, "sim/counter", 1.0).error().kind, ClientError::Kind::SchemaMismatch);
  EXPECT_EQ(frames_of(*device, msg::SET).size(), sets) << "nothing sent";
  ASSERT_TRUE(m.disconnect("dev", DisconnectReason::UserInitiated));
  EXPECT_EQ(get_typed<std::uint16_t>(dev, "sim/counter"), std::unexpected(ClientError(SessionError::not_established())));
}

}  // namespace
}  // namespace zarn::client::test

// A simulated device's negotiated capability, shared the way a bridge shares it: the snapshot, the pages
// built from it, every query a reader makes, and the table the reader builds.

#include <gtest/gtest.h>

#include "../../manager/sim_support.hpp"
#include "zarn/client/zenoh/capability/bridge_pages.hpp"
#include "zarn/client/zenoh/capability/reader.hpp"
#include "zarn/client/zenoh/capability/snapshot.hpp"

namespace zarn::client::test {
namespace {

using namespace zenoh;

class SharedCapabilitySim : public ::testing::TestWithParam<sim::DeviceType> {};

TEST_P(SharedCapabilitySim, TheReaderGetsBackTheHoldersTable) {
  sim::SimOptions o;
  o.identity.type = GetParam();
  auto device = start_device(std::move(o));
  ASSERT_TRUE(device);
  DeviceManager manager;
  auto dev = manager.connect("dev", device->udp_address(), quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  const DeviceCapability held = (*dev)->capability();
  ASSERT_FALSE(held.resources.empty());

  auto snapshot = capability_snapshot_json(**dev);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  auto record = read_capability_response(as_text(*snapshot));
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_EQ(record->device_id, static_cast<std::uint16_t>(GetParam()));
  EXPECT_EQ(record->firmware_version, "2.8.0");
  EXPECT_EQ(record->serial_number, (*dev)->serial_number());
  EXPECT_FALSE(record->flag.has_value());

  auto pages = build_bridge_capability_pages(*snapshot);
  ASSERT_TRUE(pages.has_value()) << pages.error().message;
  ASSERT_TRUE(pages->paged.has_value());
  const auto ask = [&](std::string_view params) -> std::expected<PageBytes, ClientError> {
    const PageBytes* reply = select_capability_reply(*pages, params);
    if (!reply) return std::unexpected(ClientError::with_text(ClientError::Kind::Protocol, "unsupported capability query"));
    return *reply;
  };
  const CapabilitySource source{
      .summary = [&](std::string_view params) -> std::expected<std::vector<PageBytes>, ClientError> {
        auto r = ask(params);
        if (!r) return std::unexpected(r.error());
        return std::vector<PageBytes>{*r};
      },
      .page = ask};
  auto read = read_zenoh_capability(source);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->summary.serial_number, (*dev)->serial_number());

  // Resource i of the holder's table is resource i + 1 of the reader's.
  ASSERT_EQ(read->table.resources.size(), held.resources.size());
  for (const ResourceEntry& row : read->table.resources) {
    ASSERT_GE(row.resource_id, 1);
    ASSERT_LE(row.resource_id, held.resources.size());
    const ResourceEntry& original = held.resources[row.resource_id - 1];
    EXPECT_EQ(row.path, original.path);
    EXPECT_EQ(row.schema_id, original.schema_id) << row.path;
    EXPECT_EQ(row.access, original.access) << row.path;
    EXPECT_EQ(row.internal, original.internal) << row.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, SharedCapabilitySim, ::testing::Values(sim::DeviceType::Zh2, sim::DeviceType::Glove),
                         [](const auto& info) { return std::string(sim::to_string(info.param)); });

}  // namespace
}  // namespace zarn::client::test

/*
 * Checks how a device's resource table is searched by path, and how the schema and format of its
 * rows are settled once the table is loaded. Both tests build a table by hand, run one function
 * over it and compare the rows by their position or id.
 */
#include "zarn/client/capability/lookup.hpp"

#include <gtest/gtest.h>

#include "zarn/client/capability/payload_format.hpp"

namespace zarn::client {
namespace {

ResourceEntry row(std::string path, std::uint16_t id, std::uint16_t schema = 0, std::uint8_t format = 1) {
  ResourceEntry e;
  e.path = std::move(path);
  e.resource_id = id;
  e.schema_id = schema;
  e.format = format;
  return e;
}

TEST(Lookup, OneLeadingSlashIsIgnoredAndTheRestMustMatchExactly) {
  DeviceCapability table;
  // Rows 1 and 3 share a path; the lookups below expect id 1, so the first row in table order
  // wins.
  table.resources = {row("rate/request", 1), row("hand/gain", 2), row("rate/request", 3)};
  struct Case {
    const char* path;
    std::optional<std::uint16_t> id;
  };
  // One slash is dropped at most: "//rate/request" becomes "/rate/request", which equals no row.
  for (const Case c : {Case{"rate/request", 1}, Case{"/rate/request", 1}, Case{"//rate/request", std::nullopt},
                       Case{"Rate/Request", std::nullopt}, Case{"rate", std::nullopt}, Case{"hand/gain/", std::nullopt},
                       Case{"/hand/gain", 2}, Case{"", std::nullopt}}) {
    auto found = find_entry(table, c.path);
    EXPECT_EQ(found ? std::optional<std::uint16_t>(found->resource_id) : std::nullopt, c.id) << c.path;
  }
}

TEST(Lookup, NormalizedRowsArePostcardButTheByteVectorJointCommand) {
  DeviceCapability table;
  // Path and schema must both fit: row 0 turns from 17 into 314, while row 2 keeps 17 because its
  // path has a prefix.
  table.resources = {row("joint_command", 1, 17), row("joint_command", 2, 314), row("hand/joint_command", 3, 17),
                     row("sim/note", 4, 12)};
  normalize_formats(table);
  const std::uint8_t postcard = static_cast<std::uint8_t>(PayloadEncoding::Postcard);
  const std::uint8_t le_bytes = static_cast<std::uint8_t>(PayloadEncoding::LeBytes);
  EXPECT_EQ(table.resources[0].schema_id, 314);
  EXPECT_EQ(table.resources[0].format, le_bytes);
  EXPECT_EQ(table.resources[1].schema_id, 314);
  EXPECT_EQ(table.resources[1].format, postcard);
  EXPECT_EQ(table.resources[2].schema_id, 17);
  EXPECT_EQ(table.resources[2].format, postcard);
  EXPECT_EQ(table.resources[3].format, postcard);
}

}  // namespace
}  // namespace zarn::client

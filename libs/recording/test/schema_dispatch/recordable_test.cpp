// The recordable set and the factories' refusals: a sweep of every 16-bit id against the fixture list.
#include "zarn/recording/recordable.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "zarn/core/schemas/registry.hpp"
#include "zarn/recording/schema_dispatch.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::recording {
namespace recordable_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
constexpr std::string_view kRecordableTarget = "zarn_recording::schema_dispatch";

// Turns "id name" lines into a map. Ids are read as decimal, so 0x8001 has to stand in the fixture
// as 32769; written in hex it would parse as 0. For a repeated id emplace keeps the first name,
// which leaves the map smaller.
std::map<std::uint16_t, std::string> fixture_set() {
  std::ifstream in(ZARN_RECORDING_FIXTURE_DIR "/recordable_schemas.txt");
  // A missing file does not stop here: the map comes back empty and the caller's size assertion
  // ends the test.
  EXPECT_TRUE(in) << "fixture missing";
  std::map<std::uint16_t, std::string> set;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    unsigned id = 0;
    std::string name;
    fields >> id >> name;
    set.emplace(static_cast<std::uint16_t>(id), name);
  }
  return set;
}

TEST(Recordable, ExactlyTheFixtureSetEachWithItsOwnEntry) {
  const auto expected = fixture_set();
  ASSERT_EQ(expected.size(), 119u);
  std::map<std::uint16_t, std::string> found;
  // The counter is wider than the id on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
    const auto* entry = recordable_schema(static_cast<std::uint16_t>(id));
    EXPECT_EQ(sdk::is_subscribable_schema(static_cast<std::uint16_t>(id)), entry != nullptr) << id;
    if (!entry) continue;
    EXPECT_EQ(entry->id, id);
    EXPECT_EQ(entry->ops->id, id) << "the entry's operations are its own type's";
    // The name comes from the core registry, so comparing the maps checks ids and names together.
    found.emplace(entry->id, std::string(core::schemas::schema_type_name(entry->id)));
  }
  EXPECT_EQ(found, expected);
  // The sweep sees just what lookup by id returns; the size also catches a list entry that lookup
  // cannot reach, such as a second one with the same id.
  EXPECT_EQ(recordable_schemas().size(), 119u);
}

// The types whose records can carry a source time, read from the declarations.
TEST(Recordable, TheTypesThatBeginWithAFrameHeader) {
  std::vector<std::uint16_t> with_header;
  for (const auto& entry : recordable_schemas()) {
    const auto& d = entry.ops->descriptor();
    if (d.kind == core::schemas::Kind::Record && !d.fields.empty() && d.fields[0].key == "header" &&
        d.fields[0].type->name == "FrameHeader") {
      with_header.push_back(entry.id);
    }
    // The check above looks at the first field alone, so a header in a later position would be
    // missed without this.
    for (std::size_t i = 1; i < d.fields.size(); ++i) EXPECT_NE(d.fields[i].key, "header") << entry.type_path;
  }
  // Compared as a sequence, so the table also has to list these ids in rising order.
  const std::vector<std::uint16_t> expected{256,    257,    258,    260,    261,    262,    291,
                                            330,    332,    334,    335,    346,    529,    0x8001,
                                            0x8003, 0x8005, 0x8006, 0x8007, 0x8008, 0x8101, 0x8102};
  EXPECT_EQ(with_header, expected);
}

TEST(Recordable, UnsupportedSchemaTextsAndEvents) {
  EXPECT_EQ(RecordingError::unsupported_schema(13).to_string(), "unsupported schema: 0x000D");
  EXPECT_EQ(RecordingError::unsupported_schema(36865).to_string(), "unsupported schema: 0x9001");
  EXPECT_EQ(RecordingError::unsupported_schema(65535).to_string(), "unsupported schema: 0xFFFF");

  // Besides the extremes, these include direct neighbours of recordable ids: 263 follows 262, and
  // 345 precedes 346.
  for (std::uint16_t id : {0, 13, 263, 264, 265, 344, 345, 36865, 65535}) {
    log::Capture cap;
    auto global = global_recording_subscription_for_schema(id, "tf");
    ASSERT_FALSE(global.has_value()) << id;
    EXPECT_EQ(global.error(), RecordingError::unsupported_schema(id));
    EXPECT_EQ(cap.records().size(), 1u) << id;
    // The log gives the id in decimal where the error text uses hex: 13 here, 0x000D there.
    EXPECT_EQ(cap.count(log::Level::Error, kRecordableTarget,
                        "Unsupported schema ID for global recording subscription schema_id=" + std::to_string(id)),
              1u)
        << id;
  }
}

}  // namespace
}  // namespace recordable_test
}  // namespace zarn::recording

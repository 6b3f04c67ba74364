#include <gtest/gtest.h>

#include <fstream>

#include "zarn/sdk/support/files.hpp"
#include "zarn/sdk/support/flash_kv.hpp"
#include "zarn/sdk/support/shared_states.hpp"
#include "zarn/sdk/support/tactile_points.hpp"
#include "zarn/runtime/log.hpp"
#include <memory>

namespace zarn::sdk {
namespace support_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zarn-support-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(FlashKv, DecodeTable) {
  using B = std::vector<std::uint8_t>;
  using E = FlashKvDecodeError;
  using W = FlashKvValue::Width;
  const std::pair<B, std::expected<FlashKvValue, E>> cases[] = {
      {{0x05, 0x01, 0x34, 0x12, 0x00, 0x00}, FlashKvValue{W::U16, 0x1234}},
      {{0x02, 0x00, 0x00, 0x00, 0x01}, FlashKvValue{W::U32, 1u << 24}},
      {{0x00, 0xAB, 0xCD, 0x00, 0x00}, FlashKvValue{W::U8, 0xAB}},
      {{0x01, 0x34, 0x12, 0x56, 0x78, 0x99}, FlashKvValue{W::U16, 0x1234}},  // six bytes without the status 5
      {{0x03, 0x00, 0x00, 0x00, 0x00}, std::unexpected(E{.kind = E::Kind::UnsupportedKind, .value_kind = 3})},
      {{0xFF, 0x00, 0x00, 0x00, 0x00}, std::unexpected(E{.kind = E::Kind::KeyAbsent})},
      {{0x02, 0x00, 0x00, 0x00}, std::unexpected(E{.kind = E::Kind::TooShort, .length = 4})},
      {{0x05, 0x02, 0x00, 0x00, 0x00},  // five bytes: the 5 is the kind byte
       std::unexpected(E{.kind = E::Kind::UnsupportedKind, .value_kind = 5})},
      {{}, std::unexpected(E{.kind = E::Kind::TooShort, .length = 0})},
  };
  for (const auto& [bytes, want] : cases) {
    auto got = flash_kv_value_decode(bytes);
    SCOPED_TRACE(::testing::PrintToString(bytes));
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().to_string());
    if (got) EXPECT_EQ(*got, *want);
    else EXPECT_EQ(got.error(), want.error());
  }
}

TEST(SupportFiles, SanitizedNameParts) {
  EXPECT_EQ(sanitize_file_name_part("ZH2/J 01"), "ZH2_J_01");
  EXPECT_EQ(sanitize_file_name_part(""), "unknown");
  EXPECT_EQ(sanitize_file_name_part("a-b.c_d"), "a-b.c_d");
  EXPECT_EQ(sanitize_file_name_part("../x"), ".._x");
  EXPECT_EQ(sanitize_file_name_part("é"), "_") << "one '_' per character, not per byte";
  EXPECT_EQ(sanitize_file_name_part("ZH2-\u00e9\u4e2d.1"), "ZH2-__.1");
}

TEST(SupportFiles, UniqueFlashLogNames) {
  TempDir d;
  auto first = create_unique_flash_log_file(d.path, "A", "B");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path.filename(), "flash_A_B.jsonl");
  std::fclose(first->file);
  auto second = create_unique_flash_log_file(d.path, "A", "B");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path.filename(), "flash_A_B-2.jsonl");
  std::fclose(second->file);

  for (int n = 3; n <= 1000; ++n) std::ofstream(d.path / ("flash_A_B-" + std::to_string(n) + ".jsonl"));
  auto full = create_unique_flash_log_file(d.path, "A", "B");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code(), std::errc::file_exists);
  EXPECT_NE(std::string(full.error().what()).find("flash_A_B: all 1000 candidate file names are taken"),
            std::string::npos);

  auto missing = create_unique_flash_log_file(d.path / "no-such-dir", "A", "B");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

TEST(SupportFiles, SortedListingAndModelIdentity) {
  TempDir d;
  EXPECT_TRUE(list_dir_sorted(d.path / "missing").value().empty());
  for (auto n : {"b", "a", "c"}) std::ofstream(d.path / n);
  auto listed = list_dir_sorted(d.path);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<fs::path>{d.path / "a", d.path / "b", d.path / "c"}));

  EXPECT_FALSE(tactile_model_identity(d.path.string()).modified.has_value()) << "no model file";
  std::ofstream(d.path / "contact.safetensors");
  EXPECT_TRUE(tactile_model_identity(d.path.string()).modified.has_value());
  const auto relative = tactile_model_identity("models/tactile");
  EXPECT_EQ(relative.directory, "models/tactile");
  EXPECT_FALSE(relative.modified.has_value());
}

TEST(TactilePoints, TaxelsOnTheMeshWithTheirValues) {
  const std::vector<Point3> mesh = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<std::vector<float>> frames = {{0.5f, 0.25f}, {}, {}, {}, {}, {}, {9.0f}};
  const std::vector<TaxelRef> layout = {
      {0, 1, 1},  // sensor 0, cell 1, vertex 1
      {0, 2, 0},  // a cell beyond the frame
      {6, 0, 0},  // a sensor above 5, even where a frame exists
      {0, 0, 2},  // the vertex count itself: out of bounds
  };
  rt::log::Capture cap;
  TactilePoints out;
  map_taxels_to_points(layout, mesh, frames, out);
  EXPECT_EQ(out.points, (std::vector<Point3>{{4, 5, 6}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}}));
  EXPECT_EQ(out.values, (std::vector<float>{0.25f, 0, 0, 0.5f}));
  EXPECT_EQ(cap.count(rt::log::Level::Warn, "zarn_sdk::algorithms::tactile_point_cloud",
                      "taxel 3: vertex index 2 out of bounds, using origin"),
            1u);
  EXPECT_EQ(cap.records().size(), 1u);
}

TEST(TactilePoints, FirstFiveContactEntries) {
  std::vector<std::array<double, 4>> entries;
  for (int e = 0; e < 4; ++e) entries.push_back({e * 4.0, e * 4.0 + 1, e * 4.0 + 2, e * 4.0 + 3});
  EXPECT_FALSE(first_five_contact_entries(entries).has_value());
  entries.push_back({16, 17, 18, 19});
  entries.push_back({99, 99, 99, 99});
  auto five = first_five_contact_entries(entries);
  ASSERT_TRUE(five.has_value());
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ((*five)[i], static_cast<double>(i));
}

TEST(SharedStates, FlaggedRecordsOfANameShareTheFirstOnesState) {
  struct Record {
    std::string name;
    std::shared_ptr<int> state;
    bool share = false;
  };
  std::map<std::string, std::shared_ptr<int>> states;
  auto out = share_flagged_states<Record>({{"kf", std::make_shared<int>(1), true},
                                           {"kf", std::make_shared<int>(2), true},
                                           {"kf", std::make_shared<int>(3), false},
                                           {"other", std::make_shared<int>(4), true}},
                                          states);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].state, out[1].state);
  EXPECT_EQ(*out[1].state, 1);
  EXPECT_EQ(*out[2].state, 3) << "without the bit: its own";
  EXPECT_EQ(states.at("other"), out[3].state);
}

}  // namespace
}  // namespace support_test
}  // namespace zarn::sdk

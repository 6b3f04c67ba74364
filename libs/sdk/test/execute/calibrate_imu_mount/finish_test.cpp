// The IMU-mount run's finish: the stored meta and its merge with an earlier one, and writes that fail part-way or
// at the save, which leave every imu_mount.* value and the parameter file as they were.
#include "execute/executors/calibrate_imu_mount/finish.hpp"

#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include "execute/calibrate_imu_mount/scripted_io.hpp"

namespace zarn::sdk::calibrate_imu_mount::test {
namespace {

namespace fs = std::filesystem;

// Holds 14 keys: two per finger, three for the palm and the meta. Keys that these tests never
// write are included as well, so a stray write to one of them shows up in the comparison.
const std::vector<std::string> kMountKeys = [] {
  std::vector<std::string> out;
  for (auto f : kFingerNames) {
    out.push_back("imu_mount." + std::string(f) + ".r_dh_imu");
    out.push_back("imu_mount." + std::string(f) + ".r_rx_imu");
  }
  for (auto k : {"b_palm", "b_palm_emf", "b_palm_planted"}) out.push_back("imu_mount.palm." + std::string(k));
  out.push_back("imu_mount.meta");
  return out;
}();

// Takes a snapshot in the order of kMountKeys. An absent key is kept as nullopt, so a value left
// behind where none was before counts as a change.
std::vector<std::optional<ParamValue>> mount_values(const SdkParamStore& store) {
  std::vector<std::optional<ParamValue>> out;
  for (const auto& k : kMountKeys) out.push_back(store.get(k));
  return out;
}

// An earlier run as it would lie on disk: the index has one matrix and an outdated quality entry,
// and the ring has one matrix and a quality entry that a run on the index alone must not touch.
// The meta is JSON in a single-quoted TOML string, where its double quotes need no escapes.
const std::string kEarlierFile = R"([imu_mount]
meta = '{"quality":{"index":{"old":1},"ring":{"rx_n":7}},"source":"calibrate_imu_mount"}'

[imu_mount.index]
r_dh_imu = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]

[imu_mount.ring]
r_dh_imu = [0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
)";

// Starts each test from kEarlierFile: the base is set up first, then the file is written and
// loaded, and the loaded store replaces the one of the base.
class ImuMountFinish : public ScriptedRun {
 protected:
  void SetUp() override {
    ScriptedRun::SetUp();
    sdk::test::write_text(param_file(kUser, kSerial), kEarlierFile);
    auto loaded = param_store_load(kSerial, kUser, 1);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    store_ = *loaded;
  }

  ImuMountResults results() {
    ImuMountResults out;
    // Index and ring, the two fingers with values in kEarlierFile, so writing these results would
    // replace something in both.
    for (std::size_t f : {1u, 3u}) {
      algorithms::ImuMountJob job;
      job.kind = algorithms::ImuMountFingerJob{f};
      out.emplace(std::string(kFingerNames[f]), std::get<algorithms::ImuMountFingerResult>(*solved(job)));
    }
    return out;
  }
};

// Only the index is calibrated. Its quality entry is replaced as a whole, which is why "old" is
// gone, while the ring's entry comes over from the earlier meta unchanged.
TEST_F(ImuMountFinish, TheMetaKeepsEarlierStepsAndReplacesThisRunsOnes) {
  const auto r = run(params({{"fingers", typed_value_from_string("index")}, {"palm", typed_value_from_bool(false)}}));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto meta = nlohmann::ordered_json::parse(*store_->get_string("imu_mount.meta"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  // quality and source lead because the earlier meta already had them in that order: assigning to
  // an existing key of an ordered_json keeps its place, and new keys go to the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"quality", "source", "created", "sdk_version", "sn", "fingers", "palm",
                                            "rho", "grav_up_sign", "grav_rule"}));
  EXPECT_EQ(meta["quality"]["ring"], nlohmann::ordered_json::parse(R"({"rx_n":7})"));
  EXPECT_FALSE(meta["quality"]["index"].contains("old"));
  EXPECT_EQ(meta["quality"]["index"]["sep_deg"], 88.0);
  EXPECT_EQ(meta["quality"]["index"]["grav_weak"], true);
  EXPECT_EQ(meta["source"], "calibrate_imu_mount");
  EXPECT_EQ(meta["created"], "2025-12-19T16:30:00Z");
  EXPECT_EQ(meta["sdk_version"], "2026.10.12");
  EXPECT_EQ(meta["sn"], kSerial);
  EXPECT_EQ(meta["fingers"], nlohmann::ordered_json::parse(R"(["index"])"));
  EXPECT_EQ(meta["palm"], false);
  EXPECT_EQ(meta["rho"], 0.4);
  // The result's quality is this run's alone.
  EXPECT_FALSE(nlohmann::json::parse(r->summary)["quality"].contains("ring"));

  // The stored matrix is the rotation itself, row by row, and the file holds it after the run.
  algorithms::ImuMountJob job;
  job.kind = algorithms::ImuMountFingerJob{1};
  const auto expected = std::get<algorithms::ImuMountFingerResult>(*solved(job)).finger.r_dh_imu;
  // Loaded again from disk, since store_ would show the values even if they had never been saved.
  auto reloaded = param_store_load(kSerial, kUser, 1);
  ASSERT_TRUE(reloaded);
  const auto value = (*reloaded)->get("imu_mount.index.r_dh_imu");
  ASSERT_TRUE(value);
  const auto* list = value->get_if<ParamArray>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(*(*list)[i].as_number(), expected[i]);
  EXPECT_EQ((*reloaded)->get("imu_mount.ring.r_dh_imu"), store_->get("imu_mount.ring.r_dh_imu"));
}

// The three texts are no JSON at all, an object whose quality is a list, and a list at the top.
// None may stop the run.
TEST_F(ImuMountFinish, AnEarlierMetaThatIsNoObjectWithQualityIsIgnored) {
  for (const std::string& earlier : {std::string("not json"), std::string(R"({"quality":[1]})"), std::string("[]")}) {
    SCOPED_TRACE(earlier);
    ImuMountParams p;
    const auto entries = imu_mount_store_entries(results(), earlier, {"2025-12-19T16:30:00Z", kSerial, &p});
    // The meta is the last entry, after the matrices it describes.
    const auto meta = nlohmann::json::parse(std::get<std::string>(entries.params.back().second.storage()));
    // Two entries are those of this run, index and ring; anything carried over would make it more.
    EXPECT_EQ(meta["quality"].size(), 2u);
  }
}

// The entries are set one after another, so a failure part-way finds some already changed. They
// must be put back: the index's r_dh_imu to its earlier matrix, and its r_rx_imu, which had no
// value, to absent.
TEST_F(ImuMountFinish, ASetThatFailsAfterOthersSucceededPutsTheirValuesBack) {
  // "imu_mount.ring" holds a text: the ring's matrices cannot go below it, after the index's went in.
  const fs::path file = param_file(kUser, kSerial);
  auto table = sdk::test::parse_or_fail(kEarlierFile);
  auto& mount = *table.at("imu_mount").get_if<ParamTable>();
  mount.insert_or_assign("ring", ParamValue("junk"));
  // The changed table goes into a store in memory only, and the file keeps the earlier text, so
  // any write to it would be noticed.
  store_ = param_store_new(kSerial, kUser, 1, std::move(table));
  const auto before = mount_values(*store_);
  const auto file_before = sdk::test::read_text(file);
  ImuMountParams p;
  const auto entries = imu_mount_store_entries(results(), std::nullopt, {"t", kSerial, &p});
  // This order is what the test depends on: entries 0 and 1 belong to the index and go in, and
  // entry 2 is the first that meets the text under ring.
  ASSERT_EQ(entries.params[0].first, "imu_mount.index.r_dh_imu");
  ASSERT_EQ(entries.params[2].first, "imu_mount.ring.r_dh_imu");
  const auto r = write_imu_mount_entries(*store_, kUser, entries.params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 0x4307u);
  EXPECT_EQ(r.error().detail, "Invalid data: path conflict: expected table but found value") << r.error().detail;
  const auto after = mount_values(*store_);
  for (std::size_t i = 0; i < kMountKeys.size(); ++i) EXPECT_EQ(after[i], before[i]) << kMountKeys[i];
  EXPECT_EQ(sdk::test::read_text(file), file_before);
}

// Both failures hit the same store, and one snapshot taken before them is compared after them, so
// a value changed by either would be found.
TEST_F(ImuMountFinish, AFailedSetOrSaveLeavesEveryMountValueAndTheFileAsBefore) {
  const fs::path file = param_file(kUser, kSerial);
  ImuMountParams p;
  const auto entries = imu_mount_store_entries(results(), store_->get_string("imu_mount.meta"), {"t", kSerial, &p});
  const auto before = mount_values(*store_);
  const auto file_before = sdk::test::read_text(file);

  {
    SCOPED_TRACE("an undefined key among the entries");
    // A copy is changed, because the save below needs the entries without the undefined key.
    auto slipped = entries.params;
    // Position 2 is right after the two index entries, so good entries stand on both sides of the
    // undefined one.
    slipped.insert(slipped.begin() + 2, {"imu_mount.wrist.r_dh_imu", ParamValue(ParamArray{})});
    const auto r = write_imu_mount_entries(*store_, kUser, std::move(slipped));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0x4307u);
    EXPECT_EQ(r.error().detail, "Path not found: SDK parameter 'imu_mount.wrist.r_dh_imu' is not defined for this device");
  }
  {
    SCOPED_TRACE("a save that fails");
    fs::remove(file);
    sdk::test::write_text(file / "keep", "x");  // the file's name is taken by a directory: the rename fails
    // All sets succeed here and only the save fails, so the values have to be put back after a
    // complete change in memory.
    const auto r = write_imu_mount_entries(*store_, kUser, entries.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0x4307u);
    EXPECT_TRUE(r.error().detail.starts_with("save params: Internal error: failed to replace param file "))
        << r.error().detail;
    // With the earlier values back there is nothing left to save, so the store must not count as
    // changed.
    EXPECT_FALSE(store_->is_dirty());
    fs::remove_all(file);
    sdk::test::write_text(file, *file_before);
  }
  // Read before the store is given to another user below, which replaces its values.
  const auto after = mount_values(*store_);
  for (std::size_t i = 0; i < kMountKeys.size(); ++i) EXPECT_EQ(after[i], before[i]) << kMountKeys[i];
  EXPECT_EQ(sdk::test::read_text(file), file_before);
  {
    SCOPED_TRACE("another user");
    // The write still names the user the run began with, so it must be refused with the code for a
    // changed user, 0x4308, and not the one for a failed write.
    store_->rebind("bob", {});
    const auto r = write_imu_mount_entries(*store_, kUser, entries.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0x4308u);
    EXPECT_EQ(r.error().detail, "Internal error: SDK user changed during operation: expected 'tester', current 'bob'");
  }
}

}  // namespace
}  // namespace zarn::sdk::calibrate_imu_mount::test

// The manifest records as text, the path rules, run completeness and the bag contract.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "user_bundle/support.hpp"
#include "zarn/sdk/user/tactile_runs.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"

namespace zarn::sdk {
namespace manifest_test {  // its own names in the unity unit it shares
namespace {

// Runs literal inputs through the bundle functions and compares values and error texts, mostly
// from tables walked case by case. The JSON below is the accepted base document, and with()
// derives variants from it by one replacement, so a refusal can be traced to that edit. The
// manifest tests read such variants, then write a record built in code and read it back. The other
// tests pass names, path lists and encoded bags straight to the function under test. No test
// leaves state behind for another, so they can run in any order.
constexpr std::string_view kManifest = R"({
  "kind": "zarn_user_data",
  "manifestVersion": 3,
  "createdAt": "2026-01-01T00:00:00+00:00",
  "owner": {"sdkUserId": "u_1", "displayName": "Ann", "isDefault": false},
  "user": {"handModels": {"left": {"state": "present", "path": "user/hand-models/left_hand.urdf", "sha256": "ab"},
                          "right": {"state": "missing", "reason": "file_missing"}}},
  "devices": [{"deviceSn": "ZG1J000000000001",
               "tactile": {"shape": [24, 31], "pixels": 744, "model": {"state": "missing", "reason": "incomplete_pair"},
                           "params": {}, "runs": []},
               "bags": []}]
})";

// Works on a fresh copy and replaces the first match only. If `from` is not found, the test is
// marked as failed and the text comes back unchanged, so a reworded kManifest cannot quietly turn
// a case into a plain read.
std::string with(std::string_view from, std::string_view to) {
  std::string text(kManifest);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BundleManifest, ReadsWhatTheRecordsAllowAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string error;  // "" reads
  };
  // An added key, even with nested content, still reads, but a key given twice is refused,
  // `pixels` and `extra` alike. A null reason is accepted while a left-out `createdAt` is not.
  // 70000 is refused because a u16 ends at 65535.
  const Case cases[] = {
      {std::string(kManifest), ""},
      {with(R"("kind": "zarn_user_data",)", R"("kind": "zarn_user_data", "later": {"deep": [1]},)"), ""},
      {with(R"("right": {"state": "missing", "reason": "file_missing"})", R"("right": {"state": "missing", "reason": null})"), ""},
      {with(R"("createdAt": "2026-01-01T00:00:00+00:00",)", ""), "missing field `createdAt`"},
      {with(R"("state": "present")", R"("state": "lost")"), "unknown variant `lost`"},
      {with("[24, 31]", "[24, 31, 1]"), "trailing"},
      {with("[24, 31]", "[24, 70000]"), "u16"},
      {with(R"("pixels": 744)", R"("pixels": 744, "pixels": 744)"), "duplicate field `pixels`"},
      {with(R"("isDefault": false)", R"("isDefault": "no")"), "invalid type"},
      {with(R"("runs": [])", R"("runs": [{"state": "present", "name": "run_1", "extra": 1, "extra": 2}])"),
       "duplicate field `extra`"},
  };
  for (const auto& c : cases) {
    const auto m = read_bundle_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << "\n" << m.error();
    } else {
      // Must stop the test here, since the next line reads the error, which exists only when the
      // read failed. The match is on a part of the message, so text around it may change.
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    }
  }
  const auto m = read_bundle_manifest(std::string(kManifest)).value();
  EXPECT_EQ(m.user->hand_models.right.reason, ComponentReason::FileMissing);
  // A null reason reads as an empty optional rather than as some default reason.
  EXPECT_FALSE(read_bundle_manifest(with(R"("reason": "file_missing")", R"("reason": null)"))->user->hand_models.right.reason);
  // The reader keeps the order of the two numbers and does not insist on 24 by 31; a bag with
  // swapped dimensions is refused further down by count_bag_frames.
  EXPECT_EQ(read_bundle_manifest(with("[24, 31]", "[31, 24]"))->devices[0].tactile.shape[0], 31);
}

TEST(BundleManifest, WritesPrettyInDeclaredOrderWithAbsentFieldsLeftOut) {
  BundleManifest m;
  m.created_at = "2026-01-01T00:00:00+00:00";
  m.owner = {"", "Default", true};
  m.user = UserMeta{{{ComponentState::Present, std::nullopt, "user/hand-models/left_hand.urdf", "00"},
                     {ComponentState::Missing, ComponentReason::FileMissing, "user/hand-models/right_hand.urdf", {}}}};
  DeviceManifest d{.device_sn = "ZG1J000000000001"};
  d.tactile.params.sensitivity = 2.0;
  m.devices.push_back(d);
  const std::string text = bundle_manifest_text(m);
  // The prefix is 2 + 28 + 24 + 16 = 70 characters, line breaks and indents included. Kind and
  // version are not set above, so this also pins their defaults.
  EXPECT_EQ(text.substr(0, 70), "{\n  \"kind\": \"zarn_user_data\",\n  \"manifestVersion\": 3,\n  \"createdAt\": \"");
  EXPECT_NE(text.back(), '\n');
  // The right hand model has no hash and the params hold only a sensitivity, so a writer that
  // printed empty fields would show a null here.
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"ik\""), std::string::npos);
  EXPECT_NE(text.find("\"sensitivity\": 2.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"shape\": [\n"), std::string::npos);
  EXPECT_LT(text.find("\"deviceSn\""), text.find("\"tactile\""));
  EXPECT_LT(text.find("\"tactile\""), text.find("\"bags\""));
  EXPECT_EQ(read_bundle_manifest(text)->devices[0].tactile.params.sensitivity, 2.0);

  // A sensitivity that is not finite is the one null, and reads back as absent.
  m.devices[0].tactile.params.sensitivity = std::numeric_limits<double>::infinity();
  const std::string inf = bundle_manifest_text(m);
  EXPECT_NE(inf.find("\"sensitivity\": null"), std::string::npos) << inf;
  EXPECT_FALSE(read_bundle_manifest(inf)->devices[0].tactile.params.sensitivity);
}

TEST(BundlePaths, SegmentsAreOnePlainComponent) {
  // Inner spaces and non-ASCII names pass. The UTF-8 form of the last name contains bytes such as
  // 0x90 and 0x8D, so a check that refused bytes from 0x80 to 0x9F one by one would wrongly reject
  // it.
  for (std::string_view ok : {"ZG1J000000000001", "run_20260101T000000Z", "a b", "名前"}) {
    EXPECT_TRUE(check_path_segment(ok)) << ok;
  }
  // The last entry is the control character U+0085 encoded as two bytes, which has to be
  // recognised as a character, unlike the tab and 0x7F, which are single bytes.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a\tb", "a\x7f", "a\xc2\x85"}) {
    const auto r = check_path_segment(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SdkErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, "unsafe path segment: " + std::string(bad));
  }
}

TEST(BundlePaths, ZipEntriesAreSanitizedOrRefused) {
  // Single dots and empty parts are dropped, so "./" becomes an empty name and still counts as a
  // success; a caller has to expect that.
  const std::pair<std::string_view, std::string_view> sanitized[] = {
      {"./user/hand-models/left_hand.urdf", "user/hand-models/left_hand.urdf"},
      {"manifest.json", "manifest.json"},
      {"devices/", "devices"},
      {"a/./b//c", "a/b/c"},
      {"./", ""},
  };
  for (const auto& [in, out] : sanitized) EXPECT_EQ(sanitize_zip_entry(in).value(), out) << in;
  // A parent step is refused, not resolved: "a/../b" fails although it would end up at "b". A
  // leading slash is refused too, so "//server/x" is not collapsed to "server/x" the way the inner
  // double slash above is.
  for (std::string_view bad : {"/x", "../x", "a/../b", "a/..", "C:/x", "c:x", "a\\b", "//server/x"}) {
    const auto r = sanitize_zip_entry(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SdkErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, "unsafe zip entry: " + std::string(bad));
  }
  EXPECT_EQ(device_entry_name("SN", "tactile/contact.npz"), "devices/SN/tactile/contact.npz");
  EXPECT_EQ(user_hand_model_entry(Handedness::Right), "user/hand-models/right_hand.urdf");
  EXPECT_EQ(hand_model_component_name(Handedness::Left), "hand_model.left");
}

TEST(TactileRuns, CompleteWhenNamedAsARunWithAllFourSteps) {
  using P = std::vector<std::filesystem::path>;
  // None of these files is created; a run has to be judged complete from its name and the bag
  // paths alone.
  const P four{"d/step1_a.bag", "d/step2_a.bag", "d/step3_a.bag", "d/step4_a.bag"};
  P with_extra = four;
  with_extra.push_back("d/extra.bag");
  // Further bags do no harm, but each step needs its own. "step40.bag" does not stand in for step
  // 4, and neither does a step 4 file ending in .txt.
  const struct {
    std::string_view name;
    P bags;
    bool complete;
  } cases[] = {
      {"run_x", four, true},
      {"run_x", with_extra, true},
      {"run_x.partial", four, false},
      {"walk_x", four, false},
      {"run_x", {"d/step1_a.bag", "d/step2_a.bag", "d/step4_a.bag"}, false},
      {"run_x", {"d/step1_a.bag", "d/step2_a.bag", "d/step3_a.bag", "d/step4_a.txt"}, false},
      {"run_x", {"d/step1_a.bag", "d/step2_a.bag", "d/step3_a.bag", "d/step40.bag"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complete_tactile_run(c.name, c.bags), c.complete) << c.name;
}

TEST(BagFrames, CountsAValidBagAndNamesTheFirstBrokenRule) {
  EXPECT_EQ(count_bag_frames(test::bag_bytes(3)).value(), 3u);
  // Starts from a valid bag of 2 frames, with 2 * 20 = 40 joint values and 2 * 744 = 1488
  // pressures, and applies the change before encoding. Each caller breaks one rule, so the message
  // cannot come from another one.
  const auto broken = [](auto change) {
    tactile_calibrator::TactileBag bag;
    bag.frames = 2;
    bag.t = {0.0, 0.1};
    bag.qpos.assign(40, 0.0);
    bag.pressure.assign(1488, 0.0F);
    change(bag);
    return count_bag_frames(glove::encode_tactile_bag(bag)).error();
  };
  EXPECT_EQ(broken([](auto& b) { b.schema = "other"; }), "bag schema other != zarnhand_nc");
  // 31 * 24 is 744 as well, so the pressure length still fits and only a check of the dimensions
  // themselves can notice the swap.
  EXPECT_EQ(broken([](auto& b) { b.rows = 31, b.cols = 24; }), "bag tactile dims 31x24 != expected 24x31");
  EXPECT_EQ(broken([](auto& b) { b.t.pop_back(); }), "bag t len 1 != frames 2");
  EXPECT_EQ(broken([](auto& b) { b.qpos.pop_back(); }), "bag qpos len 39 != frames*20 = 40");
  EXPECT_EQ(broken([](auto& b) { b.pressure.resize(1536); }), "bag pressure len 1536 != frames*744 = 1488");
  const std::vector<std::uint8_t> garbage{0xFF, 0xFF};
  // Only the start of the message is fixed here; the rest may vary with the decoder.
  EXPECT_TRUE(count_bag_frames(garbage).error().starts_with("bag decode failed: ")) << count_bag_frames(garbage).error();
}

}  // namespace
}  // namespace manifest_test
}  // namespace zarn::sdk

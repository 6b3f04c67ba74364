// The hand-model calibration's algorithm data: read back with zlib and OpenSSL as an outside reader would.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <zarn/nlohmann_json.hpp>

#include "telemetry/algorithm_data/ik_calibration.hpp"
#include "telemetry/zlib_reader.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::telemetry::algorithm_data {
namespace algorithm_data_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPose;
using core::schemas::EmfPoseArray;

std::vector<std::uint8_t> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<EmfPoseArray> frames(std::uint32_t n) {
  std::vector<EmfPoseArray> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    EmfPoseArray f;
    f.header = {i, 1'000'000ull * i, "emf"};
    EmfPose p;
    p.confidence = 0.25f * static_cast<float>(i);
    f.poses = {p, p};
    out.push_back(f);
  }
  return out;
}

ActionFrames six_actions() {
  ActionFrames a;
  // Inserted out of order on purpose: the record lists them sorted.
  for (const char* name : {"pinch_ring", "flat_open", "pinch_index", "four_finger_bend_90", "pinch_pinky", "pinch_middle"}) {
    a[name] = frames(static_cast<std::uint32_t>(a.size() + 1));
  }
  return a;
}

TEST(IkCalibrationData, EachActionDecodesBackToItsFrames) {
  const auto actions = six_actions();
  rt::log::Capture cap;
  auto record = build_ik_calibration_data("Alice", "cal-1", actions);
  ASSERT_TRUE(record) << record.error().message();
  std::vector<std::string> keys;
  for (const auto& [name, text] : record->action_data) {
    keys.push_back(name);
    const auto gz = from_base64(text);
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(gz[3], 0) << "no name, no comment, no extra field";
    EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0) << "modification time 0";
    const auto postcard = test::gunzip_with_zlib(gz);
    auto decoded = core::deserialize_postcard<std::vector<EmfPoseArray>>(postcard);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, actions.at(name)) << name;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle",
                                            "pinch_pinky", "pinch_ring"}));
  EXPECT_TRUE(cap.contains(rt::log::Level::Debug, kTarget, "data.ik_calibration encoded action=flat_open postcard_bytes="));

  auto empty = encode_calibration_action({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(test::gunzip_with_zlib(from_base64(empty->base64)), std::vector<std::uint8_t>{0});
  EXPECT_EQ(empty->postcard_bytes, 1u);
  EXPECT_EQ(empty->base64.size() % 4, 0u) << "padded";
}

TEST(IkCalibrationData, OnlyTheSixActionsAreAccepted) {
  auto five = six_actions();
  five.erase("pinch_ring");
  auto seven = six_actions();
  seven["wave"] = {};
  const std::string expected =
      "unexpected calibration action set: expected [\"flat_open\", \"four_finger_bend_90\", \"pinch_index\", "
      "\"pinch_middle\", \"pinch_pinky\", \"pinch_ring\"], got ";
  EXPECT_EQ(build_ik_calibration_data("p", "c", five).error().message(),
            expected + "[\"flat_open\", \"four_finger_bend_90\", \"pinch_index\", \"pinch_middle\", \"pinch_pinky\"]");
  EXPECT_EQ(build_ik_calibration_data("p", "c", seven).error().message(),
            expected +
                "[\"flat_open\", \"four_finger_bend_90\", \"pinch_index\", \"pinch_middle\", \"pinch_pinky\", "
                "\"pinch_ring\", \"wave\"]");
  EXPECT_EQ(record_ik_calibration("p", "c", five, "SN").error().kind, AlgorithmDataError::Kind::ActionSet);
}

TEST(IkCalibrationData, TheSizeLimitIsOnTheCompactJsonText) {
  IkCalibration record{std::string(64, 'a'), std::string(64, 'b'), {{"flat_open", ""}}};
  const std::size_t bare = nlohmann::ordered_json({{"profile_ref", record.profile_ref},
                                                   {"calibration_ref", record.calibration_ref},
                                                   {"action_data", {{"flat_open", ""}}}})
                               .dump()
                               .size();
  record.action_data["flat_open"] = std::string(kIkCalibrationLimit - bare, 'A');
  EXPECT_TRUE(ik_calibration_fits_limit(record)) << "exactly 905216 bytes";
  record.action_data["flat_open"] += 'A';
  EXPECT_FALSE(ik_calibration_fits_limit(record)) << "905217 bytes";
  EXPECT_EQ((AlgorithmDataError{AlgorithmDataError::Kind::TooLarge, {}}).message(),
            "algorithm data event exceeds the 900 KiB soft limit");
}

std::string hex(const unsigned char* d, std::size_t n) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

TEST(IkCalibrationData, ReferencesAreSaltedAndStable) {
  const std::string salt(32, '\x5a');
  const auto a = calibration_refs("Alice", "cal-1", salt);
  EXPECT_EQ(a.profile_ref, calibration_refs("Alice", "cal-2", salt).profile_ref);
  EXPECT_NE(a.calibration_ref, calibration_refs("Alice", "cal-2", salt).calibration_ref);
  EXPECT_NE(a.profile_ref, calibration_refs("Alice", "cal-1", std::string(32, '\x01')).profile_ref);

  // The independent computation: SHA-256(salt || profile), then SHA-256(digest || calibration).
  unsigned char d[32], c[32];
  const std::string salted = salt + "Alice";
  SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), d);
  std::string chained(reinterpret_cast<const char*>(d), 32);
  chained += "cal-1";
  SHA256(reinterpret_cast<const unsigned char*>(chained.data()), chained.size(), c);
  EXPECT_EQ(a.profile_ref, hex(d, 32));
  EXPECT_EQ(a.calibration_ref, hex(c, 32));
  unsigned char plain[32];
  SHA256(reinterpret_cast<const unsigned char*>("Alice"), 5, plain);
  EXPECT_NE(calibration_refs("Alice", "cal-1").profile_ref, hex(plain, 32)) << "never the unsalted digest";
  EXPECT_EQ(calibration_refs("Alice", "cal-1").profile_ref, calibration_refs("Alice", "cal-9").profile_ref);
}

}  // namespace
}  // namespace algorithm_data_test
}  // namespace zarn::sdk::telemetry::algorithm_data

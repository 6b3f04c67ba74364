// The upgrade records and texts: error descriptions, node names, the failed-node table, the bundle target and its
// reply, the chunking of an image, the resource check, the capability clamp and the phase percentages.

#include <gtest/gtest.h>

#include "zarn/core/postcard.hpp"
#include "zarn/sdk/execute/upgrade_protocol.hpp"

namespace zarn::sdk {
namespace protocol_test {  // its own names in the unity unit it shares
namespace {

using Bytes = std::vector<std::uint8_t>;

// The number in the text is hexadecimal while the table's codes are mostly decimal: 256 prints as
// 0x0100 and 19 as 0x0013. Code 5 shows the zero padding, 0xABCD the upper-case digits. A code
// without a text of its own still prints its number, which keeps it apart from nullopt, where
// there is no number to print.
TEST(UpgradeProtocol, ErrorDescriptionsPrintTheCodeInFourUpperCaseDigits) {
  const std::pair<std::optional<std::uint16_t>, const char*> cases[] = {
      {256, "Device could not parse the firmware bundle (code=0x0100)"},
      {19, "Unknown error (code=0x0013)"},
      {5, "Upgrade timeout (code=0x0005)"},
      {512, "Device found no module for the target node type in the bundle (code=0x0200)"},
      {0xABCD, "Unknown error (code=0xABCD)"},
      {std::nullopt, "Unknown error (no error code)"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(upgrade_error_description(code), want);
  // The message is the bare text, without the code suffix that the description appends. Zero
  // counts as an unknown error here, not as success.
  EXPECT_EQ(upgrade_error_message(12), "Slave upgrade failed (joint/tactile node failure)");
  EXPECT_EQ(upgrade_error_message(0), "Unknown error");
}

// A node's bit number is 5 * finger + position, both counted from zero, while the printed N counts
// from one. Bit 7 is 5 * 1 + 2, so finger 1, position 2, printed as B1N3.
TEST(UpgradeProtocol, NodeNamesFollowFingerAndPosition) {
  EXPECT_EQ(node_list((1u << 0) | (1u << 4)), "thumb_S1 (B0N1), thumb_tactile (B0N5)");
  EXPECT_EQ(node_display_name(7), "index_S3 (B1N3)");
  EXPECT_EQ(node_display_name(24), "pinky_tactile (B4N5)");
  EXPECT_EQ(node_list(0), "");
  EXPECT_EQ(node_list(0xFFFFFFFF), node_list(kAllNodesBitmap)) << "bits above 24 name no node";
  // Names are joined by commas and hold none themselves, so 19 commas mean 20 names.
  EXPECT_EQ(std::ranges::count(node_list(kDefaultNodeBitmap), ','), 19) << "20 joints";
}

TEST(UpgradeProtocol, FailedNodeListReadsOnlyWholeFailedRecords) {
  // Four bytes stand before the first record. The parser has to skip them whatever their values,
  // and a payload shorter than this holds no table.
  const Bytes head = {4, 3, 1, 2};
  // Builds a payload as head, then whole records, then an optional tail that need not be a whole
  // record.
  auto table = [&](std::initializer_list<Bytes> records, Bytes tail = {}) {
    Bytes out = head;
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // A record is six bytes: board, node, state, one byte that does not show in the text, then the
  // code in little-endian order. Here 0x0C, 0x00 reads as 0x000C, and in failed2 below 0x34, 0x12
  // reads as 0x1234. The state 0xF0 is what marks a record as failed.
  const Bytes failed = {1, 3, 0xF0, 0, 0x0C, 0x00};
  const Bytes done = {0, 1, 0x02, 0, 0, 0};
  const Bytes failed2 = {4, 5, 0xF0, 9, 0x34, 0x12};
  struct Case {
    const char* what;
    Bytes payload;
    std::optional<std::string> want;
  };
  // A table without failures gives nullopt, not an empty string, so a caller can test the result
  // itself. The five-byte tail starts like a failed record but is one byte short, and it must not
  // be read past its end.
  const Case cases[] = {
      {"3 bytes hold no table", {4, 3, 1}, std::nullopt},
      {"the head alone", head, std::nullopt},
      {"no failed record", table({done, done}), std::nullopt},
      {"one failed among done", table({done, failed}), "B1N3 (code=0x000C)"},
      {"two failed", table({failed, done, failed2}), "B1N3 (code=0x000C), B4N5 (code=0x1234)"},
      {"a trailing partial record is ignored", table({failed}, {4, 5, 0xF0, 0, 1}), "B1N3 (code=0x000C)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_node_list(c.payload), c.want) << c.what;
}

TEST(UpgradeProtocol, BundleTargetIsEightLittleEndianBytesInAByteVector) {
  const BundleUpgradeTarget t{.device_type = 0x0102, .bitmap = 0x00F7BDEF, .upgrade_self = true};
  // The device type 0x0102 becomes 02 01 and the bitmap 0x00F7BDEF becomes EF BD F7 00, low byte
  // first. The leading 2 does not come from the target's fields, and the final byte is the
  // self-upgrade flag.
  const std::array<std::uint8_t, 8> want = {2, 0x02, 0x01, 0xEF, 0xBD, 0xF7, 0x00, 1};
  EXPECT_EQ(bundle_target_bytes(t), want);
  // The payload puts the length 8 in front of the same eight bytes, as postcard does for a byte
  // vector.
  const auto payload = bundle_target_payload({.device_type = 0, .bitmap = kMagicNodeBitmap, .upgrade_self = false});
  EXPECT_EQ(payload, (Bytes{8, 2, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}));

  // The comparison is exact: case, a trailing newline or an extra letter all refuse the reply. An
  // empty reply counts as accepted.
  const std::pair<std::string_view, bool> replies[] = {{"ok", true}, {"", true}, {"OK", false}, {"ok\n", false},
                                                       {"o", false}, {"nok", false}};
  for (const auto& [text, accepted] : replies) {
    const Bytes reply(text.begin(), text.end());
    EXPECT_EQ(bundle_reply_accepted(reply), accepted) << '"' << text << '"';
  }
}

TEST(UpgradeProtocol, ChunksCarryTheSizeFirstAndTheLastFlagLast) {
  // 2801 is 2 * 1400 + 1, so the last chunk carries a single byte and the rounding up of the count
  // is tested at its edge.
  Bytes image(2801);
  // The pattern repeats every 256 bytes, and 1400 is no multiple of that: chunk 0 starts with 0
  // and chunk 1 with 72. Swapped chunks would therefore show in the joined image.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(upgrade_chunk_count(image.size(), 1400), 3u);
  Bytes joined;
  const std::size_t sizes[] = {1400, 1400, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto r = upgrade_data_request(image, 1400, i);
    EXPECT_EQ(r.data.size(), sizes[i]) << i;
    EXPECT_EQ(r.offset, i * 1400) << i;
    // Only the first request announces the total size; the later ones carry 0 there.
    EXPECT_EQ(r.total_size, i == 0 ? 2801u : 0u) << i;
    EXPECT_EQ(r.is_last, i == 2) << i;
    joined.insert(joined.end(), r.data.begin(), r.data.end());
  }
  EXPECT_EQ(joined, image);

  const Bytes small = {1, 2, 3};
  // An image smaller than one chunk gives a request that is first and last at once, so it has both
  // the total size and the last flag.
  EXPECT_EQ(upgrade_data_request(small, 1400, 0),
            (core::schemas::UpgradeDataRequest{.total_size = 3, .offset = 0, .data = small, .is_last = true}));
  // An exact multiple must not add an empty chunk at the end.
  EXPECT_EQ(upgrade_chunk_count(2800, 1400), 2u);
}

TEST(UpgradeProtocol, ResourceCheckNamesTheFirstMissingInItsOrder) {
  using V = std::vector<std::string>;
  // With nothing offered the answer is upgrade_data, so that name is checked before the other two.
  // The order of the offered names plays no part, and only one missing name is reported even when
  // several are absent.
  const std::pair<V, std::optional<std::string>> cases[] = {
      {{"upgrade_control", "upgrade_status", "upgrade_data"}, std::nullopt},
      {{}, "upgrade_data"},
      {{"upgrade_data", "upgrade_control"}, "upgrade_status"},
      {{"upgrade_status", "upgrade_data"}, "upgrade_control"},
  };
  for (const auto& [names, missing] : cases) {
    const auto r = check_upgrade_resources(names);
    if (!missing) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    // The assertion has to come before the error is read, because a result that holds a value has
    // no error to read.
    ASSERT_FALSE(r.has_value()) << *missing;
    EXPECT_EQ(r.error().kind, SdkErrorKind::PathNotFound);
    EXPECT_EQ(r.error().text, *missing);
  }
}

TEST(UpgradeProtocol, CapabilityClampPhasesAndStateTexts) {
  // The accepted range is 1 to 30: 0 is raised to 1 and 45 is cut to 30.
  const std::pair<std::uint32_t, std::uint32_t> clamps[] = {{0, 1}, {1, 1}, {7, 7}, {30, 30}, {45, 30}};
  for (auto [in, want] : clamps) EXPECT_EQ(clamp_poll_failures(in), want) << in;
  // The value 45 lies above the clamp on purpose: encoding writes the field as it is, and the
  // clamp is a separate step. Both values are below 128, so each varint takes one byte.
  const core::schemas::UpgradeCapability cap{.version = 1, .max_poll_failures = 45};
  std::vector<std::uint8_t> wire;
  core::serialize_postcard(cap, wire);
  EXPECT_EQ(wire, (Bytes{1, 45})) << "u16 then u32, both varints";

  // The bases do not decrease from phase to phase, which lets a progress bar run forward only. The
  // distance to the next base is the room a phase has for its own progress, such as 10 to 45 for
  // the transfer.
  const std::pair<UpgradePhase, int> bases[] = {
      {UpgradePhase::Idle, 0},           {UpgradePhase::Preparing, 0},     {UpgradePhase::WaitingErase, 3},
      {UpgradePhase::Transferring, 10},  {UpgradePhase::WaitingDevice, 45}, {UpgradePhase::WaitingReboot, 85},
      {UpgradePhase::WaitingStable, 95}, {UpgradePhase::Done, 100},
  };
  for (auto [phase, want] : bases) EXPECT_EQ(phase_base_percent(phase), want) << upgrade_phase_name(phase);
  EXPECT_EQ(upgrade_state_text(UpgradeState::WaitingForReboot), "Waiting for reboot");
  EXPECT_EQ(upgrade_state_text(UpgradeState::Stabilising), "Stabilising");
  EXPECT_EQ(upgrade_state_inner_name(core::schemas::UpgradeStateInner::Completed), "Completed");
}

}  // namespace
}  // namespace protocol_test
}  // namespace zarn::sdk

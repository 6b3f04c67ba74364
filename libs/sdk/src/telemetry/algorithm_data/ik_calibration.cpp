// The algorithm data of a hand-model calibration (ik_calibration.hpp).
#include "telemetry/algorithm_data/ik_calibration.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <zarn/nlohmann_json.hpp>

#include "telemetry/digest.hpp"
#include "telemetry/gzip.hpp"
#include "telemetry/text.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/support/install_salt.hpp"

namespace zarn::sdk::telemetry::algorithm_data {
namespace {

// In ascending order, as the error text lists them.
constexpr std::array<std::string_view, 6> kActions = {"flat_open",   "four_finger_bend_90", "pinch_index",
                                                      "pinch_middle", "pinch_pinky",         "pinch_ring"};

// The opening bracket is already one character, so a size above 1 means that an item precedes and
// a comma is due. Two names give ["a", "b"], and no names give [].
template <class Names>
std::string quoted_list(const Names& names) {
  std::string out = "[";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += n;
    out += '"';
  }
  return out + "]";
}

// Every 3 input bytes, or part of 3, become 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator and
// needs no extra room.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock counts in int: a single call per 3 GiB is far beyond the record's limit.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The compact text whose length is held against the limit. The ordered JSON type keeps the
// top-level fields in the order they are set here.
std::string record_json(const IkCalibration& record) {
  nlohmann::ordered_json j;
  j["profile_ref"] = record.profile_ref;
  j["calibration_ref"] = record.calibration_ref;
  j["action_data"] = nlohmann::ordered_json::object();
  for (const auto& [name, text] : record.action_data) j["action_data"][name] = text;
  return j.dump();
}

}  // namespace

std::string AlgorithmDataError::message() const {
  switch (kind) {
    case Kind::Postcard: return "postcard encode failed: " + detail;
    case Kind::Gzip: return "gzip encode failed: " + detail;
    case Kind::ActionSet: return "unexpected calibration action set: " + detail;
    case Kind::TooLarge: return "algorithm data event exceeds the 900 KiB soft limit";
    case Kind::BlockingTask: return "blocking task failed: " + detail;
  }
  return detail;
}

// Serialises, compresses and then encodes one action's frames. Both byte counts are taken before
// Base64, so they describe the binary forms; build_ik_calibration_data logs them beside the text
// length.
std::expected<EncodedAction, AlgorithmDataError> encode_calibration_action(
    const std::vector<core::schemas::EmfPoseArray>& frames) {
  // A growable buffer: the postcard form cannot fail here.
  std::vector<std::uint8_t> postcard;
  core::serialize_postcard(frames, postcard);
  auto gz = gzip_bytes(postcard, 1);
  if (!gz) return std::unexpected(AlgorithmDataError{AlgorithmDataError::Kind::Gzip, gz.error()});
  return EncodedAction{base64(*gz), postcard.size(), gz->size()};
}

// The calibration digest is chained on the profile digest, so the same calibration text under two
// profiles gives two unrelated references. Changing the salt, the order or the hashing would
// change the references for the same texts and break their link with earlier records.
CalibrationRefs calibration_refs(std::string_view profile, std::string_view calibration, std::string_view salt) {
  std::string salted(salt);
  salted += profile;
  const Sha256 d = sha256(salted);
  // Chains the 32 raw digest bytes, not their 64 hexadecimal characters.
  std::string chained(reinterpret_cast<const char*>(d.data()), d.size());
  chained += calibration;
  const Sha256 c = sha256(chained);
  return {lower_hex(d.data(), d.size()), lower_hex(c.data(), c.size())};
}

CalibrationRefs calibration_refs(std::string_view profile, std::string_view calibration) {
  return calibration_refs(profile, calibration, install_salt());
}

// A record of exactly the limit still fits. Each call serialises the whole record to measure it.
bool ik_calibration_fits_limit(const IkCalibration& record) {
  return record_json(record).size() <= kIkCalibrationLimit;
}

std::expected<IkCalibration, AlgorithmDataError> build_ik_calibration_data(std::string_view profile,
                                                                          std::string_view calibration,
                                                                          const ActionFrames& actions) {
  // The map iterates in ascending name order, the order of kActions, so one element-by-element
  // comparison catches missing, extra and misspelt actions alike. The views point into the map's
  // keys and copy no text.
  std::vector<std::string_view> got;
  for (const auto& [name, frames] : actions) got.push_back(name);
  if (!std::ranges::equal(got, kActions)) {
    return std::unexpected(AlgorithmDataError{AlgorithmDataError::Kind::ActionSet,
                                              "expected " + quoted_list(kActions) + ", got " + quoted_list(got)});
  }
  auto refs = calibration_refs(profile, calibration);
  IkCalibration record{std::move(refs.profile_ref), std::move(refs.calibration_ref), {}};
  // The first action that fails to compress ends the build, and no partial record is returned. An
  // action with an empty frame list passes the check above and is encoded like the others.
  for (const auto& [name, frames] : actions) {
    auto encoded = encode_calibration_action(frames);
    if (!encoded) return std::unexpected(encoded.error());
    rt::log::debug(kTarget,
                   "data.ik_calibration encoded action={} postcard_bytes={} gzip_bytes={} base64_bytes={}", name,
                   encoded->postcard_bytes, encoded->gzip_bytes, encoded->base64.size());
    // Moves the text out, so the log call that reads its size has to come first.
    record.action_data.emplace(name, std::move(encoded->base64));
  }
  // The limit applies to the record as a whole, so it can be checked only once every action is in.
  if (!ik_calibration_fits_limit(record)) return std::unexpected(AlgorithmDataError{AlgorithmDataError::Kind::TooLarge, {}});
  return record;
}

// Emits only a complete record within the limit; on an error nothing is emitted and the caller
// gets the reason.
std::expected<void, AlgorithmDataError> record_ik_calibration(std::string_view profile, std::string_view calibration,
                                                              const ActionFrames& actions, std::string_view serial) {
  auto record = build_ik_calibration_data(profile, calibration, actions);
  if (!record) return std::unexpected(record.error());
  emit_ik_calibration(std::move(*record), serial);
  return {};
}

}  // namespace zarn::sdk::telemetry::algorithm_data

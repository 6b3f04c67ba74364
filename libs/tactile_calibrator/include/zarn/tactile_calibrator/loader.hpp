#pragma once
// Deciding whether a model directory may be used, and loading it. The loader only reads: every
// half-written, inconsistent or unmarked directory is refused, never repaired.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/tactile_calibrator/error.hpp"
#include "zarn/tactile_calibrator/mlp_fast.hpp"

namespace zarn::tactile_calibrator {

struct ContactModelPaths {
  std::filesystem::path safetensors;
  std::filesystem::path npz;
};

struct ContactNpz {
  std::vector<float> z_threshold;         // kTactilePixels
  std::vector<std::uint8_t> valid_mask;   // kTactilePixels, nonzero = taxel in use
  std::vector<double> state_mean;         // kStateDim
  std::vector<double> state_std;          // kStateDim
  std::vector<float> bias_offset;         // kTactilePixels
  float thr_scale_user = 1.0F;            // clamped to 0.3 ... 2.0
};

struct ContactModel {
  ContactNpz npz;
  std::shared_ptr<const BaselineMlpFast> network;  // shared by every inference state of the glove
};

struct ContactModelSummary {
  bool loaded = false;
  bool threshold_ok = false;  // some z_threshold entry is finite
  std::uint64_t alive_taxels = 0;
};

// Directories are absolute paths as text; a relative one answers "no model" without touching the
// file system. "No model" is nullopt, never an error.
Result<std::optional<ContactModelPaths>> load_contact_model(std::string_view dir);
Result<std::optional<ContactModel>> load_trained_contact_model(std::string_view dir);
Result<std::optional<ContactNpz>> load_contact_npz(std::string_view dir);

Result<ContactModel> contact_model_from_bytes(std::span<const std::uint8_t> safetensors, std::span<const std::uint8_t> npz);
Result<ContactNpz> parse_contact_npz(std::span<const std::uint8_t> npz);

// true: a regular file; false: nothing there; symbolic links and special files are refused.
Result<bool> check_artifact_file(const std::filesystem::path& path);

Result<ContactModelSummary> contact_model_summary(std::string_view dir);

ContactNpz untrained_contact_npz();
ContactModel untrained_contact_model();

}  // namespace zarn::tactile_calibrator

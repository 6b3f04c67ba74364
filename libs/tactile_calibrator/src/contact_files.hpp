#pragma once
// What the loader needs of the model-directory code beyond its public form.

#include <filesystem>

#include "zarn/tactile_calibrator/contact_info.hpp"

namespace zarn::tactile_calibrator::detail {

struct DataFiles {
  Bytes safetensors;
  Bytes npz;
};

// verify_contact_entries, keeping the bytes it compared so that the caller uses exactly those.
Result<EntryCheck> verify_contact_entries(const ContactInfo& info, const std::filesystem::path& dir, DataFiles* keep);

std::error_code errno_code();

}  // namespace zarn::tactile_calibrator::detail

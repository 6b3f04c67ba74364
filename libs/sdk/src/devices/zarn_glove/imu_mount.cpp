#include "devices/zarn_glove/imu_mount.hpp"

#include <string>

#include "params/toml_text.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;

// Exactly nine numbers, integers taken as floats; anything else is no matrix.
std::optional<ImuMountMatrix> mount_matrix_of(const std::optional<ParamValue>& value) {
  const ParamArray* list = value ? value->get_if<ParamArray>() : nullptr;
  if (list == nullptr || list->size() != 9) return std::nullopt;
  ImuMountMatrix m{};
  for (std::size_t i = 0; i < 9; ++i) {
    const auto n = (*list)[i].as_number();
    if (!n) return std::nullopt;
    m[i] = *n;
  }
  return m;
}

// The side's default text as a table, read once; an empty table if it ever failed to read.
const ParamTable& default_table(Handedness side) {
  static const auto read = [](Handedness s) { return read_toml_document(imu_mount_default_text(s)).value_or(ParamTable{}); };
  static const ParamTable left = read(Handedness::Left);
  static const ParamTable right = read(Handedness::Right);
  return side == Handedness::Right ? right : left;
}

}  // namespace

std::optional<ImuMountMatrix> imu_mount_param(const SdkParamStore& store, Handedness side, std::string_view key) {
  const std::string name = "imu_mount." + std::string(key);
  if (auto m = mount_matrix_of(store.get(name))) {
    log::info(kImuMountTarget, "imu_mount: {} <- user store params/{}.toml", key, store.serial());
    return m;
  }
  if (auto m = mount_matrix_of(param_table_get_path(default_table(side), name))) {
    log::info(kImuMountTarget,
              "imu_mount: {} <- built-in {}-hand default (glove {}; not calibrated; run calibrate_imu_mount for best "
              "accuracy)",
              key, to_string(side), store.serial());
    return m;
  }
  return std::nullopt;
}

}  // namespace zarn::sdk::glove

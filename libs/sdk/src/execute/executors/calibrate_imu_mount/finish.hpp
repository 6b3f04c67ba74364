#pragma once
// The end of a successful run: the quality record of each step, the parameters it stores (the matrices row by row,
// then "imu_mount.meta" with the quality of earlier runs kept for steps not calibrated now), written with one
// set_many so that a failed set or save leaves the store and the file as they were, and the run's result.
//
//   auto entries = imu_mount_store_entries(results, previous_meta, meta_fields);
//   if (auto ok = write_imu_mount_entries(*store, user, entries.params); !ok) ...   // 0x4307 / 0x4308

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "algorithms/kf_calib.hpp"
#include "execute/executors/calibrate_imu_mount/params.hpp"
#include "zarn/sdk/execute/typed_value.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::sdk::calibrate_imu_mount {

// A step's solved mounting: a finger's two rotations, or the palm's.
using ImuMountStepResult = std::variant<algorithms::ImuMountFingerResult, algorithms::PalmMountCalib>;
// By step name, in name order.
using ImuMountResults = std::map<std::string, ImuMountStepResult>;

// The quality record of the stored meta and of the run's result.
nlohmann::ordered_json quality_record(const ImuMountStepResult& result);
// The figures of the "step_done" event: numbers f64, counts u32 (saturating), flags bool.
TypedFieldMap with_quality_fields(TypedFieldMap event, const ImuMountStepResult& result);

// What the meta says besides the quality.
struct ImuMountMetaFields {
  std::string created;  // "%Y-%m-%dT%H:%M:%SZ", UTC
  std::string sn;
  const ImuMountParams* params = nullptr;
};

struct ImuMountStoreEntries {
  std::vector<std::pair<std::string, ParamValue>> params;  // the matrices in step-name order, then the meta
  nlohmann::ordered_json quality;                          // this run's, by step name
};
// `previous_meta`: the stored "imu_mount.meta"; ignored unless it is JSON text of an object with a "quality" object.
ImuMountStoreEntries imu_mount_store_entries(const ImuMountResults& results,
                                             const std::optional<std::string>& previous_meta,
                                             const ImuMountMetaFields& meta);

// One set_many: 0x4308 when the store now has another user, 0x4307 when a set fails ("<error>") or the save does
// ("save params: <error>").
std::expected<void, SdkError> write_imu_mount_entries(SdkParamStore& store, const std::string& user,
                                                      std::vector<std::pair<std::string, ParamValue>> entries);

// The UTC time of the calibration, whole seconds: "2026-12-19T16:30:00Z".
std::string imu_mount_created_text(std::uint64_t utc_us);

}  // namespace zarn::sdk::calibrate_imu_mount

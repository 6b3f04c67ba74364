/*
 * Turns solved mounts into event fields, parameter entries and a JSON meta record, and writes the
 * entries for a user. Each step result holds either a finger or the palm, and the functions here
 * branch on that. imu_mount_store_entries only builds its output, merging in quality from the
 * previous meta text; write_imu_mount_entries then hands such entries to the store and maps a
 * failure to an error code.
 */
#include "execute/executors/calibrate_imu_mount/finish.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "execute/executors/calibrate_imu_mount/errors.hpp"
#include "zarn/sdk/telemetry/config.hpp"

namespace zarn::sdk::calibrate_imu_mount {
namespace {

using algorithms::ImuMountFingerResult;
using algorithms::MountMat3;
using algorithms::PalmMountCalib;
using Json = nlohmann::ordered_json;

// Clamps instead of wrapping: 4294967296 becomes 4294967295 and not 0.
std::uint32_t saturated(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The matrix is stored as one flat list in the element order of MountMat3, so a reader must use
// the same order.
ParamValue matrix_value(const MountMat3& m) {
  ParamArray out;
  for (double x : m) out.emplace_back(x);
  return out;
}

// The event's figures of each kind, in the order the event lists them.
struct EventFigures {
  // The keys are plain pointers and must refer to string literals, since the struct is returned
  // and outlives the function that fills it.
  std::vector<std::pair<const char*, double>> numbers;
  std::vector<std::pair<const char*, std::uint64_t>> counts;
  std::vector<std::pair<const char*, bool>> flags;
};

// A subset of quality_record: rx_res_p50_deg, rx_n_kept and rx_collapsed_fallback, for example,
// appear only there. A figure wanted in both places has to be added twice.
EventFigures event_figures(const ImuMountStepResult& result) {
  if (const auto* f = std::get_if<ImuMountFingerResult>(&result)) {
    return {{{"grav_y", f->finger.grav_y},
             {"sep_deg", f->finger.sep_deg},
             {"cone_flex_p90_deg", f->finger.cone_flex_p90_deg},
             {"cone_abd_p90_deg", f->finger.cone_abd_p90_deg},
             {"swept_flex_deg", f->finger.swept_flex_deg},
             {"swept_abd_deg", f->finger.swept_abd_deg},
             {"stray_max_deg", f->finger.stray_max_deg},
             {"rx_sig21", f->rx.rx_sig21},
             {"rx_res_p90_deg", f->rx.rx_res_p90_deg}},
            {{"rx_n", f->rx.rx_n}},
            {{"grav_flip", f->finger.grav_flip}, {"grav_weak", f->finger.grav_weak}}};
  }
  // std::get throws for any type but PalmMountCalib, so another result type would need its own
  // branch before this line.
  const auto& p = std::get<PalmMountCalib>(result);
  return {{{"sig21", p.sig21}, {"res_p50_deg", p.res_p50_deg}, {"res_p90_deg", p.res_p90_deg}, {"swept_deg", p.swept_deg}},
          {{"n_pairs", p.n_pairs}, {"n_kept", p.n_kept}},
          {}};
}

}  // namespace

Json quality_record(const ImuMountStepResult& result) {
  // The JSON type keeps insertion order, so the order of the assignments is the order of the keys
  // in the written text.
  Json q = Json::object();
  if (const auto* f = std::get_if<ImuMountFingerResult>(&result)) {
    q["grav_y"] = f->finger.grav_y;
    q["grav_flip"] = f->finger.grav_flip;
    q["grav_weak"] = f->finger.grav_weak;
    q["sep_deg"] = f->finger.sep_deg;
    q["cone_flex_p90_deg"] = f->finger.cone_flex_p90_deg;
    q["cone_abd_p90_deg"] = f->finger.cone_abd_p90_deg;
    q["swept_flex_deg"] = f->finger.swept_flex_deg;
    q["swept_abd_deg"] = f->finger.swept_abd_deg;
    q["stray_max_deg"] = f->finger.stray_max_deg;
    q["rx_sig21"] = f->rx.rx_sig21;
    q["rx_res_p50_deg"] = f->rx.rx_res_p50_deg;
    q["rx_res_p90_deg"] = f->rx.rx_res_p90_deg;
    q["rx_n"] = f->rx.rx_n;
    q["rx_n_kept"] = f->rx.rx_n_kept;
    q["rx_collapsed_fallback"] = f->rx.rx_collapsed_fallback;
    return q;
  }
  const auto& p = std::get<PalmMountCalib>(result);
  q["sig21"] = p.sig21;
  q["sig31"] = p.sig31;
  q["res_p50_deg"] = p.res_p50_deg;
  q["res_p90_deg"] = p.res_p90_deg;
  q["n_pairs"] = p.n_pairs;
  q["n_kept"] = p.n_kept;
  q["cons_rej"] = p.cons_rej;
  q["used_per_finger"] = p.used_per_finger;
  q["swept_deg"] = p.swept_deg;
  return q;
}

TypedFieldMap with_quality_fields(TypedFieldMap event, const ImuMountStepResult& result) {
  // The field helpers take the map and return it, hence the move and reassignment on each pass.
  // Numbers come first, then counts, then flags.
  const EventFigures figures = event_figures(result);
  for (const auto& [key, v] : figures.numbers) event = typed_fields_with_f64(std::move(event), key, v);
  for (const auto& [key, v] : figures.counts) event = typed_fields_with_u32(std::move(event), key, saturated(v));
  for (const auto& [key, v] : figures.flags) event = typed_fields_with_bool(std::move(event), key, v);
  return event;
}

ImuMountStoreEntries imu_mount_store_entries(const ImuMountResults& results,
                                             const std::optional<std::string>& previous_meta,
                                             const ImuMountMetaFields& meta) {
  ImuMountStoreEntries out;
  out.quality = Json::object();
  // A sorted map, so the names in the meta record come out in the same order whether they are new
  // or carried over.
  std::map<std::string, Json> meta_quality;
  for (const auto& [name, result] : results) {
    Json q = quality_record(result);
    // Copied here and moved on the next line, so the order of these two statements matters.
    out.quality[name] = q;
    meta_quality[name] = std::move(q);
    if (const auto* f = std::get_if<ImuMountFingerResult>(&result)) {
      // A finger result yields two matrices under its own name, such as imu_mount.index.r_dh_imu
      // for "index". The palm yields one under a fixed key that does not use `name`.
      out.params.emplace_back("imu_mount." + name + ".r_dh_imu", matrix_value(f->finger.r_dh_imu));
      out.params.emplace_back("imu_mount." + name + ".r_rx_imu", matrix_value(f->rx.r_rx_imu));
    } else {
      out.params.emplace_back("imu_mount.palm.b_palm_planted", matrix_value(std::get<PalmMountCalib>(result).rotation));
    }
  }
  if (previous_meta) {
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object. Unreadable earlier meta is therefore ignored and does not stop the new results from
    // being stored.
    const Json before = Json::parse(*previous_meta, nullptr, false);
    if (before.is_object() && before.contains("quality") && before["quality"].is_object()) {
      // try_emplace never replaces an entry, so this run's figures win. If the old meta has index
      // and palm and this run solved only index, the record gets the new index and the old palm.
      for (const auto& [name, q] : before["quality"].items()) meta_quality.try_emplace(name, q);
    }
  }

  Json m = Json::object();
  m["quality"] = Json::object();
  for (auto& [name, q] : meta_quality) m["quality"][name] = std::move(q);
  m["source"] = kImuMountOperation;
  m["created"] = meta.created;
  m["sdk_version"] = telemetry::kSdkVersion;
  m["sn"] = meta.sn;
  // This and the four settings below describe the current run only, although `quality` may also
  // hold names from earlier runs. meta.params is dereferenced without a test, so it must be set.
  m["fingers"] = meta.params->finger_names();
  m["palm"] = meta.params->palm;
  m["rho"] = meta.params->rho;
  m["grav_up_sign"] = meta.params->grav_up_sign;
  m["grav_rule"] = meta.params->grav_rule;
  // Written on one line without indentation. Invalid UTF-8, for instance in the serial number, is
  // replaced by the Unicode replacement character, where the default handler would throw.
  out.params.emplace_back("imu_mount.meta", m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return out;
}

std::expected<void, SdkError> write_imu_mount_entries(SdkParamStore& store, const std::string& user,
                                                      std::vector<std::pair<std::string, ParamValue>> entries) {
  // The failure names the step it happened in, which the switch below uses to choose the error
  // code.
  auto written = store.set_many_steps(user, std::move(entries));
  if (written) return {};
  using Step = SetManyFailure::Step;
  const SetManyFailure& f = written.error();
  // A user failure gets its own code, so callers can tell it from a failed write. Save and Set
  // share WriteFailed, and only Save adds a prefix to the message.
  switch (f.step) {
    case Step::User:
      return std::unexpected(imu_mount_error(ImuMountErrorCode::UserChanged, f.error.to_string()));
    case Step::Save:
      return std::unexpected(
          imu_mount_error(ImuMountErrorCode::WriteFailed, fmt::format("save params: {}", f.error.to_string())));
    // Leaves the switch for the return below, which also gives the function a result for any other
    // step value.
    case Step::Set:
      break;
  }
  return std::unexpected(imu_mount_error(ImuMountErrorCode::WriteFailed, f.error.to_string()));
}

std::string imu_mount_created_text(std::uint64_t utc_us) {
  // Integer division drops the fraction: 1999999 microseconds give 1 second, printed as
  // 1970-01-01T00:00:01Z. gmtime yields UTC, which the literal Z in the format relies on.
  const auto seconds = static_cast<std::time_t>(utc_us / 1'000'000);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(seconds));
}

}  // namespace zarn::sdk::calibrate_imu_mount

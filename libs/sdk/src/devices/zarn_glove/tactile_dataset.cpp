/*
 * Checks a glove's recorded tactile bags, trains a contact model from them and summarises a
 * trained model. Both bag paths resolve the calibration-data directory, list its bags and read
 * them one by one, but they treat a bad bag differently: the check notes it in the report and goes
 * on, while training returns an error at the first one. Training does not run the check itself, so
 * a caller that wants the sample and flatness findings must ask for them first. No state is kept
 * between calls.
 */
#include "devices/zarn_glove/tactile_dataset.hpp"

#include <fmt/format.h>

#include <cmath>

#include "devices/zarn_glove/tactile_api.hpp"
#include "devices/zarn_glove/tactile_bag.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sdk::glove {
namespace {

namespace fs = std::filesystem;

// A POSIX file name is a run of bytes that need not be UTF-8, so the bytes are tested before the
// name goes into the report texts.
std::string bag_name(const fs::path& p) {
  const std::string name = p.filename().native();
  const bool text = core::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  return text ? name : "<bag>";
}

}  // namespace

std::expected<TactileDatasetReport, SdkError> check_tactile_dataset(std::string_view user_id, std::string_view serial,
                                                                    const std::optional<fs::path>& explicit_dir) {
  auto dir = resolve_calibration_data_dir(user_id, serial, explicit_dir);
  if (!dir) return std::unexpected(dir.error());
  TactileDatasetReport report;
  auto bags = list_tactile_bags(*dir);
  if (!bags) {
    report.errors.push_back(fmt::format("cannot read run directory {}: {}", dir->native(), bags.error().display()));
    return report;
  }
  if (bags->empty()) report.errors.push_back(fmt::format("no .bag files found in {}", dir->native()));
  // Both roll-ups start true and are cleared by the first bag that contradicts them. The early
  // return above leaves all_monotonic false.
  report.all_monotonic = true;
  bool every_readable_flat = true;
  for (const auto& path : *bags) {
    BagCheck check;
    check.name = bag_name(path);
    auto bag = read_tactile_bag(path);
    if (!bag) {
      report.errors.push_back(fmt::format("{}: unreadable/invalid bag: {}", check.name, bag.error().display()));
      // An unreadable bag keeps its entry with the name and false flags, so with three bags and
      // one bad, bags holds 3 entries while readable_bags is 2.
      report.bags.push_back(std::move(check));
      continue;
    }
    ++report.readable_bags;
    report.total_frames += bag->frames;
    check.pose = bag->pose;
    check.hand_side = bag->hand_side;
    check.frames = bag->frames;
    check.readable = true;
    // Cannot fail for a bag that validated (its times strictly increase); kept as the check's own statement.
    check.monotonic = std::ranges::adjacent_find(bag->t, std::greater<>{}) == bag->t.end();
    if (!check.monotonic) {
      report.warnings.push_back(fmt::format("{}: timestamps are not monotonic", check.name));
      report.all_monotonic = false;
    }
    check.flat = pressure_is_flat(bag->pressure);
    if (check.flat) {
      report.warnings.push_back(fmt::format("{}: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)", check.name));
    } else {
      every_readable_flat = false;
    }
    check.joints_vary = joints_vary(bag->qpos);
    if (!check.joints_vary) {
      report.warnings.push_back(fmt::format("{}: joints did not vary (hand_joint_angles missing or static?)", check.name));
      report.any_static_joints = true;
    }
    report.bags.push_back(std::move(check));
  }
  // The minimum is inclusive: 99 frames are reported, 100 pass. With no readable bag the errors
  // added above already say why, so this one is held back.
  if (report.total_frames < kMinTrainingSamples && report.readable_bags > 0) {
    report.errors.push_back(fmt::format("only {} paired samples across {} bag(s) — training needs ≥{}",
                                        report.total_frames, report.readable_bags, kMinTrainingSamples));
  }
  // every_readable_flat is still true when no bag was read, so the count has to be tested as well.
  if (report.readable_bags > 0 && every_readable_flat) {
    report.all_flat = true;
    report.errors.push_back("every readable bag has an all-zero tactile matrix — check sensor/firmware/topic");
  }
  return report;
}

std::expected<tc::TrainOutput, SdkError> train_tactile_from_bags(std::string_view user_id, std::string_view serial,
                                                                 const std::optional<fs::path>& explicit_dir,
                                                                 std::string_view device_text, std::uint32_t epochs,
                                                                 const tc::TrainConfig& callbacks) {
  auto dir = resolve_calibration_data_dir(user_id, serial, explicit_dir);
  if (!dir) return std::unexpected(dir.error());
  auto paths = list_tactile_bags(*dir);
  if (!paths) return std::unexpected(SdkError::internal("tactile train: list bags: " + paths.error().display()));
  if (paths->empty()) return std::unexpected(SdkError::internal(fmt::format("tactile train: no .bag files in {}", dir->native())));
  std::vector<tc::TactileBag> bags;
  bags.reserve(paths->size());
  for (const auto& p : *paths) {
    auto bag = read_tactile_bag(p);
    if (!bag) {
      return std::unexpected(SdkError::internal(fmt::format("tactile train: read {}: {}", p.native(), bag.error().display())));
    }
    bags.push_back(std::move(*bag));
  }
  // Works on a copy because the caller's config is const; epochs replaces whatever max_epoch it
  // carried, and the other settings pass through.
  tc::TrainConfig config = callbacks;
  config.max_epoch = epochs;
  auto out = tc::train_contact_model(bags, *dir / "trained_model", device_text, config);
  if (!out) return std::unexpected(map_calibrator_error(out.error()));
  return std::move(*out);
}

std::expected<tc::ContactModelSummary, SdkError> check_trained_model(const fs::path& dir) {
  auto summary = tc::contact_model_summary(dir.native());
  if (!summary) return std::unexpected(map_calibrator_error(summary.error()));
  return std::move(*summary);
}

}  // namespace zarn::sdk::glove

#pragma once
// The tactile bag file of one recorded calibration pose: its postcard encoding, field by field in the record's
// order, and the three file operations. Plain blocking file work for the calibration executor's blocking threads.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "zarn/tactile_calibrator/bag.hpp"

namespace zarn::sdk::glove {

namespace tc = tactile_calibrator;

// Bags larger than this are refused before they are read.
inline constexpr std::uintmax_t kTactileBagMaxBytes = 268435456;

std::vector<std::uint8_t> encode_tactile_bag(const tc::TactileBag& bag);
// Bytes after the record are ignored.
tc::Result<tc::TactileBag> decode_tactile_bag(std::span<const std::uint8_t> bytes);

// What the collection's summary and the dataset check judge a recording by: the range of the finite pressure
// values (none when there is none), flat (no finite value or a range below 1e-6), and whether at least one of the
// 20 joints varies by more than 1e-4 over the frames.
std::optional<float> finite_pressure_range(std::span<const float> pressure);
bool pressure_is_flat(std::span<const float> pressure);
bool joints_vary(std::span<const double> qpos);

// Writes through "<path>.<ext>.tmp" and a rename, so that no reader sees a half-written bag; does not validate.
tc::Result<void> write_tactile_bag(const tc::TactileBag& bag, const std::filesystem::path& path);
// A regular file only (a symbolic link is refused), within the size limit, decoded and validated.
tc::Result<tc::TactileBag> read_tactile_bag(const std::filesystem::path& path);
// The files directly inside the directory whose extension is exactly ".bag", oldest modification first.
tc::Result<std::vector<std::filesystem::path>> list_tactile_bags(const std::filesystem::path& dir);

}  // namespace zarn::sdk::glove

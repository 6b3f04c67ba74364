/*
 * Turns a recorded pose's bag into bytes and back, keeps it as a file, lists the bags of a
 * directory and judges whether recorded values move at all. Writing encodes the whole bag in
 * memory and hands the bytes to replace_file_through with a temporary neighbour of the target.
 * Reading checks the file's type and size first, then decodes, then validates. The encoder and the
 * decoder must name the same fields in the same order, since postcard bytes carry no field names.
 * The functions share no state between calls, and failures come back as values: an I/O error with
 * its context, or an invalid bag.
 */
#include "devices/zarn_glove/tactile_bag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <span>

#include "log/atomic_file.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sdk::glove {
namespace {

namespace fs = std::filesystem;
using tc::TactileCalibratorError;

std::string quoted(const fs::path& p) { return tc::quoted_for_message(p.native()); }

std::unexpected<TactileCalibratorError> io_ctx(std::string context, std::error_code ec) {
  return std::unexpected(TactileCalibratorError::io_ctx(std::move(context), ec));
}
std::unexpected<TactileCalibratorError> invalid(std::string message) {
  return std::unexpected(TactileCalibratorError::invalid_bag(std::move(message)));
}

// The element count as a varint, then every value at fixed width; the element's size picks the
// 8-byte or the 4-byte form, so get_vector must be used with the same element type.
template <class T>
void put_vector(core::PostcardWriter& w, const std::vector<T>& v) {
  w.put_varint(v.size());
  for (const T x : v) {
    if constexpr (sizeof(T) == 8) {
      w.put_f64(x);
    } else {
      w.put_f32(x);
    }
  }
}

// Every false return has to leave an error in the reader, because decode_tactile_bag dereferences
// r.error() for its message; that is why the count check goes through r.fail.
template <class T>
bool get_vector(core::PostcardReader& r, std::vector<T>& v) {
  std::uint64_t n = 0;
  if (!r.get_len(n)) return false;
  // A count the remaining bytes cannot hold fails before anything is reserved for it.
  if (n > r.remaining() / sizeof(T)) return r.fail(core::PostcardErrorKind::DeserializeUnexpectedEnd);
  v.resize(static_cast<std::size_t>(n));
  for (T& x : v) {
    bool ok = false;
    if constexpr (sizeof(T) == 8) {
      ok = r.get_f64(x);
    } else {
      ok = r.get_f32(x);
    }
    if (!ok) return false;
  }
  return true;
}

// The modification time, or the epoch when it cannot be had.
fs::file_time_type modified_or_epoch(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
  return t;
}

}  // namespace

std::vector<std::uint8_t> encode_tactile_bag(const tc::TactileBag& bag) {
  std::vector<std::uint8_t> out;
  // Only a starting capacity: 8 bytes for each double, 4 for each float and 64 for the strings and
  // counts. Longer strings just make the vector grow.
  out.reserve(64 + 8 * (bag.t.size() + bag.qpos.size()) + 4 * bag.pressure.size());
  core::PostcardWriter w(out);
  w.put_str(bag.schema);
  w.put_str(bag.pose);
  w.put_str(bag.hand_side);
  w.put_str(bag.recorded_at);
  w.put_varint(bag.frames);
  w.put_varint(bag.rows);
  w.put_varint(bag.cols);
  put_vector(w, bag.t);
  put_vector(w, bag.qpos);
  put_vector(w, bag.pressure);
  return out;
}

tc::Result<tc::TactileBag> decode_tactile_bag(std::span<const std::uint8_t> bytes) {
  core::PostcardReader r(bytes);
  tc::TactileBag bag;
  // The chain stops at the first field that fails, so the reported error belongs to that field and
  // later fields are not read.
  const bool ok = r.get_string(bag.schema) && r.get_string(bag.pose) && r.get_string(bag.hand_side) &&
                  r.get_string(bag.recorded_at) && r.get_u32(bag.frames) && r.get_u16(bag.rows) &&
                  r.get_u16(bag.cols) && get_vector(r, bag.t) && get_vector(r, bag.qpos) &&
                  get_vector(r, bag.pressure);
  if (!ok) return invalid(fmt::format("bag postcard decode: {}", core::to_string(*r.error())));
  return bag;
}

std::optional<float> finite_pressure_range(std::span<const float> pressure) {
  // The bounds start inverted, so without a finite value lo stays above hi and the result is none.
  // {NaN, 2, 5} gives 3, and a single finite value gives 0.
  float lo = INFINITY, hi = -INFINITY;
  for (float v : pressure) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!(lo <= hi)) return std::nullopt;
  return hi - lo;
}

bool pressure_is_flat(std::span<const float> pressure) {
  const auto range = finite_pressure_range(pressure);
  return !range || *range < 1e-6F;
}

bool joints_vary(std::span<const double> qpos) {
  // Values are laid out frame by frame, 20 joints each. The division drops an incomplete last
  // frame: 45 values count as 2 frames and the last 5 are not looked at.
  const std::size_t joints = tc::kJointCount, frames = qpos.size() / joints;
  for (std::size_t j = 0; j < joints && frames != 0; ++j) {
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t f = 0; f < frames; ++f) {
      lo = std::min(lo, qpos[f * joints + j]);
      hi = std::max(hi, qpos[f * joints + j]);
    }
    if (hi - lo > 1e-4) return true;
  }
  return false;
}

tc::Result<void> write_tactile_bag(const tc::TactileBag& bag, const fs::path& path) {
  std::error_code ec;
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return io_ctx(fmt::format("create_dir_all {}", quoted(parent)), ec);
  }
  const std::string ext = path.extension().string();
  // The temporary name is built as text, so an extension that is missing or not UTF-8 is replaced
  // by "bag": "a.bag" and "a" both go through "a.bag.tmp". It stays in the target's directory, as
  // a rename needs both names on one file system.
  const bool ext_is_text = !ext.empty() && core::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(ext.data()), ext.size()});
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("{}.tmp", ext_is_text ? ext.substr(1) : "bag"));

  const auto bytes = encode_tactile_bag(bag);
  // Synced before the rename, so that a crash leaves the old bag or the whole new one.
  const auto written = log::replace_file_through(
      path, tmp, std::span(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) {
    // A failure that carries no error number is reported as EIO, since code 0 would read as
    // success.
    const std::error_code code(written.error().error != 0 ? written.error().error : EIO, std::generic_category());
    if (written.error().step == log::AtomicWriteError::Step::Replace) {
      return io_ctx(fmt::format("rename to {}", quoted(path)), code);
    }
    return io_ctx(fmt::format("write {}", quoted(tmp)), code);
  }
  return {};
}

tc::Result<tc::TactileBag> read_tactile_bag(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself; status would follow it and let a link to a regular
  // file pass.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return io_ctx(fmt::format("inspect {}", quoted(path)), ec);
  if (!fs::is_regular_file(status)) {
    return invalid(fmt::format("bag path {} must be a regular file (symlinks and special files are rejected)", quoted(path)));
  }
  const auto size = fs::file_size(path, ec);
  if (ec) return io_ctx(fmt::format("inspect {}", quoted(path)), ec);
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > kTactileBagMaxBytes) {
    return invalid(fmt::format("bag path {} exceeds {}-byte limit", quoted(path), kTactileBagMaxBytes));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  {
    // The stream reports no cause of its own, so errno is cleared first to keep an older value out
    // of the message. A file that shrank gives a short read, which sets no errno and ends as EIO.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (in) in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
      const int err = errno != 0 ? errno : EIO;
      return io_ctx(fmt::format("read {}", quoted(path)), std::error_code(err, std::generic_category()));
    }
    // A file that grew since its size was taken is read only up to that size: trailing bytes are ignored anyway.
  }
  auto bag = decode_tactile_bag(bytes);
  if (!bag) return bag;
  // Decoding only proves that the bytes parse; whoever receives a bag from here relies on it
  // having passed validation too.
  if (auto ok = tc::validate_tactile_bag(*bag); !ok) return std::unexpected(std::move(ok.error()));
  return bag;
}

tc::Result<std::vector<fs::path>> list_tactile_bags(const fs::path& dir) {
  std::error_code ec;
  // A path that does not exist or cannot be inspected also ends here, because is_directory then
  // returns false.
  if (!fs::is_directory(dir, ec)) return invalid(fmt::format("not a directory: {}", quoted(dir)));
  fs::directory_iterator it(dir, ec);
  if (ec) return io_ctx(fmt::format("read_dir {}", quoted(dir)), ec);
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(TactileCalibratorError::io_error(ec));
    const fs::path& p = it->path();
    if (p.extension() != ".bag") continue;
    (void)fs::symlink_status(p, ec);
    if (ec) return std::unexpected(TactileCalibratorError::io_error(ec));
    found.emplace_back(modified_or_epoch(p), p);
  }
  // A failed increment turns the iterator into the end iterator, so the loop is left and the error
  // has to be picked up here; without this test a partial list would pass as complete.
  if (ec) return std::unexpected(TactileCalibratorError::io_error(ec));
  // Files with the same time stay in the order the directory gave them. A file whose time could
  // not be read counts as 1970 and so sorts ahead of ordinary recordings.
  std::ranges::stable_sort(found, {}, &decltype(found)::value_type::first);
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [_, p] : found) out.push_back(std::move(p));
  return out;
}

}  // namespace zarn::sdk::glove

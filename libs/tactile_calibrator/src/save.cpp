/*
 * Saves a trained model into a directory in stages. The calibration arrays and network weights are
 * serialized in memory, written to temporary files and renamed to staging names. Only after a last
 * look at cancellation are existing model files moved to backup names; the staged bytes are then
 * read back and passed to publish_contact_model. Small helpers do the whole-file reading and
 * writing and turn failures into a TrainFailure that says whether the run was cancelled.
 */
#include "save.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "contact_files.hpp"
#include "log.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"
#include "zarn/tactile_calibrator/npy.hpp"
#include "zarn/tactile_calibrator/npz.hpp"
#include "zarn/tactile_calibrator/safetensors.hpp"

namespace zarn::tactile_calibrator::detail {
namespace fs = std::filesystem;
namespace {

// The false marks a real failure; the cancellation path in save_trained_model builds its own value
// with true.
std::unexpected<TrainFailure> failed(std::string text) { return std::unexpected(TrainFailure{false, std::move(text)}); }
std::unexpected<TrainFailure> failed(const std::string& context, std::error_code ec) {
  return failed(context + ": " + ec.message());
}

// Sets *created once the file is open and never clears it, so a caller can tell a failed open from
// a failed write. An existing file is truncated, so a leftover from an earlier run is overwritten.
std::error_code write_whole(const fs::path& path, std::span<const std::uint8_t> bytes, bool* created) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_code();
  *created = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal may interrupt the call before anything is written; done is unchanged, so the same
    // range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, which could overwrite it.
      const auto ec = errno_code();
      ::close(fd);
      return ec;
    }
    // write may take less than asked. If 65536 of 100000 bytes go out, the next pass asks for the
    // remaining 34464.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only on close, so its result counts as part of the
  // write.
  return ::close(fd) == 0 ? std::error_code{} : errno_code();
}

std::expected<Bytes, std::error_code> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    // A return of 0 is the end of the file; shorter reads before that simply lead to another pass.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Stage<void> rename_to(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return failed(fmt::format("rename {} \u2192 {}", from.string(), to.string()), ec);
  return {};
}

// Every array is one-dimensional with its length as shape, except thr_scale_user, which has an
// empty shape and so is a scalar, always written as 1.0.
std::expected<Bytes, std::string> npz_file(const CalibrationArrays& a) {
  const std::vector<std::uint64_t> taxels = {a.z_threshold.size()}, state = {a.state_mean.size()}, scalar = {};
  const float scale = 1.0F;
  const std::pair<const char*, Bytes> arrays[] = {
      {"z_threshold", npy::encode_f32(taxels, a.z_threshold)},
      {"valid_mask", npy::encode_u8(std::vector<std::uint64_t>{a.valid_mask.size()}, a.valid_mask)},
      {"state_mean", npy::encode_f64(state, a.state_mean)},
      {"state_std", npy::encode_f64(std::vector<std::uint64_t>{a.state_std.size()}, a.state_std)},
      {"thr_scale_user", npy::encode_f32(scalar, std::span(&scale, 1))},
      {"bias_offset", npy::encode_f32(std::vector<std::uint64_t>{a.bias_offset.size()}, a.bias_offset)},
  };
  npz::Writer writer;
  for (const auto& [name, npy_file] : arrays) {
    if (auto ok = writer.add(name, npy_file); !ok) return std::unexpected(fmt::format("npz begin {}: {}", name, ok.error()));
  }
  return writer.finish();
}

// The first free backup name: "{name}.bak.{seconds}", then "{name}.bak.{seconds}.{k}".
fs::path backup_name(const fs::path& dir, const std::string& name, std::uint64_t seconds) {
  std::error_code ec;
  fs::path candidate = dir / fmt::format("{}.bak.{}", name, seconds);
  // symlink_status does not follow links, so a dangling link also counts as a taken name and is
  // not overwritten by the rename.
  for (std::uint64_t k = 1; fs::exists(fs::symlink_status(candidate, ec)); ++k) {
    candidate = dir / fmt::format("{}.bak.{}.{}", name, seconds, k);
  }
  return candidate;
}

}  // namespace

// The tensors only refer to the weights' memory; encode makes the copy, so weights must not change
// during the call.
std::expected<Bytes, std::string> weights_file(MlpParams<float>& weights) {
  std::vector<safetensors::TensorRef> tensors;
  for (const auto& t : named_tensors(weights)) {
    std::vector<std::uint64_t> shape;
    // A bias is stored with one dimension. A 16 x 8 weight gets shape [16, 8] and 512 bytes, a
    // bias with 1 row and 8 columns gets [8] and 32 bytes. encode compares shape with byte count,
    // so a bias of several rows would be refused.
    if (!t.is_bias) shape.push_back(static_cast<std::uint64_t>(t.rows));
    shape.push_back(static_cast<std::uint64_t>(t.cols));
    tensors.push_back({std::string(t.name), safetensors::Dtype::F32, std::move(shape),
                       {reinterpret_cast<const std::uint8_t*>(t.data), static_cast<std::size_t>(t.rows * t.cols) * sizeof(float)}});
  }
  return safetensors::encode(tensors);
}

// Cancellation is checked once, before any active file is touched, so a cancelled save leaves the
// previous model in place.
Stage<void> save_trained_model(const fs::path& out_dir, std::string_view device_sn, const CalibrationArrays& arrays,
                               MlpParams<float>& weights, const TrainConfig& config, std::uint64_t now_seconds,
                               const std::function<void(std::string)>& log) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return failed("create_dir_all " + out_dir.string(), ec);
  log(fmt::format("saving to {}", out_dir.string()));

  // Staging and temporary files sit in the target directory itself, which keeps the renames within
  // one directory. A staging name appears only after its file was written completely.
  const fs::path npz_staging = out_dir / "contact.npz.staging";
  const fs::path weights_staging = out_dir / "contact.safetensors.staging";
  const fs::path npz_tmp = out_dir / "contact.npz.npz.tmp";
  const fs::path weights_tmp = out_dir / "contact.safetensors.safetensors.tmp";

  auto npz = npz_file(arrays);
  if (!npz) return failed(npz.error());
  bool created = false;
  if (auto e = write_whole(npz_tmp, *npz, &created); e) {
    // created separates a file that could not be opened from one that failed while being written
    // or closed.
    return created ? failed("npz zip finish", e) : failed("create " + npz_tmp.string(), e);
  }
  if (auto r = rename_to(npz_tmp, npz_staging); !r) return r;

  auto st = weights_file(weights);
  if (!st) return failed("safetensors save: " + st.error());
  if (auto e = write_whole(weights_tmp, *st, &created); e) return failed("safetensors save", e);
  if (auto r = rename_to(weights_tmp, weights_staging); !r) return r;

  // Errors go into ec and are ignored, and a file that is already gone is no error.
  auto remove_staging = [&] {
    fs::remove(npz_staging, ec);
    fs::remove(weights_staging, ec);
  };
  // config.cancel may be empty, and calling an empty std::function would throw.
  if (config.cancel && config.cancel()) {
    remove_staging();
    return std::unexpected(TrainFailure{true, "training cancelled"});
  }

  for (std::string_view name : {kContactNpz, kContactSafetensors, kContactJson}) {
    const fs::path active = out_dir / name;
    // Nothing to back up under this name, as on the first save into a directory.
    if (!fs::exists(fs::symlink_status(active, ec))) continue;
    const fs::path backup = backup_name(out_dir, std::string(name), now_seconds);
    fs::rename(active, backup, ec);
    if (ec) {
      // A failed backup is only a warning and the save goes on. The detail:: is needed because the
      // log parameter hides the function of that name.
      detail::log(LogLevel::Warn, kTrainTarget,
                  fmt::format("tactile train: backup {} -> {} failed: {}", active.string(), backup.string(), ec.message()));
    }
  }

  // Publishes what was actually stored on disk rather than the buffers still in memory.
  auto staged_npz = read_whole(npz_staging);
  if (!staged_npz) return failed("read staged npz " + npz_staging.string(), staged_npz.error());
  auto staged_weights = read_whole(weights_staging);
  if (!staged_weights) return failed("read staged weights " + weights_staging.string(), staged_weights.error());

  Provenance provenance;
  provenance.device_sn = std::string(device_sn);
  if (auto r = publish_contact_model(out_dir, *staged_weights, *staged_npz, provenance); !r) {
    return failed("write contact model to " + out_dir.string() + ": " + r.error().display());
  }
  // Reached only after publishing succeeded; when it fails, the staged files stay in the
  // directory.
  remove_staging();
  return {};
}

}  // namespace zarn::tactile_calibrator::detail

/*
 * Decides whether a directory holds a usable model and turns its two data files into a
 * ContactModel. The loaders that take a directory go through decide, which ends in one of three
 * ways: no model, an error, or paths together with the bytes it checked; parsing then works on
 * those bytes. Absence is thus a normal empty result, while a half-present or inconsistent model
 * is an error. NPZ fields pass through open_field, a count check and a typed conversion, with the
 * field's name carried into the error text.
 */
#include "zarn/tactile_calibrator/loader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>

#include "contact_files.hpp"
#include "log.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"
#include "zarn/tactile_calibrator/npy.hpp"
#include "zarn/tactile_calibrator/npz.hpp"
#include "zarn/tactile_calibrator/safetensors.hpp"

namespace zarn::tactile_calibrator {
namespace fs = std::filesystem;
namespace {

using Error = TactileCalibratorError;

constexpr std::string_view kPairIdKey = "contact_pair_id";
// The NPZ holds the ID as 16 raw bytes and the safetensors metadata as 32 hex characters, so they
// are compared through lower_hex.
constexpr std::size_t kPairIdBytes = 16;

// One opened member of the archive; `array.data` points into `file`.
struct Member {
  Bytes file;
  npy::Array array;
};

// nullopt: the archive has no such member.
Result<std::optional<Member>> open_field(const npz::Reader& archive, std::string_view name) {
  auto bytes = archive.member(name);
  if (!bytes) return std::unexpected(Error::model_parse(fmt::format("npz field {}: open: {}", name, bytes.error())));
  // The outer result reports a member that could not be read, the inner optional an absent one;
  // callers choose whether absence is an error.
  if (!*bytes) return std::optional<Member>{};
  Member m{std::move(**bytes), {}};
  // Parsed only once the bytes are in m.file, because array.data points into them; file and array
  // must then travel together.
  auto array = npy::parse(m.file);
  if (!array) {
    if (array.error().fault == npy::Fault::ShapeOverflow) {
      return std::unexpected(Error::model_parse(fmt::format("npz field {} shape overflows usize", name)));
    }
    return std::unexpected(Error::model_parse(fmt::format("npz field {}: open: {}", name, array.error().message)));
  }
  m.array = std::move(*array);
  return std::optional<Member>(std::move(m));
}

Result<Member> required_field(const npz::Reader& archive, std::string_view name) {
  auto m = open_field(archive, name);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(Error::model_parse(fmt::format("npz field {}: missing", name)));
  return std::move(**m);
}

Result<void> expect_elements(const Member& m, std::string_view name, std::size_t want) {
  // Only the total counts, not the shape: with 16 wanted, (16), (4, 4) and (1, 16) are all
  // accepted.
  if (m.array.count == want) return {};
  return std::unexpected(
      Error::contract(fmt::format("npz field {} shape has {} elements, expected {}", name, m.array.count, want)));
}

template <class T>
Result<std::vector<T>> values(const Member& m, std::string_view name, std::string_view as,
                              std::expected<std::vector<T>, std::string> (*read)(const npy::Array&)) {
  // The text in as names the conversion in the message, for example "npz field valid_mask: as u8:
  // ...".
  auto v = read(m.array);
  if (!v) return std::unexpected(Error::model_parse(fmt::format("npz field {}: {}: {}", name, as, v.error())));
  return std::move(*v);
}

// A field whose element count is fixed, checked as it is opened.
template <class T>
Result<std::vector<T>> sized_field(const Member& m, std::string_view name, std::size_t count, std::string_view as,
                                   std::expected<std::vector<T>, std::string> (*read)(const npy::Array&)) {
  // The count goes first, so a field of the wrong size ends as a contract error before any
  // conversion.
  if (auto ok = expect_elements(m, name, count); !ok) return std::unexpected(ok.error());
  return values(m, name, as, read);
}

Result<void> expect_length(std::string_view name, std::size_t n, std::size_t want) {
  if (n == want) return {};
  return std::unexpected(Error::contract(fmt::format("{} length {} != {}", name, n, want)));
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: 0x3F becomes "3f" and 0x0A becomes "0a".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Both data files of a directory without manifest must carry the same pair ID.
Result<void> check_legacy_pair(std::span<const std::uint8_t> safetensors_bytes, std::span<const std::uint8_t> npz_bytes) {
  auto archive = npz::Reader::open(npz_bytes);
  if (!archive) return std::unexpected(Error::model_parse("open legacy NPZ: " + archive.error()));
  auto member = required_field(*archive, kPairIdKey);
  if (!member) return std::unexpected(member.error());
  auto pair_id = sized_field<std::uint8_t>(*member, kPairIdKey, kPairIdBytes, "as u8", npy::as_u8);
  if (!pair_id) return std::unexpected(pair_id.error());

  auto file = safetensors::parse(safetensors_bytes);
  if (!file) return std::unexpected(Error::model_parse("parse legacy safetensors pairing metadata: " + file.error()));
  // The pointer refers into file's metadata, so it is valid only while file lives; null covers
  // both missing metadata and a missing key.
  const auto* value = [&]() -> const std::string* {
    if (!file->metadata) return nullptr;
    const auto it = file->metadata->find(std::string(kPairIdKey));
    return it == file->metadata->end() ? nullptr : &it->second;
  }();
  if (value == nullptr) {
    return std::unexpected(Error::model_parse(fmt::format(
        "unmarked legacy pair: safetensors metadata lacks {}; explicitly migrate the trusted pair by writing contact.json",
        kPairIdKey)));
  }
  // The cast matters because isxdigit is undefined for negative char values, which bytes above
  // 0x7F can be.
  const bool hex = value->size() == 2 * kPairIdBytes &&
                   std::all_of(value->begin(), value->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!hex) {
    return std::unexpected(
        Error::model_parse(fmt::format("legacy safetensors {} must be {} lowercase hex characters", kPairIdKey, 2 * kPairIdBytes)));
  }
  if (*value != lower_hex(*pair_id)) {
    return std::unexpected(Error::model_parse("legacy pair ID mismatch between contact.npz and contact.safetensors"));
  }
  return {};
}

struct Accepted {
  ContactModelPaths paths;
  detail::DataFiles files;  // the very bytes that were verified
};

// The directory decision. Loading uses the bytes this decision verified rather than reading the files
// again, so that a publication running meanwhile can never pair a checked file with an unchecked one.
Result<std::optional<Accepted>> decide(std::string_view dir_text) {
  // An empty or relative path means "no model", not an error, and nothing on disk is touched.
  if (dir_text.empty() || dir_text.front() != '/') return std::optional<Accepted>{};
  const fs::path dir(dir_text);
  Accepted accepted{{dir / kContactSafetensors, dir / kContactNpz}, {}};

  struct stat st {};
  // lstat sees the marker even if it is a dangling symlink. The check precedes the reading of
  // contact.json, so a publication still under way is refused before its files are judged.
  if (::lstat((dir / kPublishSentinel).c_str(), &st) == 0) {
    return std::unexpected(
        Error::model_load(dir, "model publication is incomplete: contact.json commit marker not finalized"));
  }
  auto info = read_contact_info(dir);
  if (!info) return std::unexpected(info.error());
  // Checked ahead of the branch, so a symlink or special file is an error with or without
  // contact.json.
  auto have_weights = check_artifact_file(accepted.paths.safetensors);
  if (!have_weights) return std::unexpected(have_weights.error());
  auto have_npz = check_artifact_file(accepted.paths.npz);
  if (!have_npz) return std::unexpected(have_npz.error());

  // With contact.json present a missing data file is an error; falling through would treat the
  // directory as a legacy one. Each case of the switch returns, so the legacy rules further down
  // are for directories without contact.json.
  if (*info) {
    if (!*have_weights || !*have_npz) {
      return std::unexpected(Error::model_load(dir, "contact.json present but a data file is missing (fail closed)"));
    }
    auto check = detail::verify_contact_entries(**info, dir, &accepted.files);
    if (!check) return std::unexpected(check.error());
    switch (*check) {
      case EntryCheck::Verified: return std::optional<Accepted>(std::move(accepted));
      case EntryCheck::FingerprintMismatch:
        return std::unexpected(
            Error::model_load(dir, "contact.json fingerprint mismatch (half-written or corrupted model dir)"));
      case EntryCheck::WrongContract:
        return std::unexpected(Error::model_load(
            dir, fmt::format("contact.json contract mismatch (this build expects {} taxels / {} state dims)",
                             kTactilePixels, kStateDim)));
    }
  }
  if (!*have_weights && !*have_npz) return std::optional<Accepted>{};
  if (*have_weights != *have_npz) {
    return std::unexpected(Error::model_load(
        dir, "incomplete legacy model: only one of contact.safetensors/contact.npz present (fail closed)"));
  }
  auto weights = read_artifact_bounded(accepted.paths.safetensors, kContactDataLimit);
  if (!weights) return std::unexpected(weights.error());
  auto npz_bytes = read_artifact_bounded(accepted.paths.npz, kContactDataLimit);
  if (!npz_bytes) return std::unexpected(npz_bytes.error());
  // Checked before the move below, which hands over weights and npz_bytes; the pair kept is thus
  // the pair compared.
  if (auto ok = check_legacy_pair(*weights, *npz_bytes); !ok) return std::unexpected(ok.error());
  accepted.files = {std::move(*weights), std::move(*npz_bytes)};
  return std::optional<Accepted>(std::move(accepted));
}

}  // namespace

// Runs the full check, reading the files, but hands out only paths; opening them again reads
// whatever is on disk by then.
Result<std::optional<ContactModelPaths>> load_contact_model(std::string_view dir) {
  auto accepted = decide(dir);
  if (!accepted) return std::unexpected(accepted.error());
  if (!*accepted) return std::optional<ContactModelPaths>{};
  return std::optional<ContactModelPaths>((*accepted)->paths);
}

Result<std::optional<ContactModel>> load_trained_contact_model(std::string_view dir) {
  auto accepted = decide(dir);
  if (!accepted) return std::unexpected(accepted.error());
  if (!*accepted) return std::optional<ContactModel>{};
  auto model = contact_model_from_bytes((*accepted)->files.safetensors, (*accepted)->files.npz);
  if (!model) return std::unexpected(model.error());
  // Logged after parsing succeeded, so the message never names a model that was refused.
  detail::log(detail::LogLevel::Info, detail::kLoaderTarget,
              fmt::format("zarn_tactile_calibrator: loaded trained model from {}", dir));
  return std::optional<ContactModel>(std::move(*model));
}

Result<std::optional<ContactNpz>> load_contact_npz(std::string_view dir) {
  auto accepted = decide(dir);
  if (!accepted) return std::unexpected(accepted.error());
  if (!*accepted) return std::optional<ContactNpz>{};
  auto npz = parse_contact_npz((*accepted)->files.npz);
  if (!npz) return std::unexpected(npz.error());
  return std::optional<ContactNpz>(std::move(*npz));
}

// The NPZ is parsed first, so its error wins when both are bad. The network is shared and const,
// so copies of the model refer to the same weights.
Result<ContactModel> contact_model_from_bytes(std::span<const std::uint8_t> safetensors, std::span<const std::uint8_t> npz) {
  auto arrays = parse_contact_npz(npz);
  if (!arrays) return std::unexpected(arrays.error());
  auto network = BaselineMlpFast::from_safetensors(safetensors, kStateDim, kTactilePixels, kSigmaMin);
  if (!network) return std::unexpected(network.error());
  return ContactModel{std::move(*arrays), std::make_shared<const BaselineMlpFast>(std::move(*network))};
}

Result<ContactNpz> parse_contact_npz(std::span<const std::uint8_t> npz_bytes) {
  auto archive = npz::Reader::open(npz_bytes);
  if (!archive) return std::unexpected(Error::model_parse("open NPZ: " + archive.error()));
  ContactNpz out;

  auto z = required_field(*archive, "z_threshold");
  if (!z) return std::unexpected(z.error());
  auto z_threshold = sized_field<float>(*z, "z_threshold", kTactilePixels, "as f32", npy::as_f32);
  if (!z_threshold) return std::unexpected(z_threshold.error());
  out.z_threshold = std::move(*z_threshold);

  auto mask = required_field(*archive, "valid_mask");
  if (!mask) return std::unexpected(mask.error());
  auto valid_mask = sized_field<std::uint8_t>(*mask, "valid_mask", kTactilePixels, "as u8", npy::as_u8);
  if (!valid_mask) return std::unexpected(valid_mask.error());
  out.valid_mask = std::move(*valid_mask);

  // These two are read without a count check; the length table below catches a wrong size.
  for (auto [name, dst] : {std::pair{"state_mean", &out.state_mean}, std::pair{"state_std", &out.state_std}}) {
    auto m = required_field(*archive, name);
    if (!m) return std::unexpected(m.error());
    auto v = values<double>(*m, name, "as f64", npy::as_f64);
    if (!v) return std::unexpected(v.error());
    *dst = std::move(*v);
  }

  auto scale = open_field(*archive, "thr_scale_user");
  if (!scale) return std::unexpected(scale.error());
  if (*scale) {
    auto v = sized_field<float>(**scale, "thr_scale_user", 1, "as f32 scalar", npy::as_f32);
    if (!v) return std::unexpected(v.error());
    // Rejected here because std::clamp at the end passes NaN through and would turn an infinity
    // into a plausible limit.
    if (!std::isfinite(v->front())) {
      return std::unexpected(Error::model_parse(fmt::format("npz field thr_scale_user: non-finite scalar {}", v->front())));
    }
    out.thr_scale_user = v->front();
  }

  auto bias = open_field(*archive, "bias_offset");
  if (!bias) return std::unexpected(bias.error());
  if (*bias) {
    auto v = sized_field<float>(**bias, "bias_offset", kTactilePixels, "as f32", npy::as_f32);
    if (!v) return std::unexpected(v.error());
    out.bias_offset = std::move(*v);
  } else {
    // Zeros make the later bias subtraction change nothing, so a file without offsets still works.
    out.bias_offset.assign(kTactilePixels, 0.0F);
  }

  // Repeats what is already established for the three per-taxel fields; for state_mean and
  // state_std it is the only length check, and normalise_state indexes both on the strength of it.
  const std::pair<std::string_view, std::pair<std::size_t, std::size_t>> lengths[] = {
      {"z_threshold", {out.z_threshold.size(), kTactilePixels}},
      {"valid_mask", {out.valid_mask.size(), kTactilePixels}},
      {"state_mean", {out.state_mean.size(), kStateDim}},
      {"state_std", {out.state_std.size(), kStateDim}},
      {"bias_offset", {out.bias_offset.size(), kTactilePixels}},
  };
  for (const auto& [name, n] : lengths) {
    if (auto ok = expect_length(name, n.first, n.second); !ok) return std::unexpected(ok.error());
  }
  // A stored 5.0 becomes 2.0 and 0.1 becomes 0.3, while 1.2 stays.
  out.thr_scale_user = std::clamp(out.thr_scale_user, 0.3F, 2.0F);
  return out;
}

Result<bool> check_artifact_file(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a regular file still shows up as a link and is
  // refused. Only ENOENT means absent; a permission failure, for instance, is an error.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(Error::io_ctx("inspect " + path.string(), detail::errno_code()));
  }
  if (S_ISREG(st.st_mode)) return true;
  return std::unexpected(
      Error::model_load(path, "model artifact must be a regular file (symlinks and special files are rejected)"));
}

Result<ContactModelSummary> contact_model_summary(std::string_view dir) {
  auto model = load_trained_contact_model(dir);
  if (!model) return std::unexpected(model.error());
  ContactModelSummary summary;
  // A directory without a model gives the default summary, not an error.
  if (!*model) return summary;
  const auto& npz = (*model)->npz;
  summary.loaded = true;
  // One finite threshold is enough to pass.
  summary.threshold_ok = std::any_of(npz.z_threshold.begin(), npz.z_threshold.end(), [](float v) { return std::isfinite(v); });
  summary.alive_taxels = static_cast<std::uint64_t>(
      std::count_if(npz.valid_mask.begin(), npz.valid_mask.end(), [](std::uint8_t v) { return v != 0; }));
  return summary;
}

// Describes a model that never reports contact: no z exceeds an infinite threshold, and a zero
// mask holds the residuals at 0. Mean 0 and deviation 1 leave the states unscaled by
// normalisation.
ContactNpz untrained_contact_npz() {
  ContactNpz npz;
  npz.z_threshold.assign(kTactilePixels, std::numeric_limits<float>::infinity());
  npz.valid_mask.assign(kTactilePixels, 0);
  npz.state_mean.assign(kStateDim, 0.0);
  npz.state_std.assign(kStateDim, 1.0);
  npz.bias_offset.assign(kTactilePixels, 0.0F);
  npz.thr_scale_user = 1.0F;
  return npz;
}

ContactModel untrained_contact_model() {
  return {untrained_contact_npz(),
          std::make_shared<const BaselineMlpFast>(BaselineMlpFast::zeros(kStateDim, kTactilePixels, kSigmaMin))};
}

}  // namespace zarn::tactile_calibrator

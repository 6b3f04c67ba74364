// The bundle's shared rules: path segments, entry names, digests and the bag contract.
#include <fmt/format.h>

#include <algorithm>

#include "devices/zarn_glove/tactile_bag.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"
#include "zarn/tactile_calibrator/contract.hpp"

namespace zarn::sdk {
namespace {

namespace tc = tactile_calibrator;

bool is_control(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // The ASCII control characters and DEL are single bytes, so they are settled without looking at
  // the next one.
  if (c < 0x20 || c == 0x7F) return true;
  // U+0080..U+009F are C2 80..C2 9F in UTF-8.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// Matches "C:" and "c:x", but not "1:x" or "ab:x".
bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

std::expected<void, SdkError> check_path_segment(std::string_view text) {
  bool bad = text.empty() || text == "." || text == "..";
  // The index goes to is_control rather than the character, because a two-byte control character
  // can only be told with the byte after it. The loop stops at the first bad position.
  for (std::size_t i = 0; !bad && i < text.size(); ++i) bad = text[i] == '/' || text[i] == '\\' || is_control(text, i);
  if (bad) return std::unexpected(SdkError::invalid_data(fmt::format("unsafe path segment: {}", text)));
  return {};
}

std::expected<std::string, SdkError> sanitize_zip_entry(std::string_view name) {
  const auto unsafe = [&] { return std::unexpected(SdkError::invalid_data(fmt::format("unsafe zip entry: {}", name))); };
  // A backslash is a separator to some unpackers: refused rather than read as part of a name.
  if (name.starts_with('/') || has_drive_prefix(name) || name.find('\\') != std::string_view::npos) return unsafe();
  std::string out;
  std::size_t start = 0;
  // Empty and "." parts are dropped, so "a//./b/" becomes "a/b", and "./" becomes an empty string
  // that the caller must expect. A ".." is refused even where it would stay inside, as in
  // "a/../b". The bound is inclusive: after a trailing slash `start` equals the size and one last
  // empty part is read.
  while (start <= name.size()) {
    // find gives npos when no slash is left, and min turns that into the end of the name.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return unsafe();
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

// Serial "S1" and inner "a.bin" give "devices/S1/a.bin". Neither part is checked here, so
// validation is up to the caller. run_differs spells out the same "devices/<serial>/" prefix by
// hand, and the two must stay in step.
std::string device_entry_name(std::string_view serial, std::string_view inner) {
  return fmt::format("devices/{}/{}", serial, inner);
}

std::string user_hand_model_entry(Handedness side) {
  return side == Handedness::Left ? "user/hand-models/left_hand.urdf" : "user/hand-models/right_hand.urdf";
}

std::string hand_model_component_name(Handedness side) {
  return side == Handedness::Left ? "hand_model.left" : "hand_model.right";
}

std::string bytes_sha256_hex(std::span<const std::uint8_t> bytes) { return tc::sha256_hex(bytes); }

// The file is hashed in pieces through digest_source_file, so its size does not matter for memory.
// A failure to open, a file of another type and a read error all become an internal error naming
// the path.
std::expected<std::string, SdkError> file_sha256_hex(const std::filesystem::path& path) {
  auto digest = digest_source_file(path);
  if (!digest) return std::unexpected(SdkError::internal(fmt::format("failed to read {}: {}", path.string(), digest.error())));
  return std::move(digest->sha256);
}

// Schema and dimensions are compared before the lengths, since the expected lengths are built from
// the same constants. Each array must then fit the frame count exactly: with 2 frames, `t` holds 2
// values, `qpos` 2 * kJointCount and `pressure` 2 * kTactilePixels.
std::expected<std::uint32_t, std::string> count_bag_frames(std::span<const std::uint8_t> content) {
  auto bag = glove::decode_tactile_bag(content);
  if (!bag) return std::unexpected(fmt::format("bag decode failed: {}", bag.error().display()));
  if (bag->schema != tc::kBagSchema) return std::unexpected(fmt::format("bag schema {} != {}", bag->schema, tc::kBagSchema));
  if (bag->rows != tc::kTactileRows || bag->cols != tc::kTactileCols) {
    return std::unexpected(fmt::format("bag tactile dims {}x{} != expected {}x{}", bag->rows, bag->cols,
                                       tc::kTactileRows, tc::kTactileCols));
  }
  // Widened to 64 bits so that the products below are not worked out in the 32 bits of the
  // returned count.
  const std::uint64_t frames = bag->frames;
  if (bag->t.size() != frames) return std::unexpected(fmt::format("bag t len {} != frames {}", bag->t.size(), frames));
  if (bag->qpos.size() != frames * tc::kJointCount) {
    return std::unexpected(fmt::format("bag qpos len {} != frames*{} = {}", bag->qpos.size(), tc::kJointCount,
                                       frames * tc::kJointCount));
  }
  if (bag->pressure.size() != frames * tc::kTactilePixels) {
    return std::unexpected(fmt::format("bag pressure len {} != frames*{} = {}", bag->pressure.size(),
                                       tc::kTactilePixels, frames * tc::kTactilePixels));
  }
  return bag->frames;
}

}  // namespace zarn::sdk

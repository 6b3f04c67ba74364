/*
 * Looks up the picture for a pose and hand side in a built-in table and decides whether the
 * terminal can show it. pose_illustration reads the terminal size, TERM and the colour switch from
 * the process, while pose_illustration_for holds the rule and depends on its arguments and the
 * table alone.
 */
#include "console/pose_illustration.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "console/style.hpp"
#include "console/text_width.hpp"

namespace zarn::cli::console {
namespace {

// Generated from gauge's built-in hand by the pose picture test (ZARN_UPDATE_GOLDEN=1 rewrites it).
constexpr PosePicture kPictures[] = {
#include "console/pose_pictures.inc"
};

}  // namespace

std::span<const PosePicture> pose_pictures() { return kPictures; }

PoseIllustration pose_illustration_for(std::string_view pose, std::optional<PictureSide> side,
                                       std::uint16_t reserved_rows, std::optional<TerminalSize> terminal,
                                       std::string_view term, bool colors) {
  if (!side) return {};
  const auto it =
      std::ranges::find_if(kPictures, [&](const PosePicture& p) { return p.pose == pose && p.side == *side; });
  // A missing side or unknown pose gives Kind::None before the terminal is looked at, so nobody is
  // asked to enlarge it for a picture that does not exist.
  if (it == std::end(kPictures)) return {};
  // The limit comes from the largest picture, not the one found: with 4 reserved rows, every pose
  // needs 81 columns and 38 rows.
  const std::uint16_t columns = kPictureColumns + 1;
  const auto rows = static_cast<std::uint16_t>(reserved_rows + kPictureRows);
  // An unknown size and a dumb terminal also end as TooSmall.
  if (term == "dumb" || !terminal || terminal->columns < columns || terminal->rows < rows) {
    return {.kind = PoseIllustration::Kind::TooSmall, .text = {}, .columns = columns, .rows = rows};
  }
  return {.kind = PoseIllustration::Kind::Picture,
          .text = colors ? std::string(it->text) : strip_ansi(it->text),
          .columns = 0,
          .rows = 0};
}

PoseIllustration pose_illustration(std::string_view pose, std::optional<PictureSide> side,
                                   std::uint16_t reserved_rows) {
  const char* term = std::getenv("TERM");
  return pose_illustration_for(pose, side, reserved_rows, terminal_size(Stream::Stderr), term ? term : "",
                               colors_enabled(Stream::Stderr));
}

}  // namespace zarn::cli::console

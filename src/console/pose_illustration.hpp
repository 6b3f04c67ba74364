#pragma once
// The picture of a calibration pose shown in the live display of `calib hand-model`: braille dots in ANSI
// colours, one per pose and hand side, at most 80 columns and 34 rows. Shown only on a terminal large enough
// for it and the display's other lines; bare of escape sequences when colours are off.
//
//   auto picture = console::pose_illustration("pinch_index", console::PictureSide::Right, 4);
//   if (picture.kind == console::PoseIllustration::Kind::TooSmall) ask for picture.columns x picture.rows

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console/terminal.hpp"

namespace zarn::cli::console {

enum class PictureSide : std::uint8_t { Left, Right };

// The widest and tallest picture.
inline constexpr std::uint16_t kPictureColumns = 80;
inline constexpr std::uint16_t kPictureRows = 34;

struct PoseIllustration {
  enum class Kind : std::uint8_t { None, Picture, TooSmall };
  Kind kind = Kind::None;
  std::string text;           // Picture: the rows joined by "\n", no newline after the last
  std::uint16_t columns = 0;  // TooSmall: the terminal size the picture needs
  std::uint16_t rows = 0;
};

// By the size of standard error's terminal and TERM; `reserved_rows` are the display's other lines.
PoseIllustration pose_illustration(std::string_view pose, std::optional<PictureSide> side, std::uint16_t reserved_rows);
// The same rule for a given terminal (none: its size is unknown), TERM value and colour switch.
PoseIllustration pose_illustration_for(std::string_view pose, std::optional<PictureSide> side,
                                       std::uint16_t reserved_rows, std::optional<TerminalSize> terminal,
                                       std::string_view term, bool colors);

// One committed picture, with its escape sequences.
struct PosePicture {
  std::string_view pose;
  PictureSide side;
  std::string_view text;
};
std::span<const PosePicture> pose_pictures();

}  // namespace zarn::cli::console

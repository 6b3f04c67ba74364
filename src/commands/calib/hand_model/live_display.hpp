#pragma once
// The live progress block of `calib hand-model` in an interactive terminal: for the current step the
// attention lines, the header, the pose picture (or why it is hidden) and the status line, redrawn in place
// for every event; each finished step leaves its "Step n/N finished" line above. Used from the display's own
// thread only. After the last pose it captures the optimiser's output on stderr (solver_capture.hpp).

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/calib/hand_model/outcome.hpp"
#include "commands/calib/hand_model/progress_view.hpp"
#include "commands/calib/hand_model/solver_capture.hpp"
#include "console/pose_illustration.hpp"

namespace zarn::cli::calib::hand_model {

// The rows the block keeps for its lines beside the picture.
inline constexpr std::uint16_t kBlockRows = 4;

class LiveDisplay {
 public:
  explicit LiveDisplay(std::optional<console::PictureSide> side, int fd = STDERR_FILENO);

  // Draws one event: a new step closes the block of the one before.
  void render_human_progress(const HandModelProgressView& view);
  // Gives stderr back, then the closing lines, once. The capture's warning, if any.
  std::optional<std::string> render_human_outcome(const HandModelOutcome& outcome);

 private:
  struct Block {
    std::optional<std::uint32_t> step;
    std::uint32_t total = 0;
    std::string title;
    console::PoseIllustration guide;
    std::size_t drawn_rows = 0;  // terminal rows the last drawing took
  };

  void start_block(const HandModelProgressView& view);
  void erase_block();
  void close_block();
  void draw(const HandModelProgressView& view);
  std::uint16_t columns() const;

  std::optional<console::PictureSide> side_;
  int fd_;
  std::optional<Block> block_;
  bool finished_ = false;
  SolverCapture capture_;  // last: stopped first when the display goes
};

// The lines of one drawing of the block, for a terminal `columns` wide.
std::vector<std::string> block_lines(const HandModelProgressView& view, const console::PoseIllustration& guide,
                                     std::uint16_t columns);

}  // namespace zarn::cli::calib::hand_model

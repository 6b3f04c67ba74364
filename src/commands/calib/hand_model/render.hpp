#pragma once
// The progress output of one `calib hand-model` pass, chosen once from the output mode:
// - human on a terminal: the live display, drawn by a thread of its own that the command feeds through a
//   channel (and that captures the optimiser's output after the last pose);
// - human otherwise: plain progress lines on stderr;
// - JSON Lines: one compact progress record per event on stdout, and the plain lines on stderr;
// - JSON: the plain lines on stderr, and nothing on stdout until the outcome record.
//
//   auto renderer = hand_model_renderer_new(mode, console::is_interactive(mode), side);
//   for each feedback event: if (auto r = render_hand_model_event(renderer, device, user, event); !r) cancel
//   finish_hand_model_renderer(renderer, outcome);   // before the outcome is printed

#include <expected>
#include <memory>
#include <optional>

#include "commands/calib/hand_model/outcome.hpp"
#include "console/output_mode.hpp"
#include "console/pose_illustration.hpp"
#include "error/error.hpp"
#include "report/hand_model.hpp"
#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::cli::calib::hand_model {

class HandModelRenderer {
 public:
  struct Impl;
  explicit HandModelRenderer(std::unique_ptr<Impl> impl);
  HandModelRenderer(HandModelRenderer&&) noexcept;
  HandModelRenderer& operator=(HandModelRenderer&&) noexcept;
  // A renderer the command did not finish (it is unwinding) prints no outcome but gives stderr back.
  ~HandModelRenderer();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// `side`: the glove's hand, for the pose pictures (none: no pictures).
HandModelRenderer hand_model_renderer_new(OutputMode mode, bool interactive, std::optional<console::PictureSide> side);

// A failed write is returned; the command then cancels the run.
std::expected<void, Error> render_hand_model_event(HandModelRenderer& renderer,
                                                   const report::calibration::DeviceIdentity& device,
                                                   const report::calibration::UserIdentity& user,
                                                   const sdk::ExecutorFeedback& event);

// Closes the output with the outcome's lines, restores stderr and joins the display thread; what went wrong
// there is printed as warnings. Later calls do nothing.
void finish_hand_model_renderer(HandModelRenderer& renderer, const HandModelOutcome& outcome);

}  // namespace zarn::cli::calib::hand_model

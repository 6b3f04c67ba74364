#pragma once
// A spinner for one step of a longer flow. In interactive use it draws its message as a heading and, finished
// with a message, leaves that message as a line; otherwise it is the plain spinner (nothing in the JSON modes)
// and finishing only clears it.
//
//   console::StepSpinner step(mode, "Finding the active teleoperation pair");
//   auto rows = scan();
//   if (!rows) { step.abandon(); return ...; }
//   step.finish("Devices found");

#include <string>
#include <string_view>

#include "console/output_mode.hpp"
#include "console/spinner.hpp"

namespace zarn::cli::console {

class StepSpinner {
 public:
  StepSpinner(OutputMode mode, std::string_view message);
  StepSpinner(StepSpinner&&) noexcept = default;
  StepSpinner& operator=(StepSpinner&&) = delete;

  void finish(std::string_view message);
  // Removes it without a message.
  void abandon();

 private:
  bool interactive_;
  Spinner spinner_;
};

}  // namespace zarn::cli::console

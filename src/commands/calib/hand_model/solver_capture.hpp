#pragma once
// While the optimiser runs after the last pose, its progress text on stderr would tear the live display apart:
// descriptor 2 is pointed into a pipe, a spinner is drawn on the real terminal instead, and the optimiser's
// summary line becomes one result line. Everything else written to stderr meanwhile (the SDK's log lines
// included) is dropped. Every failure only becomes a warning; stopping always gives descriptor 2 back.
//
//   SolverCapture capture;
//   start_solver_capture(capture);                      // after drawing the last pose's "done"
//   ... the optimiser writes to stderr ...
//   if (auto warning = stop_solver_capture(capture)) print_warning(*warning);   // before any outcome text

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zarn/runtime/mpsc.hpp"

namespace zarn::cli::calib::hand_model {

class SolverCapture {
 public:
  SolverCapture() = default;
  SolverCapture(const SolverCapture&) = delete;
  SolverCapture& operator=(const SolverCapture&) = delete;
  // Stops a capture still running: stderr is restored on every path, an exception's included.
  ~SolverCapture();

  bool capturing();

 private:
  friend void start_solver_capture(SolverCapture& capture);
  friend std::optional<std::string> stop_solver_capture(SolverCapture& capture);

  struct Capturing {
    int saved_stderr = -1;
    std::thread output_thread;
    std::shared_ptr<std::optional<std::string>> output_error;  // set by the thread before it ends
  };
  std::mutex m_;
  std::optional<Capturing> capturing_;
  std::optional<std::string> deferred_warning_;
};

// Does nothing unless idle; a failure to redirect is kept as the warning that stopping returns.
void start_solver_capture(SolverCapture& capture);
// Restores descriptor 2 and waits for the spinner to close; the warning of the start or of this step.
std::optional<std::string> stop_solver_capture(SolverCapture& capture);

// "hand-model-solver-output": the spinner on `saved_stderr` and the summary line; closes `saved_stderr` at the
// end. An error names what failed.
std::optional<std::string> solver_output_thread(int pipe_read, int saved_stderr);
// "hand-model-solver-lines": each line read from the pipe into `lines`; closes `pipe_read` at the end of the
// pipe or on a read error.
void solver_lines_thread(int pipe_read, rt::mpsc::Sender<std::string> lines);

// The result line of the optimiser's summary "[optimize] done: {evals} evals in {duration}, final cost = {cost}"
// (none for any other line): "Hand model optimized · 12,345 evals in 3.2s · final cost 0.00123", or the label
// alone when the summary lacks a part.
std::optional<std::string> solver_result_line(std::string_view line);

}  // namespace zarn::cli::calib::hand_model

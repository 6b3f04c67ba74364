#pragma once
// The lines of the guided dialogue on standard error, in the prompt theme: the intro and outros, the log lines
// between prompts and the titled notes.

#include <string>
#include <string_view>

namespace zarn::cli::calib::hand_model {

// "┌  Hand Model Calibration".
std::string hand_model_intro();
// "└  ✔ Finished" (green bold).
std::string finished_outro();
// "└  Calibration cancelled" (red).
std::string cancelled_outro();
// "▲  {message}" in yellow bold.
std::string warning_log(std::string_view message);
// "◇  {message}" in green bold.
std::string success_log(std::string_view message);
// "■  {message}" in red: a failure, as the prompts show theirs.
std::string error_log(std::string_view message);
// The framed note for standard error.
std::string note(std::string_view title, std::string_view body);

// Writes one of the above, with its line end.
void show(std::string_view lines);

}  // namespace zarn::cli::calib::hand_model

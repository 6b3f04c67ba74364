#include "commands/calib/hand_model/summary.hpp"

#include <zarn/nlohmann_json.hpp>

#include "commands/calib/hand_model/dialogue.hpp"
#include "commands/user/views.hpp"
#include "console/prompt.hpp"
#include "console/style.hpp"
#include "format/format.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

HandModelError decode_error(std::string message) {
  return {.kind = HandModelErrorKind::ResultDecode, .message = std::move(message)};
}

std::string_view hand_text(const std::optional<std::string>& handedness) {
  if (handedness == "left") return "Left Hand";
  if (handedness == "right") return "Right Hand";
  return "Unknown";
}

std::optional<infra::FileArtifact> stored_model(const sdk::UserInfo& user, const report::JsonValue& result) {
  const auto side = result.string_at({"handedness"});
  if (side != "left" && side != "right") return std::nullopt;
  auto artifacts = infra::user_artifacts(user);
  return side == "left" ? artifacts.left_hand : artifacts.right_hand;
}

}  // namespace

std::expected<report::JsonValue, HandModelError> decode_calibrate_result(const sdk::ExecuteResult& result) {
  if (!result) {
    return std::unexpected(HandModelError{.kind = HandModelErrorKind::Execution, .message = result.error().to_string()});
  }
  if (result->kind != sdk::ExecuteResponse::Kind::Completed || result->summary.empty()) {
    return std::unexpected(decode_error("calibrate returned no result data"));
  }
  try {
    auto value = nlohmann::ordered_json::parse(result->summary);
    if (!value.is_object()) return std::unexpected(decode_error("calibrate result data is not a JSON object"));
    return report::JsonValue(value);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(decode_error(std::string("failed to decode calibrate result: ") + e.what()));
  }
}

std::string calibration_summary_text(const sdk::UserInfo& user, const report::JsonValue& result, bool styled) {
  return calibration_summary_text(user, result, stored_model(user, result), styled);
}

std::string calibration_summary_text(const sdk::UserInfo& user, const report::JsonValue& result,
                                     const std::optional<infra::FileArtifact>& stored, bool styled) {
  const auto cyan = [styled](std::string_view text) {
    return styled ? console::style_cyan(text, console::Stream::Stderr) : std::string(text);
  };
  std::string urdf = "Unavailable";
  if (auto path = result.string_at({"calibrated_urdf"})) urdf = *path;
  else if (stored) urdf = stored->path.string();
  std::string file;
  if (stored) {
    file = " (" + format::format_file_size(stored->size);
    if (stored->modified) file += ", " + format::format_local_time(*stored->modified);
    file += ")";
  }
  return "\n• User: " + cyan(format::escape_controls(user.display_name)) +
         "\n• Handedness: " + std::string(hand_text(result.string_at({"handedness"}))) +
         "\n• URDF Result: " + cyan(format::escape_controls(urdf)) + file;
}

Step<FinishedChoice> calibration_finished_menu(const sdk::UserInfo& user, const report::JsonValue& result) {
  show(note("Calibration finished", calibration_summary_text(user, result, true)));
  for (;;) {
    console::SelectPrompt p{.prompt = "What do you want?",
                            .items = {{.label = "Recalibrate"}, {.label = "User show"}, {.label = "Finish"}}};
    auto chosen = console::prompt_cancelled_to_none(console::with_select_hint([&] { return console::select(p); }));
    if (!chosen) return std::unexpected(output_error(chosen.error().message));
    if (!*chosen) return Left::PromptCancelled;
    if (**chosen == 0) return FinishedChoice::Recalibrate;
    if (**chosen == 2) return FinishedChoice::Finish;
    auto current = sdk::current_user();
    if (!current) {
      return std::unexpected(HandModelError{.kind = HandModelErrorKind::User, .message = current.error().to_string()});
    }
    const auto view = user::show_view(*current, true, infra::user_artifacts(*current));
    show(note("User Show", user::render_user_show(view)));
  }
}

}  // namespace zarn::cli::calib::hand_model

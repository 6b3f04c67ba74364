#include "commands/calib/tactile/prompt.hpp"

#include <cstdint>
#include <thread>
#include <fmt/format.h>
#include <zarn/nlohmann_json.hpp>
#include <string>
#include <vector>

#include "commands/calib/tactile/cancellation.hpp"
#include "commands/calib/tactile/output.hpp"
#include "commands/calib/tactile/prompt_key.hpp"
#include "error/error.hpp"
#include "format/format.hpp"

namespace zarn::cli::calib::tactile {
namespace {

using Decision = sdk::PromptDecision;

constexpr std::string_view kReadyKeys = "Press Enter when ready, or press q to abort: ";
constexpr std::string_view kReviewKeys = "Press Enter or k to keep and continue, r to re-record, or q to abort: ";

struct PoseReadyPayload {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  std::string step_name;
  float seconds_per_pose = 0;
};
struct PoseReviewPayload {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  std::string step_name;
  std::uint32_t paired_frames = 0;
  std::vector<std::string> warnings;
};

std::expected<nlohmann::json, Error> payload_of(const sdk::ExecutorPrompt& prompt) {
  try {
    return nlohmann::json::parse(prompt.payload);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::caused_by("invalid " + prompt.kind + " prompt payload", Error(e.what())));
  }
}

// The members by name, each of its type; anything else about the payload is the prompt's error.
template <class P, class Read>
std::expected<P, Error> read_payload(const sdk::ExecutorPrompt& prompt, Read read) {
  auto json = payload_of(prompt);
  if (!json) return std::unexpected(std::move(json.error()));
  try {
    P p;
    read(*json, p);
    return p;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::caused_by("invalid " + prompt.kind + " prompt payload", Error(e.what())));
  }
}

std::string step_title(std::uint32_t index, std::uint32_t total, const std::string& name) {
  return fmt::format("{} / {}: {}", static_cast<std::uint64_t>(index) + 1, total, format::escape_controls(name));
}

// What a key chose; none: ask again.
using Choose = std::optional<Decision> (*)(std::string_view);

std::optional<Decision> ready_choice(std::string_view key) {
  if (key.empty()) return Decision::Continue;
  if (key == "q") return Decision::Abort;
  return std::nullopt;
}

std::optional<Decision> review_choice(std::string_view key) {
  if (key.empty() || key == "k") return Decision::Continue;
  if (key == "r") return Decision::Redo;
  if (key == "q") return Decision::Abort;
  return std::nullopt;
}

// A prompt's answer, or why there is none.
using Answer = std::expected<Decision, Error>;

Answer ask(std::string_view keys, Choose choose, const rt::CancellationToken& token) {
  for (;;) {
    auto key = read_prompt_key(keys);
    if (!key) {
      write_tactile_stderr("Could not read input: " + key.error().alternate() + "\n");
      return std::unexpected(std::move(key.error()));
    }
    if (key->ctrl_c) {
      token.cancel();
      // Raw mode made the key of Ctrl+C a byte: it is made the press it would have been, so that the run's
      // cancelling stage starts and a second press ends the process.
      (void)press_ctrl_c_for_the_run();
    }
    if (!key->valid) {
      write_tactile_stderr("Invalid key; please use one of the keys shown.\n");
      continue;
    }
    if (auto chosen = choose(key->text)) return *chosen;
    write_tactile_stderr("Invalid choice; please use one of the keys shown.\n");
  }
}

std::expected<PoseReadyPayload, Error> ready_payload(const sdk::ExecutorPrompt& prompt) {
  return read_payload<PoseReadyPayload>(prompt, [](const nlohmann::json& j, PoseReadyPayload& p) {
    p.step_index = j.at("step_index").get<std::uint32_t>();
    p.step_total = j.at("step_total").get<std::uint32_t>();
    p.step_name = j.at("step_name").get<std::string>();
    p.seconds_per_pose = j.at("seconds_per_pose").get<float>();
  });
}

std::expected<PoseReviewPayload, Error> review_payload(const sdk::ExecutorPrompt& prompt) {
  return read_payload<PoseReviewPayload>(prompt, [](const nlohmann::json& j, PoseReviewPayload& p) {
    p.step_index = j.at("step_index").get<std::uint32_t>();
    p.step_total = j.at("step_total").get<std::uint32_t>();
    p.step_name = j.at("step_name").get<std::string>();
    p.paired_frames = j.at("paired_frames").get<std::uint32_t>();
    p.warnings = j.at("warnings").get<std::vector<std::string>>();
  });
}

std::string ready_text(const PoseReadyPayload& p) {
  return tactile_header_block("Action " + step_title(p.step_index, p.step_total, p.step_name)) +
         std::string(motion_instruction(p.step_name)) + "\n" +
         fmt::format("This action will be collected for {:.1f}s.\n", p.seconds_per_pose);
}

std::string review_text(const PoseReviewPayload& p) {
  std::string text = tactile_header_block(fmt::format(
      "Review action {} ({} frames)", step_title(p.step_index, p.step_total, p.step_name), p.paired_frames));
  if (p.warnings.empty()) {
    text += "Quality warnings: none\n";
  } else {
    text += "Quality warnings:\n";
    for (const auto& w : p.warnings) text += "  - " + format::escape_controls(w) + "\n";
  }
  return text;
}

Error unsupported_prompt(const sdk::ExecutorPrompt& prompt) {
  return Error("unsupported tactile calibration prompt: " + format::escape_controls(prompt.kind));
}

// The prompt's own fault, said as such.
std::unexpected<Error> unreadable(Error e) {
  write_tactile_stderr("Cannot read SDK tactile calibration prompt: " + e.alternate() + "\n");
  return std::unexpected(std::move(e));
}

Answer pose_ready(const sdk::ExecutorPrompt& prompt, const rt::CancellationToken& token) {
  auto p = ready_payload(prompt);
  if (!p) return unreadable(std::move(p.error()));
  write_tactile_stderr(ready_text(*p));
  return ask(kReadyKeys, ready_choice, token);
}

Answer pose_review(const sdk::ExecutorPrompt& prompt, const rt::CancellationToken& token) {
  auto p = review_payload(prompt);
  if (!p) return unreadable(std::move(p.error()));
  write_tactile_stderr(review_text(*p));
  return ask(kReviewKeys, review_choice, token);
}

// Whole seconds down to 1, one line each; false when the token was cancelled meanwhile.
bool count_down(std::chrono::milliseconds total, const rt::CancellationToken& token) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  auto left = total;
  while (left.count() > 0) {
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(999));
    write_tactile_stderr(fmt::format("Recording starts in {}s...\n", second.count()));
    const auto until = left - std::min(left, std::chrono::milliseconds(1000));
    while (left > until) {
      if (token.is_cancelled()) return false;
      const auto step = std::min(kStep, left - until);
      std::this_thread::sleep_for(step);  // the wearer's time to get ready: a pause, not a wait for anything
      left -= step;
    }
  }
  return !token.is_cancelled();
}

}  // namespace

std::string_view motion_instruction(std::string_view step_name) {
  if (step_name == "four_finger_L_thumb_in") {
    return "Curl four fingers into an L with the thumb tucked in; keep the fingers relaxed and avoid contact.";
  }
  if (step_name == "claw_curl") return "Curl all fingers into a claw and flex repeatedly.";
  if (step_name == "abduction") return "Spread and close the fingers repeatedly.";
  if (step_name == "finger_to_palm") {
    return "Move each fingertip toward the palm in turn without touching the palm or other fingers.";
  }
  return "Follow the named action with relaxed fingers and no squeezing.";
}

void PromptFailures::record(Error error) {
  std::lock_guard lock(m_);
  if (!first_) first_ = std::move(error);
}

std::optional<Error> PromptFailures::first() const {
  std::lock_guard lock(m_);
  return first_;
}

sdk::PromptDecision answer_tactile_prompt(const sdk::ExecutorPrompt& prompt, rt::CancellationToken token,
                                          PromptFailures* failures) {
  Answer answer = prompt.kind == "pose_ready"    ? pose_ready(prompt, token)
                  : prompt.kind == "pose_review" ? pose_review(prompt, token)
                                                 : Answer(unreadable(unsupported_prompt(prompt)));
  if (answer) return *answer;
  if (failures != nullptr) failures->record(std::move(answer.error()));
  return Decision::Abort;
}

sdk::PromptDecision announce_tactile_prompt(const sdk::ExecutorPrompt& prompt, const rt::CancellationToken& token,
                                            std::chrono::milliseconds count_down_time) {
  if (prompt.kind == "pose_ready") {
    if (auto p = ready_payload(prompt)) write_tactile_stderr(ready_text(*p));
    return count_down(count_down_time, token) ? Decision::Continue : Decision::Abort;
  }
  if (prompt.kind == "pose_review") {
    if (auto p = review_payload(prompt)) write_tactile_stderr(review_text(*p));
  }
  return token.is_cancelled() ? Decision::Abort : Decision::Continue;
}

sdk::PromptDecision forward_tactile_prompt(const TactilePromptContext& context, sdk::ExecutorPrompt prompt) {
  return answer_tactile_prompt(prompt, context.token, context.failures.get());
}

sdk::PromptFn tactile_prompt_responder(rt::CancellationToken token, std::shared_ptr<PromptFailures> failures) {
  return [context = TactilePromptContext{std::move(token), std::move(failures)}](sdk::ExecutorPrompt prompt) {
    return forward_tactile_prompt(context, std::move(prompt));
  };
}

sdk::PromptFn tactile_prompt_announcer(rt::CancellationToken token) {
  return [token = std::move(token)](sdk::ExecutorPrompt prompt) { return announce_tactile_prompt(prompt, token); };
}

}  // namespace zarn::cli::calib::tactile

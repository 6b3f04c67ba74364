#include "commands/calib/hand_model/user_menu.hpp"

#include <map>

#include "commands/calib/hand_model/dialogue.hpp"
#include "commands/user/names.hpp"
#include "console/prompt.hpp"
#include "console/style.hpp"
#include "format/format.hpp"
#include "infra/user_artifacts.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using console::Stream;

enum Choice : std::size_t { kContinue = 0, kCreate = 1, kSwitch = 2, kExit = 3 };

HandModelError sdk_failure(HandModelErrorKind kind, const sdk::SdkError& e) {
  return {.kind = kind, .message = e.to_string()};
}

// A user's stored models, read once per user while the menu lives.
class ArtifactCache {
 public:
  const infra::UserArtifacts& of(const sdk::UserInfo& user) {
    auto it = cache_.find(user.user_id);
    if (it == cache_.end()) it = cache_.emplace(user.user_id, infra::user_artifacts(user)).first;
    return it->second;
  }

 private:
  std::map<std::string, infra::UserArtifacts> cache_;
};

std::string state_text(bool calibrated) {
  return calibrated ? console::style_green_bold("Calibrated", Stream::Stderr)
                    : console::style_dim("Uncalibrated", Stream::Stderr);
}

std::string name_text(const sdk::UserInfo& user) {
  return console::style_cyan(format::escape_controls(user.display_name), Stream::Stderr);
}

// A prompt left with Escape or Ctrl+C, or the prompt's failure.
template <class T>
std::expected<std::optional<T>, HandModelError> answered(console::PromptResult<T> result) {
  auto r = console::prompt_cancelled_to_none(std::move(result));
  if (!r) return std::unexpected(output_error(r.error().message));
  return std::move(*r);
}

// "Created and switched to {name}." once the new user is current.
std::expected<bool, HandModelError> create_and_switch(const std::vector<sdk::UserInfo>& users) {
  console::TextPrompt p{.prompt = "User name", .placeholder = "letters, digits, '_' or '-'"};
  p.validate = [&users](std::string_view text) -> std::optional<std::string> {
    if (auto ok = user::validate_user_name(text); !ok) return ok.error().message;
    if (auto ok = user::ensure_user_name_free(users, text); !ok) return ok.error().message;
    return std::nullopt;
  };
  auto name = answered(console::text_input(p));
  if (!name) return std::unexpected(name.error());
  if (!*name) return false;
  auto created = sdk::create_user(**name, std::nullopt, std::nullopt);
  if (!created) return std::unexpected(sdk_failure(HandModelErrorKind::User, created.error()));
  if (auto s = sdk::SdkManager::instance().switch_user(created->user_id); !s) {
    return std::unexpected(sdk_failure(HandModelErrorKind::User, s.error()));
  }
  show(success_log("Created and switched to " + format::escape_controls(created->display_name) + "."));
  return true;
}

// "Switched to {name}." once the chosen user is current; "Back" changes nothing.
std::expected<bool, HandModelError> switch_to_chosen(const std::vector<sdk::UserInfo>& named, ArtifactCache& cache) {
  console::SelectPrompt p{.prompt = "Select a user"};
  for (const auto& u : named) {
    const auto& a = cache.of(u);
    p.items.push_back({.label = name_text(u),
                       .hint = std::string("left: ") + (a.left_hand ? "calibrated" : "uncalibrated") +
                               ", right: " + (a.right_hand ? "calibrated" : "uncalibrated")});
  }
  p.items.push_back({.label = "Back"});
  auto chosen = answered(console::with_select_hint([&] { return console::select(p); }));
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return false;
  if (**chosen >= named.size()) return true;  // Back: the menu again
  const sdk::UserInfo& target = named[**chosen];
  if (auto s = sdk::SdkManager::instance().switch_user(target.user_id); !s) {
    return std::unexpected(sdk_failure(HandModelErrorKind::User, s.error()));
  }
  show(success_log("Switched to " + format::escape_controls(target.display_name) + "."));
  return true;
}

}  // namespace

Step<sdk::UserInfo> hand_model_user_menu() {
  ArtifactCache cache;
  for (;;) {
    auto current = sdk::current_user();
    if (!current) return std::unexpected(sdk_failure(HandModelErrorKind::User, current.error()));
    auto users = sdk::list_users();
    if (!users) return std::unexpected(sdk_failure(HandModelErrorKind::User, users.error()));
    std::vector<sdk::UserInfo> named;
    for (const auto& u : *users) {
      if (!u.is_default) named.push_back(u);
    }

    const auto& artifacts = cache.of(*current);
    show(note("Current User Calibration Info",
              "User name: " + name_text(*current) + "\nLeft Hand: " + state_text(artifacts.left_hand.has_value()) +
                  "\nRight Hand: " + state_text(artifacts.right_hand.has_value())));
    if (current->is_default) show(warning_log("The Default user cannot store hand model calibration."));

    console::SelectPrompt p{.prompt = "What do you want?"};
    std::vector<Choice> values;
    if (!current->is_default) {
      p.items.push_back({.label = "Continue as " + format::escape_controls(current->display_name)});
      values.push_back(kContinue);
    }
    p.items.push_back({.label = "User Create", .hint = "create and switch"});
    values.push_back(kCreate);
    if (!named.empty()) {
      p.items.push_back({.label = "User Switch"});
      values.push_back(kSwitch);
    }
    p.items.push_back({.label = "Exit"});
    values.push_back(kExit);

    auto chosen = answered(console::with_select_hint([&] { return console::select(p); }));
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return Left::PromptCancelled;
    std::expected<bool, HandModelError> stays = true;
    switch (values[**chosen]) {
      case kContinue: return std::move(*current);
      case kExit: return Left::Exit;
      case kCreate: stays = create_and_switch(*users); break;
      case kSwitch: stays = switch_to_chosen(named, cache); break;
    }
    if (!stays) return std::unexpected(stays.error());
    if (!*stays) return Left::PromptCancelled;
  }
}

}  // namespace zarn::cli::calib::hand_model

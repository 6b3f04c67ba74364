/*
 * Asks the questions of the user commands and shows their notes on standard error. The selections
 * and yes/no questions map the console's answer to a user, an action or a bool, and prompt_failure
 * turns a failed prompt into a UserError. Names and paths placed in labels and questions have
 * their control characters escaped first.
 */
#include "commands/user/prompts.hpp"

#include "commands/user/names.hpp"
#include "console/lines.hpp"
#include "console/note.hpp"
#include "console/prompt.hpp"
#include "console/style.hpp"
#include "format/format.hpp"

namespace zarn::cli::user {
namespace {

// An interrupted prompt has already shown its cancellation, so the error is silent; any other
// failure keeps its message and becomes Failed.
UserError prompt_failure(const console::PromptError& e) {
  if (e.interrupted()) return cancelled_silent();
  return UserError{.message = e.message, .silent = false, .kind = UserErrorKind::Failed};
}

// Item i stands for choices[i], and one cancel item follows them. With three choices, index 3 is
// the cancel item and gives an empty optional, which is a normal result and not an error. Items
// added ahead of the users would shift the mapping.
std::expected<std::optional<sdk::UserInfo>, UserError> select_from(std::string prompt,
                                                                    const std::vector<sdk::UserInfo>& choices,
                                                                    std::string_view current_id) {
  console::SelectPrompt p{.prompt = std::move(prompt)};
  // Stays 0 when the current user is not among the choices, as when it is the default user and the
  // list is for deletion. With no choices at all, 0 is the cancel item.
  std::size_t initial = 0;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    p.items.push_back({.label = user_choice_label(choices[i], current_id)});
    if (choices[i].user_id == current_id) initial = i;
  }
  p.items.push_back({.label = "Cancel operation"});
  p.initial = initial;
  auto chosen = console::with_select_hint([&] { return console::select(p); });
  if (!chosen) return std::unexpected(prompt_failure(chosen.error()));
  if (*chosen >= choices.size()) return std::optional<sdk::UserInfo>();
  return std::optional<sdk::UserInfo>(choices[*chosen]);
}

}  // namespace

std::string user_choice_label(const sdk::UserInfo& user, std::string_view current_id) {
  // Escaped before the styled mark is added; the other way round, the style's own control
  // sequences would be escaped too. The mark goes by user id, not by name.
  std::string label = format::escape_controls(user.display_name);
  if (user.user_id == current_id) label += " " + console::style_dim("(current)", console::Stream::Stderr);
  return label;
}

std::expected<std::optional<sdk::UserInfo>, UserError> select_user(const std::vector<sdk::UserInfo>& users,
                                                                   std::string_view current_id) {
  return select_from("Select a user", users, current_id);
}

std::expected<std::optional<sdk::UserInfo>, UserError> select_user_to_delete(const std::vector<sdk::UserInfo>& users,
                                                                             std::string_view current_id) {
  // The index chosen refers to this filtered list, so select_from must get the same list to return
  // the right user. The default user is left out and cannot be picked.
  std::vector<sdk::UserInfo> deletable;
  for (const auto& u : users) {
    if (!u.is_default) deletable.push_back(u);
  }
  return select_from("Select a user to delete", deletable, current_id);
}

// Uses the stderr stream for the frame as well as the output, with box characters only in a UTF-8
// locale.
static void show_stderr_note(std::string_view title, std::string_view body) {
  console::write_stderr(console::format_note(title, body,
                                             console::NoteFrame{.width = 80,
                                                                .unicode = console::locale_is_utf8(),
                                                                .stream = console::Stream::Stderr}));
}

void show_delete_warning(std::string_view show_text) {
  show_stderr_note("Delete User", std::string(show_text) + "\n\n" + console::style_yellow_bold("⚠") +
                                      " Deletion is irreversible.\nBack up first with: zarn user export");
}

void show_bundle_preview_note(std::string_view preview_text) { show_stderr_note("Bundle Preview", preview_text); }

// Starts on No, as the delete question does, because a yes destroys data; confirm_import starts on
// Yes.
std::expected<bool, UserError> confirm_overwrite_output(std::string_view path) {
  return confirm_yes_no("Output file '" + format::escape_controls(path) + "' already exists. Overwrite?", false);
}

std::expected<ConflictAction, UserError> choose_conflict_action() {
  console::SelectPrompt p{.prompt = "The bundle overlaps the current profile's calibration data. How to proceed?"};
  // The order is tied to the index tests below: 0 overwrites, 1 creates a new profile, and
  // whatever else comes back is Cancel.
  p.items = {{.label = "Overwrite current profile"}, {.label = "Create a new profile"}, {.label = "Cancel"}};
  auto chosen = console::with_select_hint([&] { return console::select(p); });
  if (!chosen) return std::unexpected(prompt_failure(chosen.error()));
  if (*chosen == 0) return ConflictAction::Overwrite;
  if (*chosen == 1) return ConflictAction::CreateNew;
  return ConflictAction::Cancel;
}

std::expected<bool, UserError> confirm_import(std::string_view name) {
  return confirm_yes_no("Import calibration data into user '" + format::escape_controls(name) + "'?", true);
}

// Has three outcomes: true, false for an explicit No, and an error when the prompt fails or is
// left without an answer. A caller must therefore test both the error and the value before it goes
// on.
std::expected<bool, UserError> confirm_yes_no(std::string_view question, bool default_yes) {
  auto answer = console::select_yes_no(question, "Yes", "No", default_yes);
  if (!answer) return std::unexpected(prompt_failure(answer.error()));
  // The outer layer held no error but the inner optional is empty: the question was dismissed,
  // which counts as a silent cancellation.
  if (!*answer) return std::unexpected(cancelled_silent());
  return **answer;
}

std::expected<bool, UserError> confirm_delete_user(std::string_view name) {
  return confirm_yes_no("Delete user '" + format::escape_controls(name) + "' and all its calibration data?", false);
}

std::expected<std::string, UserError> prompt_new_user_name() {
  console::TextPrompt p{.prompt = "New user name", .placeholder = "letters, digits, '_' or '-'"};
  // Returns the message to show, or nullopt to accept the text. Only the syntax is checked here;
  // whether the name is free is for check_new_user_name or ensure_user_name_free.
  p.validate = [](std::string_view text) -> std::optional<std::string> {
    if (auto ok = validate_user_name(text); !ok) return ok.error().message;
    return std::nullopt;
  };
  auto name = console::text_input(p);
  if (!name) return std::unexpected(prompt_failure(name.error()));
  return std::move(*name);
}

}  // namespace zarn::cli::user

/*
 * Turns user records and calibration artefacts into report records, the records into text, and
 * sends one or the other to standard output. The record builders keep names raw, and the render
 * functions escape them as they add colour. The handlers pass both record and text to emit_view,
 * or a record and a message to emit_action_report. Both ask shows_panel first: a panel goes
 * through print_user_report straight to the file descriptor, while the rest goes through the
 * report and console helpers. Exports, previews and imports share render_components, so a change
 * there shows in all three.
 */
#include "commands/user/views.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/lines.hpp"
#include "console/note.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "format/format.hpp"
#include "report/emit.hpp"

namespace zarn::cli::user {
namespace {

using console::style_dim;
using console::style_green_bold;
using console::style_yellow_bold;
using format::escape_controls;

// The text must come in uncoloured, since colour codes would be counted as visible characters. A
// text already at or over `width` comes back whole, so a long name pushes its row to the right and
// is not cut.
std::string padded(std::string text, std::size_t width) {
  // Names are padded by characters, not bytes.
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the top bits 10 and are not counted. "Zoë" is four bytes but
  // three characters, so a width of 16 adds 13 spaces.
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Lets the renderers end each row with a newline and padding, and drop the surplus once at the
// end.
std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.pop_back();
  return text;
}

// The count since the epoch is carried over without a clock conversion, which relies on both types
// counting from the same epoch.
std::optional<format::Timestamp> file_time(const std::optional<infra::FileTime>& t) {
  if (!t) return std::nullopt;
  return format::Timestamp(t->time_since_epoch());
}

// The presence of the file alone makes a hand calibrated; its contents are not looked at here.
report::HandArtifactView hand_view(const std::optional<infra::FileArtifact>& file) {
  if (!file) return {};
  return report::HandArtifactView{.calibrated = true,
                                  .file_name = file->path.filename().string(),
                                  .size_bytes = file->size,
                                  .calibrated_at = file_time(file->modified)};
}

// An unset value means the state is not known, which differs from both hands being false. Both
// hands are tested first, as otherwise the left-only line would hide the right hand.
std::string calibration_status(const std::optional<report::Calibrated>& c) {
  if (!c) return "calibration status unavailable";
  if (c->left && c->right) return "calibrated: left, right";
  if (c->left) return "calibrated: left";
  if (c->right) return "calibrated: right";
  return "not calibrated";
}

// A parsed stamp is shown in local time, so its day can differ from the written one: 23:30 UTC is
// already the next day two hours further east. Text that does not parse is still shown, cut down
// by date_part.
std::string local_date_or_text(std::string_view text) {
  if (auto at = format::parse_rfc3339(text)) return format::format_local_date(*at);
  return std::string(format::date_part(text));
}

// Separators go between parts only, so a single part comes back bare and an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The leading space belongs to the suffix, so a component without a serial number leaves no gap.
std::string device_suffix(const report::ComponentView& c) {
  return c.device_sn ? " [" + escape_controls(*c.device_sn) + "]" : std::string();
}

}  // namespace

// For the Default user it returns before the artefact lookup, leaving the calibration state and
// creation date unset. For the others `is_default` stays unset instead of false, which is why the
// renderer reads it with a fallback.
report::ListRow list_row(const sdk::UserInfo& user, bool is_current) {
  report::ListRow row{.name = user.display_name, .is_current = is_current};
  if (user.is_default) {
    row.is_default = true;
    row.calibratable = false;
    return row;
  }
  const auto artifacts = infra::user_artifacts(user);
  // Set even when neither hand has a file, so such a user reads "not calibrated" and not
  // "calibration status unavailable".
  row.calibrated = report::Calibrated{.left = artifacts.left_hand.has_value(), .right = artifacts.right_hand.has_value()};
  row.created_at = user.created_at;
  return row;
}

// The artefacts come from the caller, so this does no lookup itself; the show command and the
// delete warning build their text from the same record.
report::ShowView show_view(const sdk::UserInfo& user, bool is_current, const infra::UserArtifacts& artifacts) {
  report::ShowView view{.name = user.display_name,
                        .is_current = is_current,
                        .description = user.description,
                        .left_hand = hand_view(artifacts.left_hand),
                        .right_hand = hand_view(artifacts.right_hand)};
  for (const auto& t : artifacts.tactile) {
    // Three states are packed into two fields. A complete model has its time, a partial one lists
    // its missing files, and one that is neither keeps both empty, which render_user_show reads as
    // "not calibrated". The time of an incomplete model is dropped so that it cannot pass for a
    // calibration date.
    view.tactile.push_back(report::TactileEntryView{
        .sn = t.serial,
        .calibrated = t.model_complete,
        .calibrated_at = t.model_complete ? file_time(t.model_modified) : std::nullopt,
        .missing_model_files = t.model_partial ? t.missing_model_files : std::vector<std::string>{}});
  }
  return view;
}

std::string render_user_list(const report::ListView& view) {
  std::string out = "Local users (" + std::to_string(view.users.size()) + "):\n";
  for (const auto& row : view.users) {
    out += "  ";
    out += row.is_current ? style_green_bold("*") : std::string(" ");
    // Escaped before padding, because an escape can lengthen the name and the width must count
    // what is really printed.
    out += " " + padded(escape_controls(row.name), 16) + " ";
    if (row.is_default.value_or(false)) {
      out += style_dim("(hand model not calibratable)");
    } else {
      // The creation date on a line of its own: beside the calibration state it would read as the calibration's.
      if (row.created_at) {
        out += calibration_status(row.calibrated) + "\n      user created " +
               escape_controls(local_date_or_text(*row.created_at));
      } else {
        // The longest ordinary state, "calibrated: left, right", has 23 characters, so a width of
        // 24 holds it with one space left.
        out += padded(calibration_status(row.calibrated), 24);
      }
    }
    out += "\n";
  }
  // Removes the last newline, and the padding of the last row if it has any; earlier rows keep
  // theirs.
  return trim_end(std::move(out));
}

// A missing size or time leaves its place empty while the double spaces around it remain, so the
// order of the fields does not change.
std::string render_hand_line(std::string_view label, const report::HandArtifactView& hand) {
  const std::string head = "  " + std::string(label) + ": ";
  if (!hand.calibrated) return head + style_dim("not calibrated");
  return head + style_green_bold("calibrated") + "  " + escape_controls(hand.file_name.value_or("")) + "  " +
         (hand.size_bytes ? format::format_file_size(*hand.size_bytes) : std::string()) + "  " +
         (hand.calibrated_at ? format::format_local_time(*hand.calibrated_at) : std::string());
}

std::string render_user_show(const report::ShowView& view) {
  std::string out = "User: " + escape_controls(view.name) + (view.is_current ? " (current)" : "") + "\n";
  if (view.description) out += "Description: " + escape_controls(*view.description) + "\n";
  out += "Hand model calibration (per user + hand side):\n";
  out += render_hand_line("Left ", view.left_hand) + "\n";
  out += render_hand_line("Right", view.right_hand) + "\n";
  out += "Tactile calibration (per device SN):\n";
  if (view.tactile.empty()) out += "  " + style_dim("none") + "\n";
  for (const auto& t : view.tactile) {
    out += "  SN " + escape_controls(t.sn) + ": ";
    // The order matters: `calibrated` settles the first case, and only then does an empty list of
    // missing files mean that there is no model, as opposed to an incomplete one.
    if (t.calibrated) {
      out += style_green_bold("calibrated") + "  " +
             (t.calibrated_at ? format::format_local_time(*t.calibrated_at) : std::string());
    } else if (t.missing_model_files.empty()) {
      out += style_dim("not calibrated");
    } else {
      out += style_yellow_bold("incomplete model") + "  " +
             style_dim("(missing " + joined(t.missing_model_files, ", ") + ")");
    }
    out += "\n";
  }
  return trim_end(std::move(out));
}

// Sorts the components into two groups by the exact state text. A component in any other state
// gets no line, and if all are like that the result is "(no artifacts)".
std::string render_components(const std::vector<report::ComponentView>& components) {
  std::vector<std::string> present, skipped;
  for (const auto& c : components) {
    if (c.state == "present") present.push_back("  - " + escape_controls(c.name) + device_suffix(c));
    if (c.state == "skipped") {
      // The reason falls back to the word "skipped" when none is given; the detail follows after a
      // dash only if there is one. The closing bracket is added inside the dim style, so the whole
      // remark has one colour.
      std::string why = "(skipped: " + escape_controls(c.reason.value_or("skipped"));
      if (c.detail) why += " \u2014 " + escape_controls(*c.detail);
      skipped.push_back("  " + style_yellow_bold("⚠") + " " + escape_controls(c.name) + device_suffix(c) + " " +
                        style_dim(why + ")"));
    }
  }
  if (present.empty() && skipped.empty()) return style_dim("  (no artifacts)");
  std::vector<std::string> lines;
  // Reached with no present component only when something was skipped, so the reader sees that
  // nothing was installed before reading why.
  if (present.empty()) lines.push_back(style_dim("  (none installed)"));
  // Present ones come first whatever the input order, and each group keeps its own order: skipped
  // A, present B, present C prints as B, C, A.
  lines.insert(lines.end(), present.begin(), present.end());
  lines.insert(lines.end(), skipped.begin(), skipped.end());
  return joined(lines, "\n");
}

std::string render_export_result(const report::ExportView& view) {
  std::string size = view.size_bytes ? " (" + format::format_file_size(*view.size_bytes) + ")" : std::string();
  return style_green_bold("✔") + " Exported calibration data for user '" + escape_controls(view.name) + "' → " +
         console::style_cyan(escape_controls(view.path)) + size + "\nContents:\n" + render_components(view.components);
}

std::string render_bundle_preview(const report::PreviewView& view) {
  std::string out = "  Source user: " + escape_controls(view.source_user) + "\n";
  out += "  Bundle version: " + (view.bundle_version ? std::to_string(*view.bundle_version) : "unknown") + "\n";
  // The export time is text from the record and may not parse; it is then shown as written, with
  // its control characters escaped, and the preview does not fail.
  const auto at = format::parse_rfc3339(view.created_at);
  out += "  Exported at: " + (at ? format::format_local_time(*at) : escape_controls(view.created_at)) + "\n";
  out += "Contents:\n" + render_components(view.components);
  // The heading appears only with at least one conflict. Each line starts with its own newline, so
  // the text ends without one.
  if (!view.conflicts.empty()) {
    out += "\n" + style_yellow_bold("⚠ conflicts with the target profile's existing artifacts:");
    for (const auto& c : view.conflicts) out += "\n  " + escape_controls(c);
  }
  return out;
}

std::string render_import_result(const report::ImportView& view) {
  std::string out = style_green_bold("✔") + " Imported into current user '" + escape_controls(view.name) +
                    "'.\nInstalled:\n" + render_components(view.components);
  if (view.backup_path) out += "\nPrevious artifacts backed up to: " + console::style_cyan(escape_controls(*view.backup_path));
  // Only a hand model that was really installed brings the reload line; a skipped one, or an
  // import of tactile data alone, does not.
  const bool hand_model = std::any_of(view.components.begin(), view.components.end(), [](const auto& c) {
    return c.state == "present" && (c.name == "hand_model.left" || c.name == "hand_model.right");
  });
  if (hand_model) out += "\nOnline hand model hot-reloaded; no restart needed.";
  return out;
}

std::string check_success_line(std::string_view message) { return style_green_bold("✔") + " " + std::string(message); }

bool shows_panel(OutputMode mode) { return console::is_interactive(mode) && console::is_terminal(console::Stream::Stdout); }

// Writes to the descriptor itself, so a failed write is seen here and becomes the command's error
// instead of staying in a stream buffer. `rest` is a view into `text`, which must outlive the
// loop.
std::expected<void, UserError> print_user_report(std::string_view title, std::string_view body,
                                                 std::string_view completion) {
  const std::string text = console::format_note(title, body) + style_green_bold("✔ " + std::string(completion)) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    // A signal arrived before any byte was taken, so the same remainder is tried again and nothing
    // is lost or doubled.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since a write that makes no progress would otherwise keep the
    // loop going forever.
    if (n <= 0) {
      return std::unexpected(UserError{.message = std::string("failed to write user report: ") + std::strerror(errno),
                                       .silent = false,
                                       .kind = UserErrorKind::Failed});
    }
    // One call may take only part of the text: if 4096 of 5000 bytes go out, the next round starts
    // with the remaining 904.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The panel shows only `human` and leaves the record unused. Otherwise report::emit gets both,
// with the text behind a callback so that it is copied only if asked for.
template <class R>
std::expected<void, UserError> emit_view(OutputMode mode, const R& view, const std::string& human,
                                         std::string_view title, std::string_view completion) {
  if (shows_panel(mode)) return print_user_report(title, human, completion);
  auto emitted = report::emit(mode, view, [&] { return human; });
  if (!emitted) {
    return std::unexpected(UserError{.message = emitted.error().alternate(), .silent = false, .kind = UserErrorKind::Failed});
  }
  return {};
}

// The template's body is in this source file, so other files can link only against the record
// types instantiated here. A new record type passed to emit_view from elsewhere needs its own
// line, or linking fails.
template std::expected<void, UserError> emit_view(OutputMode, const report::ListView&, const std::string&,
                                                  std::string_view, std::string_view);
template std::expected<void, UserError> emit_view(OutputMode, const report::ShowView&, const std::string&,
                                                  std::string_view, std::string_view);
template std::expected<void, UserError> emit_view(OutputMode, const report::ExportView&, const std::string&,
                                                  std::string_view, std::string_view);
template std::expected<void, UserError> emit_view(OutputMode, const report::PreviewView&, const std::string&,
                                                  std::string_view, std::string_view);
template std::expected<void, UserError> emit_view(OutputMode, const report::ImportView&, const std::string&,
                                                  std::string_view, std::string_view);

// The panel case is settled first and returns nothing, which tells the caller that the output is
// already done. The other two return text that has not been printed yet, without a final newline.
std::expected<std::optional<std::string>, UserError> emit_action_view(OutputMode mode, const report::ActionView& view,
                                                                      std::string_view message, std::string_view title,
                                                                      std::string_view completion) {
  const std::string human = check_success_line(message);
  if (shows_panel(mode)) {
    if (auto shown = print_user_report(title, human, completion); !shown) return std::unexpected(shown.error());
    return std::nullopt;
  }
  if (mode == OutputMode::Human) return human;
  auto json = report::json_text(view, mode);
  if (!json) return std::unexpected(UserError{.message = json.error().alternate(), .silent = false, .kind = UserErrorKind::Failed});
  return std::move(*json);
}

std::expected<void, UserError> emit_action_report(OutputMode mode, const report::ActionView& view,
                                                  std::string_view message, std::string_view title,
                                                  std::string_view completion) {
  auto text = emit_action_view(mode, view, message, title, completion);
  if (!text) return std::unexpected(text.error());
  // An empty value means the panel has been written, so printing here would show the result twice.
  // The newline is added at this point because the returned texts carry none.
  if (*text) console::write_stdout(**text + "\n");
  return {};
}

}  // namespace zarn::cli::user

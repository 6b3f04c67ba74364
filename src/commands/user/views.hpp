#pragma once
// The user command's result records built from the registry and the artefacts on disk, their human texts, and
// the one way each is printed: a titled panel with a completion line in an interactive terminal, the plain text
// otherwise, the record in the JSON modes. Names and texts read from files are shown with their control
// characters escaped; the JSON keeps them as they are.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/user/errors.hpp"
#include "console/output_mode.hpp"
#include "infra/user_artifacts.hpp"
#include "report/user.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::user {

report::ListRow list_row(const sdk::UserInfo& user, bool is_current);
report::ShowView show_view(const sdk::UserInfo& user, bool is_current, const infra::UserArtifacts& artifacts);

std::string render_user_list(const report::ListView& view);
std::string render_user_show(const report::ShowView& view);
// One hand's line; `label` is five characters ("Left " or "Right").
std::string render_hand_line(std::string_view label, const report::HandArtifactView& hand);
// The component lines of an export, a preview or an import.
std::string render_components(const std::vector<report::ComponentView>& components);
std::string render_export_result(const report::ExportView& view);
// The preview's body; the human output prints "Bundle preview:" before it.
std::string render_bundle_preview(const report::PreviewView& view);
std::string render_import_result(const report::ImportView& view);
// "✔" and the message.
std::string check_success_line(std::string_view message);

// Whether results are shown as a titled panel: interactive, with standard output on a terminal too.
bool shows_panel(OutputMode mode);

// Panel `title` with the body, then "✔ {completion}"; Failed "failed to write user report: {}" when standard
// output cannot take it.
std::expected<void, UserError> print_user_report(std::string_view title, std::string_view body,
                                                 std::string_view completion);
// A record whose human text is `human`: the panel, the plain text or the JSON record by the mode.
template <class R>
std::expected<void, UserError> emit_view(OutputMode mode, const R& view, const std::string& human,
                                         std::string_view title, std::string_view completion);
// What the caller prints for an action record: "✔ " and the message in human text, the record's JSON in the JSON
// modes, or nothing when an interactive panel has shown it already.
std::expected<std::optional<std::string>, UserError> emit_action_view(OutputMode mode, const report::ActionView& view,
                                                                      std::string_view message, std::string_view title,
                                                                      std::string_view completion);
// emit_action_view, printed.
std::expected<void, UserError> emit_action_report(OutputMode mode, const report::ActionView& view,
                                                  std::string_view message, std::string_view title,
                                                  std::string_view completion);

}  // namespace zarn::cli::user

/*
 * Builds the terminal text of the update reports: the Skills line comes first, then the binary
 * line, then any hint, release notes or upgrade command that the report calls for. Release notes
 * are split into lines, and each line goes through control character escaping before its Markdown
 * is styled. The helpers keep no state and return their text, so the order of calls inside these
 * functions decides the result.
 */
#include "report/update.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "console/style.hpp"

namespace zarn::cli::report {
namespace {

using namespace console;

constexpr std::string_view kSkillsLabel = "Zarn CLI Skills:";
constexpr std::string_view kBinaryLabel = "Zarn CLI Binary:";
constexpr std::string_view kArrow = " → ";

// The leading space is part of the result, so callers append it directly after a value.
std::string in_parens(std::string_view styled) { return " (" + std::string(styled) + ")"; }

std::string sync_hint() {
  return style_dim("To sync Skills only, run:") + " " + style_cyan_bold("zarn update --skills");
}

std::string bold(std::string_view text) { return paint(Style{.attributes = kBold}, text); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string_view trim(std::string_view s) {
  // The result is a view into `s` and lives no longer than its text. For "  ab " the first kept
  // index is 2 and the last is 3, which gives a length of 2.
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Release data comes from outside: its control characters (C0 but tab, DEL, C1) are shown as "\xNN" so that
// they cannot drive the terminal.
std::string escape_controls(std::string_view s) {
  std::string out;
  const auto escaped = [&](unsigned code) { out += fmt::format("\\x{:02x}", code); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast matters where `char` is signed: a byte such as 0xC2 would otherwise be negative,
    // pass the `< 0x20` test and miss the comparison below.
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      escaped(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // In UTF-8 a C1 control is 0xC2 followed by a byte equal to its code, so C2 9B becomes
      // "\x9b". The increment consumes that second byte.
      escaped(static_cast<unsigned char>(s[++i]));
    } else {
      out += s[i];
    }
  }
  return out;
}

// Plain text with `code` and **strong** spans.
std::string render_inline(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '`') {
      // The text of a span is not scanned again, so asterisks inside backticks stay literal. In
      // "`ab`" the closing mark is at 3, which leaves a length of 2.
      if (const auto close = s.find('`', i + 1); close != std::string_view::npos) {
        out += style_dim("`") + style_cyan_bold(s.substr(i + 1, close - i - 1)) + style_dim("`");
        i = close + 1;
        continue;
      }
    } else if (s.substr(i, 2) == "**") {
      if (const auto close = s.find("**", i + 2); close != std::string_view::npos) {
        const std::string_view text = s.substr(i + 2, close - i - 2);
        // Trimming serves the comparison only: "** BREAKING **" is highlighted too and keeps its
        // spaces.
        out += style_dim("**") + (trim(text) == "BREAKING" ? style_yellow_bold(text) : bold(text)) + style_dim("**");
        i = close + 2;
        continue;
      }
    }
    out += s[i++];  // an unmatched backtick or asterisk is an ordinary character
  }
  return out;
}

std::string render_changelog_line(std::string_view line) {
  // For a line of whitespace alone the search gives `npos`, and adding 1 wraps it to 0, so the
  // line becomes empty.
  line = line.substr(0, line.find_last_not_of(" \t\r\n\f\v") + 1);
  const std::size_t indent_end = std::min(line.find_first_not_of(" \t\r\n\f\v"), line.size());
  const std::string indent(line.substr(0, indent_end));
  const std::string_view content = line.substr(indent_end);
  if (content.empty()) return "";
  // A heading needs a space after its hashes: "#12 fixed" is ordinary text, and so is a line of
  // hashes alone, where the search gives `npos`.
  if (const auto hashes = content.find_first_not_of('#');
      hashes != 0 && hashes != std::string_view::npos && content[hashes] == ' ') {
    std::string_view text = content.substr(hashes + 1);
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    // The hashes stay visible and the gap shrinks to one space, so "##   Fixed" becomes "##
    // Fixed". Heading text skips `render_inline`, so its backticks and asterisks stay as written.
    const std::string heading = std::string(content.substr(0, hashes)) + (text.empty() ? "" : " ") + std::string(text);
    return indent + style_green_bold(heading);
  }
  if (content.starts_with("- ")) return indent + style_dim("-") + " " + render_inline(content.substr(2));
  return indent + render_inline(content);
}

}  // namespace

std::string_view to_string(SkillsStatus status) {
  switch (status) {
    case SkillsStatus::UpToDate: return "up-to-date";
    case SkillsStatus::UpdateRequired: return "update-required";
    case SkillsStatus::NotInstalled: return "not-installed";
  }
  // Reached only by a value outside the enumerators; without it the function would end with no
  // return value.
  return "not-installed";
}

std::string render_skills_line(const SkillsReport& skills, std::string_view target) {
  const std::string label(kSkillsLabel);
  // Shared by the two states that need action. Installed 1.2.0 with target 1.3.0 reads "Zarn CLI
  // Skills: 1.2.0 → 1.3.0 (update required)".
  const std::string required = in_parens(style_yellow_bold("update required"));
  switch (skills.status) {
    case SkillsStatus::UpToDate:
      if (skills.version) return label + " " + style_cyan(*skills.version) + in_parens(style_green_bold("up to date"));
      return label + " " + style_green_bold("up to date");
    case SkillsStatus::UpdateRequired: {
      const std::string from = skills.version ? style_cyan(*skills.version) : style_yellow_bold("version unknown");
      return label + " " + from + std::string(kArrow) + style_cyan(target) + required;
    }
    // Leaves the switch for the return below, which therefore also serves a value outside the
    // enumerators.
    case SkillsStatus::NotInstalled: break;
  }
  return label + " " + style_yellow_bold("not installed") + std::string(kArrow) + style_cyan(target) + required;
}

std::string render_binary_up_to_date(std::string_view version) {
  return fmt::format("{} {}{}", kBinaryLabel, style_cyan(version), in_parens(style_green_bold("up to date")));
}

std::string render_binary_transition(std::string_view current, std::string_view latest, std::string_view status) {
  return fmt::format("{} {}{}{}{}", kBinaryLabel, style_cyan(current), kArrow, style_cyan(latest), in_parens(status));
}

std::string render_changelog(std::string_view notes) {
  std::string out;
  std::size_t start = 0;
  // The bound includes the size so that empty notes and the empty piece after a final newline
  // still take one pass. For "a\nb" `start` runs 0, 2, 4 and then exceeds the size of 3.
  while (start <= notes.size()) {
    const std::size_t end = std::min(notes.find('\n', start), notes.size());
    std::string_view line = notes.substr(start, end - start);
    // Must happen before the escaping, or each line with a CRLF ending would show "\x0d".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (start > 0) out += '\n';
    // Escaping comes first so that it sees the release text alone and leaves the styling added
    // afterwards intact.
    out += render_changelog_line(escape_controls(line));
    start = end + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string human_text(const UpdateReport& r) {
  // An absent `action` compares unequal to any text, so a report without one falls through to the
  // `update_available` test.
  if (r.action == "up-to-date") {
    std::string out = render_skills_line(r.skills, r.current) + "\n" + render_binary_up_to_date(r.current);
    // The binary is current here, so the hint names the command that syncs the Skills alone.
    if (r.skills.status != SkillsStatus::UpToDate) out += "\n" + sync_hint();
    return out;
  }
  if (r.action == "upgraded") {
    return render_skills_line(r.skills, r.latest) + "\n" +
           render_binary_transition(r.current, r.latest, style_green_bold("upgraded"));
  }
  if (!r.update_available) {
    return render_skills_line(r.skills, r.current) + "\n" + render_binary_up_to_date(r.current);
  }
  // Unlike the other branches, this one opens with an empty line and ends with a newline of its
  // own.
  std::string out = "\n" + render_skills_line(r.skills, r.latest) + "\n" +
                    render_binary_transition(r.current, r.latest, style_yellow_bold("update available"));
  // Blank notes are left out together with their separating empty line. Trimming first keeps empty
  // lines at the start of the notes from widening that gap.
  if (r.changelog && !blank(*r.changelog)) out += "\n\n" + render_changelog(trim(*r.changelog));
  out += "\n\n" + style_dim("To upgrade, run:") + " " + style_cyan_bold("zarn update") + " " +
         style_dim("(" + escape_controls(r.url) + ")") + "\n";
  return out;
}

std::string human_text(const SkillsOnlyReport& r) { return render_skills_line(r.skills, build_info().version); }

}  // namespace zarn::cli::report

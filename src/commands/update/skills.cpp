/*
 * Works out which of the tool's Skills are installed and whether they are recent enough, and lists
 * those a release offers. An installed directory counts once its name, its SKILL.md and the author
 * in its front matter all fit; its version is then compared with the expected one. The local scan
 * needs no network, while the release listing goes through the release API look-up. Both apply the
 * same name rule, so they agree on what a Skill is.
 */
#include "commands/update/skills.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "build_info.hpp"
#include "commands/update/release.hpp"
#include "commands/update/state.hpp"
#include "format/trim.hpp"
#include "zarn/core/schemas/codec_impl.hpp"
#include "zarn/core/utf8.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::cli::update::Entry)

namespace zarn::cli::update {
namespace {

namespace fs = std::filesystem;
using report::SkillsReport;
using report::SkillsStatus;

using format::trim_blanks;

// Strips any run of either quote character from both ends, without requiring a pair; text made
// only of quotes becomes empty.
std::string_view without_quotes(std::string_view s) {
  const auto first = s.find_first_not_of("'\"");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("'\"") - first + 1);
}

// "2026.10.26" as {2026, 10, 26}; none for an empty part or anything but digits.
std::optional<std::vector<std::uint64_t>> dotted(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The end pointer must reach the end of the part, which rejects "1.0-rc"; the empty test
    // rejects "1..2" and "1.2.". A number too large for 64 bits sets `ec` and is rejected as well.
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  if (!core::is_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<InstalledSkill> installed_skill(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!core::is_utf8(name) || !is_skill_name(name)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(entry.path(), ec)) return std::nullopt;  // follows links
  const auto text = read_utf8_file(entry.path() / "SKILL.md");
  // A missing author compares unequal and excludes the directory. A missing version does not: the
  // Skill is still returned, and the status check treats it as outdated.
  if (!text || front_matter_value(*text, "author") != publisher_id()) return std::nullopt;
  return InstalledSkill{std::move(name), front_matter_value(*text, "version")};
}

std::expected<std::vector<std::string>, Error> parse_release_skills(std::string_view body) {
  // Checked before parsing, so that bad bytes are reported as a read failure and not as a JSON
  // one.
  if (!core::is_utf8(body)) {
    return std::unexpected(Error::caused_by("failed to read GitHub contents response", Error("stream did not contain valid UTF-8")));
  }
  auto entries = core::schemas::from_json_text<std::vector<Entry>>(body);
  if (!entries) {
    return std::unexpected(Error::caused_by("failed to parse GitHub contents response", Error(entries.error().to_string())));
  }
  std::vector<std::string> names;
  for (Entry& e : *entries) {
    if (e.type == "dir" && is_skill_name(e.name)) names.push_back(std::move(e.name));
  }
  return names;
}

std::expected<std::vector<std::string>, Error> list_release_skills(std::string_view version) {
  // `version` must come without its "v", which is added here to form the tag: "1.4.0" asks for
  // "?ref=v1.4.0".
  const std::string url =
      release_api_base() + "/repos/" + release_repository() + "/contents/skills?ref=v" + std::string(version);
  auto body = release_api_get(url, std::chrono::seconds(10));
  if (!body) return std::unexpected(std::move(body).error());
  return parse_release_skills(*body);
}

std::optional<fs::path> skills_install_dir() {
  auto home = home_from_env();
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}

// A small line reader, not a YAML parser: it finds `key` directly under the top-level `metadata`
// block, and the first match decides. Text whose first line is not "---" has no front matter.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key) {
  // Cuts one line off the front of `text`. A blank line gives an empty view, which is still a
  // value, so only the end of the text stops the loop below.
  const auto next_line = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const auto first = next_line();
  if (!first || trim_blanks(*first) != "---") return std::nullopt;
  bool in_metadata = false;
  constexpr std::size_t kUnset = std::string_view::npos;
  std::size_t indent = kUnset;  // of the metadata block's first line
  while (const auto line = next_line()) {
    const std::string_view t = trim_blanks(*line);
    // The closing marker ends the search, so a matching line in the document's body is never
    // taken.
    if (t == "---") return std::nullopt;
    if (t.empty() || t.starts_with('#')) continue;
    if (!line->starts_with(' ') && !line->starts_with('\t')) {
      const auto colon = t.find(':');
      const std::string_view top_key = trim_blanks(t.substr(0, colon));
      const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : trim_blanks(t.substr(colon + 1));
      // Every unindented key sets this again, so a following top-level key closes the block.
      // "metadata: # note" opens it, but "metadata: x" does not.
      in_metadata = top_key == "metadata" && (rest.empty() || rest.starts_with('#'));
      indent = kUnset;
      continue;
    }
    if (!in_metadata) continue;
    const std::size_t depth = line->find_first_not_of(" \t");
    if (indent == kUnset) indent = depth;
    // Only lines as deep as the block's first one qualify, which skips keys nested further in. The
    // colon must follow the key at once, so looking for "version" does not match "versions: 2".
    if (depth != indent || !t.starts_with(key) || t.substr(key.size()).find(':') != 0) continue;
    // For `version: "1.4.0"` the text after the colon is trimmed, unquoted and trimmed again,
    // giving 1.4.0.
    const std::string_view value = trim_blanks(without_quotes(trim_blanks(t.substr(key.size() + 1))));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The second prefix ends in a dash: "zarn-cli-dev-x" is excluded, while "zarn-cli-developer" is
// accepted.
bool is_skill_name(std::string_view name) { return name.starts_with("zarn-cli-") && !name.starts_with("zarn-cli-dev-"); }

SkillsReport skills_status(std::string_view expected) { return skills_status_in(skills_install_dir(), expected); }

SkillsReport skills_status_current() { return skills_status(build_info().version); }

SkillsReport skills_status_in(const std::optional<fs::path>& dir, std::string_view expected) {
  if (!dir) return {.status = SkillsStatus::UpdateRequired};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    // Only a missing directory means nothing is installed; one that cannot be read might hold
    // outdated Skills, so it asks for an update.
    return {.status = ec == std::errc::no_such_file_or_directory ? SkillsStatus::NotInstalled
                                                                 : SkillsStatus::UpdateRequired};
  }
  const auto wanted = dotted(expected);
  bool any = false, current = true;
  std::optional<std::string> reported;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto skill = installed_skill(*it);
    if (!skill) continue;
    any = true;
    const auto version = skill->version ? dotted(*skill->version) : std::nullopt;
    // Parts compare as numbers from the left, so 1.10.0 is newer than 1.9.0, and 1.2 is older than
    // 1.2.0. A newer Skill than expected is fine; a version that cannot be read, on either side,
    // is not.
    if (!version || !wanted || *version < *wanted) current = false;
    if (!skill->version) continue;
    if (!reported) {
      reported = skill->version;
    } else if (const auto so_far = dotted(*reported); version && so_far && *version < *so_far) {
      // Keeps the lowest version seen: Skills at 1.4.0 and 1.2.0 with 1.3.0 expected give
      // UpdateRequired and report 1.2.0.
      reported = skill->version;
    }
  }
  // A failed increment also ends the loop, so the error has to be tested before the partial result
  // is used.
  if (ec) return {.status = SkillsStatus::UpdateRequired};
  if (!any) return {.status = SkillsStatus::NotInstalled};
  return {.status = current ? SkillsStatus::UpToDate : SkillsStatus::UpdateRequired, .version = std::move(reported)};
}

}  // namespace zarn::cli::update

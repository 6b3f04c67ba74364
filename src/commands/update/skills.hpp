#pragma once
// The companion agent Skills installed under ~/.agents/skills: which directories are the tool's, what version
// they are at, and whether that is behind a given version of the tool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

#include "report/update.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::cli::update {

// One entry of a release's Skills listing.
struct Entry {
  std::string name = {};
  std::optional<std::string> type = {};

  friend bool operator==(const Entry&, const Entry&) = default;
};

// HOME/.agents/skills; none without HOME.
std::optional<std::filesystem::path> skills_install_dir();

// The value of `key` in the `metadata` mapping of a Markdown text's front matter (a small subset of YAML: one
// level of indentation, quotes stripped); none when absent or empty.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key);

// One of the tool's Skills found in the install directory: its directory name and the `version` of its metadata.
struct InstalledSkill {
  std::string name;
  std::optional<std::string> version;
};
// The entry as one of the tool's Skills (a valid UTF-8 Skill name, a directory, links followed, with a readable
// SKILL.md whose metadata names the publisher as author); none otherwise.
std::optional<InstalledSkill> installed_skill(const std::filesystem::directory_entry& entry);

// The names of the Skills a release listing holds: entries of type "dir" with a Skill name, in listing order.
// "failed to read GitHub contents response" / "failed to parse GitHub contents response" around the cause.
std::expected<std::vector<std::string>, Error> parse_release_skills(std::string_view body);
// The listing of the release tagged "v" + `version`, read with the release API's headers and 10-second time-out.
std::expected<std::vector<std::string>, Error> list_release_skills(std::string_view version);

// A directory name the tool's Skills use: "zarn-cli-...", but not a development Skill's "zarn-cli-dev-...".
bool is_skill_name(std::string_view name);

// The installed Skills against `expected`: up to date when every Skill's version, as dotted unsigned integers, is
// at least `expected`'s; the version reported is the lowest readable one. Failures fold into the status.
report::SkillsReport skills_status(std::string_view expected);
report::SkillsReport skills_status_in(const std::optional<std::filesystem::path>& dir, std::string_view expected);
// Against this program's own version.
report::SkillsReport skills_status_current();

}  // namespace zarn::cli::update

namespace zarn::core::schemas {

template <>
struct Schema<cli::update::Entry> {
  using T = cli::update::Entry;
  static constexpr TypeInfo info{.name = "Entry", .module = "skills_entry"};
  static constexpr auto fields = FieldList{
      schemas::field("name", &T::name),
      schemas::field("type", &T::type, {.has_default = true}),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::cli::update::Entry)

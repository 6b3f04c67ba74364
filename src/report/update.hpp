#pragma once
// The reports of `update` and `update --skills`, and their human text (Skills line, binary line, hints and the
// rendered release notes).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/fields.hpp"

namespace zarn::cli::report {

enum class SkillsStatus : std::uint8_t { UpToDate, UpdateRequired, NotInstalled };
// "up-to-date", "update-required", "not-installed".
std::string_view to_string(SkillsStatus status);

// The state of the installed companion Skills.
struct SkillsReport {
  SkillsStatus status = SkillsStatus::NotInstalled;
  std::optional<std::string> version = {};  // the installed Skills version

  friend bool operator==(const SkillsReport&, const SkillsReport&) = default;

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("status", &SkillsReport::status),
                           field("version", &SkillsReport::version, OmitWhenAbsent)};
  }
};

// One Skills entry handled during a sync.
struct StaleSkill {
  std::string name = {};
  std::optional<std::string> version = {};
  std::string action = {};  // "moved", "kept" or "failed"
  std::optional<std::string> path = {};
  std::optional<std::string> error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("name", &StaleSkill::name), field("version", &StaleSkill::version, OmitWhenAbsent),
                           field("action", &StaleSkill::action), field("path", &StaleSkill::path, OmitWhenAbsent),
                           field("error", &StaleSkill::error, OmitWhenAbsent)};
  }
};

// Printed by `update`.
struct UpdateReport {
  std::string current = {};
  std::string latest = {};
  bool update_available = false;
  std::string url = {};  // release page of the latest version
  std::optional<std::string> changelog = {};  // release notes of the latest version
  SkillsReport skills = {};
  std::vector<StaleSkill> stale_skills = {};
  std::optional<std::string> action = {};  // "upgraded" or "up-to-date"; none for --check

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("current", &UpdateReport::current),
                           field("latest", &UpdateReport::latest),
                           field("update_available", &UpdateReport::update_available),
                           field("url", &UpdateReport::url),
                           field("changelog", &UpdateReport::changelog, OmitWhenAbsent),
                           field("skills", &UpdateReport::skills),
                           field("stale_skills", &UpdateReport::stale_skills, OmitWhenEmpty),
                           field("action", &UpdateReport::action, OmitWhenAbsent)};
  }
};

// Printed by `update --skills`.
struct SkillsOnlyReport {
  SkillsReport skills = {};
  std::vector<StaleSkill> stale_skills = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("skills", &SkillsOnlyReport::skills),
                           field("stale_skills", &SkillsOnlyReport::stale_skills, OmitWhenEmpty)};
  }
};

// "Zarn CLI Skills: ..." for the target version `target` (the arrow " → " leads to it).
std::string render_skills_line(const SkillsReport& skills, std::string_view target);
// "Zarn CLI Binary: <version> (up to date)".
std::string render_binary_up_to_date(std::string_view version);
// "Zarn CLI Binary: <current> → <latest> (<status>)"; `status` comes styled.
std::string render_binary_transition(std::string_view current, std::string_view latest, std::string_view status);
// Markdown release notes for the terminal: headings, list items, `code` and **strong** spans.
std::string render_changelog(std::string_view notes);

std::string human_text(const UpdateReport& report);
// The Skills line with the program's own version as target.
std::string human_text(const SkillsOnlyReport& report);

}  // namespace zarn::cli::report

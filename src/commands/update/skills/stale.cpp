/*
 * Compares the install directory with a release's Skills listing and moves what the release does
 * not hold into one new holding directory per run. handle_stale_skills drives it: a listing
 * against an empty release shows whether there is anything to ask about, a second one against the
 * real release gives the stale entries, and decide_move settles whether they go. A stale directory
 * is not deleted unless a full copy of it exists in the holding directory. Failures become
 * warnings or "failed" entries, so callers get a result list and no error.
 */
#include "commands/update/skills/stale.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "commands/update/skills.hpp"
#include "console/lines.hpp"

namespace zarn::cli::update {
namespace {

namespace fs = std::filesystem;
using report::StaleSkill;

std::string in_quotes(std::string_view name) { return "\"" + console::escape_control_chars(name) + "\""; }

// The version as it may appear in a file name: anything but letters, digits, '.', '-' and '_' becomes '_', so
// that a version from a release answer cannot reach another directory.
std::string file_name_safe(std::string_view version) {
  std::string out(version);
  // The path separator is among the replaced characters, so "1.2.0/../x" becomes "1.2.0_.._x" and
  // stays a single path component.
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == '_';
    if (!ok) c = '_';
  }
  return out;
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The format yields 14 digits for a four-digit year, such as 20300102030405, which fits with its
  // terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

// A new directory of its own, never one that was there before (a directory or a link planted under a name
// another user can guess).
std::expected<fs::path, std::error_code> create_holding_dir(std::string_view version) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  fs::create_directories(tmp, ec);
  if (ec) return std::unexpected(ec);
  // mkdtemp needs the six X at the very end and overwrites them in place, so the name is built as
  // a mutable string and read back only after the call.
  std::string name = (tmp / ("zarn-stale-skills-" + file_name_safe(version) + "-" + local_timestamp() + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fs::path(name);
}

// Directories recreated, everything else copied as a file (links followed), then the source removed.
std::error_code copy_then_remove(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // In move_stale_skills `to` is a name inside the fresh holding directory, so the remove_all on
  // failure below takes away nothing but this copy.
  fs::create_directory(to, ec);
  if (ec) return ec;
  // A failed increment turns the iterator into the end iterator and sets `ec`, so an unreadable
  // subdirectory ends the loop and is caught by the check after it, before the source is touched.
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // With `from` as skills/a, the entry skills/a/docs/x.md lands at `to`/docs/x.md. A directory
    // is visited before its contents, so the parent of each target exists by then.
    const fs::path target = to / it->path().lexically_relative(from);  // the link's own name, not its target's
    // is_directory follows links but the iterator does not descend into them; without the
    // is_symlink test a linked directory would be recreated as an empty one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::create_directory(target, ec);
    } else if (!ec) {
      fs::copy_file(it->path(), target, ec);
    }
    if (ec) break;
  }
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);  // the source is whole; no half copy is left beside it
    return ec;
  }
  // Reached only with a complete copy. If the removal fails its error is returned and the copy
  // stays.
  fs::remove_all(from, ec);
  return ec;
}

std::error_code move_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  // rename cannot cross file systems, and the temporary directory is often on another one than the
  // home directory. Other errors, such as a missing permission, are returned without trying a
  // copy.
  if (ec == std::errc::cross_device_link) return copy_then_remove(from, to);
  return ec;
}

void warn_outcome(const StaleSkill& s) {
  if (s.action == "moved") {
    console::print_warning("moved stale Skills directory " + in_quotes(s.name) + " to " + s.path.value_or(""));
  } else if (s.action == "failed") {
    console::print_warning("failed to move stale Skills directory " + in_quotes(s.name) + ": " +
                           s.error.value_or("unknown error"));
  }
}

std::vector<StaleSkill> kept(const std::vector<StaleEntry>& stale) {
  std::vector<StaleSkill> out;
  for (const auto& s : stale) out.push_back({.name = s.name, .version = s.version, .action = "kept"});
  return out;
}

// Whether to move: `yes`, else the user's choice where there is a user to ask.
bool decide_move(OutputMode mode, bool yes, const console::PromptIo& io) {
  if (yes) return true;
  if (!console::is_interactive(mode, io)) {
    console::print_warning("To move them out of the install directory, run: zarn update --skills --yes");
    return false;
  }
  const auto answer = console::select_yes_no("Move these stale Skills directories out of the install directory?",
                                             "Move them out (kept in a temp directory)", "Keep them in place",
                                             false, io);
  // The answer has three layers: the outer expected fails when the prompt does, the optional
  // inside is empty when it was interrupted, and the bool is the choice. The first two count as
  // keeping the directories.
  if (!answer) {
    console::print_warning("stale Skills confirmation failed: " + answer.error().message);
    return false;
  }
  if (!*answer) {
    console::print_warning("stale Skills confirmation interrupted, directories kept");
    return false;
  }
  return **answer;
}

}  // namespace

std::vector<StaleEntry> list_stale_skills(const fs::path& dir, const std::vector<std::string>& release) {
  std::vector<StaleEntry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto skill = installed_skill(*it);
    // Directories installed_skill does not recognise are passed over, so a user's own Skills never
    // count as stale. With an empty `release` every recognised Skill is returned, which
    // handle_stale_skills uses as its first test.
    if (!skill || std::ranges::find(release, skill->name) != release.end()) continue;
    out.push_back({std::move(skill->name), std::move(skill->version)});
  }
  // Directory iteration has no defined order; sorting keeps warnings and reports stable.
  std::ranges::sort(out, {}, &StaleEntry::name);
  return out;
}

std::vector<StaleSkill> move_stale_skills(const fs::path& dir, const std::vector<StaleEntry>& stale,
                                          std::string_view version) {
  std::vector<StaleSkill> out;
  // Created once for the whole batch. If that fails, each entry is reported as "failed" with the
  // same message, so the result still has one element per stale entry, in the same order.
  const auto holding = create_holding_dir(version);
  for (const auto& s : stale) {
    StaleSkill r{.name = s.name, .version = s.version};
    if (!holding) {
      r.action = "failed";
      r.error = holding.error().message();
    } else if (const fs::path to = *holding / s.name; const auto ec = move_dir(dir / s.name, to)) {
      r.action = "failed";
      r.error = ec.message();
    } else {
      r.action = "moved";
      r.path = to.string();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<StaleSkill> handle_stale_skills(OutputMode mode, std::string_view version, bool yes,
                                            const console::PromptIo& io) {
  const auto dir = skills_install_dir();
  // Without any of the tool's Skills installed nothing can be stale: the release is not even asked.
  if (!dir || list_stale_skills(*dir, {}).empty()) return {};
  const std::string shown_version = console::escape_control_chars(version);
  const auto release = list_release_skills(version);
  if (!release) {
    // A failed listing must not be treated as an empty one: every installed Skill would then look
    // stale and could be moved out.
    console::print_warning("failed to list Skills of v" + shown_version +
                           ", stale Skills directories left in place: " + release.error().alternate());
    return {};
  }
  const auto stale = list_stale_skills(*dir, *release);
  if (stale.empty()) return {};
  for (const auto& s : stale) {
    console::print_warning("stale Skills directory " + in_quotes(s.name) + " is not part of v" + shown_version);
  }
  if (!decide_move(mode, yes, io)) return kept(stale);
  auto moved = move_stale_skills(*dir, stale, version);
  for (const auto& s : moved) warn_outcome(s);
  return moved;
}

}  // namespace zarn::cli::update

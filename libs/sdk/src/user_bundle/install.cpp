#include "user_bundle/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/atomic_file.hpp"
#include "support/errno_text.hpp"
#include "user_bundle/errors.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/sdk/user_bundle/import.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

fs::file_status no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec);
}

bool present(const fs::path& p) { return fs::exists(no_follow(p)); }

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // links are removed as links
}

void sync_parent(const fs::path& p) { (void)log::sync_directory(p.parent_path()); }

struct JournalEntry {
  fs::path target, prepared, backup;
};

// "prepare": only hidden siblings and new directories exist, the targets are untouched. "commit": every sibling
// was complete when the renames began.
std::string journal_text(std::string_view phase, const std::vector<JournalEntry>& items,
                         const std::vector<fs::path>& created) {
  json::Array list, dirs;
  for (const auto& i : items) {
    list.emplace_back(json::Object{{"target", i.target.string()}, {"prepared", i.prepared.string()},
                                   {"backup", i.backup.string()}});
  }
  for (const auto& d : created) dirs.emplace_back(d.string());
  return json::dump(json::Object{{"phase", std::string(phase)}, {"replacements", std::move(list)},
                                  {"created", std::move(dirs)}},
                    true);
}

// Undoes replacement `i`: the new content removed from the target (when it was placed), the old put back. A
// restore that fails is named, with where the old content stays.
// `restore_fault`: tests fail the restore with that errno.
std::string undo(const JournalEntry& i, int restore_fault = 0) {
  if (!present(i.prepared)) remove_tree(i.target);  // placed: the target holds the new content
  std::string failed;
  if (present(i.backup) && !present(i.target)) {
    const int e = restore_fault != 0 ? restore_fault : ::rename(i.backup.c_str(), i.target.c_str()) == 0 ? 0 : errno;
    if (e != 0) {
      failed = fmt::format("; AND failed to restore the previous {} (preserved at {}): {}", i.target.string(),
                           i.backup.string(), errno_text(e));
    }
  }
  remove_tree(i.prepared);
  sync_parent(i.target);
  return failed;
}

void remove_created(const std::vector<fs::path>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());  // only while empty
}

}  // namespace

fs::path install_journal_path(const fs::path& base) { return base / ".bundle-import.journal"; }

InstallTransaction::InstallTransaction(fs::path base, InstallFault fault)
    : base_(std::move(base)), fault_(std::move(fault)), journal_(install_journal_path(base_)) {
  bundle_run::track_install(base_);
}

InstallTransaction::~InstallTransaction() {
  bundle_run::untrack_install(base_);
  if (finished_) return;
  for (const auto& i : items_) remove_tree(i.prepared);
  remove_created(created_);
  ::unlink(journal_.c_str());
}

std::expected<void, SdkError> InstallTransaction::make_dirs(const fs::path& dir) {
  const fs::path rel = dir.lexically_relative(base_);
  fs::path at = base_;
  if (!fs::is_directory(no_follow(at))) return bundle_internal(fmt::format("{} is not a real directory", at.string()));
  for (const auto& part : rel) {
    if (part == ".") continue;
    at /= part;
    const auto st = no_follow(at);
    if (fs::is_directory(st)) continue;
    if (fs::exists(st)) return bundle_internal(fmt::format("{} is not a real directory", at.string()));
    created_.push_back(at);
    if (auto ok = write_journal("prepare"); !ok) return ok;
    if (::mkdir(at.c_str(), 0700) != 0)
      return bundle_internal(fmt::format("failed to create {}: {}", at.string(), errno_text(errno)));
  }
  return {};
}

std::expected<fs::path, SdkError> InstallTransaction::prepare(const fs::path& target, bool directory) {
  if (auto ok = bundle_run::checkpoint("install"); !ok) return std::unexpected(ok.error());
  if (auto ok = make_dirs(target.parent_path()); !ok) return std::unexpected(ok.error());
  const auto st = no_follow(target);
  if (fs::exists(st) && directory && !fs::is_directory(st))
    return bundle_internal(fmt::format("{} is not a real directory", target.string()));
  if (fs::exists(st) && !directory && !fs::is_regular_file(st))
    return bundle_internal(fmt::format("{} is not a regular file", target.string()));
  if (fault_.error) {
    if (const int e = fault_.error("prepare", items_.size()); e != 0)
      return bundle_internal(fmt::format("failed to prepare {}: {}", target.string(), errno_text(e)));
  }
  Replacement r{target, sibling_temp_path(target, directory ? "partial" : "new"), sibling_temp_path(target, "old")};
  items_.push_back(r);
  if (auto ok = write_journal("prepare"); !ok) return std::unexpected(ok.error());
  return r.prepared;
}

std::string InstallTransaction::roll_back(std::size_t done, bool moved_aside) {
  std::string failed;
  std::vector<Replacement> unrestored;
  const auto undo_item = [&](std::size_t k) {
    const int fault = fault_.error ? fault_.error("restore", k) : 0;
    const std::string text = undo({items_[k].target, items_[k].prepared, items_[k].backup}, fault);
    if (!text.empty()) unrestored.push_back(items_[k]);
    failed += text;
  };
  // Replacement `done` may have had its target moved aside without the new one placed.
  if (moved_aside && done < items_.size()) undo_item(done);
  for (std::size_t k = done; k-- > 0;) undo_item(k);
  for (const auto& i : items_) remove_tree(i.prepared);  // the ones not reached
  remove_created(created_);
  finished_ = true;
  if (failed.empty()) {
    ::unlink(journal_.c_str());
    return failed;
  }
  // An incomplete rollback keeps a journal of only the replacements still to restore: the others are back in
  // place, and a recovery that met them without their new siblings would take them for placed new content.
  items_ = std::move(unrestored);
  if (auto w = write_journal("commit"); !w) failed += "; " + w.error().text;
  return failed + "; the rollback is incomplete";
}

std::expected<void, SdkError> InstallTransaction::write_journal(std::string_view phase) {
  std::vector<JournalEntry> entries;
  for (const auto& i : items_) entries.push_back({i.target, i.prepared, i.backup});
  if (auto w = log::write_file_atomically(journal_, journal_text(phase, entries, created_)); !w)
    return bundle_internal(fmt::format("failed to write {}: {}", journal_.string(), w.error()));
  return {};
}

std::expected<void, SdkError> InstallTransaction::commit() {
  const InstallFault& fault = fault_;
  if (auto ok = bundle_run::checkpoint("install"); !ok) {
    (void)roll_back(0, false);
    return ok;
  }
  // From the journal's commit on, the renames run to their end or their roll-back: a forced exit waits for them.
  const bundle_run::CriticalSection renames;
  if (auto ok = write_journal("commit"); !ok) {
    (void)roll_back(0, false);  // nothing was renamed yet
    return ok;
  }

  const auto step = [&](std::string_view name, std::size_t index, const fs::path& from, const fs::path& to) -> int {
    if (fault.error) {
      if (const int e = fault.error(name, index); e != 0) return e;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Replacement r = items_[k];  // a roll-back may rewrite items_
    if (fault.crash && fault.crash(k)) {
      finished_ = true;  // a killed process cleans nothing up
      return bundle_internal("install interrupted");
    }
    const bool had_target = present(r.target);
    if (had_target) {
      if (const int e = step("aside", k, r.target, r.backup); e != 0) {
        const std::string rollback = roll_back(k, false);
        return bundle_internal(fmt::format("failed to move aside {}: {}{}", r.target.string(), errno_text(e), rollback));
      }
    }
    if (const int e = step("rename", k, r.prepared, r.target); e != 0) {
      const std::string rollback = roll_back(k, had_target);
      return bundle_internal(fmt::format("failed to publish {} -> {}: {}{}", r.prepared.string(), r.target.string(),
                                         errno_text(e), rollback));
    }
    sync_parent(r.target);
  }
  if (fault.crash && fault.crash(items_.size())) {
    finished_ = true;
    return bundle_internal("install interrupted");
  }
  for (const auto& r : items_) remove_tree(r.backup);
  ::unlink(journal_.c_str());
  sync_parent(journal_);
  finished_ = true;
  return {};
}

// The temporary files of journal writes that a kill cut short (the atomic write's ".{name}.{uuid}.tmp").
static void remove_journal_temporaries(const fs::path& journal) {
  const std::string prefix = "." + journal.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(journal.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) ::unlink(it->path().c_str());
  }
}

std::expected<void, SdkError> recover_install(const fs::path& base) {
  const fs::path journal = install_journal_path(base);
  remove_journal_temporaries(journal);
  auto text = read_source_file(journal, kBundleEntryLimit);
  if (!text) {
    if (!present(journal)) return {};
    return bundle_internal(fmt::format("failed to read {}: {}", journal.string(), text.error()));
  }
  auto doc = json::parse({reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size()});
  const json::Value* list = doc ? json::find_path(*doc, {"replacements"}) : nullptr;
  const json::Value* dirs = doc ? json::find_path(*doc, {"created"}) : nullptr;
  if (list == nullptr || !list->is_array() || dirs == nullptr || !dirs->is_array())
    return bundle_internal(fmt::format("failed to read {}: not an install journal", journal.string()));
  std::vector<JournalEntry> items;
  for (const auto& v : list->as_array()) {
    const auto field = [&](std::string_view key) {
      const json::Value* f = json::find_path(v, {key});
      return f != nullptr && f->is_string() ? fs::path(f->as_string()) : fs::path();
    };
    items.push_back({field("target"), field("prepared"), field("backup")});
  }
  std::vector<fs::path> created;
  for (const auto& d : dirs->as_array()) {
    if (d.is_string()) created.emplace_back(d.as_string());
  }
  const json::Value* phase = json::find_path(*doc, {"phase"});
  const bool committing = phase != nullptr && phase->is_string() && phase->as_string() == "commit";
  // Forward only when every new component had been placed; otherwise back to the old tree. Before the commit the
  // targets were never touched: only the siblings and new directories go.
  bool all_placed = committing;
  for (const auto& i : items) all_placed = all_placed && !present(i.prepared) && present(i.target);
  if (all_placed) {
    for (const auto& i : items) remove_tree(i.backup);
  } else if (committing) {
    std::string failed;
    for (auto it = items.rbegin(); it != items.rend(); ++it) failed += undo(*it);
    remove_created(created);
    if (!failed.empty()) return bundle_internal(fmt::format("failed to recover {}{}", journal.string(), failed));
  } else {
    for (const auto& i : items) remove_tree(i.prepared);
    remove_created(created);
  }
  ::unlink(journal.c_str());
  sync_parent(journal);
  return {};
}

}  // namespace zarn::sdk

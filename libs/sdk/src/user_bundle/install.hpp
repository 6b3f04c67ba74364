#pragma once
// All-or-nothing installation into a user's tree. Every new component is first prepared as a hidden sibling of its
// target, and the commit then moves each target aside and the new one into place. A journal in the user's
// directory names every sibling and new directory before it is made, and says when the commit begins. Any failure
// undoes the renames in reverse, so the tree is as it was; a process killed meanwhile leaves the journal, from
// which recover_install rolls the tree back, or forward when every rename had been made.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

// A test's way in: called before each step ("prepare", "aside", "rename" with the replacement's index); a non-zero
// errno fails the step as the system would, and `crash` ends the commit there as a killed process would.
struct InstallFault {
  std::function<int(std::string_view step, std::size_t index)> error = {};
  std::function<bool(std::size_t index)> crash = {};
};

class InstallTransaction {
 public:
  // `base`: the user's directory, where the journal lives.
  explicit InstallTransaction(std::filesystem::path base, InstallFault fault = {});
  ~InstallTransaction();  // removes whatever it prepared and did not commit, and the directories it made
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  // Makes the directory and its missing parents below `base` (mode 0700), each removed again by a rollback.
  // "{dir} is not a real directory" for a link or a file in the way.
  std::expected<void, SdkError> make_dirs(const std::filesystem::path& dir);
  // A hidden sibling for the target, which must be absent or a real directory / regular file ("{target} is not a
  // real directory", "{target} is not a regular file"). The caller writes the new content there.
  std::expected<std::filesystem::path, SdkError> prepare(const std::filesystem::path& target, bool directory);

  // Journal, renames, then the backups and the journal removed. On failure the tree is restored.
  std::expected<void, SdkError> commit();

 private:
  struct Replacement {
    std::filesystem::path target, prepared, backup;
  };
  // Undoes the first `done` replacements (and a half-made one); what could not be restored, as text to append.
  std::string roll_back(std::size_t done, bool moved_aside);
  std::expected<void, SdkError> write_journal(std::string_view phase);

  std::filesystem::path base_;
  InstallFault fault_;
  std::filesystem::path journal_;
  std::vector<Replacement> items_;
  std::vector<std::filesystem::path> created_;
  bool finished_ = false;
};

// The journal's name in a user's directory.
std::filesystem::path install_journal_path(const std::filesystem::path& base);

// Finishes an interrupted commit from its journal, if there is one; the journal is removed.
std::expected<void, SdkError> recover_install(const std::filesystem::path& base);

}  // namespace zarn::sdk

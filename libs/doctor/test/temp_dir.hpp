#pragma once
// Fixtures of the doctor tests: a private temporary directory, small file helpers, and running an outside reader.

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::doctor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes, creating missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

struct CommandOutput {
  int status = -1;  // the exit status, -1 when the command did not exit normally
  std::string out;  // standard output and standard error
};
// Runs a shell command line (its arguments quoted by the caller with shell_quote).
CommandOutput run_command(const std::string& command_line);
std::string shell_quote(std::string_view text);

// The names of the directory's entries (not recursive), sorted.
std::string list_names(const std::filesystem::path& dir);

}  // namespace zarn::doctor::test

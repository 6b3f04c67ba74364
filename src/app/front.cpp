#include "app/front.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/early.hpp"
#include "app/report.hpp"

namespace zarn::cli {
namespace {

// The full program beside the file this process runs (links resolved, so that a link to `zarn` elsewhere
// finds it too), or the error of reading that file's name.
std::expected<std::string, Error> full_program_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error("cannot find the zarn program's own file (/proc/self/exe): " + ec.message()));
  return (self.parent_path() / kFullProgramName).string();
}

// Becomes the full program; returns only its failure.
Error exec_full_program(char** argv) {
  auto path = full_program_path();
  if (!path) return std::move(path).error();
  ::execv(path->c_str(), argv);
  return Error("cannot start " + *path + ": " + std::strerror(errno));
}

}  // namespace

int front_main(int argc, char** argv) {
  start_process();
  const std::vector<std::string> args(argv, argv + argc);
  EarlyAnswer early = answer_early(args);
  if (const auto* code = std::get_if<EarlyResult>(&early)) return *code;
  // A failure is reported as any command's error: in the JSON modes as the JSON error object.
  const Cli& cli = std::get<Cli>(early);
  return report_command_error(output_mode_from(cli.json, cli.jsonl), exec_full_program(argv), args);
}

}  // namespace zarn::cli

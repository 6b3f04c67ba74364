#include "app/front.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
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

// The commands of one exchange with a device. Their command lines, help and parse errors included, are parsed by
// the full program in the same way (started by hand it answers early itself), so the front program hands them on
// unparsed: a parse here cost each such command a sixth of its whole exchange. The same four as one_exchange() in
// run.cpp, which knows them by their parsed arguments.
bool hand_on_unparsed(int argc, char** argv) {
  constexpr std::array<std::string_view, 4> kOneExchange{"get", "set", "ping", "resources"};
  return argc > 1 && std::find(kOneExchange.begin(), kOneExchange.end(), argv[1]) != kOneExchange.end();
}

}  // namespace

int front_main(int argc, char** argv) {
  // When the full program cannot start, the command line is read here after all, so that its failure is reported
  // in the output mode it asks for.
  if (hand_on_unparsed(argc, argv)) (void)exec_full_program(argv);
  start_process();
  const std::vector<std::string> args(argv, argv + argc);
  EarlyAnswer early = answer_early(args);
  if (const auto* code = std::get_if<EarlyResult>(&early)) return *code;
  // A failure is reported as any command's error: in the JSON modes as the JSON error object.
  const Cli& cli = std::get<Cli>(early);
  return report_command_error(output_mode_from(cli.json, cli.jsonl), exec_full_program(argv), args);
}

}  // namespace zarn::cli

#include "app/run.hpp"

#include <csignal>
#include <vector>

#include "app/report.hpp"
#include "app/version_report.hpp"
#include "commands/command.hpp"
#include "completion/completion.hpp"
#include "console/lines.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "grammar/grammar.hpp"
#include "grammar/parse.hpp"

namespace zarn::cli {
namespace {

using Tone = MessagePart::Tone;

grammar::Lineage root_lineage() { return {&grammar::root_command()}; }

// --long only with --version; --json and --jsonl not together.
std::optional<ParseError> check_global_flag_rules(const Cli& cli, const BuildInfo& build) {
  if (cli.long_version && !cli.version) {
    return ParseError(ParseErrorKind::MissingRequiredArgument, {{Tone::Plain, "--long requires --version"}},
                      root_lineage(), build);
  }
  if (cli.json && cli.jsonl) {
    return ParseError(ParseErrorKind::ArgumentConflict,
                      {{Tone::Plain, "the argument '--json' cannot be used with '--jsonl'"}}, root_lineage(), build);
  }
  return std::nullopt;
}

// `user switch` / `user delete` without NAME can only ask for it in a terminal.
std::optional<ParseError> require_user_name(const Cli& cli, OutputMode mode, const BuildInfo& build) {
  const auto* user = std::get_if<UserArgs>(&*cli.command);
  if (user == nullptr || console::is_interactive(mode)) return std::nullopt;
  std::string_view sub;
  if (const auto* s = std::get_if<user::SwitchArgs>(&user->command); s && !s->name) sub = "switch";
  if (const auto* d = std::get_if<user::DeleteArgs>(&user->command); d && !d->name) sub = "delete";
  if (sub.empty()) return std::nullopt;
  grammar::Lineage lineage = root_lineage();
  lineage.push_back(grammar::find_subcommand(grammar::root_command(), "user"));
  lineage.push_back(grammar::find_subcommand(*lineage.back(), sub));
  ParseError e(ParseErrorKind::MissingRequiredArgument,
               {{Tone::Plain, "the following required arguments were not provided:\n  "}, {Tone::Valid, "<NAME>"}},
               std::move(lineage), build);
  e.show_required_in_usage("name");
  return e;
}

CommandResult run_command(CommandEnv& env, const Commands& command) {
  return std::visit(
      [&](const auto& args) -> CommandResult {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, DevicesArgs>) return run_devices(env, args);
        else if constexpr (std::is_same_v<T, PingArgs>) return run_ping(env, args);
        else if constexpr (std::is_same_v<T, ResourcesArgs>) return run_resources(env, args);
        else if constexpr (std::is_same_v<T, GetArgs>) return run_get(env, args);
        else if constexpr (std::is_same_v<T, SetArgs>) return run_set(env, args);
        else if constexpr (std::is_same_v<T, SubArgs>) return run_sub(env, args);
        else if constexpr (std::is_same_v<T, UpgradeArgs>) return run_upgrade(env, args);
        else if constexpr (std::is_same_v<T, VizArgs>) return run_viz(env, args);
        else if constexpr (std::is_same_v<T, DoctorArgs>) return run_doctor(env, args);
        else if constexpr (std::is_same_v<T, LogsArgs>) return run_logs(env, args);
        else if constexpr (std::is_same_v<T, CalibArgs>) return run_calib(env, args);
        else if constexpr (std::is_same_v<T, UserArgs>) return run_user(env, args);
        else if constexpr (std::is_same_v<T, UpdateArgs>) return run_update(env, args);
        else if constexpr (std::is_same_v<T, RecordArgs>) return run_record(env, args);
        else return ExitCode{0};  // Completions is answered before routing
      },
      command);
}

}  // namespace

int dispatch(std::span<const std::string> args) {
  const BuildInfo& build = build_info();
  auto parsed = parse(args, build);
  if (!parsed) return handle_parse_error(parsed.error(), args);
  const Cli& cli = *parsed;
  if (auto e = check_global_flag_rules(cli, build)) return handle_parse_error(*e, args);
  const OutputMode mode = output_mode_from(cli.json, cli.jsonl);

  if (cli.version) {
    if (auto r = emit_version_report(mode, version_report(build, cli.long_version)); !r) {
      console::print_error(r.error());
      print_reinstall_hint(build);
      return 1;
    }
    return 0;
  }
  if (!cli.command) {
    if (is_machine(mode)) {
      return handle_parse_error(
          ParseError(ParseErrorKind::MissingSubcommand, {{Tone::Plain, "a subcommand is required"}}, root_lineage(),
                     build),
          args);
    }
    return handle_parse_error(ParseError::help_on_missing(root_lineage(), build), args);
  }
  if (auto e = require_user_name(cli, mode, build)) return handle_parse_error(*e, args);
  if (const auto* c = std::get_if<Completions>(&*cli.command)) return completion::print_completions(c->shell);

  CommandEnv env{.output_mode = mode};
  const CommandResult result = run_command(env, *cli.command);
  if (!result) return report_command_error(mode, result.error(), args);
  return *result;
}

int run_main(int argc, char** argv) {
  // A closed pipe is a write error to ignore, not a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  console::init_color_from_env();
  const std::vector<std::string> args(argv, argv + argc);
  return dispatch(args);
}

}  // namespace zarn::cli

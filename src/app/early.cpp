/*
 * Settles what the arguments alone can settle and hands everything else back as a command to run.
 * answer_early parses, applies the rules that span several flags, and then takes version, missing
 * command, missing user name and completions in that order; the first that applies gives the exit
 * code. If none does, the parsed Cli is moved out to the caller. The order matters, as later steps
 * rely on what earlier ones have ruled out.
 */
#include "app/early.hpp"

#include <csignal>

#include "app/report.hpp"
#include "app/version_report.hpp"
#include "completion/completion.hpp"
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
  // Dereferences the command, so it may run only after answer_early has dealt with a missing one.
  const auto* user = std::get_if<UserArgs>(&*cli.command);
  if (user == nullptr || console::is_interactive(mode)) return std::nullopt;
  std::string_view sub;
  if (const auto* s = std::get_if<user::SwitchArgs>(&user->command); s && !s->name) sub = "switch";
  if (const auto* d = std::get_if<user::DeleteArgs>(&user->command); d && !d->name) sub = "delete";
  // Still empty when a name was given or when another `user` subcommand was chosen.
  if (sub.empty()) return std::nullopt;
  grammar::Lineage lineage = root_lineage();
  lineage.push_back(grammar::find_subcommand(grammar::root_command(), "user"));
  // Looks the subcommand up in the entry pushed just before, so `user` has to go in first.
  lineage.push_back(grammar::find_subcommand(*lineage.back(), sub));
  ParseError e(ParseErrorKind::MissingRequiredArgument,
               {{Tone::Plain, "the following required arguments were not provided:\n  "}, {Tone::Valid, "<NAME>"}},
               std::move(lineage), build);
  e.show_required_in_usage("name");
  return e;
}

}  // namespace

EarlyAnswer answer_early(std::span<const std::string> args) {
  const BuildInfo& build = build_info();
  auto parsed = parse(args, build);
  if (!parsed) return EarlyResult(handle_parse_error(parsed.error(), args));
  Cli& cli = *parsed;
  if (auto e = check_global_flag_rules(cli, build)) return EarlyResult(handle_parse_error(*e, args));
  // Comes after the flag rules, so at most one of the two JSON flags is set here.
  const OutputMode mode = output_mode_from(cli.json, cli.jsonl);

  // Tested before the command, so --version wins even when a command is given too.
  if (cli.version) {
    if (auto r = emit_version_report(mode, version_report(build, cli.long_version)); !r) {
      return EarlyResult(report_command_error(mode, r.error(), args));
    }
    return EarlyResult(0);
  }
  if (!cli.command) {
    if (is_machine(mode)) {
      return EarlyResult(handle_parse_error(
          ParseError(ParseErrorKind::MissingSubcommand, {{Tone::Plain, "a subcommand is required"}}, root_lineage(),
                     build),
          args));
    }
    return EarlyResult(handle_parse_error(ParseError::help_on_missing(root_lineage(), build), args));
  }
  if (auto e = require_user_name(cli, mode, build)) return EarlyResult(handle_parse_error(*e, args));
  if (const auto* c = std::get_if<Completions>(&*cli.command)) {
    return EarlyResult(completion::print_completions(c->shell));
  }
  return std::move(cli);
}

void start_process() {
  // An ignored signal stays ignored across execv, so a program started from this process inherits
  // the setting.
  std::signal(SIGPIPE, SIG_IGN);
  console::init_color_from_env();
}

}  // namespace zarn::cli

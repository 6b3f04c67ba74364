#include "app/run.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/invocation.hpp"
#include "app/report.hpp"
#include "app/version_report.hpp"
#include "completion/completion.hpp"
#include "console/lines.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "grammar/grammar.hpp"
#include "grammar/parse.hpp"
#include "infra/process_exit.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli {
namespace {

using Tone = MessagePart::Tone;
using MainResult = std::expected<ExitCode, Error>;

constexpr std::chrono::milliseconds kShutdownWithoutWaiting{1000};
constexpr std::size_t kCommandWorkers = 1;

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



// What the arguments are answered with before anything is started: a parse error, help, the version or a
// completion script (an exit code, or the error of an unprintable version report), or else the command to run.
// None of these needs a thread, so none waits for a runtime to start.
using EarlyAnswer = std::variant<MainResult, Cli>;

EarlyAnswer answer_early(std::span<const std::string> args) {
  const BuildInfo& build = build_info();
  auto parsed = parse(args, build);
  if (!parsed) return handle_parse_error(parsed.error(), args);
  Cli& cli = *parsed;
  if (auto e = check_global_flag_rules(cli, build)) return handle_parse_error(*e, args);
  const OutputMode mode = output_mode_from(cli.json, cli.jsonl);

  if (cli.version) {
    if (auto r = emit_version_report(mode, version_report(build, cli.long_version)); !r) {
      return MainResult(std::unexpect, std::move(r).error());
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
  return std::move(cli);
}

// The common steps around one command, on the runtime.
asio::awaitable<MainResult> run_command(const Cli& cli, std::span<const std::string> args) {
  const InvocationHooks hooks;
  co_return co_await run_invocation(*cli.command, output_mode_from(cli.json, cli.jsonl), args, hooks);
}

// Ordinarily the runtime's shutdown waits for its blocking work. A flow that may leave work running asks for at
// most a second; past it the process ends at once, with the standard streams flushed, and abandons the rest.
void shut_down(std::shared_ptr<rt::Runtime> runtime, int code) {
  if (!infra::exit_without_waiting()) {
    runtime.reset();
    return;
  }
  if (!runtime->shutdown(kShutdownWithoutWaiting)) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
}

}  // namespace

int run_main(int argc, char** argv) {
  // A closed pipe is a write error to ignore, not a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The libraries' info and debug records are for their developers: a command's stderr carries its own messages
  // and the warnings, so that a script reading `--json` output sees nothing else there.
  rt::log::set_default_level(rt::log::Level::Warn);
  console::init_color_from_env();
  const std::vector<std::string> args(argv, argv + argc);

  EarlyAnswer early = answer_early(args);
  if (auto* answered = std::get_if<MainResult>(&early)) {
    if (!*answered) {
      console::print_error(answered->error());
      print_reinstall_hint(build_info());
      return 1;
    }
    return **answered;
  }
  const Cli& cli = std::get<Cli>(early);

  // A command talks to a device or two: one worker serves it, and a worker that must block lends the runtime
  // another thread. A second worker would be woken for every frame that a stream delivers (Asio hands the
  // reactor to an idle thread whenever it runs a handler), for no work of its own.
  rt::RuntimeOptions options;
  options.workers = kCommandWorkers;
  auto runtime = rt::Runtime::multi_thread(std::move(options));
  if (!runtime) {
    console::print_error(Error(runtime.error()));
    print_reinstall_hint(build_info());
    return 1;
  }
  const MainResult result = (*runtime)->block_on(run_command(cli, args));
  // Printed before the shutdown, which may end the process without returning.
  if (!result) {
    console::print_error(result.error());
    print_reinstall_hint(build_info());
  }
  const int code = result ? *result : 1;
  shut_down(std::move(*runtime), code);
  return code;
}

}  // namespace zarn::cli

#include "app/run.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/early.hpp"
#include "console/log_sink.hpp"
#include "app/invocation.hpp"
#include "app/report.hpp"
#include "infra/process_exit.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::cli {
namespace {

constexpr std::chrono::milliseconds kShutdownWithoutWaiting{1000};
constexpr std::size_t kCommandWorkers = 1;
constexpr std::size_t kCommandBlockingThreads = 1;

// One exchange with one device and the end: every runtime the libraries make for it (the subscription hub, a
// Zenoh connection) gets one worker, and the device it holds is not shared with other processes. The front program
// knows the same four by name (hand_on_unparsed in front.cpp).
bool one_exchange(const Commands& command) {
  return std::holds_alternative<PingArgs>(command) || std::holds_alternative<GetArgs>(command) ||
         std::holds_alternative<SetArgs>(command) || std::holds_alternative<ResourcesArgs>(command);
}

// The common steps around one command, on the runtime.
asio::awaitable<ExitCode> run_command(const Cli& cli, std::span<const std::string> args) {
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
  start_process();
  // The libraries' info and debug records are for their developers: a command's stderr carries its own messages
  // and the warnings, so that a script reading `--json` output sees nothing else there.
  rt::log::set_default_level(rt::log::Level::Warn);
  rt::log::adopt_default_logger(rt::log::Level::Warn);
  console::use_console_log_sink();
  const std::vector<std::string> args(argv, argv + argc);

  // Behind the front program these arguments go on to a command; started on its own, this program answers
  // early itself.
  EarlyAnswer early = answer_early(args);
  if (const auto* code = std::get_if<EarlyResult>(&early)) return *code;
  const Cli& cli = std::get<Cli>(early);

  // A command talks to a device or two: one worker serves it, and a worker that must block lends the runtime
  // another thread. A second worker would be woken for every frame that a stream delivers (Asio hands the
  // reactor to an idle thread whenever it runs a handler), for no work of its own.
  if (one_exchange(*cli.command)) {
    rt::limit_workers(kCommandWorkers);
    sdk::hold_devices_for_one_exchange();
    // Its threads share the one heap: a heap of its own for each (64 MiB reserved, then its pages faulted in one by
    // one, and handed back as it shrinks) cost such a command more than the heap's lock ever makes it wait.
    mallopt(M_ARENA_MAX, 1);
  }
  rt::RuntimeOptions options;
  options.workers = kCommandWorkers;
  if (one_exchange(*cli.command)) {
    // Its blocking jobs (the first comm-diag read, the device telemetry's opening, the device's release) are a
    // few short exchanges, none waiting for another: one thread takes them in turn. A second, started for the
    // moment two of them meet, cost such a command about 2% of its time.
    options.max_blocking_threads = kCommandBlockingThreads;
  }
  // A one-exchange command's blocking calls (a dozen round trips for one GET) wait on this runtime: its worker runs
  // them itself rather than hand each to a stand-in thread and back.
  options.drive_when_blocking = one_exchange(*cli.command);
  auto runtime = rt::Runtime::multi_thread(std::move(options));
  if (!runtime) return report_command_error(output_mode_from(cli.json, cli.jsonl), Error(runtime.error()), args);
  // The command reports its own error, before the shutdown, which may end the process without returning.
  const int code = (*runtime)->block_on(run_command(cli, args));
  shut_down(std::move(*runtime), code);
  return code;
}

}  // namespace zarn::cli

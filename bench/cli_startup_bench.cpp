// Start-up cost of the answers zarn gives before it starts anything (`--version`, `--help`, `help <cmd>`,
// `completions bash`) against a C++ hello-world built with the same flags: each iteration spawns the anchor and
// then zarn and waits for each, so both are measured under the same load. Reported per program: wall time and
// the child's CPU time, and zarn's multiple of the anchor (`x_wall`, `x_cpu`). Also the in-process cost of the
// parse alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "grammar/parse.hpp"

namespace {

struct Cost {
  double wall_us = 0;
  double cpu_us = 0;
};

double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

Cost spawn_and_wait(const char* path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto ended = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status)) std::abort();  // `help <cmd>` answers with its own exit code; a crash is a fault
  return {std::chrono::duration<double, std::micro>(ended - started).count(),
          micros(usage.ru_utime) + micros(usage.ru_stime)};
}

void startup_against_hello(benchmark::State& state, std::vector<std::string> args) {
  const std::vector<std::string> hello_args{"hello"};
  Cost zarn, hello;
  for (auto _ : state) {
    const Cost h = spawn_and_wait(HELLO_BINARY, hello_args);
    const Cost z = spawn_and_wait(ZARN_BINARY, args);
    hello.wall_us += h.wall_us;
    hello.cpu_us += h.cpu_us;
    zarn.wall_us += z.wall_us;
    zarn.cpu_us += z.cpu_us;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zarn_wall_us"] = zarn.wall_us / n;
  state.counters["hello_wall_us"] = hello.wall_us / n;
  state.counters["zarn_cpu_us"] = zarn.cpu_us / n;
  state.counters["hello_cpu_us"] = hello.cpu_us / n;
  state.counters["x_wall"] = zarn.wall_us / hello.wall_us;
  state.counters["x_cpu"] = hello.cpu_us > 0 ? zarn.cpu_us / hello.cpu_us : 0;
}

void BM_Version(benchmark::State& state) { startup_against_hello(state, {"zarn", "--version"}); }
void BM_Help(benchmark::State& state) { startup_against_hello(state, {"zarn", "--help"}); }
void BM_HelpSub(benchmark::State& state) { startup_against_hello(state, {"zarn", "help", "sub"}); }
void BM_CompletionsBash(benchmark::State& state) { startup_against_hello(state, {"zarn", "completions", "bash"}); }

// The part of start-up that is ours: building the parser from the grammar and parsing.
void BM_ParseVersion(benchmark::State& state) {
  const std::vector<std::string> args{"zarn", "--version"};
  for (auto _ : state) benchmark::DoNotOptimize(zarn::cli::parse(args, zarn::cli::build_info()));
}

BENCHMARK(BM_ParseVersion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Version)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Help)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HelpSub)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CompletionsBash)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

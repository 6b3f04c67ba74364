// Start-up cost of `zarn --version` against /bin/true: each iteration spawns the program and waits for it;
// and the in-process cost of the parse alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "grammar/parse.hpp"

namespace {

void spawn_and_wait(const char* path, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
}

void BM_BinTrue(benchmark::State& state) {
  char name[] = "true";
  char* argv[] = {name, nullptr};
  for (auto _ : state) spawn_and_wait("/bin/true", argv);
}

void BM_ZarnVersion(benchmark::State& state) {
  char name[] = "zarn";
  char flag[] = "--version";
  char* argv[] = {name, flag, nullptr};
  for (auto _ : state) spawn_and_wait(ZARN_BINARY, argv);
}

// The part of start-up that is ours: building the parser from the grammar and parsing.
void BM_ParseVersion(benchmark::State& state) {
  const std::vector<std::string> args{"zarn", "--version"};
  for (auto _ : state) benchmark::DoNotOptimize(zarn::cli::parse(args, zarn::cli::build_info()));
}

BENCHMARK(BM_ParseVersion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BinTrue)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ZarnVersion)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

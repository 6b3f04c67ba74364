#pragma once
// Fixtures of the telemetry tests: the probe process, a loopback analytics service and queue inspection.
// Nothing here reaches beyond 127.0.0.1.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// httplib brings <resolv.h>, whose _res macro would rename a parameter of Eigen's headers coming after it in a
// unity unit; nothing here reads the resolver's state.
#undef _res

#include <zarn/nlohmann_json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/support.hpp"
#include "telemetry/queue.hpp"

extern char** environ;

namespace zarn::sdk::telemetry::test {

using sdk::log::test::LogCapture;
using sdk::log::test::ScopedEnv;
using sdk::log::test::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The decompressed bytes as an independent reader (the gzip program) sees them.
inline std::string gunzip_with_gzip(const std::filesystem::path& path) {
  const std::string cmd = "gzip -dc < '" + path.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

inline AnalyticsEvent record(std::string event, std::string properties = R"({"k":1})") {
  return {std::move(event), "did-1", std::move(properties), "2026-01-02T03:04:05.123+00:00"};
}

// Every event of every queue file of the directory, oldest file first.
inline std::vector<AnalyticsEvent> queued_events(const std::filesystem::path& dir) {
  std::vector<AnalyticsEvent> all;
  auto files = list_queue_files(dir);
  if (!files) return all;
  for (const auto& f : *files) {
    auto records = read_queue_file(f);
    if (records) all.insert(all.end(), records->begin(), records->end());
  }
  return all;
}

inline std::vector<std::string> event_names(const std::vector<AnalyticsEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.event);
  return names;
}

struct ProbeResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the probe with a clean environment: only PATH, the given variables, no proxy for loopback, and a sanitized
// build's settings (its reports go where the run collects them, not into the probe's stderr).
inline ProbeResult run_probe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const std::filesystem::path& scratch) {
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "no_proxy=*", "NO_PROXY=*"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {ZARN_TELEMETRY_PROBE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto out_path = scratch / "probe.out";
  const auto err_path = scratch / "probe.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ProbeResult result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// The analytics service on loopback: records every batch request; answers with the status the test sets, and
// can hold requests until released.
class AnalyticsServer {
 public:
  struct Request {
    std::chrono::steady_clock::time_point at;
    std::string path;
    std::string content_type;
    nlohmann::json body;
  };

  AnalyticsServer() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      requests_.push_back({std::chrono::steady_clock::now(), req.path, req.get_header_value("Content-Type"),
                           nlohmann::json::parse(req.body, nullptr, false)});
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      res.status = statuses_.empty() ? default_status_ : statuses_.front();
      if (!statuses_.empty()) statuses_.erase(statuses_.begin());
      res.set_content("{\"status\":1}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AnalyticsServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The statuses of the next requests, in order; then `fallback`.
  void answer(std::vector<int> statuses, int fallback = 200) {
    std::lock_guard lock(mutex_);
    statuses_ = std::move(statuses);
    default_status_ = fallback;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until at least `n` requests arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<int> statuses_;
  int default_status_ = 200;
  bool hold_ = false;
};

// Polls until the condition holds or the limit passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace zarn::sdk::telemetry::test

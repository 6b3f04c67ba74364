#pragma once

#include <chrono>
#include <string>

namespace zarn::sdk::telemetry {

// The worker's delays; tests shorten them.
struct WorkerTimings {
  std::chrono::milliseconds batch_interval{2'000};  // the batcher writes what it holds at least this often
  std::chrono::milliseconds poll_interval{2'000};   // between upload passes
  std::chrono::milliseconds retry_initial{5'000};   // after a failed pass, doubled after each further one
  std::chrono::milliseconds retry_max{600'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds ready_timeout{5'000};  // how long start-up waits for the thread
};

struct WorkerConfig {
  std::string api_key;  // empty when uploading is off
  std::string host;     // may be empty
  bool no_upload = true;
  WorkerTimings timings{};
};

}  // namespace zarn::sdk::telemetry

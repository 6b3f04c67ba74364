#pragma once
// Helpers for the session tests: waiting on reply and sample channels with a bound.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/client/zenoh/session.hpp"

namespace zarn::client::zenoh::testing {

using namespace std::chrono_literals;

// Each test program finds only its own sessions: a rendezvous directory of its own.
inline const std::string kRuntimeDir = [] {
  char dir[] = "/tmp/zarn-zenoh-test-XXXXXX";
  std::string out = mkdtemp(dir) ? dir : "";
  setenv("XDG_RUNTIME_DIR", out.c_str(), 1);
  return out;
}();

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The next value, or none when the channel ended or nothing came within d.
template <class T>
std::optional<T> recv_for(const rt::mpsc::Receiver<T>& rx, std::chrono::milliseconds d = 2000ms) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto r = rx.try_recv();
    if (r) return std::move(*r);
    if (r.error() == rt::mpsc::TryRecvError::Disconnected || std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

template <class T>
struct Drained {
  std::vector<T> values;
  bool ended = false;
};

// Everything until the channel ends, or until d has passed.
template <class T>
Drained<T> drain(const rt::mpsc::Receiver<T>& rx, std::chrono::milliseconds d = 3000ms) {
  Drained<T> out;
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = rx.try_recv();
    if (r) {
      out.values.push_back(std::move(*r));
      continue;
    }
    if (r.error() == rt::mpsc::TryRecvError::Disconnected) {
      out.ended = true;
      return out;
    }
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

// Waits until pred holds, at most d.
template <class P>
bool eventually(P pred, std::chrono::milliseconds d = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace zarn::client::zenoh::testing

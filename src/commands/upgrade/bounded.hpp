#pragma once
// Blocking device work that must not hold the command past a time limit: it runs on a thread of its own that
// nobody joins. The channel outlives the wait, so a result that comes too late is dropped with the thread.
//
//   auto job = run_within(limit, [&manager, target] { return connect(manager, target); });
//   if (!job) ... the limit passed; infra::set_exit_without_waiting() ...
//   if (auto* p = std::get_if<Panicked>(&*job)) ... "device connect task panicked: " + p->what ...

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "zarn/runtime/oneshot.hpp"

namespace zarn::cli::upgrade {

// What escaped the work.
struct Panicked {
  std::string what;
};

template <class T>
using BoundedResult = std::variant<T, Panicked>;

// The work's result, what escaped it, or none when the limit passed first. `work` is moved to the thread and
// must own (or outlive) what it touches.
template <class F>
auto run_within(std::chrono::milliseconds limit, F work) -> std::optional<BoundedResult<decltype(work())>> {
  using T = decltype(work());
  auto [tx, rx] = rt::oneshot::channel<BoundedResult<T>>();
  std::thread([tx = std::move(tx), work = std::move(work)]() mutable {
    std::optional<BoundedResult<T>> result;
    try {
      result.emplace(std::in_place_index<0>, work());
    } catch (const std::exception& e) {
      result.emplace(Panicked{e.what()});
    } catch (...) {
      result.emplace(Panicked{"unknown panic"});
    }
    (void)std::move(tx).send(std::move(*result));
  }).detach();
  auto got = rx.blocking_recv_for(limit);
  if (!got) {
    if (got.error() == rt::oneshot::RecvTimeoutError::Timeout) return std::nullopt;
    return BoundedResult<T>(Panicked{"the device task ended without a result"});
  }
  return std::move(*got);
}

}  // namespace zarn::cli::upgrade

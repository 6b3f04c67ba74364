#pragma once
// A select branch that takes part only while it holds a branch: an empty one is neither polled nor waited on,
// so a stream that is closed or switched off drops out of a select without changing the select's shape.
//
//   rt::OptionalBranch<decltype(rx.on_recv())> b{open ? std::optional(rx.on_recv()) : std::nullopt};
//   co_await rt::select_random(ctrl_c.on_press(), std::move(b), tick.on_tick());

#include <memory>
#include <optional>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

template <class B>
struct OptionalBranch {
  using value_type = typename B::value_type;
  std::optional<B> branch;
  std::optional<value_type> poll() { return branch ? branch->poll() : std::nullopt; }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (branch) branch->subscribe(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    if (branch) branch->unsubscribe(w);
  }
};

}  // namespace zarn::rt

#pragma once
// Cancellation tokens: a shared flag that is fired once and stays fired.
//
//   rt::CancellationToken token;
//   auto child = token.child_token();     // cancelled with its parent (not the other way round)
//   token.cancel();                       // from any thread
//   if (token.is_cancelled()) ...
//   co_await child.cancelled();           // completes at once when already fired
//   select_biased(token.on_cancelled(), rx.on_recv());   // value type rt::Cancelled
//
// Copies share the same flag.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child_token() const;

  struct State;
  struct CancelledBranch {
    using value_type = Cancelled;
    std::shared_ptr<State> st;
    std::optional<Cancelled> poll() const;
    void subscribe(const std::shared_ptr<detail::Waiter>& w) const;
    void unsubscribe(const detail::Waiter* w) const;
  };
  CancelledBranch on_cancelled() const { return CancelledBranch{st_}; }
  asio::awaitable<void> cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zarn::rt

#pragma once
// Waiting on several things at once.
//
//   auto r = co_await rt::select_biased(token.on_cancelled(), rx.on_recv(), rt::on_deadline(tp));
//   switch (r.index()) {
//     case 0: ...cancelled...                      // std::get<0>(r) is rt::Cancelled
//     case 1: ...std::get<1>(r) is rx's value...   // std::optional<T>: nullopt when closed
//     case 2: ...timed out...                      // rt::Elapsed
//   }
//
// select_biased polls the branches in the order given, every time: the first ready one wins, so a
// fired token wins over a waiting message (which stays in the channel). select_random polls them in
// an order drawn afresh on every poll (fair). Either way at most one branch consumes anything; the
// others take nothing, so no value is lost to the race. Branches are made by the sources:
// `on_recv()` (channels), `on_changed()` (watch), `on_cancelled()` (tokens), `on_join()` (tasks),
// `on_press()` (Ctrl+C), `on_tick()` (intervals), `on_deadline(tp)` / `on_sleep(d)` (time.hpp).
// Cancelling the awaiting coroutine cancels the select; nothing is consumed then either.

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

namespace detail {

// Fills a random permutation of 0..n-1 from the thread's own generator.
void random_order(std::size_t* order, std::size_t n);

template <class R, std::size_t I, class B>
bool poll_into(std::optional<R>& out, B& b) {
  if (auto v = b.poll()) {
    out.emplace(std::in_place_index<I>, std::move(*v));
    return true;
  }
  return false;
}

template <class R, class... B, std::size_t... I>
std::optional<R> poll_at(std::size_t i, std::index_sequence<I...>, B&... b) {
  std::optional<R> out;
  (void)((i == I && poll_into<R, I>(out, b)) || ...);
  return out;
}

enum class Order { Biased, Random };

template <Order O, Branch... B>
asio::awaitable<std::variant<typename B::value_type...>> select(B... b) {
  using R = std::variant<typename B::value_type...>;
  constexpr std::size_t n = sizeof...(B);
  constexpr auto seq = std::index_sequence_for<B...>{};
  co_await spend_budget();
  bool woken = false;
  for (;;) {
    std::array<std::size_t, n> order{};
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if constexpr (O == Order::Random) random_order(order.data(), n);
    for (std::size_t k = 0; k < n; ++k) {
      if (auto r = poll_at<R>(order[k], seq, b...)) {
        if (woken) {
          // The event that woke us may have been meant for a branch that did not win.
          std::size_t won = r->index(), i = 0;
          ((i++ != won ? forward_wakeup(b) : void()), ...);
        }
        co_return std::move(*r);
      }
    }
    try {
      co_await wait_any(b...);
      co_await throw_if_cancelled();
    } catch (...) {
      (forward_wakeup(b), ...);
      throw;
    }
    woken = true;
  }
}

}  // namespace detail

// The first ready branch in the given order wins.
template <detail::Branch... B>
asio::awaitable<std::variant<typename B::value_type...>> select_biased(B... branches) {
  return detail::select<detail::Order::Biased>(std::move(branches)...);
}

// Branches are polled in a random order drawn afresh on every poll.
template <detail::Branch... B>
asio::awaitable<std::variant<typename B::value_type...>> select_random(B... branches) {
  return detail::select<detail::Order::Random>(std::move(branches)...);
}

}  // namespace zarn::rt

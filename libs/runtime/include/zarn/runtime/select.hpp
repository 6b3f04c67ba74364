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

template <bool Random, Branch... B, std::size_t... I>
asio::awaitable<std::variant<typename B::value_type...>> select(std::index_sequence<I...>, B... b) {
  using R = std::variant<typename B::value_type...>;
  std::optional<R> out;
  std::array<ErasedBranch, sizeof...(B)> table{erase<R, I>(b, out)...};
  if (!try_poll_erased(table.data(), table.size(), Random) &&
      co_await wait_erased(table.data(), table.size(), Random) == kWaitCancelled) {
    throw_operation_aborted();
  }
  co_return std::move(*out);
}

}  // namespace detail

// The first ready branch in the given order wins.
template <detail::Branch... B>
asio::awaitable<std::variant<typename B::value_type...>> select_biased(B... branches) {
  return detail::select<false>(std::index_sequence_for<B...>{}, std::move(branches)...);
}

// Branches are polled in a random order drawn afresh on every poll.
template <detail::Branch... B>
asio::awaitable<std::variant<typename B::value_type...>> select_random(B... branches) {
  return detail::select<true>(std::index_sequence_for<B...>{}, std::move(branches)...);
}

}  // namespace zarn::rt

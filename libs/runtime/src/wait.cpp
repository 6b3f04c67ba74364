#include <algorithm>
#include <random>

#include "zarn/runtime/detail/wait.hpp"
#include "zarn/runtime/select.hpp"

namespace zarn::rt::detail {

namespace {
// Operations that complete at once this many times in a row yield to the thread's other handlers.
constexpr int kBudget = 128;
thread_local int budget = kBudget;
}  // namespace

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> spend_budget() {
  if (--budget > 0) co_return;
  budget = kBudget;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_await throw_if_cancelled();
}

void random_order(std::size_t* order, std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(order, order + n, rng);
}

}  // namespace zarn::rt::detail

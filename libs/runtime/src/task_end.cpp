#include "zarn/runtime/task_end.hpp"

#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"

namespace zarn::rt {
namespace {

using Ended = std::optional<JoinHandle<void>::value_type>;

// The task's end as a select on the driving worker's runtime: the time limit is one more branch.
asio::awaitable<Ended> end_within(JoinHandle<void> task, std::optional<Duration> within) {
  if (!within) co_return co_await task.join();
  auto r = co_await select_biased(task.on_join(), on_sleep(*within));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

Ended wait_plainly(const JoinHandle<void>& task, std::optional<TimePoint> deadline) {
  if (!deadline) return detail::block_on_branch(task.on_join());
  return detail::block_on_branch_until(task.on_join(), *deadline);
}

}  // namespace

Ended wait_for_end(const JoinHandle<void>& task, std::optional<Duration> within) {
  const RuntimeHandle here = Runtime::current();
  if (here && detail::drives_when_blocking(*here)) return here->block_on(end_within(task, within));
  // The deadline is taken before any hand-off, and holds even when the task's runtime has shut down meanwhile.
  std::optional<TimePoint> deadline;
  if (within) deadline = std::chrono::steady_clock::now() + *within;
  if (current_runtime_kind() == RuntimeKind::MultiThread) {
    auto waited = block_in_place([&] { return wait_plainly(task, deadline); });
    if (waited) return std::move(*waited);
  }
  return wait_plainly(task, deadline);
}

}  // namespace zarn::rt

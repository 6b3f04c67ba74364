#pragma once
// A synchronous wait for the end of a task or a blocking job, from any thread.
//
//   auto job = rt::spawn_blocking(release_device);
//   std::optional<std::expected<void, rt::JoinError>> end = rt::wait_for_end(job, 2s);  // nullopt: still running
//
// How the calling thread waits depends on where it runs:
//   a worker of a runtime that drives when blocking  -> runs that runtime on itself until the end (or the time)
//   another multi-thread runtime's worker            -> lends its share of its runtime to another thread first
//   a current-thread runtime's thread, a plain thread -> waits plainly (the task must run elsewhere)
// The time limit counts on the steady clock, and on a driving worker on its runtime's clock.

#include <optional>

#include "zarn/runtime/task.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::rt {

std::optional<JoinHandle<void>::value_type> wait_for_end(const JoinHandle<void>& task,
                                                         std::optional<Duration> within = {});

}  // namespace zarn::rt

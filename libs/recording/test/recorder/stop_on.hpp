#pragma once
// The recorder's stop, awaited from outside the runtime as a test's main thread does.

#include "zarn/recording/recorder.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::recording::test {

inline StopResult stop_on(const rt::RuntimeHandle& rt, RecordingHandle& h) {
  auto stop = [&]() -> asio::awaitable<StopResult> { co_return co_await h.stop(); };
  return rt->block_on(stop());
}

}  // namespace zarn::recording::test

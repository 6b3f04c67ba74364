#pragma once
// The doctor's asynchronous steps run on the invocation's runtime, or on one of their own outside it (tests).

#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::doctor {

template <class T>
T block_on_runtime(asio::awaitable<T> flow) {
  if (auto runtime = rt::Runtime::current()) return runtime->block_on(std::move(flow));
  return (*rt::Runtime::multi_thread())->block_on(std::move(flow));
}

}  // namespace zarn::cli::doctor

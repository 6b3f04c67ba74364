#pragma once
// A bounded collection of frames of one device topic: subscribe, receive `count` frames in order, release.
// Callers run it under a time limit of their own; dropping it early discards the frames and releases.
//
//   auto frames = co_await sdk::collect_frames<EmfRawData>(dev, "emf_raw_data", 100);

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::sdk {

// The first error of the subscribe or of any receive ends it; the frames gathered so far are dropped. With a
// `spacing`, a frame received sooner than that after the last one kept is skipped, so that `count` frames span
// at least (count - 1) x spacing.
template <SubscribableType T>
asio::awaitable<std::expected<std::vector<T>, SdkError>> collect_frames(
    const Device& device, std::string topic, std::size_t count,
    std::chrono::steady_clock::duration spacing = std::chrono::steady_clock::duration::zero()) {
  auto sub = device_subscribe_typed<T>(device, topic);
  if (!sub) co_return std::unexpected(std::move(sub.error()));
  std::vector<T> frames;
  frames.reserve(std::min<std::size_t>(count, 4096));
  std::chrono::steady_clock::time_point last_kept{};
  while (frames.size() < count) {
    auto f = co_await sub->recv();
    if (!f) co_return std::unexpected(std::move(f.error()));
    const auto now = std::chrono::steady_clock::now();
    if (!frames.empty() && now - last_kept < spacing) continue;
    last_kept = now;
    frames.push_back(std::move(*f));
  }
  co_return frames;
}

}  // namespace zarn::sdk

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/execute/upgrade_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/chrono.h>

#include "device/raw_access.hpp"
#include "execute/upgrade_log.hpp"
#include "zarn/client/manager/async_set.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk {
namespace {

// Destination of every chunk; the same name is attached to the error made from a failed send.
constexpr std::string_view kDataPath = "upgrade_data";
// Percentage points this phase adds to the overall progress: 0 to 100 percent of the chunks is
// scaled to 0 to 35 and added to the phase's base.
constexpr std::uint8_t kTransferSpan = 35;


// Clamps before the cast, because converting a double outside the range of the target type is
// undefined. The fraction is cut off, not rounded: 17.5 becomes 17.
std::uint8_t clamp_u8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// One chunk, sent until it is taken or the attempts are used up.
asio::awaitable<std::expected<void, SdkError>> send_chunk(const UpgradeContext& context,
                                                          const core::schemas::UpgradeDataRequest& request) {
  const auto limit = context.settings.chunk_timeout_ms;
  const auto attempts = context.settings.chunk_max_attempts;
  // Needs context.device to be set; send_image_chunks checks that before the first chunk.
  const auto& device = *context.device->client_device();
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // Built anew for each attempt, since the previous operation was moved into with_timeout.
    auto set = client::set_postcard_async(device, std::string(kDataPath), request);
    auto sent = co_await rt::with_timeout(std::chrono::milliseconds(limit), std::move(set));
    // A default-constructed expected holds success, so the outcome stays good unless a branch
    // below replaces it. The outer layer of sent reports the timeout, the inner one the client's
    // error.
    std::expected<void, SdkError> outcome;
    if (!sent) {
      rt::log::warn(detail::kUpgradeBaseTarget, "Chunk transfer timeout after {}ms", limit);
      outcome = std::unexpected(SdkError::operation_timeout());
    } else if (!*sent) {
      outcome = std::unexpected(detail::sdk_error_from_client(sent->error(), kDataPath));
    }
    if (outcome) co_return outcome;
    // Timeouts and client errors are retried alike, with no pause in between. With 3 attempts, the
    // first two failures warn and loop, and the third returns its own error.
    if (attempt < attempts) {
      rt::log::warn(detail::kUpgradeBaseTarget, "Chunk send failed (attempt {}/{}): {}, retrying...", attempt, attempts,
                outcome.error().to_string());
      continue;
    }
    rt::log::error(detail::kUpgradeBaseTarget, "Chunk send failed after {} attempts: {}", attempts, outcome.error().to_string());
    co_return outcome;
  }
  // Reached only when chunk_max_attempts is 0, because otherwise the last attempt returns inside
  // the loop.
  co_return std::unexpected(SdkError::internal("Max retries exceeded"));
}

}  // namespace

// Sends the chunks in order, one at a time, and stops at the first that fails for good; chunks
// already delivered are not undone. The context and the image bytes are only referenced, so both
// must outlive the coroutine.
asio::awaitable<std::expected<void, SdkError>> send_image_chunks(UpgradeContext& context,
                                                                 std::span<const std::uint8_t> image) {
  const auto chunk_size = context.settings.chunk_size;
  if (chunk_size == 0) co_return std::unexpected(SdkError::invalid_config("chunk_size must be at least 1"));
  if (!context.device) co_return std::unexpected(SdkError::disconnected());
  const std::size_t count = upgrade_chunk_count(image.size(), chunk_size);
  rt::log::info(detail::kUpgradeBaseTarget, "Transferring {} bytes in {} chunks (chunk_size={})", image.size(), count, chunk_size);

  const auto began = std::chrono::steady_clock::now();
  std::uint64_t total_us = 0;
  // Starts at the largest value so that the first chunk's time replaces it; the summary prints 0
  // instead when there were no chunks.
  std::uint64_t min_us = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_us = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto chunk_began = std::chrono::steady_clock::now();
    const auto request = upgrade_data_request(image, chunk_size, i);
    auto sent = co_await send_chunk(context, request);
    if (!sent) co_return sent;
    // Covers all attempts of the chunk, so timeouts and retries count towards the average and the
    // maximum.
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - chunk_began).count());
    total_us += us;
    min_us = std::min(min_us, us);
    max_us = std::max(max_us, us);
    const std::size_t done = i + 1;
    // Logs every hundredth chunk and the last: 250 chunks give lines at 100, 200 and 250.
    if (done % 100 == 0 || done == count) {
      rt::log::info(detail::kUpgradeBaseTarget, "Chunk {}/{}: elapsed={}, avg_chunk={}us", done, count,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began), total_us / done);
    }
    // With 1 of 3 chunks done, pct is 33, and 35 * 33 / 100 = 11.55 adds 11 to the base.
    const auto pct = clamp_u8(static_cast<double>(done) / static_cast<double>(count) * 100.0);
    const auto overall = static_cast<std::uint8_t>(phase_base_percent(UpgradePhase::Transferring) +
                                                   clamp_u8(kTransferSpan * pct / 100.0));
    report_progress(context, UpgradeState::Transferring, overall,
                    fmt::format("Transferring {}/{}  ({:.1f}%)", done, count, static_cast<double>(pct)));
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
  const double seconds = elapsed.count();
  // An empty image skips the loop and still succeeds, so the average and the minimum need the
  // guard on count.
  rt::log::info(detail::kUpgradeBaseTarget, "Transfer complete: {} chunks in {}, avg={}us, min={}us, max={}us, throughput={:.1f}KB/s", count,
            elapsed, count ? total_us / count : 0, count ? min_us : 0, max_us,
            seconds > 0 ? static_cast<double>(image.size()) / seconds / 1024.0 : 0.0);
  co_return std::expected<void, SdkError>{};
}

}  // namespace zarn::sdk

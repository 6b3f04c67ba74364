#pragma once
// The chunked transfer of a firmware image to the device of an upgrade context: one SET of "upgrade_data" per
// chunk, each limited to chunk_timeout_ms and sent again at once up to chunk_max_attempts times, the overall
// percentage running from 10 to 45.
//
//   if (auto sent = co_await send_image_chunks(ctx, image); !sent) co_return std::unexpected(sent.error());

#include <cstdint>
#include <expected>
#include <span>

#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

// InvalidConfig for a chunk size of 0 and Disconnected without a device handle, both before anything is sent;
// otherwise the last attempt's error of the first chunk that failed.
asio::awaitable<std::expected<void, SdkError>> send_image_chunks(UpgradeContext& context,
                                                                 std::span<const std::uint8_t> image);

}  // namespace zarn::sdk

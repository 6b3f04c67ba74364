#include "execute/device_action.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <vector>

#include "device/raw_access.hpp"
#include "zarn/client/manager/async_set.hpp"

namespace zarn::sdk::detail {
namespace {

std::string_view without_leading_slash(std::string_view s) { return s.starts_with('/') ? s.substr(1) : s; }

}  // namespace

ExecuteRun run_device_action(Device device, std::string operation) {
  const auto resources = device.list_resources(false);
  const auto row = std::ranges::find_if(
      resources, [&](const ResourceInfo& r) { return without_leading_slash(r.name) == operation; });
  if (row == resources.end()) co_return std::unexpected(SdkError::path_not_found(operation));
  if (!row->can_exec) co_return std::unexpected(SdkError::access_denied(operation, "ACTION"));

  // The postcard form of true.
  std::expected<std::vector<std::uint8_t>, client::ClientError> payload(std::in_place, std::vector<std::uint8_t>{1});
  // Made apart from its co_await: g++ 12 can destroy a co_await expression's temporaries (here the by-value
  // arguments) twice.
  auto set = client::set_encoded_async(*device.client_device(), row->name, std::move(payload));
  auto sent = co_await std::move(set);
  if (!sent) co_return std::unexpected(sdk_error_from_client(sent.error(), operation));
  co_return ExecuteResponse::acknowledged(std::move(operation));
}

}  // namespace zarn::sdk::detail

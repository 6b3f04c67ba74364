#pragma once
// GET and SET of a resource by its slash path through whichever backend the client device record holds.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk::detail {

std::expected<std::vector<std::uint8_t>, client::ClientError> client_get(const client::ClientDevice& device,
                                                                        std::string_view path);
// A client PathNotFound names the path as the caller wrote it; other errors convert as they are.
SdkError sdk_error_from_client(const client::ClientError& e, std::string_view caller_path);

std::expected<void, client::ClientError> client_set(const client::ClientDevice& device, std::string_view path,
                                                    std::span<const std::uint8_t> payload);

}  // namespace zarn::sdk::detail

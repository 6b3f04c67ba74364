#pragma once
// GET and SET of a resource by its slash path through whichever backend the client device record holds.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"

namespace zarn::sdk::detail {

std::expected<std::vector<std::uint8_t>, client::ClientError> client_get(const client::ClientDevice& device,
                                                                        std::string_view path);
std::expected<void, client::ClientError> client_set(const client::ClientDevice& device, std::string_view path,
                                                    std::span<const std::uint8_t> payload);

}  // namespace zarn::sdk::detail

#pragma once
// The typed reads and writes of typed_ops.hpp for a value known by its schema operations (a type of the
// conversion table), behind a plain pointer: for code that serves every type by schema id, which then
// compiles nothing per type. The same checks, requests and codecs as get_typed and set_typed.

#include <expected>
#include <string_view>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/core/schemas/schema_ops.hpp"

namespace zarn::client {

std::expected<void, ClientError> get_typed_into(const ClientDevice& device, std::string_view path,
                                                const core::schemas::SchemaOps& ops, void* value);
std::expected<void, ClientError> set_typed_from(const ClientDevice& device, std::string_view path,
                                                const core::schemas::SchemaOps& ops, const void* value);

}  // namespace zarn::client

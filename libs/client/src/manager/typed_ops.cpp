#include "zarn/client/manager/typed_ops.hpp"

#include "zarn/client/manager/resource_ops.hpp"

namespace zarn::client {

std::expected<TypedReply, ClientError> get_checked(const ClientDevice& device, std::string_view path,
                                                   SchemaRule rule) {
  auto row = resource_row(device, path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto fits = check_schema(*row, path, rule); !fits) return std::unexpected(std::move(fits.error()));
  auto bytes = dispatch_resource<std::vector<std::uint8_t>>(
      device, *row, path, [](NativeTarget& t) { return t.connection.device_get(t.resource_id, t.node_id); },
      [](BackendOps& ops, std::string_view p) { return ops.get(p); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return TypedReply{std::move(*bytes), encoding_of(*row)};
}

std::expected<void, ClientError> set_checked(const ClientDevice& device, std::string_view path, SchemaRule rule,
                                             const PayloadEncoder& encode) {
  auto row = resource_row(device, path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto fits = check_schema(*row, path, rule); !fits) return std::unexpected(std::move(fits.error()));
  auto bytes = encode(encoding_of(*row));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return dispatch_resource<void>(
      device, *row, path,
      [&bytes](NativeTarget& t) { return t.connection.device_set(t.resource_id, t.node_id, *bytes); },
      [&bytes](BackendOps& ops, std::string_view p) { return ops.set(p, *bytes); });
}

}  // namespace zarn::client

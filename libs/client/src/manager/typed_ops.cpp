/*
 * Reads and writes resources as typed values, checking the table row's schema before any payload
 * moves. The checked pair works on bytes plus the row's encoding; the typed pair sits on top and
 * converts to or from the caller's object through the reader and writer tables in SchemaOps.
 */
#include "zarn/client/manager/typed_ops.hpp"

#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/manager/schema_typed_ops.hpp"

namespace zarn::client {

std::expected<TypedReply, ClientError> get_checked(const ClientDevice& device, std::string_view path,
                                                   SchemaRule rule) {
  auto row = resource_row(device, path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto fits = check_schema(*row, path, rule); !fits) return std::unexpected(std::move(fits.error()));
  // Passes on the row that was just checked, so the schema check, the transfer and the encoding
  // returned below all rest on one copy of the table entry.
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
  // The encoder runs only once the row is known and fits, because the row decides the encoding. If
  // it fails, nothing is sent.
  auto bytes = encode(encoding_of(*row));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return dispatch_resource<void>(
      device, *row, path,
      [&bytes](NativeTarget& t) { return t.connection.device_set(t.resource_id, t.node_id, *bytes); },
      [&bytes](BackendOps& ops, std::string_view p) { return ops.set(p, *bytes); });
}


// The value must point to an object of the type that ops describes, since void* leaves the
// compiler nothing to check. It is not touched when the lookup, schema check or read fails.
std::expected<void, ClientError> get_typed_into(const ClientDevice& device, std::string_view path,
                                                const core::schemas::SchemaOps& ops, void* value) {
  auto reply = get_checked(device, path, schema_rule_of_id(ops.id));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A result here means failure; an empty one means the value was read.
  if (auto failure = core::schemas::detail::read_payload_into(reply->bytes, reply->encoding, value, ops.readers)) {
    return std::unexpected(detail::stream_decode_failure(*failure));
  }
  return {};
}

std::expected<void, ClientError> set_typed_from(const ClientDevice& device, std::string_view path,
                                                const core::schemas::SchemaOps& ops, const void* value) {
  // The lambda may capture by reference because set_checked calls it before returning and does not
  // keep it.
  return set_checked(device, path, schema_rule_of_id(ops.id),
                     [&](PayloadEncoding e) -> std::expected<std::vector<std::uint8_t>, ClientError> {
                       std::vector<std::uint8_t> bytes;
                       if (auto failure = core::schemas::detail::write_payload_from(
                               value, e, ops.writers, detail::kStreamPayloadWriteOptions, bytes)) {
                         return std::unexpected(detail::stream_encode_failure(*failure));
                       }
                       return bytes;
                     });
}

}  // namespace zarn::client

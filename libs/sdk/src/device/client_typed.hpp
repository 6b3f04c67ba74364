/*
 * Both directions start in typed_row, which finds the row and rejects a wrong schema before any
 * payload moves. The getter then fetches the bytes and decodes them, while the setter encodes
 * first and sends last, so a value that fails to encode never reaches the device.
 */
#pragma once
// The client's typed read and write of one resource by name: the row's schema id checked against T's (0 takes
// any), the payload decoded or encoded in the row's encoding.

#include <expected>
#include <string>
#include <string_view>

#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/stream/payload_codec.hpp"

namespace zarn::sdk::detail {

template <core::schemas::ConvertiblePayload T>
std::expected<client::ResourceEntry, client::ClientError> typed_row(const client::ClientDevice& device,
                                                                    std::string_view name) {
  auto row = client::find_resource(device, name);
  if (!row) return std::unexpected(client::ClientError::path_not_found(std::string(name)));
  // The id is dereferenced in a constant expression, so a T without a schema id fails to compile
  // instead of failing at run time.
  constexpr auto id = *core::schemas::schema_id_of<T>();
  // With id 9 for T, a row carrying 9 or 0 passes, and a row carrying 7 gives a schema mismatch
  // that reports 9 and 7.
  if (row->schema_id != 0 && row->schema_id != id) {
    return std::unexpected(client::ClientError::schema_mismatch(std::string(name), id, row->schema_id));
  }
  return *row;
}

template <core::schemas::ConvertiblePayload T>
std::expected<T, client::ClientError> client_get_typed(const client::ClientDevice& device, std::string_view name) {
  auto row = typed_row<T>(device, name);
  if (!row) return std::unexpected(row.error());
  auto bytes = client::get_raw(device, name);
  if (!bytes) return std::unexpected(bytes.error());
  return client::decode_stream_payload<T>(*bytes, static_cast<client::PayloadEncoding>(row->format));
}

template <core::schemas::ConvertiblePayload T>
std::expected<void, client::ClientError> client_set_typed(const client::ClientDevice& device, std::string_view name,
                                                          const T& value) {
  auto row = typed_row<T>(device, name);
  if (!row) return std::unexpected(row.error());
  auto bytes = client::encode_stream_payload(value, static_cast<client::PayloadEncoding>(row->format));
  if (!bytes) return std::unexpected(bytes.error());
  return client::set_raw(device, name, *bytes);
}

}  // namespace zarn::sdk::detail

// Rate requests and the rate list.

#include <array>

#include "zarn/client/backend/native_session.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/device_identity.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/schemas/stream_rate.hpp"
#include "zarn/core/status.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr std::string_view kStreamRateTarget = "zarn_client::manager";
constexpr std::string_view kRateRequest = "rate/request";
constexpr std::string_view kRateCapabilities = "rate/capabilities";

constexpr std::uint16_t kStatusResourceNotFound = 3;
constexpr std::uint16_t kStatusStreamNotFound = 9;

ClientError deserialize_error() { return ProtocolError::deserialize_error(); }

// Sends an already encoded rate request over the device protocol and returns the rate the reply
// reports. It makes its own round trip instead of using set_raw, which gives back no reply body
// and so would lose that rate.
std::expected<std::uint16_t, ClientError> native_rate_request(const ClientDevice& device, const NativeBackend& native,
                                                              std::span<const std::uint8_t> payload) {
  auto row = find_resource(device, kRateRequest);
  if (!row) return std::unexpected(ClientError::unsupported("device firmware does not implement rate control"));
  // The handle is taken out by value so that the wait for the reply happens outside the
  // with_connection callback.
  auto connection = native.session->with_connection([](const ProtocolConnection& c) { return c.device_connection(); });
  auto session_id = connection.established_session_id();
  if (!session_id) return std::unexpected(session_id.error());
  auto request = build_set_request(*session_id, row->node_id, 0, row->resource_id, payload);
  if (!request) return std::unexpected(ClientError(request.error()));
  auto reply = connection.request_round_trip(std::move(*request), msg::SET_RESP);
  if (!reply) return std::unexpected(reply.error());
  // A view into the reply's payload, so the reply must stay alive until the reader below is done.
  const auto body = reply->payload.view();
  auto status = core::parse_reply_status(body);
  if (!status) return std::unexpected(deserialize_error());
  // The status is settled before the rest of the body is read as rates. Codes 9 and 3 get errors
  // that name the stream problem; other nonzero codes go through status_error.
  switch (status->status) {
    case 0: break;
    case kStatusStreamNotFound: return std::unexpected(ClientError::of(ClientError::Kind::StreamNotFound));
    case kStatusResourceNotFound:
      return std::unexpected(ClientError::unsupported("the device cannot change the rate of this stream"));
    default: return std::unexpected(ClientError(*status_error(status->status)));
  }
  // A u16 the device fixes, then the applied rate.
  core::PostcardReader r(body.subspan(core::kReplyPrefixLen));
  // Postcard writes a u16 as a varint of one to three bytes, so the first value must be read to
  // find where the second starts. With 5 and 200 the bytes are 05 C8 01, and the result is 200.
  std::uint16_t unused = 0;
  std::uint16_t applied = 0;
  if (!r.get_u16(unused) || !r.get_u16(applied)) return std::unexpected(deserialize_error());
  return applied;
}

// Reads and decodes the list without looking at the cache. The table is updated only after
// decoding succeeds, so a failed fetch leaves an earlier list in place.
std::expected<std::optional<std::vector<RateCapability>>, ClientError> fetch_rate_capabilities(ClientDevice& device) {
  auto bytes = get_raw(device, kRateCapabilities);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = core::decode_postcard<core::schemas::RateCapabilities>(*bytes);
  if (!decoded) return std::unexpected(deserialize_error());
  std::vector<RateCapability> entries;
  entries.reserve(decoded->entries.size());
  for (auto& e : decoded->entries) entries.push_back({std::move(e.path), e.native_hz});
  device.update_capability([&entries](DeviceCapability& table) { table.rate_capabilities = entries; });
  return entries;
}

}  // namespace

// Returns the rate given in the reply, not the hz passed in, so callers should go by the result.
// The path is not checked against the table here.
std::expected<std::uint16_t, ClientError> set_stream_rate(const ClientDevice& device, std::string_view path,
                                                          std::uint16_t hz) {
  const auto* native = std::get_if<NativeBackend>(&device.backend());
  auto* zenoh = zenoh_backend_of(device.backend());
  if (!native && !zenoh) {
    return std::unexpected(ClientError::unsupported("set_stream_rate is not supported on CppNative backend"));
  }
  // The buffer has a fixed size, so a path too long to fit ends in a serialize error before
  // anything is sent. Only the first *n bytes are payload.
  std::array<std::uint8_t, kRateRequestMaxLen> buffer{};
  auto n = core::encode_postcard(core::schemas::RateRequest{std::string(path), hz}, buffer);
  if (!n) return std::unexpected(ClientError(ProtocolError::serialize_error()));
  if (zenoh) {
    // The table is not consulted: the sharing side answers for the device.
    auto reply = zenoh->zenoh_call("rate/request", std::span<const std::uint8_t>(buffer.data(), *n));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // This reply starts with the granted rate itself, without the status prefix and leading u16 of
    // the native reply.
    core::PostcardReader r(*reply);
    std::uint16_t granted = 0;
    if (!r.get_u16(granted)) return std::unexpected(deserialize_error());
    return granted;
  }
  // The native pointer is set here: the case with neither backend and the Zenoh case have both
  // returned above.
  return native_rate_request(device, *native, std::span<const std::uint8_t>(buffer.data(), *n));
}

std::expected<std::optional<std::vector<RateCapability>>, ClientError> rate_capabilities(ClientDevice& device) {
  auto cached = device.with_capability([](const DeviceCapability& table) { return table.rate_capabilities; });
  // Only a list that was fetched counts as cached. An absent resource stores nothing, so the table
  // is searched again on the next call.
  if (cached) return cached;
  return refresh_rate_capabilities(device);
}

// Skips the cached list and asks the device again. An empty optional is a success meaning that the
// table has no rate list, which is different from an error.
std::expected<std::optional<std::vector<RateCapability>>, ClientError> refresh_rate_capabilities(ClientDevice& device) {
  if (!find_resource(device, kRateCapabilities)) return std::nullopt;
  return fetch_rate_capabilities(device);
}

// Fills the cache early. A failure is only logged and stores nothing, so the next
// rate_capabilities call tries the read again.
void prefetch_rate_capabilities(ClientDevice& device) {
  if (auto r = rate_capabilities(device); !r) {
    rt::log::debug(kStreamRateTarget, "rate capabilities unavailable at connect, will retry on first use: {}", r.error().to_string());
  }
}

}  // namespace zarn::client

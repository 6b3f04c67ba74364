#pragma once
// Typed streams of a resource by path: subscriptions for every type of the conversion table, and the
// publisher of joint command frames. Both look the path up and apply the schema rule (schema_rule.hpp)
// before anything is opened.
//
//   auto s = subscribe_typed<TactileFrame>(*dev, "l_tactile");    // TypedStream<TactileFrame>
//   auto p = publish_typed(*dev, "joint_command");                 // StreamPublisher; PUB on a native device
//
// A native device opens them through its session's stream manager (one device stream per resource and
// node, shared by every holder); a custom backend's subscribe serves its streams, and a custom backend
// publishes raw bytes only. Both block until the stream is open (the native bridge's runtime rule).

#include <expected>
#include <string_view>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/schema_rule.hpp"
#include "zarn/client/stream/publisher.hpp"
#include "zarn/client/stream/typed_stream.hpp"

namespace zarn::client {

// The hold on the stream of a row that fits the rule, and the row's encoding.
struct CheckedStream {
  StreamHold hold;
  PayloadEncoding encoding;
};
std::expected<CheckedStream, ClientError> subscribe_checked(const ClientDevice& device, std::string_view path,
                                                            SchemaRule rule);

template <core::schemas::ConvertiblePayload T>
std::expected<TypedStream<T>, ClientError> subscribe_typed(const ClientDevice& device, std::string_view path) {
  auto opened = subscribe_checked(device, path, schema_rule_of<T>());
  if (!opened) return std::unexpected(std::move(opened.error()));
  return TypedStream<T>(std::move(opened->hold), opened->encoding);
}

// For JointCommandFrame (schema id 315, or a row that declares none). A custom backend: Protocol
// "Typed publish not supported on CppNative backend, use publish_raw() instead".
std::expected<StreamPublisher, ClientError> publish_typed(const ClientDevice& device, std::string_view path);

}  // namespace zarn::client

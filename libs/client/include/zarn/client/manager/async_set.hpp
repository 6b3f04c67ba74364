#pragma once
// A write of one value that suspends its caller's task, not its thread, while the device answers. Unlike
// set_typed it never looks at the row's schema id and always writes postcard (at most 2048 bytes), whatever
// encoding the table names; the firmware upgrade and the executors write raw command bytes this way.
//
//   auto ok = co_await set_postcard_async(*dev, "upgrade/control", request);
//
// Failures in order: SerializeError (the value needs more than 2048 bytes), PathNotFound (caller's text), a
// custom backend's own error; natively Session(NotEstablished), Protocol "Payload serialize error" (the SET
// does not fit one frame), the exchange's error unchanged, Protocol "Unexpected response type: expected 0x23,
// got 0x21", DeserializeError (a reply under 3 bytes), Protocol "Server error: 5". Dropped before it ends, it
// leaves the reply to the message layer. The device record must outlive the operation.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/core/schemas/typed_payload.hpp"
#include "zarn/runtime/asio.hpp"

namespace zarn::client {

inline constexpr std::size_t kAsyncSetMaxLen = 2048;

// The write of bytes already encoded (an encoding failure is given in their place).
asio::awaitable<std::expected<void, ClientError>> set_encoded_async(
    const ClientDevice& device, std::string path, std::expected<std::vector<std::uint8_t>, ClientError> encoded);

// The same write, giving back the data the device's reply carries after its status (the reply of a Zenoh query
// on a shared device; nothing from a custom backend).
asio::awaitable<std::expected<std::vector<std::uint8_t>, ClientError>> set_encoded_call_async(
    const ClientDevice& device, std::string path, std::expected<std::vector<std::uint8_t>, ClientError> encoded);

template <class T>
asio::awaitable<std::expected<void, ClientError>> set_postcard_async(const ClientDevice& device, std::string path,
                                                                     const T& value) {
  auto bytes = core::schemas::encode_typed_payload(value, core::schemas::PayloadEncoding::Postcard,
                                                   core::schemas::PayloadWriteOptions{kAsyncSetMaxLen, 0});
  std::expected<std::vector<std::uint8_t>, ClientError> encoded =
      bytes ? std::expected<std::vector<std::uint8_t>, ClientError>(std::move(*bytes))
            : std::unexpected(ClientError::of(ClientError::Kind::SerializeError));
  return set_encoded_async(device, std::move(path), std::move(encoded));
}

}  // namespace zarn::client

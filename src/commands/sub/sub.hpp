#pragma once
// `zarn sub <topic>`: every frame of one topic of a connected device, until --count frames, Ctrl+C or the end of
// the stream. A virtual topic goes through the SDK's typed subscription of its schema type, every other topic
// through a device stream decoded by schema id; both feed the one loop (loop.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/sub/frame_source.hpp"
#include "commands/sub/loop.hpp"
#include "error/error.hpp"
#include "zarn/core/schemas/typed_payload.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::core::schemas {
struct SchemaOps;
}

namespace zarn::cli::sub {

// The checks, the road, the "subscribed to" line, the loop and the release of the source. A Ctrl+C handling that
// cannot be installed fails before anything is subscribed.
asio::awaitable<std::expected<void, Error>> sub_topic(const sdk::Device& device, std::string topic,
                                                      LoopOptions options, LoopSinks sinks);

// The typed subscription of the schema type of `schema`, its frames turned into JSON values; none when the id has
// no row of the conversion table (nothing is subscribed then).
std::expected<std::optional<std::unique_ptr<FrameSource>>, Error> open_virtual_source(const sdk::Device& device,
                                                                                     std::string_view topic,
                                                                                     core::schemas::SchemaId schema);

// The device stream of the topic, each payload decoded by the schema id in the stream's encoding: no id or an id
// without a conversion gives frames without value; a payload that does not decode gives the failure text.
asio::awaitable<std::expected<std::unique_ptr<FrameSource>, Error>> open_raw_source(
    const sdk::Device& device, std::string_view topic, std::optional<core::schemas::SchemaId> schema,
    core::schemas::PayloadEncoding encoding);

// The value of one raw payload: the decoded value, none for an id without conversion, or the failure text
// ("<codec text>: <cause>; possible device/CLI version mismatch or data corruption").
SubFrame decode_raw_frame(std::optional<core::schemas::SchemaId> schema, core::schemas::PayloadEncoding encoding,
                          std::span<const std::uint8_t> payload);
// The same with the id's conversion looked up once for the whole stream (null: the id has none), into a frame
// that has neither value nor failure yet.
void decode_raw_frame(const core::schemas::SchemaOps* ops, core::schemas::PayloadEncoding encoding,
                      std::span<const std::uint8_t> payload, SubFrame& frame);

}  // namespace zarn::cli::sub

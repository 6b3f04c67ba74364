#pragma once
// The resource commands' side of the conversions by schema id: a device resource's payload as a report value,
// a typed value as text, and the reads and writes of virtual resources through the SDK's typed access. The
// conversions themselves (one dispatch over the conversion table) are the client library's.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "report/json_value.hpp"
#include "zarn/client/value_conversion.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::cli {

// The fixed text with the codec's or the JSON reader's message as its cause.
Error to_error(const client::ValueCodecError& e);

// The JSON value as a report carries it (keys stay sorted, numbers keep their text where JSON can hold it).
report::JsonValue report_value(const core::json::Value& value);

// The id has no row of the conversion table: nothing was read or written.
struct NoConversion {};

// The virtual resource read with the SDK's typed read of the id's type, as a JSON value; the SDK's own
// error unchanged.
std::expected<std::variant<core::json::Value, NoConversion>, sdk::SdkError> read_virtual_by_schema(
    const sdk::Device& device, std::string_view path, core::schemas::SchemaId id);

// The whole text read as one JSON document of the id's type, then written with the SDK's typed write. The JSON
// reader's message (with its position), or the SDK's error unchanged.
std::expected<std::variant<std::monostate, NoConversion>, Error> write_virtual_by_schema(const sdk::Device& device,
                                                                                        std::string_view path,
                                                                                        core::schemas::SchemaId id,
                                                                                        std::string_view text);

}  // namespace zarn::cli

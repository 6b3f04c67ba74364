/*
 * Carries values between JSON and the device's virtual resources, and turns values and codec
 * errors into the forms the commands report. Both virtual functions look up the schema id first,
 * and a missing row comes back as a NoConversion inside a successful result, so callers must
 * inspect the variant as well as the expected. A read fills a typed holder and renders it as JSON;
 * a write parses the text into the holder first, so text that does not convert never reaches the
 * device.
 */
#include "commands/resource_values.hpp"

#include <zarn/nlohmann_json.hpp>

#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/sdk/device/schema_access.hpp"

namespace zarn::cli {
namespace schemas = core::schemas;


Error to_error(const client::ValueCodecError& e) {
  if (e.cause.empty()) return Error(std::string(e.to_string()));
  return Error::caused_by(std::string(e.to_string()), Error(e.cause));
}

report::JsonValue report_value(const core::json::Value& value) {
  // The value's text keeps its members sorted; ordered_json keeps them in that order.
  return report::JsonValue(nlohmann::ordered_json::parse(core::json::dump(value)));
}

std::expected<std::variant<core::json::Value, NoConversion>, sdk::SdkError> read_virtual_by_schema(
    const sdk::Device& device, std::string_view path, schemas::SchemaId id) {
  const schemas::SchemaOps* ops = schemas::convertible_schema_ops(id);
  if (!ops) return NoConversion{};
  // The holder is built from the same ops that the typed read receives, so the storage and the
  // type written into it must always agree.
  schemas::SchemaValue value(*ops);
  if (auto got = sdk::device_get_into(device, path, *ops, value.get()); !got) return std::unexpected(std::move(got.error()));
  return value.to_json_value();
}

std::expected<std::variant<std::monostate, NoConversion>, Error> write_virtual_by_schema(const sdk::Device& device,
                                                                                        std::string_view path,
                                                                                        schemas::SchemaId id,
                                                                                        std::string_view text) {
  const schemas::SchemaOps* ops = schemas::convertible_schema_ops(id);
  if (!ops) return NoConversion{};
  auto value = schemas::schema_value_from_json_text(*ops, text);
  if (!value) return std::unexpected(Error(value.error().to_string()));
  if (auto written = sdk::device_set_from(device, path, *ops, value->get()); !written) {
    return std::unexpected(Error(written.error().to_string()));
  }
  return std::monostate{};
}

}  // namespace zarn::cli

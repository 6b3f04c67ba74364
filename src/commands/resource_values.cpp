#include "commands/resource_values.hpp"

#include <nlohmann/json.hpp>

#include "zarn/core/schemas/conversion_table.hpp"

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
  using Result = std::expected<std::variant<core::json::Value, NoConversion>, sdk::SdkError>;
  auto row = schemas::visit_convertible_schema(id, [&]<class T>(std::type_identity<T>) -> Result {
    auto value = device.get_typed<T>(path);
    if (!value) return std::unexpected(std::move(value.error()));
    return schemas::to_json_value(*value);
  });
  if (!row) return NoConversion{};
  return std::move(*row);
}

std::expected<std::variant<std::monostate, NoConversion>, Error> write_virtual_by_schema(const sdk::Device& device,
                                                                                        std::string_view path,
                                                                                        schemas::SchemaId id,
                                                                                        std::string_view text) {
  using Result = std::expected<std::variant<std::monostate, NoConversion>, Error>;
  auto row = schemas::visit_convertible_schema(id, [&]<class T>(std::type_identity<T>) -> Result {
    auto value = schemas::from_json_text<T>(text);
    if (!value) return std::unexpected(Error(value.error().to_string()));
    if (auto written = device.set_typed<T>(path, *value); !written) {
      return std::unexpected(Error(written.error().to_string()));
    }
    return std::monostate{};
  });
  if (!row) return NoConversion{};
  return std::move(*row);
}

}  // namespace zarn::cli

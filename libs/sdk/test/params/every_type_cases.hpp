#pragma once
// One case per type of the list for the every-type parameter tests: the per-type code, type-erased. The cases
// are instantiated in parts (every_type_cases.cpp, compiled once per part of the list), so that no unit compiles
// the whole list; every_type() gathers them in the list's order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/descriptor.hpp"
#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk::test {

struct StoredValue {
  ParamValue value;
  std::vector<std::uint8_t> postcard;  // of the value before it was stored
};
struct TypeCase {
  std::size_t index;  // in the list
  const core::schemas::TypeDescriptor* type;
  // A sample in JSON form read as T and stored with to_param_value.
  std::expected<StoredValue, std::string> (*store)(const core::json::Value& sample);
  // A stored value read back as T, as its postcard bytes; or the reading error.
  std::expected<std::vector<std::uint8_t>, std::string> (*read_back)(const ParamValue& stored);
};

// Where each part adds its cases, with the length of the whole list.
void add_type_cases(std::vector<TypeCase> cases, std::size_t list_size);

// Every type's case, in the order of the list.
const std::vector<TypeCase>& every_type();

}  // namespace zarn::sdk::test

#pragma once
// One row of a resource table: what most device behaviours add, before their own read or write rule.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

inline Resource resource_row(std::string_view path, std::uint16_t id, std::uint16_t schema, Access access,
                             std::vector<std::uint8_t> value = {}) {
  Resource r;
  r.path = path;
  r.resource_id = id;
  r.schema_id = schema;
  r.access = access;
  r.value = std::move(value);
  return r;
}

}  // namespace zarn::sim

/*
 * Flattens a client resource entry into the SDK's plain record, storing the answers of its access
 * methods as values.
 */
#include "zarn/sdk/resource_info.hpp"

#include "zarn/client/capability/model.hpp"

namespace zarn::sdk {

ResourceInfo resource_info_of(const client::ResourceEntry& e) {
  // The values are positional: swapping two of the access answers would still compile.
  return ResourceInfo{e.path, e.schema_id, e.can_get(), e.can_set(), e.can_sub(), e.can_pub(), e.can_exec(), e.format};
}

}  // namespace zarn::sdk

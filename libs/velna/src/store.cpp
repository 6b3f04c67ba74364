/*
 * Keeps the last value of each static component per entity for lookup; timed messages leave it
 * unchanged.
 */
#include "zarn/velna/store.hpp"

namespace zarn::velna {

void StaticStore::apply(const Message& m) {
  const bool is_static = (m.kind == MessageKind::Data && m.is_static) || (m.kind == MessageKind::Chunk && !m.time_column);
  if (!is_static) return;
  auto& components = entities_[m.entity_path];
  for (const auto& c : m.components) components.insert_or_assign(c.name, c);
}

// Null for an unknown entity or component. The pointer refers to the stored value, which a later
// apply can overwrite.
const Component* StaticStore::find(std::string_view entity_path, std::string_view component) const {
  auto e = entities_.find(entity_path);
  if (e == entities_.end()) return nullptr;
  auto c = e->second.find(component);
  return c == e->second.end() ? nullptr : &c->second;
}

}  // namespace zarn::velna

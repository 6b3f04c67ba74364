#include "zarn/client/capability/build.hpp"

#include <unordered_set>
#include <utility>

#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;

std::string_view without_leading_slashes(std::string_view s) {
  const auto first = s.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// A later entry of a type already held adds only the resources whose id the type lacks.
void merge_into(NodeTypeEntry& held, std::vector<ResourceDescriptor> incoming) {
  const std::size_t before = held.resources.size();
  std::unordered_set<std::uint16_t> ids;
  ids.reserve(before + incoming.size());
  for (const auto& r : held.resources) ids.insert(r.resource_id);

  std::size_t dropped = 0;
  for (auto& r : incoming) {
    if (ids.insert(r.resource_id).second) {
      held.resources.push_back(std::move(r));
      continue;
    }
    ++dropped;
    log::debug(kCapabilityLogTarget, "capability dedup: type_id={} dropped resource_id=0x{:04X} path='{}' (dup)",
               held.type_id, r.resource_id, r.path);
  }
  if (dropped > 0) {
    log::debug(kCapabilityLogTarget, "capability dedup: type_id={} incoming={} before={} after={} dropped={}",
               held.type_id, incoming.size(), before, held.resources.size(), dropped);
  }
}

ResourceEntry entry_of(const ResourceDescriptor& d, std::string full_path, std::uint16_t node_id) {
  ResourceEntry e;
  e.path = std::move(full_path);
  e.resource_id = d.resource_id;
  e.node_id = node_id;
  e.schema_id = d.schema_id;
  e.internal = d.internal;
  e.format = static_cast<std::uint8_t>(PayloadFormat::Postcard);
  e.source = 0;
  e.access = d.access;
  return e;
}

}  // namespace

std::string capability_full_path(std::string_view node_name, std::string_view resource_path) {
  const auto p = without_leading_slashes(node_name);
  const auto r = without_leading_slashes(resource_path);
  if (p.empty()) return std::string(r);
  if (r.empty()) return std::string(p);
  std::string out;
  out.reserve(p.size() + 1 + r.size());
  out.append(p).push_back('/');
  out.append(r);
  return out;
}

DeviceCapability build_capability(std::vector<NodeTypeEntry> node_types, std::vector<NodeEntry> nodes) {
  DeviceCapability cap;

  for (auto& t : node_types) {
    auto [it, inserted] = cap.node_types.try_emplace(t.type_id);
    if (inserted) {
      it->second = std::move(t);
    } else {
      merge_into(it->second, std::move(t.resources));
    }
  }
  for (const auto& [type_id, t] : cap.node_types) {
    log::debug(kCapabilityLogTarget, "capability merge: type_id={} total {} resources", type_id, t.resources.size());
  }

  for (auto& node : nodes) {
    if (auto t = cap.node_types.find(node.type_id); t != cap.node_types.end()) {
      for (const auto& d : t->second.resources) {
        auto path = capability_full_path(node.name, d.path);
        auto [slot, inserted] = cap.path_index.try_emplace(path, d.resource_id);
        if (!inserted) {
          if (slot->second != d.resource_id) {
            log::warn(kCapabilityLogTarget, "capability path collision: '{}' overwritten: old_id=0x{:04X} -> new_id=0x{:04X}",
                      path, slot->second, d.resource_id);
          }
          slot->second = d.resource_id;
        }
        cap.resources.push_back(entry_of(d, std::move(path), node.node_id));
      }
    }
    const auto id = node.node_id;
    cap.nodes.insert_or_assign(id, std::move(node));
  }

  log::debug(kCapabilityLogTarget, "capability built: resource_list={}, path_index={}, nodes={}", cap.resources.size(),
             cap.path_index.size(), cap.nodes.size());
  return cap;
}

}  // namespace zarn::client

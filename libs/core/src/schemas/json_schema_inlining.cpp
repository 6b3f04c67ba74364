// Post-processing of generated schemas: references inlined, "definitions" dropped, title prefixed.
#include <string_view>
#include <utility>

#include "zarn/core/schemas/json_schema.hpp"

namespace zarn::core::schemas {
namespace {
constexpr std::string_view kTitlePrefix = "zarn.";
}  // namespace

// Replaces references in place, depth first. The set holds the keys being expanded on the current
// path, and a key found there again marks a cycle.
void inline_refs(json::Value& value, const json::Object& definitions, std::set<std::string>& inlining) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) inline_refs(element, definitions, inlining);
    return;
  }
  if (!value.is_object()) return;
  json::Object& object = value.as_object();
  if (auto ref = object.find("$ref");
      ref != object.end() && ref->second.is_string() && ref->second.as_string().starts_with(kDefinitionsPath)) {
    const std::string key = ref->second.as_string().substr(kDefinitionsPath.size());
    if (inlining.contains(key)) {
      // A reference back into a definition being inlined: cut the cycle, keep the rest unvisited.
      object.erase(ref);
      return;
    }
    if (auto definition = definitions.find(key); definition != definitions.end()) {
      inlining.insert(key);
      // A copy, since other references to the same definition need the untouched original.
      json::Value copy = definition->second;
      inline_refs(copy, definitions, inlining);
      if (copy.is_object()) {
        for (auto& [name, member] : object) {
          // Keywords beside the reference are kept, but the definition's own member wins when both
          // have the name.
          if (name != "$ref") copy.as_object().try_emplace(name, std::move(member));
        }
      }
      // Released once expanded, so a later sibling can inline the same definition again; only
      // nesting counts as a cycle.
      inlining.erase(key);
      // This destroys the object that ref and object point into, so nothing may use them
      // afterwards.
      value = std::move(copy);
      return;
    }
  }
  for (auto& [name, member] : object) inline_refs(member, definitions, inlining);
}

json::Value inline_schema_definitions(json::Value root) {
  json::Object definitions;
  if (root.is_object()) {
    if (auto d = root.as_object().find("definitions"); d != root.as_object().end() && d->second.is_object()) {
      // Copied out because the walk below also rewrites the root's own "definitions" member.
      definitions = d->second.as_object();
    }
  }
  std::set<std::string> inlining;
  inline_refs(root, definitions, inlining);
  if (root.is_object()) root.as_object().erase("definitions");
  return root;
}

void prefix_schema_title(json::Value& document) {
  if (!document.is_object()) return;
  auto title = document.as_object().find("title");
  if (title == document.as_object().end() || !title->second.is_string()) return;
  // The check makes a second call harmless: a title that already has the prefix stays as it is.
  if (!title->second.as_string().starts_with(kTitlePrefix)) {
    title->second = std::string(kTitlePrefix) + title->second.as_string();
  }
}

}  // namespace zarn::core::schemas

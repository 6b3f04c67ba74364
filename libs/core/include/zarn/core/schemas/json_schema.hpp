#pragma once
// JSON-Schema documents of the declared types: draft-07, stand-alone (nested records inlined, no
// "definitions"), titled "zarn." + schema name. The documents leave the process (recorded channel
// schemas), so their members are always written in ascending key order, which json::Value keeps.

#include <set>
#include <string>
#include <string_view>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/descriptor.hpp"

namespace zarn::core::schemas {

// The start of a reference into the root's "definitions": the generator writes it, the inlining resolves it.
inline constexpr std::string_view kDefinitionsPath = "#/definitions/";

// What the generator writes before post-processing: the type's own schema plus "$schema",
// "definitions" (every nested record and enumeration reached, stored once; left out when none) and
// "title" (the bare schema name). Nested records and enumerations are {"$ref": "#/definitions/<key>"};
// a reference that a field adds keywords to sits in "allOf". A fresh set of definitions per root.
json::Value generate_root_schema(const TypeDescriptor& type);

// Replaces every resolvable "#/definitions/" reference of `value` by a copy of its definition
// (inlined in turn; the referring object's other members are added where the copy lacks them). A
// reference back to a definition being inlined loses its "$ref" only; unknown keys and other
// references stay as they are. `inlining` holds the keys being inlined and is restored on return.
void inline_refs(json::Value& value, const json::Object& definitions, std::set<std::string>& inlining);

// inline_refs over the whole root with a copy of its "definitions", which is then removed.
json::Value inline_schema_definitions(json::Value root);

// Prefixes a string "title" with "zarn." unless it already begins so.
void prefix_schema_title(json::Value& document);

// The finished document of a described type: generated, inlined, titled.
json::Value json_schema_document(const TypeDescriptor& type);

// The finished document of T.
template <class T>
json::Value json_schema_value() {
  return json_schema_document(Codec<T>::descriptor());
}

}  // namespace zarn::core::schemas

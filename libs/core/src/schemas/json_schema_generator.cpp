// The generator: a declared type's schema from its descriptor, with nested records and enumerations
// stored once under "definitions" and referenced.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zarn/core/schemas/json_schema.hpp"

namespace zarn::core::schemas {
namespace {

constexpr std::string_view kMetaSchema = "http://json-schema.org/draft-07/schema#";

json::Value text(std::string_view s) { return json::Value(std::string(s)); }

json::Value integer_format(std::string_view format, bool is_unsigned) {
  json::Object o{{"type", "integer"}, {"format", text(format)}};
  // The floating zero is part of the recorded documents ("minimum": 0.0).
  if (is_unsigned) o.emplace("minimum", json::Value::number("0.0"));
  return o;
}

// Written as digits, so a length is stored as an exact integer text.
json::Value count(std::size_t n) { return json::Value::number(std::to_string(n)); }

// Builds one schema document. root() moves the collected definitions out while keys_ stays filled,
// so an instance serves a single call; generate_root_schema makes a fresh one each time.
class Generator {
 public:
  json::Value root(const TypeDescriptor& type) {
    // The root is written out in place rather than referenced. Walking it fills definitions_,
    // which is why that member is added only afterwards.
    json::Value document = own_schema(type);
    json::Object& o = document.as_object();
    o.insert_or_assign("$schema", text(kMetaSchema));
    if (!definitions_.empty()) o.insert_or_assign("definitions", std::move(definitions_));
    o.insert_or_assign("title", type.schema_name);
    return document;
  }

 private:
  // The schema of a value of `type` where it is used: a reference for records and enumerations.
  json::Value use(const TypeDescriptor& type) {
    if (type.kind == Kind::Record || type.kind == Kind::Enum) {
      return json::Object{{"$ref", std::string(kDefinitionsPath) + define(type)}};
    }
    return own_schema(type);
  }

  // Stores the type's schema under its key once; the key is taken before the schema is built so
  // that a record reaching itself refers to its own entry.
  std::string define(const TypeDescriptor& type) {
    // Types are told apart by descriptor address, so a type must be described by the same object
    // wherever it is used.
    if (auto it = keys_.find(&type); it != keys_.end()) return it->second;
    std::string key = type.schema_name;
    // A different type with a taken name gets a number: the second Pose becomes Pose2, the third
    // Pose3.
    for (int n = 2; definitions_.contains(key); ++n) key = type.schema_name + std::to_string(n);
    keys_.emplace(&type, key);
    // The empty entry reserves the key, so that types met while this schema is being built cannot
    // take it.
    definitions_.emplace(key, json::Value{});
    json::Value schema = own_schema(type);
    definitions_.insert_or_assign(key, std::move(schema));
    return key;
  }

  json::Value own_schema(const TypeDescriptor& type) {
    switch (type.kind) {
      case Kind::U8: return integer_format("uint8", true);
      case Kind::U16: return integer_format("uint16", true);
      case Kind::U32: return integer_format("uint32", true);
      case Kind::U64: return integer_format("uint64", true);
      case Kind::I8: return integer_format("int8", false);
      case Kind::I16: return integer_format("int16", false);
      case Kind::I32: return integer_format("int32", false);
      case Kind::I64: return integer_format("int64", false);
      case Kind::F32: return json::Object{{"type", "number"}, {"format", "float"}};
      case Kind::F64: return json::Object{{"type", "number"}, {"format", "double"}};
      case Kind::Bool: return json::Object{{"type", "boolean"}};
      case Kind::String: return json::Object{{"type", "string"}};
      case Kind::List: return json::Object{{"type", "array"}, {"items", use(*type.element)}};
      // Equal lower and upper bounds fix the length; a List has neither.
      case Kind::Array:
        return json::Object{{"type", "array"},
                            {"items", use(*type.element)},
                            {"minItems", count(type.length)},
                            {"maxItems", count(type.length)}};
      case Kind::Optional: return nullable(use(*type.element));
      case Kind::Record: return record(type);
      case Kind::Enum: return enumeration(type);
      case Kind::Json: return json::Object{};  // any value
    }
    return json::Object{};
  }

  // "null" joins the value's "type"; a reference (no "type" of its own) becomes one of the two.
  static json::Value nullable(json::Value schema) {
    json::Object& o = schema.as_object();
    // An integer schema becomes "type": ["integer", "null"]. A schema whose "type" is already such
    // a list is no string and goes to "anyOf" instead.
    if (auto t = o.find("type"); t != o.end() && t->second.is_string()) {
      t->second = json::Array{t->second, "null"};
      return schema;
    }
    return json::Object{{"anyOf", json::Array{std::move(schema), json::Object{{"type", "null"}}}}};
  }

  json::Value record(const TypeDescriptor& type) {
    json::Object properties;
    std::vector<std::string> required;
    for (const FieldDescriptor& f : type.fields) {
      properties.insert_or_assign(std::string(f.key), field_schema(f));
      // A field may be left out if it has a default or is optional; all others are required.
      if (!f.has_default && f.type->kind != Kind::Optional) required.emplace_back(f.key);
    }
    json::Object o{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) {
      // Fields come in declaration order, so the names are sorted to make the list independent of
      // it.
      std::sort(required.begin(), required.end());
      o.emplace("required", json::Array(required.begin(), required.end()));
    }
    if (!type.description.empty()) o.emplace("description", text(type.description));
    return o;
  }

  // A field's schema with its own keywords; a reference that gains keywords moves into "allOf".
  json::Value field_schema(const FieldDescriptor& f) {
    // Records and enumerations come back as a bare "$ref", which is what decides between the two
    // ways of adding keywords below.
    json::Value schema = use(*f.type);
    json::Object keywords;
    if (!f.description.empty()) keywords.emplace("description", text(f.description));
    if (f.has_default) keywords.emplace("default", f.default_value);
    if (keywords.empty()) return schema;
    json::Object& o = schema.as_object();
    // Draft-07 ignores keywords placed beside "$ref", so a description or default there would be
    // lost without the wrapping.
    if (o.contains("$ref")) {
      keywords.emplace("allOf", json::Array{std::move(schema)});
      return keywords;
    }
    // The field's own description or default replaces one already in the schema.
    for (auto& [k, v] : keywords) o.insert_or_assign(k, std::move(v));
    return schema;
  }

  // Each variant is a one-value string enum under "oneOf", which leaves room for a description per
  // variant.
  static json::Value enumeration(const TypeDescriptor& type) {
    json::Array variants;
    for (const Variant& v : type.variants) {
      json::Object entry{{"type", "string"}, {"enum", json::Array{text(v.name)}}};
      if (!v.description.empty()) entry.emplace("description", text(v.description));
      variants.emplace_back(std::move(entry));
    }
    json::Object o{{"oneOf", std::move(variants)}};
    if (!type.description.empty()) o.emplace("description", text(type.description));
    return o;
  }

  // Finished and still-reserved schemas by key; root() puts them under "definitions".
  json::Object definitions_;
  // The key given to each descriptor, so a second use refers to the first entry.
  std::map<const TypeDescriptor*, std::string> keys_;
};

}  // namespace

json::Value generate_root_schema(const TypeDescriptor& type) { return Generator{}.root(type); }

// The references have to be resolved while "definitions" is still present; inlining removes it.
json::Value json_schema_document(const TypeDescriptor& type) {
  json::Value document = inline_schema_definitions(generate_root_schema(type));
  prefix_schema_title(document);
  return document;
}

}  // namespace zarn::core::schemas

#pragma once
// One sample value of any declared type, built as its JSON value from the type's descriptor: every
// field set away from its initial value, so that a codec that drops or swaps a field fails a round
// trip. Numbers are chosen so that their text reads back unchanged at either float width.

#include <cstdint>
#include <string>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/conversion_table.hpp"
#include "zarn/core/schemas/descriptor.hpp"

namespace zarn::client::test {

inline core::json::Value sample_value(const core::schemas::TypeDescriptor& d, int seed) {
  using core::json::Value;
  using core::schemas::Kind;
  const int small = seed % 90 + 1;  // fits every integer width
  switch (d.kind) {
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64: return Value::number(std::to_string(small));
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64: return Value::number(std::to_string(seed % 2 == 0 ? small : -small));
    case Kind::F32:
    case Kind::F64: return Value::number(std::to_string(small) + ".5");
    case Kind::Bool: return Value(seed % 2 == 1);
    case Kind::String: return Value("s" + std::to_string(seed) + "\xC3\xA9");
    case Kind::List: return Value(core::json::Array{sample_value(*d.element, seed), sample_value(*d.element, seed + 1)});
    case Kind::Array: {
      core::json::Array a;
      for (std::size_t i = 0; i < d.length; ++i) a.push_back(sample_value(*d.element, seed + static_cast<int>(i)));
      return Value(std::move(a));
    }
    case Kind::Optional: return sample_value(*d.element, seed);
    case Kind::Json: return Value::number(std::to_string(small) + ".50");
    case Kind::Enum: return Value(std::string(d.variants[static_cast<std::size_t>(seed) % d.variants.size()].name));
    case Kind::Record: {
      core::json::Object o;
      int i = 0;
      for (const auto& f : d.fields) o.emplace(std::string(f.key), sample_value(*f.type, seed + 3 * i++));
      return Value(std::move(o));
    }
  }
  return Value();
}

// The descriptor of the payload type of `id` (null for an id without a type).
inline const core::schemas::TypeDescriptor* descriptor_of_id(core::schemas::SchemaId id) {
  auto d = core::schemas::visit_schema(id, []<class T>(std::type_identity<T>) -> const core::schemas::TypeDescriptor* {
    return &core::schemas::Codec<T>::descriptor();
  });
  return d ? *d : nullptr;
}

}  // namespace zarn::client::test

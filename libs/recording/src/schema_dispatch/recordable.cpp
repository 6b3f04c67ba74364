// The recordable table, built once from the schema operations table: every id the conversion table serves.
#include "zarn/recording/recordable.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "zarn/core/json/text.hpp"

namespace zarn::recording {

std::string RecordableSchema::to_json(const void* value) const {
  std::string out;
  out.reserve(128);
  core::json::TextWriter w(out);
  ops->writers.json(w, value);
  return out;
}

std::span<const RecordableSchema> recordable_schemas() {
  static const std::vector<RecordableSchema> table = [] {
    std::vector<RecordableSchema> t;
    // Asking the operations table for every id keeps the type list out of this file.
    for (std::uint32_t id = 1; id <= std::numeric_limits<core::schemas::SchemaId>::max(); ++id) {
      const auto schema_id = static_cast<core::schemas::SchemaId>(id);
      if (const auto* ops = core::schemas::convertible_schema_ops(schema_id)) {
        t.push_back(RecordableSchema{schema_id, ops->readers.type_path(), ops});
      }
    }
    return t;
  }();
  return table;
}

const RecordableSchema* recordable_schema(core::schemas::SchemaId id) {
  const auto table = recordable_schemas();
  auto it = std::ranges::lower_bound(table, id, {}, &RecordableSchema::id);
  return it != table.end() && it->id == id ? &*it : nullptr;
}

}  // namespace zarn::recording

#pragma once
// The last step of both kinds of source: a decoded value becomes its record.

#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/recording/recordable.hpp"
#include "zarn/recording/source.hpp"
#include "zarn/recording/source_time.hpp"

namespace zarn::recording::detail {

// The compact JSON of the value with its source time. The writer cannot fail: every value of a declared type
// has a JSON form (a non-finite float is null).
inline SourceRecord record_of(const RecordableSchema& schema, const core::schemas::SchemaValue& value) {
  SourceRecord record{schema.to_json(value.get()), std::nullopt, std::nullopt};
  const SourceHeader header = read_source_header(record.json, schema.id);
  record.source_time_ns = header.time_ns;
  record.seq = header.seq;
  return record;
}

// True for the SDK conditions that end a source.
inline bool ends_source(const sdk::SdkError& e) {
  return e.kind == sdk::SdkErrorKind::Disconnected || e.kind == sdk::SdkErrorKind::StreamClosed;
}

}  // namespace zarn::recording::detail

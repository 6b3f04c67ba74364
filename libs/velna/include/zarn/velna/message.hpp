#pragma once
// One message per log call: what the stream hands to its sink and what the page applies at once.
// FORMAT.md gives the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/velna/component.hpp"

namespace zarn::velna {

enum class MessageKind : std::uint8_t {
  Recording,  // the stream's application id and recording id, sent first
  Data,       // components at an entity, static or at the stream's time points
  Chunk,      // rows of component columns at an entity, with an optional time column
  Layout,     // layout data of one layout transmission
  Activate,   // ends a layout transmission: make it the active and/or the default layout
};
std::string_view to_string(MessageKind k);

enum class TimelineKind : std::uint8_t { Duration, Timestamp };  // both in nanoseconds
std::string_view to_string(TimelineKind k);

struct TimePoint {
  std::string timeline;
  TimelineKind kind = TimelineKind::Duration;
  std::int64_t value = 0;  // nanoseconds
  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// A chunk's time column: one value per row on one timeline.
struct TimeColumn {
  std::string timeline;
  TimelineKind kind = TimelineKind::Duration;
  std::vector<std::int64_t> values;
  friend bool operator==(const TimeColumn&, const TimeColumn&) = default;
};

struct Message {
  MessageKind kind = MessageKind::Data;
  std::string entity_path;            // Data, Chunk, Layout
  bool is_static = false;             // Data and Layout; a chunk is static when it has no time column
  std::vector<TimePoint> times;       // Data when not static: every timeline set on the stream
  std::uint64_t rows = 0;             // Chunk
  std::optional<TimeColumn> time_column;  // Chunk
  std::vector<Component> components;
  std::string application_id;         // Recording
  std::string recording_id;           // Recording
  std::string layout_id;              // Layout and Activate: the transmission they belong to
  bool make_active = false;           // Activate
  bool make_default = false;          // Activate
  std::uint64_t sent_us = 0;          // host wall clock at the log call, µs since the epoch

  const Component* component(std::string_view name) const;
  friend bool operator==(const Message&, const Message&) = default;
};

// A chunk as the caller builds it; every column has `rows` as its first dimension.
struct Chunk {
  std::string entity_path;
  std::uint64_t rows = 0;
  std::vector<Component> columns;
  std::optional<TimeColumn> time;  // none: the chunk is static
};

// The chunk as the message it travels in.
Message chunk_message(Chunk chunk);

}  // namespace zarn::velna

#pragma once
// Test-only declared types: each shows one rule of the declarations that the building blocks do
// not use (a default, optionals, an enumeration, a fixed array, recursion). Their codecs are compiled
// in test_schemas.cpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas::testing {

// A free JSON value inside a list inside a record: the record has the JSON forms only.
struct Note {
  std::string id;
  std::vector<json::Value> bodies;
  friend bool operator==(const Note&, const Note&) = default;
};

// Two one-byte fields.
struct TwoBytes {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  friend bool operator==(const TwoBytes&, const TwoBytes&) = default;
};

// The shape of a device log record: a u64 and a byte list, named as the record that worked examples use.
struct LogRecord {
  std::uint64_t timestamp_ms = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

enum class Mode : std::uint8_t { Idle, Run, Stop };

struct Options {
  std::string name;
  float scale = 1.0f;  // declared default
  std::optional<std::string> unit;
  Mode mode = Mode::Idle;
  std::array<std::int16_t, 3> offsets{};
  std::optional<std::uint16_t> code;
  friend bool operator==(const Options&, const Options&) = default;
};

// A record that nests itself; an absent `children` is empty.
struct Nest {
  std::vector<Nest> children;
  friend bool operator==(const Nest&, const Nest&) = default;
};

// A record with a wire layout of its own: one u32 as four little-endian bytes, not a varint.
struct FixedWord {
  std::uint32_t value = 0;
  friend bool operator==(const FixedWord&, const FixedWord&) = default;
};

// A record that leaves its empty optionals out of its JSON forms.
struct Sparse {
  std::optional<std::string> unit;
  std::optional<double> gain;
  std::uint8_t count = 0;
  friend bool operator==(const Sparse&, const Sparse&) = default;
};

}  // namespace zarn::core::schemas::testing

namespace zarn::core::schemas {

template <>
struct Schema<testing::Sparse> {
  static constexpr TypeInfo info{.name = "Sparse", .module = "sparse"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      field("unit", &testing::Sparse::unit),
      field("gain", &testing::Sparse::gain),
      field("count", &testing::Sparse::count),
  };
};

template <>
struct Schema<testing::TwoBytes> {
  static constexpr TypeInfo info{.name = "TwoBytes", .module = "two_bytes"};
  static constexpr auto fields = FieldList{field("a", &testing::TwoBytes::a), field("b", &testing::TwoBytes::b)};
};

template <>
struct Schema<testing::LogRecord> {
  static constexpr TypeInfo info{.name = "DeviceLog", .module = "device_log"};
  static constexpr auto fields = FieldList{
      field("timestamp_ms", &testing::LogRecord::timestamp_ms),
      field("data", &testing::LogRecord::data),
  };
};

template <>
struct Schema<testing::Mode> {
  static constexpr TypeInfo info{.name = "Mode", .module = "mode", .description = "What the unit does."};
  static constexpr std::array variants = {
      Variant{"Idle", "Nothing."},
      Variant{"Run", "Running."},
      Variant{"Stop", "Stopping."},
  };
};

template <>
struct Schema<testing::Options> {
  static constexpr TypeInfo info{.name = "Options", .module = "options"};
  static constexpr auto fields = FieldList{
      field("name", &testing::Options::name),
      field("scale", &testing::Options::scale, {.description = "Scale factor.", .has_default = true}),
      field("unit", &testing::Options::unit),
      field("mode", &testing::Options::mode),
      field("offsets", &testing::Options::offsets),
      field("code", &testing::Options::code),
  };
};

template <>
struct Schema<testing::Note> {
  static constexpr TypeInfo info{.name = "Note", .module = "note"};
  static constexpr auto fields = FieldList{field("id", &testing::Note::id), field("bodies", &testing::Note::bodies)};
};

template <>
struct Schema<testing::Nest> {
  static constexpr TypeInfo info{.name = "Nest", .module = "nest"};
  static constexpr auto fields = FieldList{field("children", &testing::Nest::children, {.has_default = true})};
};

template <>
struct Schema<testing::FixedWord> {
  static constexpr TypeInfo info{.name = "FixedWord", .module = "fixed_word"};
  static constexpr auto fields = FieldList{field("value", &testing::FixedWord::value)};
  static void write_postcard(PostcardWriter& w, const testing::FixedWord& v) {
    for (int i = 0; i < 4; ++i) w.put_u8(static_cast<std::uint8_t>(v.value >> (8 * i)));
  }
  static bool read_postcard(PostcardReader& r, testing::FixedWord& v) {
    std::span<const std::uint8_t> b;
    if (!r.get_bytes(4, b)) return false;
    v.value = static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
    return true;
  }
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::FixedWord)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::TwoBytes)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::LogRecord)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::Mode)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::Options)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::Nest)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::Note)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::testing::Sparse)

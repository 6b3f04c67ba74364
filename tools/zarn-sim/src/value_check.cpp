// Which values a resource accepts. Primitive schema ids are checked exactly so that a host that encodes a
// value wrongly gets DeserializeFailed, as from a device; generated schema types are only checked for
// shape here (the live data decodes the ones it acts on) until their declarations can be walked.

#include <limits>
#include <zarn/nlohmann_json.hpp>

#include "zarn/core/postcard.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::sim {
namespace {

// The element types a schema id can name. A list has no entry of its own: PrimShape pairs the
// element type with a sequence flag, so read_one and json_one_fits deal with single elements only.
enum class Prim : std::uint8_t { U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Bool, Str };

struct PrimShape {
  Prim elem;
  bool sequence;
};

// Id 5 gives one I8 and id 19 a list of I16. An id absent from the switch, such as 13, gives none,
// which value_fits takes to mean that only the value's shape can be checked.
std::optional<PrimShape> primitive(std::uint16_t schema_id) {
  switch (schema_id) {
    case 1: return PrimShape{Prim::U8, false};
    case 2: return PrimShape{Prim::U16, false};
    case 3: return PrimShape{Prim::U32, false};
    case 4: return PrimShape{Prim::U64, false};
    case 5: return PrimShape{Prim::I8, false};
    case 6: return PrimShape{Prim::I16, false};
    case 7: return PrimShape{Prim::I32, false};
    case 8: return PrimShape{Prim::I64, false};
    case 9: return PrimShape{Prim::F32, false};
    case 10: return PrimShape{Prim::F64, false};
    case 11: return PrimShape{Prim::Bool, false};
    case 12: return PrimShape{Prim::Str, false};
    case 17: return PrimShape{Prim::U8, true};
    case 18: return PrimShape{Prim::U16, true};
    case 19: return PrimShape{Prim::I16, true};
    case 20: return PrimShape{Prim::F32, true};
    case 21: return PrimShape{Prim::F64, true};
    default: return std::nullopt;
  }
}

// Decodes one element and drops it. What counts is whether the read succeeded and how far it moved
// the reader, because postcard_fits calls this repeatedly on the same reader.
bool read_one(core::PostcardReader& r, Prim p) {
  switch (p) {
    case Prim::U8: { std::uint8_t v; return r.get_u8(v); }
    case Prim::U16: { std::uint16_t v; return r.get_u16(v); }
    case Prim::U32: { std::uint32_t v; return r.get_u32(v); }
    case Prim::U64: { std::uint64_t v; return r.get_u64(v); }
    case Prim::I8: { std::int8_t v; return r.get_i8(v); }
    case Prim::I16: { std::int16_t v; return r.get_i16(v); }
    case Prim::I32: { std::int32_t v; return r.get_i32(v); }
    case Prim::I64: { std::int64_t v; return r.get_i64(v); }
    case Prim::F32: { float v; return r.get_f32(v); }
    case Prim::F64: { double v; return r.get_f64(v); }
    case Prim::Bool: { bool v; return r.get_bool(v); }
    case Prim::Str: { std::string_view v; return r.get_str(v); }
  }
  return false;
}

// A value fits when it decodes and leaves no byte over. For a list of U8 the bytes 2, 7, 9 are a
// length and two elements and pass; one more byte would leave remaining() at 1 and be refused.
bool postcard_fits(PrimShape shape, std::span<const std::uint8_t> value) {
  core::PostcardReader r(value);
  if (shape.sequence) {
    std::uint64_t n = 0;
    if (!r.get_len(n)) return false;
    // The length is not compared with the bytes at hand first: if it promises too many, the first
    // read past the end fails and stops the loop. A length of 0 skips the loop.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!read_one(r, shape.elem)) return false;
    }
  } else if (!read_one(r, shape.elem)) {
    return false;
  }
  return r.remaining() == 0;
}

// The JSON library keeps unsigned and signed integers as separate kinds, so each is compared in
// its own type. For uint8_t, 255 passes and 256 fails in the first branch, and a parsed -1 fails
// in the second. A number written as 3.0 is a float and fails both tests.
template <class T>
bool integer_in_range(const nlohmann::json& j) {
  if (j.is_number_unsigned()) {
    return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to uint64_t becomes the largest value and
    // would pass as a U64.
    if constexpr (std::is_unsigned_v<T>) {
      return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
    } else {
      return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    }
  }
  return false;
}

bool json_one_fits(const nlohmann::json& j, Prim p) {
  switch (p) {
    case Prim::U8: return integer_in_range<std::uint8_t>(j);
    case Prim::U16: return integer_in_range<std::uint16_t>(j);
    case Prim::U32: return integer_in_range<std::uint32_t>(j);
    case Prim::U64: return integer_in_range<std::uint64_t>(j);
    case Prim::I8: return integer_in_range<std::int8_t>(j);
    case Prim::I16: return integer_in_range<std::int16_t>(j);
    case Prim::I32: return integer_in_range<std::int32_t>(j);
    case Prim::I64: return integer_in_range<std::int64_t>(j);
    // Whole numbers count too, so a host may write 1 for 1.0.
    case Prim::F32:
    case Prim::F64: return j.is_number();
    case Prim::Bool: return j.is_boolean();
    case Prim::Str: return j.is_string();
  }
  return false;
}

// Without a shape any JSON object passes. With a sequence shape each element must fit, and an
// empty array passes because no element refuses it.
bool json_fits(std::optional<PrimShape> shape, std::span<const std::uint8_t> value) {
  // With exceptions off, malformed or empty text comes back as a discarded value and is refused
  // below, instead of throwing through value_fits.
  const auto j = nlohmann::json::parse(value.begin(), value.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  if (!shape) return j.is_object();
  if (!shape->sequence) return json_one_fits(j, shape->elem);
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!json_one_fits(e, shape->elem)) return false;
  }
  return true;
}

}  // namespace

bool value_fits(std::uint16_t schema_id, Encoding encoding, std::span<const std::uint8_t> value) {
  if (schema_id == 0) return true;  // a command without a value, or bytes of no declared type
  const auto shape = primitive(schema_id);
  switch (encoding) {
    // An id without a primitive shape gives Postcard nothing to decode against, since the bytes
    // carry no type information; being non-empty is all that can be asked.
    case Encoding::Postcard: return shape ? postcard_fits(*shape, value) : !value.empty();
    case Encoding::Json: return json_fits(shape, value);
    case Encoding::LeBytes: return !value.empty();
  }
  return false;
}

}  // namespace zarn::sim

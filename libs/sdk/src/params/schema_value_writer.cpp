// Writing a value as a parameter value by its type's descriptor, from the value's postcard form: that form holds
// every value exactly (NaN and infinities, the f32 bits, every u64), in the order and kinds the descriptor gives.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zarn/sdk/params/schema_value.hpp"

namespace zarn::sdk::detail {
namespace {

using core::schemas::Kind;
using core::schemas::TypeDescriptor;

// The form a value takes where no table can leave it out (an absent optional at the top or in a list).
constexpr std::string_view kNoValue = "unsupported None value";
// Covers reads that run short, an optional tag or enum index out of range, and bytes left over
// once the whole value is read.
constexpr std::string_view kMismatch = "the value's bytes do not follow its declaration";

// All nested calls share the one reader, so each value must consume exactly its own bytes: a field
// read too short or too long would shift everything after it. The first failure is passed straight
// up and ends the conversion, with no attempt to resume.
class Writer {
 public:
  explicit Writer(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  // Reads one value; nothing for an absent optional.
  std::expected<std::optional<ParamValue>, std::string> value(const TypeDescriptor& t) {
    switch (t.kind) {
      case Kind::U8: return integer<std::uint8_t>(&core::PostcardReader::get_u8);
      case Kind::U16: return integer<std::uint16_t>(&core::PostcardReader::get_u16);
      case Kind::U32: return integer<std::uint32_t>(&core::PostcardReader::get_u32);
      case Kind::U64: {
        std::uint64_t u = 0;
        if (!r_.get_u64(u)) return mismatch();
        // Integers are held as signed 64-bit, so the upper half of the u64 range has no exact
        // form. 9223372036854775807 passes and 9223372036854775808 is refused rather than wrapped
        // to a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected("u64 value was too large");
        }
        return ParamValue(static_cast<std::int64_t>(u));
      }
      case Kind::I8: return integer<std::int8_t>(&core::PostcardReader::get_i8);
      case Kind::I16: return integer<std::int16_t>(&core::PostcardReader::get_i16);
      case Kind::I32: return integer<std::int32_t>(&core::PostcardReader::get_i32);
      case Kind::I64: return integer<std::int64_t>(&core::PostcardReader::get_i64);
      case Kind::F32: {
        float f = 0;
        if (!r_.get_f32(f)) return mismatch();
        return ParamValue(float_value(f));
      }
      case Kind::F64: {
        double d = 0;
        if (!r_.get_f64(d)) return mismatch();
        return ParamValue(float_value(d));
      }
      case Kind::Bool: {
        bool b = false;
        if (!r_.get_bool(b)) return mismatch();
        return ParamValue(b);
      }
      case Kind::String: {
        std::uint64_t n = 0;
        std::span<const std::uint8_t> text;
        if (!r_.get_len(n) || !r_.get_bytes(n, text)) return mismatch();
        return ParamValue(std::string(text.begin(), text.end()));
      }
      case Kind::List: {
        std::uint64_t n = 0;
        if (!r_.get_len(n)) return mismatch();
        return elements(*t.element, static_cast<std::size_t>(n));
      }
      // A list carries its count in the bytes, but an array does not: its count comes from the
      // descriptor, so no length is read here.
      case Kind::Array: return elements(*t.element, t.length);
      case Kind::Optional: {
        std::uint8_t tag = 0;
        if (!r_.get_u8(tag) || tag > 1) return mismatch();
        // Success with an empty inner optional, which is not an error. The caller decides what
        // absence means: a record drops the field, while a list or the top level refuses it.
        if (tag == 0) return std::optional<ParamValue>();
        // For an optional inside an optional, a present outer around an absent inner also comes
        // back empty, so the two levels of absence are not told apart.
        return value(*t.element);
      }
      case Kind::Record: {
        ParamTable table;
        // Fields have no names in the bytes, so they are read strictly in descriptor order, and an
        // absent one still consumes its tag byte.
        for (const auto& f : t.fields) {
          auto v = value(*f.type);
          if (!v) return std::unexpected(std::move(v.error()));
          if (*v) table.emplace(std::string(f.key), std::move(**v));  // an absent optional is left out
        }
        return ParamValue(std::move(table));
      }
      case Kind::Enum: {
        std::uint64_t index = 0;
        // The bound is checked on the full 64-bit index before the cast and the lookup. With three
        // variants, index 2 gives the last name and index 3 is a mismatch.
        if (!r_.get_u64(index) || index >= t.variants.size()) return mismatch();
        return ParamValue(std::string(t.variants[static_cast<std::size_t>(index)].name));
      }
      default: return std::unexpected("no parameter form for " + t.qualified_name);
    }
  }

  bool at_end() const { return r_.remaining() == 0; }

 private:
  static std::unexpected<std::string> mismatch() { return std::unexpected(std::string(kMismatch)); }

  // Get is a pointer to the reader's member for exactly the type I, so the value is decoded at its
  // own width and only then widened. Even the largest u32, 4294967295, fits the signed 64-bit
  // result.
  template <class I, class Get>
  std::expected<std::optional<ParamValue>, std::string> integer(Get get) {
    I i{};
    if (!(r_.*get)(i)) return mismatch();
    return ParamValue(static_cast<std::int64_t>(i));
  }

  // A float widens exactly; a NaN loses its sign, infinities and -0.0 stay.
  static double float_value(double d) { return std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d; }

  std::expected<std::optional<ParamValue>, std::string> elements(const TypeDescriptor& element, std::size_t n) {
    ParamArray out;
    // The count may come from the bytes themselves, so the reservation is capped by what is left
    // to read: a count of a million with 3 bytes remaining reserves 3. It is only a hint, and the
    // array still grows as needed.
    out.reserve(std::min(n, r_.remaining()));
    for (std::size_t i = 0; i < n; ++i) {
      auto v = value(element);
      if (!v) return std::unexpected(std::move(v.error()));
      // Leaving out an absent element would move the later ones to other positions, so the whole
      // list is refused.
      if (!*v) return std::unexpected(std::string(kNoValue));
      out.push_back(std::move(**v));
    }
    return ParamValue(std::move(out));
  }

  core::PostcardReader r_;
};

}  // namespace

std::expected<ParamValue, std::string> postcard_as_param_value(std::span<const std::uint8_t> bytes,
                                                               const core::schemas::TypeDescriptor& type) {
  Writer w(bytes);
  auto v = w.value(type);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(std::string(kNoValue));
  // Reading may succeed on a prefix alone: two bytes against a U8 descriptor yield a value from
  // the first, and only this check catches the second.
  if (!w.at_end()) return std::unexpected(std::string(kMismatch));
  return std::move(**v);
}

// The value goes through its postcard bytes instead of being inspected directly. The pointer is
// untyped, so write_fields, type and value must all belong to the same type; a disagreement in
// layout can surface only as a decoding error.
std::expected<ParamValue, std::string> write_param_value_from(
    const core::schemas::TypeDescriptor& type, decltype(core::schemas::SchemaOps::write_fields) write_fields,
    const void* value) {
  std::vector<std::uint8_t> bytes;
  core::PostcardWriter w(bytes);
  write_fields(w, value);
  return postcard_as_param_value(bytes, type);
}

}  // namespace zarn::sdk::detail

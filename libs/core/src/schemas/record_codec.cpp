// The parts of the generic codecs that do not depend on a type: the record and enumeration forms
// of the readers, JSON values, descriptors and the texts of every error.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "zarn/core/debug_text.hpp"
#include "zarn/core/json/range_error.hpp"
#include "zarn/core/schemas/codec_impl.hpp"
#include "zarn/core/schemas/reader_texts.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {

std::string UnknownSchemaId::message() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex = "0x";
  // Shifts of 12, 8, 4 and 0 give exactly four digits, leading zeros included: id 0x2A is shown as
  // 0x002A.
  for (int shift = 12; shift >= 0; shift -= 4) hex += kHex[(id >> shift) & 0xF];
  return "no schema type has id " + hex;
}

std::string found_string_word(std::string_view s) { return "string " + debug_quoted(s); }

// The wording follows the number of variants: one gives "expected `a`", two give "expected `a` or
// `b`", and three or more give "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view name, std::span<const Variant> variants) {
  std::string error = "unknown variant `" + std::string(name) + "`, ";
  const auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (variants.empty()) {
    error += "there are no variants";
  } else if (variants.size() == 1) {
    error += "expected " + quoted(variants[0].name);
  } else if (variants.size() == 2) {
    error += "expected " + quoted(variants[0].name) + " or " + quoted(variants[1].name);
  } else {
    error += "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i != 0) error += ", ";
      error += quoted(variants[i].name);
    }
  }
  return error;
}

namespace detail {
namespace {

std::string struct_word(const RecordOps& ops) { return named_word("struct ", ops.info->name); }

// "struct <Name> with <N> elements" (singular for one field).
std::string array_form_word(const RecordOps& ops) {
  // Counts all declared fields, including those with a default that an array may leave off.
  const std::size_t n = ops.fields.size();
  return struct_word(ops) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string invalid_length(std::size_t i, std::string_view expected) {
  return "invalid length " + std::to_string(i) + ", expected " + std::string(expected);
}

// "null", "boolean `true`", "number", "string \"x\"", "sequence", "map".
std::string found_word(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return v.as_bool() ? "boolean `true`" : "boolean `false`";
  if (v.is_number()) return "number";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  // Only a string is left at this point, so the checks above must stay ahead of this access.
  return found_string_word(v.as_string());
}

// Always returns false, so a caller can set the error and leave in one statement.
bool invalid_type(const json::Value& in, std::string_view expected, std::string& error) {
  error = "invalid type: " + found_word(in) + ", expected " + std::string(expected);
  return false;
}

// Digits with an optional sign ('+' always, '-' when allowed) and nothing else.
bool parse_integer_text(std::string_view text, bool allow_minus, bool& negative, std::uint64_t& magnitude) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign.
  if (text.empty()) return false;
  magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. With magnitude 1844674407370955161 a
    // next digit 5 just fits the 64-bit maximum, while 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  return true;
}

template <class F>
bool value_to_float(const json::Value& in, F& out, std::string_view kind, std::string& error) {
  if (!in.is_number()) return invalid_type(in, kind, error);
  std::string_view t = in.as_number().text;
  // from_chars does not accept a leading plus sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be consumed. Out of range is let through here because it is sorted out
  // below.
  if (res.ptr != t.data() + t.size() || (res.ec != std::errc{} && res.ec != std::errc::result_out_of_range)) {
    error = "invalid number";
    return false;
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Too small a magnitude reads as zero of its sign; too large a one is refused, as the infinity it would read
    // as could not be written back. (A text that names an infinity, as a TOML value's does, is no overflow.)
    const std::string text(t);
    // from_chars leaves out unchanged when the value is out of range, so the text is converted
    // again to tell the two cases apart. As f64, 1e-400 comes out as zero and passes, while 1e400
    // becomes infinity and is refused. The string copy supplies the terminating null that strtof
    // and strtod need.
    out = std::is_same_v<F, float> ? static_cast<F>(std::strtof(text.c_str(), nullptr))
                                   : static_cast<F>(std::strtod(text.c_str(), nullptr));
    if (std::isinf(out)) {
      error = json::float_range_message(in.as_number().text, kind);
      return false;
    }
  }
  return true;
}

// Seen fields of one object form.
struct Seen {
  // Indexed by a field's position in RecordOps, so a record must not have more than 64 fields.
  std::array<bool, 64> bits{};
};

// After the object form: fields not met are none (optional), keep their initial value (declared
// default), or the first one of the rest is missing.
bool check_missing(const RecordOps& ops, const Seen& seen, std::string& error) {
  // Goes in declaration order, so of several missing fields the one declared first is named.
  // Nothing is written here: an absent field keeps what the caller's record already held.
  for (std::size_t i = 0; i < ops.fields.size(); ++i) {
    const FieldOps& f = ops.fields[i];
    if (!seen.bits[i] && !f.optional && !f.rule.has_default) {
      error = "missing field `" + std::string(f.key) + "`";
      return false;
    }
  }
  return true;
}

// Returns the field count when the key is unknown; callers compare against that before using the
// index.
std::size_t index_of(const RecordOps& ops, std::string_view key) {
  for (std::size_t i = 0; i < ops.fields.size(); ++i) {
    if (ops.fields[i].key == key) return i;
  }
  return ops.fields.size();
}

// Called at each record level as a failure unwinds, so the innermost field is added first and the
// enclosing ones after it.
bool field_failed(json::TextReader& r, const FieldOps& f) {
  r.add_error_field(f.key);
  return false;
}

// The same step for reads from a json::Value, where the path is put in front of the error text
// itself.
bool field_failed(std::string& error, const FieldOps& f) {
  json::prefix_field_path(error, f.key);
  return false;
}

bool read_object_form(json::TextReader& r, void* record, const RecordOps& ops) {
  Seen seen;
  std::string key;
  bool more = true;
  // The return value of has_next_key reports a syntax error, while more reports the end of the
  // object; the two must not be confused.
  for (bool first = true;; first = false) {
    if (!r.has_next_key(first, more)) return false;
    if (!more) break;
    if (!r.read_key(key)) return false;
    const std::size_t index = index_of(ops, key);
    // A known key met again fails at once, before its value is read.
    if (index < ops.fields.size() && seen.bits[index]) return r.fail("duplicate field `" + key + "`");
    if (!r.object_colon()) return false;
    if (index == ops.fields.size()) {
      // An unknown key is accepted, but its value still has to be consumed to reach the next
      // member.
      if (!r.skip_value()) return false;
      continue;
    }
    seen.bits[index] = true;
    const FieldOps& f = ops.fields[index];
    // Decodes straight into the record, so a failure leaves the fields read before it already
    // changed.
    if (!f.ops->read_json(r, f.access(record))) return field_failed(r, f);
  }
  std::string error;
  if (!check_missing(ops, seen, error)) return r.fail(std::move(error));
  return true;
}

// Matches elements to fields by position. With three fields, [1,2] passes if the third has a
// default and otherwise fails with "invalid length 2". Being optional does not excuse a field
// here, unlike in the object form. Elements beyond the last field are not read; end_seq in
// read_record_json meets them.
bool read_array_form(json::TextReader& r, void* record, const RecordOps& ops) {
  bool ended = false;
  for (std::size_t i = 0; i < ops.fields.size(); ++i) {
    const FieldOps& f = ops.fields[i];
    // Once the end has been seen the reader is not asked again; the loop goes on only to check
    // that the remaining fields have defaults.
    if (!ended) {
      bool more = false;
      if (!r.has_next_element(i == 0, more)) return false;
      ended = !more;
    }
    if (ended) {
      // Only a field with a declared default may be left off the end.
      if (!f.rule.has_default) return r.fail(invalid_length(i, array_form_word(ops)));
      continue;
    }
    if (!f.ops->read_json(r, f.access(record))) return field_failed(r, f);
  }
  return true;
}

// What a descriptor's C++ type is called inside a sequence's type path.
std::string cxx_name(const TypeDescriptor& d) {
  switch (d.kind) {
    case Kind::U8: return "std::uint8_t";
    case Kind::U16: return "std::uint16_t";
    case Kind::U32: return "std::uint32_t";
    case Kind::U64: return "std::uint64_t";
    case Kind::I8: return "std::int8_t";
    case Kind::I16: return "std::int16_t";
    case Kind::I32: return "std::int32_t";
    case Kind::I64: return "std::int64_t";
    case Kind::F32: return "float";
    case Kind::F64: return "double";
    case Kind::Bool: return "bool";
    // Scalars need the cases above because their qualified_name is the short form, such as f32. A
    // nested sequence already carries its full name, so a list of lists of f32 gives
    // std::vector<std::vector<float>>.
    default: return d.qualified_name;
  }
}

// The JSON-Schema names of the primitives.
std::string_view scalar_schema_name(Kind kind) {
  switch (kind) {
    case Kind::U8: return "uint8";
    case Kind::U16: return "uint16";
    case Kind::U32: return "uint32";
    case Kind::U64: return "uint64";
    case Kind::I8: return "int8";
    case Kind::I16: return "int16";
    case Kind::I32: return "int32";
    case Kind::I64: return "int64";
    case Kind::F32: return "float";
    case Kind::F64: return "double";
    case Kind::Bool: return "Boolean";
    case Kind::Json: return "AnyValue";
    default: return "String";
  }
}

// The short names end up in a descriptor's name and, except for strings and JSON values, in its
// qualified_name too.
std::string_view scalar_short_name(Kind kind) {
  switch (kind) {
    case Kind::U8: return "u8";
    case Kind::U16: return "u16";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::I8: return "i8";
    case Kind::I16: return "i16";
    case Kind::I32: return "i32";
    case Kind::I64: return "i64";
    case Kind::F32: return "f32";
    case Kind::F64: return "f64";
    case Kind::Bool: return "bool";
    case Kind::Json: return "JsonValue";
    default: return "String";
  }
}

void describe_named(TypeDescriptor& d, const TypeInfo& info) {
  d.name = info.name;
  d.description = info.description;
  // An explicit schema name or path wins; without one, the name is used, and the path is built
  // from module and name.
  d.schema_name = std::string(info.schema_name.empty() ? info.name : info.schema_name);
  d.qualified_name = info.path.empty()
                         ? "zarn_core::schemas::generated::" + std::string(info.module) + "::" + std::string(info.name)
                         : std::string(info.path);
}

// An enumeration's variant by its spelling.
bool variant_index(std::string_view name, const EnumOps& ops, std::uint32_t& index, std::string& error) {
  // The result is the position in the variant list, not a value the enumeration declares. On
  // failure index is left alone and the error lists the accepted spellings.
  for (std::size_t i = 0; i < ops.variants.size(); ++i) {
    if (ops.variants[i].name == name) {
      index = static_cast<std::uint32_t>(i);
      return true;
    }
  }
  error = unknown_variant_message(name, ops.variants);
  return false;
}

}  // namespace

// ---- value-level helpers (value_codec.hpp) -------------------------------------------------

std::string array_word(std::size_t length) { return "an array of length " + std::to_string(length); }

std::string named_word(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

bool fail_array_length(json::TextReader& r, std::size_t i, std::size_t length) {
  return r.fail(invalid_length(i, array_word(length)));
}

// Numbers are held as text, so a 64-bit integer keeps all its digits instead of being rounded
// through a double.
json::Value unsigned_value(std::uint64_t v) { return json::Value::number(std::to_string(v)); }
json::Value signed_value(std::int64_t v) { return json::Value::number(std::to_string(v)); }
// JSON has no notation for NaN or infinity, so such values are written as a default-constructed
// Value.
json::Value f32_value(float v) { return std::isfinite(v) ? json::Value::number(json::format_f32(v)) : json::Value(); }
json::Value f64_value(double v) { return std::isfinite(v) ? json::Value::number(json::format_f64(v)) : json::Value(); }

bool value_to_unsigned(const json::Value& in, std::uint64_t max, std::string_view kind, std::uint64_t& out,
                       std::string& error) {
  if (!in.is_number()) return invalid_type(in, kind, error);
  bool negative = false;
  // The limit is tested only after a successful parse. A sign of '-', a fraction or an exponent
  // fails the parse, so -1 and 1.5 get the same range message as a number above max. On failure
  // out may already have been overwritten.
  if (!parse_integer_text(in.as_number().text, false, negative, out) || out > max) {
    error = json::integer_range_message(in.as_number().text, kind, 0, max);
    return false;
  }
  return true;
}

bool value_to_signed(const json::Value& in, std::int64_t min, std::int64_t max, std::string_view kind,
                     std::int64_t& out, std::string& error) {
  if (!in.is_number()) return invalid_type(in, kind, error);
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!parse_integer_text(in.as_number().text, true, negative, magnitude) ||
      magnitude > (negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max))) {
    error = json::integer_range_message(in.as_number().text, kind, min, static_cast<std::uint64_t>(max));
    return false;
  }
  // Negating in unsigned arithmetic wraps by definition, so even a magnitude of 2^63 converts to
  // the smallest int64 without signed overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool value_to_f32(const json::Value& in, float& out, std::string& error) { return value_to_float(in, out, "f32", error); }
bool value_to_f64(const json::Value& in, double& out, std::string& error) { return value_to_float(in, out, "f64", error); }

bool value_to_bool(const json::Value& in, bool& out, std::string& error) {
  if (!in.is_bool()) return invalid_type(in, "a boolean", error);
  out = in.as_bool();
  return true;
}

bool value_to_string(const json::Value& in, std::string& out, std::string& error) {
  if (!in.is_string()) return invalid_type(in, "a string", error);
  out = in.as_string();
  return true;
}

// The returned pointer refers into the given value and is valid only as long as that value; null
// means error has been set.
const json::Array* value_array(const json::Value& in, std::string_view expected, std::string& error) {
  if (!in.is_array()) {
    invalid_type(in, expected, error);
    return nullptr;
  }
  return &in.as_array();
}

// For length 3, a size of 2 gives "invalid length 2, expected an array of length 3" and a size of
// 4 gives "invalid length 4, expected fewer elements in array".
bool check_fixed_length(std::size_t size, std::size_t length, std::string& error) {
  if (size < length) {
    error = invalid_length(size, array_word(length));
    return false;
  }
  if (size > length) {
    error = invalid_length(size, "fewer elements in array");
    return false;
  }
  return true;
}

// Adds the element's index to the path in the error, as field_failed does for a field name.
bool element_failed(std::string& error, std::size_t index) {
  json::prefix_element_path(error, index);
  return false;
}

// ---- records -------------------------------------------------------------------------------

bool read_record_json(json::TextReader& r, void* record, const RecordOps& ops) {
  // Looks at the next character without consuming it, since it decides between the array and
  // object forms and anything else must be reported as a wrong type. A negative result means the
  // input has ended.
  const int c = r.peek_after_whitespace();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '[' && c != '{') return r.invalid_type(struct_word(ops));
  // From here each path has to reach leave_container, so the results are gathered in ok and closed
  // instead of returning early.
  if (!r.enter_container()) return false;
  r.eat();
  const bool ok = c == '[' ? read_array_form(r, record, ops) : read_object_form(r, record, ops);
  const bool closed = c == '[' ? r.end_seq() : r.end_map();  // also after a failure, as it places the error
  r.leave_container();
  if (!ok || !closed) {
    r.fix_position();
    return false;
  }
  return true;
}

json::Value record_to_value(const void* record, const RecordOps& ops) {
  json::Object o;
  for (const FieldOps& f : ops.fields) {
    // The accessor takes a mutable pointer, hence the cast; the member is only handed to has_value
    // and to_value.
    void* member = f.access(const_cast<void*>(record));
    // Absent fields are dropped only if the record asks for it; otherwise they are written through
    // to_value like the rest.
    if (ops.omit_absent && f.has_value != nullptr && !f.has_value(member)) continue;
    o.insert_or_assign(std::string(f.key), f.ops->to_value(member));
  }
  return json::Value(std::move(o));
}

// The counterpart of read_record_json for a parsed value, with the same object and array forms.
// Fields are written as they are met, so after a failure the record may be partly updated.
bool record_from_value(const json::Value& in, void* record, const RecordOps& ops, std::string& error) {
  if (in.is_object()) {
    // Members come in ascending key order; the first failing member ends the read.
    Seen seen;
    for (const auto& [key, member] : in.as_object()) {
      const std::size_t index = index_of(ops, key);
      // Unknown members are ignored, without looking at their value.
      if (index == ops.fields.size()) continue;
      seen.bits[index] = true;
      const FieldOps& f = ops.fields[index];
      if (!f.ops->from_value(member, f.access(record), error)) return field_failed(error, f);
    }
    return check_missing(ops, seen, error);
  }
  if (in.is_array()) {
    const json::Array& a = in.as_array();
    for (std::size_t i = 0; i < ops.fields.size(); ++i) {
      const FieldOps& f = ops.fields[i];
      if (i < a.size()) {
        if (!f.ops->from_value(a[i], f.access(record), error)) return field_failed(error, f);
      } else if (!f.rule.has_default) {
        error = invalid_length(i, array_form_word(ops));
        return false;
      }
    }
    // Checked after the elements, so a bad element is reported ahead of a surplus one.
    if (a.size() > ops.fields.size()) {
      error = invalid_length(a.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
  return invalid_type(in, struct_word(ops), error);
}

TypeDescriptor record_descriptor(const RecordOps& ops, std::optional<SchemaId> id) {
  TypeDescriptor d;
  d.kind = Kind::Record;
  d.id = id;
  describe_named(d, *ops.info);
  for (std::size_t i = 0; i < ops.fields.size(); ++i) {
    const FieldOps& f = ops.fields[i];
    FieldDescriptor fd;
    fd.key = f.key;
    fd.description = f.rule.description;
    fd.has_default = f.rule.has_default;
    // Only asked for when a default is declared; generated schemas show this value as "default".
    if (f.rule.has_default) fd.default_value = ops.initial_field_value(i);
    // Stored as an address, so the field type's descriptor must outlive this one. The schema
    // generator also uses that address to recognise a type it has met before.
    fd.type = &f.ops->descriptor();
    d.fields.push_back(std::move(fd));
  }
  return d;
}

// ---- enumerations --------------------------------------------------------------------------

bool read_enum_json(json::TextReader& r, std::uint32_t& index, const EnumOps& ops) {
  // Accepts "<spelling>" or the object form with a single null member, and leaves the variant's
  // position in index.
  const int c = r.peek_after_whitespace();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  std::string name, error;
  if (c == '"') {
    if (!r.read_string(name)) return false;
    if (!variant_index(name, ops, index, error)) {
      // The name has already been consumed when it turns out to be unknown, so the reader's error
      // position is adjusted after the failure is recorded.
      r.fail(std::move(error));
      r.fix_position();
      return false;
    }
    return true;
  }
  // The object form {"<spelling>": null}.
  if (c != '{') return r.fail_peek("expected value");
  if (!r.enter_container()) return false;
  r.eat();
  bool ok = r.read_string(name);
  if (ok && !variant_index(name, ops, index, error)) {
    r.fail(std::move(error));
    r.fix_position();
    ok = false;
  }
  // After a failure the remaining steps are skipped but not returned from, so that leave_container
  // below still runs.
  ok = ok && r.object_colon();
  if (ok) {
    const int n = r.peek_after_whitespace();
    // Null is the only value allowed after the colon.
    if (n == 'n') {
      bool was_null = false;
      ok = r.read_null_if_present(was_null);
    } else {
      ok = n < 0 ? r.fail_peek("EOF while parsing a value") : r.invalid_type("unit");
    }
  }
  r.leave_container();
  if (!ok) return false;
  const int end = r.peek_after_whitespace();
  // Exactly one member is allowed, so a comma here fails with "expected value" just like any other
  // character.
  if (end == '}') {
    r.eat();
    return true;
  }
  return r.fail_here(end < 0 ? "EOF while parsing an object" : "expected value");
}

bool enum_from_value(const json::Value& in, std::uint32_t& index, const EnumOps& ops, std::string& error) {
  if (in.is_string()) return variant_index(in.as_string(), ops, index, error);
  // The size test must come first, as begin() of an empty object may not be dereferenced.
  if (in.is_object() && in.as_object().size() == 1 && in.as_object().begin()->second.is_null()) {
    return variant_index(in.as_object().begin()->first, ops, index, error);
  }
  return invalid_type(in, named_word("enum ", ops.info->name), error);
}

TypeDescriptor enum_descriptor(const EnumOps& ops, std::optional<SchemaId> id) {
  TypeDescriptor d;
  d.kind = Kind::Enum;
  d.id = id;
  describe_named(d, *ops.info);
  d.variants.assign(ops.variants.begin(), ops.variants.end());
  return d;
}

// ---- primitives and sequences --------------------------------------------------------------

TypeDescriptor scalar_descriptor(Kind kind, std::optional<SchemaId> id) {
  TypeDescriptor d;
  d.kind = kind;
  d.id = id;
  d.name = scalar_short_name(kind);
  d.schema_name = std::string(scalar_schema_name(kind));
  // Strings and JSON values get their C++ names; the other scalars repeat the short name, which
  // cxx_name translates when it builds a sequence type.
  d.qualified_name = kind == Kind::String ? "std::string"
                     : kind == Kind::Json ? "zarn::core::json::Value"
                                          : std::string(d.name);
  return d;
}

TypeDescriptor sequence_descriptor(Kind kind, const TypeDescriptor& element, std::size_t length,
                                   std::optional<SchemaId> id) {
  TypeDescriptor d;
  d.kind = kind;
  d.id = id;
  // Keeps only the address, so the element's descriptor has to outlive the sequence's.
  d.element = &element;
  d.length = length;
  switch (kind) {
    case Kind::List:
      d.schema_name = "Array_of_" + element.schema_name;
      d.qualified_name = "std::vector<" + cxx_name(element) + ">";
      break;
    case Kind::Array:
      // The length is not part of the schema name: a list of f32 and an array of three f32 are
      // both Array_of_float, and only qualified_name, here std::array<float, 3>, tells them apart.
      d.schema_name = "Array_of_" + element.schema_name;
      d.qualified_name = "std::array<" + cxx_name(element) + ", " + std::to_string(length) + ">";
      break;
    default:
      // Every other kind is treated as an optional, so a caller must pass no kind but List, Array
      // or Optional.
      d.schema_name = "Nullable_" + element.schema_name;
      d.qualified_name = "std::optional<" + cxx_name(element) + ">";
  }
  return d;
}

}  // namespace detail
}  // namespace zarn::core::schemas

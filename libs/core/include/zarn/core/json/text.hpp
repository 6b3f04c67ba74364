#pragma once
// JSON text: a pull reader that gives typed readers their tokens with exact positions and error
// texts, and a writer (compact, or indented by two spaces). Record readers and writers are built on
// these by the schema codecs; nothing here knows a schema type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/json/error.hpp"

namespace zarn::core::json {

class Value;

// Shortest text that reads back to the same value at the value's own precision; "0.0" for zero,
// fixed notation for decimal exponents -6..12 (f32) or -5..15 (f64), else "1e+13" style.
// The caller writes null for a value that is not finite.
std::string format_f32(float v);
std::string format_f64(double v);

// A JSON number token as the reader met it.
struct NumberToken {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;      // Unsigned
  std::int64_t i = 0;       // Signed (always negative)
  double f = 0;             // Float: a fraction, an exponent, or an integer beyond 64 bits
  std::string_view text;    // the token's bytes, for conversion at a field's own precision
};

class TextReader {
 public:
  explicit TextReader(std::string_view text);

  // The next byte after whitespace (space, tab, line feed, carriage return), or -1 at the end.
  int peek_after_whitespace();
  void eat() { ++pos_; }

  // ---- errors: the first one is kept ----
  // A message without a position yet; fix_position gives it the reader's position at that point.
  bool fail(std::string message);
  // At the reader's position / at the position of the next byte.
  bool fail_here(std::string message);
  bool fail_peek(std::string message);
  void fix_position();
  // On the way up from a failed field or element: where it stands, for the errors that name it
  // (float_range_message).
  void add_error_field(std::string_view key);
  void add_error_element(std::size_t index);
  bool failed() const { return error_.has_value(); }
  const JsonError& error() const { return *error_; }

  // ---- containers ----
  // Takes one level of the nesting budget (127 open containers); false with "recursion limit exceeded".
  bool enter_container();
  void leave_container() { ++depth_left_; }
  // Before each element of an array: whether one follows ("]" is left for end_seq). `first` is true
  // for the first call after the opening bracket.
  bool has_next_element(bool first, bool& more);
  // Before each member of an object: whether one follows ("}" is left for end_map).
  bool has_next_key(bool first, bool& more);
  // The key of the member has_next_key announced, escapes resolved; the ":" is object_colon's.
  bool read_key(std::string& key);
  bool object_colon();
  bool end_seq();
  bool end_map();

  // ---- values ----
  bool read_number_token(NumberToken& out);  // at a '-' or a digit
  // Consumes the value that stands where `expected` was wanted and fails with
  // "invalid type: <found>, expected <expected>"; always false.
  bool invalid_type(std::string_view expected);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_unsigned(std::uint64_t max, std::string_view kind, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view kind, std::int64_t& out);
  bool read_f32(float& out);
  bool read_f64(double& out);
  // For an optional: consumes a null and says so, or leaves the value for the inner reader.
  bool read_null_if_present(bool& was_null);
  // Skips one well-formed value of any depth (iteratively: no nesting budget applies).
  bool skip_value();
  // Any value, each container taking one level of the nesting budget; numbers keep their text, and a key
  // given twice in one object fails with "duplicate field `<key>`".
  bool read_value(Value& out);
  // After the top-level value: only whitespace may follow ("trailing characters").
  bool end_of_document();

  std::size_t offset() const { return pos_; }

 private:
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  bool parse_ident(std::string_view rest);
  bool parse_str(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);
  bool skip_number();
  bool number_value(NumberToken& tok, bool negative, std::size_t start);
  bool read_float(bool single, double& out, float& out32);
  JsonError at(std::size_t index, std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  std::optional<JsonError> error_;
};

class TextWriter {
 public:
  explicit TextWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void key(std::string_view k);  // before each member's value
  void end_object();
  void begin_array();
  void element();  // before each element
  void end_array();

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void f32(float v);   // null when not finite
  void f64(double v);  // null when not finite
  void string(std::string_view s);
  void raw(std::string_view text) { out_ += text; }  // a number's text as it stands

 private:
  void separator();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  std::vector<bool> first_;  // per open container: no member or element written yet
};

// JSON string syntax for a text: quotation marks, backslash escapes, \u00XX for other controls.
void append_quoted(std::string& out, std::string_view s);

}  // namespace zarn::core::json

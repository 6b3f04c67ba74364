/*
 * Turns numbers and strings into JSON text, reads JSON text piece by piece, and writes it back
 * out. The reader moves one cursor, pos_, through text_; its methods return false on failure and
 * keep the first error in error_. To read a container, a caller enters it, eats the bracket,
 * alternates has_next_element() or has_next_key() with value reads, then calls end_seq() or
 * end_map() and leaves; read_value() shows the full order. The writer keeps one flag per open
 * container in first_, from which it works out commas and indentation.
 */
#include "zarn/core/json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "zarn/core/debug_text.hpp"
#include "zarn/core/json/display.hpp"
#include "zarn/core/json/range_error.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/postcard.hpp"  // is_valid_utf8

namespace zarn::core::json {

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- number formatting ---------------------------------------------------------------------

namespace {

// Appends the shortest text of v (not zero, finite): fixed notation for decimal exponents
// fixed_min..fixed_max, else d.ddde+N. No allocation beyond the output's growth.
template <class F>
void append_float(std::string& out, F v, int fixed_min, int fixed_max) {
  // Zero is handled apart because its sign would be lost in a plain comparison: signbit() tells
  // -0.0 from 0.0.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // value. The code below only moves the decimal point and rewrites the exponent.
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;  // "-1.2345e+06"
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  const char* e_at = p;
  // Collects the digits without their point, so 1.2345e+06 gives "12345" with n = 5. The scan has
  // no other stop than the 'e', so v must be finite.
  for (; *e_at != 'e'; ++e_at) {
    if (*e_at != '.') digits[n++] = *e_at;
  }
  int e = 0;
  const char* exp_text = e_at + 1;
  const bool negative_exp = *exp_text == '-';
  for (const char* q = exp_text + 1; q < end; ++q) e = e * 10 + (*q - '0');
  if (negative_exp) e = -e;

  // e is the power of ten of the first digit, so the point belongs after digit e + 1.
  if (e >= fixed_min && e <= fixed_max) {
    // The digits end at or before the point: "12345" with e = 6 gets 6 - 5 + 1 = 2 zeros and
    // becomes 1234500.0. The ".0" keeps a whole number recognisable as a float.
    if (e >= n - 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out += ".0";
    } else if (e >= 0) {
      // The point falls inside the digits: "125" with e = 1 becomes 12.5.
      out.append(digits, static_cast<std::size_t>(e + 1));
      out += '.';
      out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
    } else {
      // Below one, -e - 1 zeros follow the point: "125" with e = -3 becomes 0.00125.
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += negative_exp ? "e-" : "e+";
  // The exponent is written without padding, so 1e-07 from to_chars becomes 1e-7. Three digits are
  // enough for a double.
  const int magnitude = negative_exp ? -e : e;
  if (magnitude >= 100) out += static_cast<char>('0' + magnitude / 100);
  if (magnitude >= 10) out += static_cast<char>('0' + magnitude / 10 % 10);
  out += static_cast<char>('0' + magnitude % 10);
}

template <class F>
std::string format_float(F v, int fixed_min, int fixed_max) {
  std::string out;
  append_float(out, v, fixed_min, fixed_max);
  return out;
}

// Takes an int so that the negative end-of-text result of peek() can be passed directly; it is
// simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Expects a finite value, as append_float() does. With these limits 1e12 is written as
// 1000000000000.0 and 1e13 as 1e+13. TextWriter::f32() uses the same limits, so change both
// together.
std::string format_f32(float v) { return format_float(v, -6, 12); }
std::string format_f64(double v) { return format_float(v, -5, 15); }

std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The limits admit any exponent, so the result is in fixed notation: 1e20 gives
  // 100000000000000000000.0. This form goes into error messages.
  return format_float(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// ---- reader ---------------------------------------------------------------------------------

TextReader::TextReader(std::string_view text) : text_(text) {}

JsonError TextReader::at(std::size_t index, std::string message) const {
  std::size_t line = 1, start_of_line = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return JsonError{std::move(message), line, index - start_of_line};
}

// The first error wins, so outer callers may report failure again without hiding the cause. The
// zero position is a placeholder for fix_position() to fill in. Returning false lets callers write
// "return fail(...)".
bool TextReader::fail(std::string message) {
  if (!error_) error_ = JsonError{std::move(message), 0, 0};
  return false;
}

// Blames the last consumed byte, as pos_ is already past it.
bool TextReader::fail_here(std::string message) {
  if (!error_) error_ = at(pos_, std::move(message));
  return false;
}

bool TextReader::fail_peek(std::string message) {
  // Blames the byte about to be read, hence one further than fail_here(). At the end of the text
  // there is no such byte, so the index stops at the size.
  if (!error_) error_ = at(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size(), std::move(message));
  return false;
}

void TextReader::add_error_field(std::string_view key) {
  if (error_) prefix_field_path(error_->message, key);
}

void TextReader::add_error_element(std::size_t index) {
  if (error_) prefix_element_path(error_->message, index);
}

void TextReader::fix_position() {
  // Leaves an error that already has a position alone, so the place nearest the cause is kept.
  // Call it before pos_ moves on.
  if (error_ && !error_->has_position()) error_ = at(pos_, std::move(error_->message));
}

int TextReader::peek_after_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // The whitespace stays consumed but the returned byte does not. The cast keeps bytes from 0x80
    // up positive, so they can't be mistaken for the -1 that marks the end.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool TextReader::enter_container() {
  // The container that would bring the budget to 0 is refused, so a budget of 128 allows 127 open
  // at once. The failed attempt gives its unit back, so leave_container() must be called only
  // after success.
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail_peek("recursion limit exceeded");
  }
  return true;
}

// Reports through more whether an element follows; the return value tells only whether the syntax
// holds. The closing bracket is left for end_seq(), while a comma is consumed so that the cursor
// stands at the next value.
bool TextReader::has_next_element(bool first, bool& more) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing a list");
  more = c != ']';
  if (!more || first) return true;
  if (c != ',') return fail_peek("expected `,` or `]`");
  eat();
  const int next = peek_after_whitespace();
  // After a comma a value must come, so "[1,]" is refused here instead of being taken as the end
  // of the list.
  if (next == ']') return fail_peek("trailing comma");
  if (next < 0) return fail_peek("EOF while parsing a value");
  return true;
}

// Works like has_next_element(), but when more is true it also guarantees that the cursor is at a
// quotation mark, which read_key() relies on.
bool TextReader::has_next_key(bool first, bool& more) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing an object");
  more = c != '}';
  if (!more) return true;
  if (first) return c == '"' ? true : fail_peek("key must be a string");
  if (c != ',') return fail_peek("expected `,` or `}`");
  eat();
  const int next = peek_after_whitespace();
  if (next == '"') return true;
  if (next == '}') return fail_peek("trailing comma");
  if (next < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool TextReader::read_key(std::string& key) {
  eat();  // the opening quotation mark
  // parse_str() appends, so a key string reused between members has to be emptied first.
  key.clear();
  return parse_str(key);
}

bool TextReader::object_colon() {
  const int c = peek_after_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// Besides closing a finished list, this catches a caller that stopped reading too early: with
// elements left over, the next byte is a comma and the result is "trailing characters", or
// "trailing comma" if the bracket follows at once.
bool TextReader::end_seq() {
  const int c = peek_after_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek_after_whitespace() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool TextReader::end_map() {
  const int c = peek_after_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// Call after the outermost value. Whitespace may follow it, anything else is an error.
bool TextReader::end_of_document() {
  if (peek_after_whitespace() >= 0) return fail_peek("trailing characters");
  return true;
}

// Checks the remainder of a literal whose first letter the caller has eaten, such as "ull" for
// null. A wrong byte is consumed before the error is made, so the position points at it. What
// follows the literal is left for the caller's next step to judge.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool TextReader::decode_hex(std::uint16_t& out) {
  // The subtraction can't wrap, since pos_ does not exceed the size. With too few bytes left the
  // cursor jumps to the end, so that the error is placed there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_ + static_cast<std::size_t>(i)];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // A bad digit is only remembered, so that the four bytes are consumed first and the error
    // position is the same whichever digit is wrong. out is set only on success.
    if (d < 0) ok = false;
    v = static_cast<std::uint16_t>((v << 4) | (d < 0 ? 0 : d));
  }
  pos_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = v;
  return true;
}

namespace {
// Encodes a code point in one to four bytes: the first byte carries the length and the top bits,
// the others six bits each. For 0x20AC this gives E2 82 AC. Surrogates must be excluded
// beforehand, as parse_escape() does.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

bool TextReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  // A trailing surrogate can't come first. Any other value outside the leading range D800..DBFF is
  // a complete code point.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate: a trailing one must follow as a second escape.
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
  if (text_[pos_++] != '\\') return fail_here("unexpected end of hex escape");
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
  if (text_[pos_++] != 'u') return fail_here("unexpected end of hex escape");
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Each half carries ten bits, offset by 0x10000. For D83D DE00: 0x3D << 10 is 0xF400, with 0x200
  // added in it is 0xF600, and the result is 0x1F600.
  push_utf8(out, (((static_cast<std::uint32_t>(n) - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
  return true;
}

// Expects the cursor just after the opening quotation mark and leaves it after the closing one.
// Plain stretches are copied in one piece, broken only by escapes. Scanning by bytes works because
// no byte of a multi-byte UTF-8 character equals a quotation mark, backslash or control character.
bool TextReader::parse_str(std::string& out) {
  std::size_t start = pos_;
  while (true) {
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    out.append(text_.substr(start, pos_ - start));
    ++pos_;
    if (c == '"') break;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
    // The next stretch begins after the escape, whose decoded form is already in out.
    start = pos_;
  }
  // The check covers the whole of out, including what it held before the call, so callers pass an
  // empty string. An encoding error is placed at the end of the string, not at the bad byte.
  if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()})) {
    return fail_here("invalid unicode code point");
  }
  return true;
}

bool TextReader::number_value(NumberToken& tok, bool negative, std::size_t start) {
  // At entry pos_ is at the first digit (after a '-').
  std::uint64_t significand = 0;
  bool overflow = false;
  const int first = peek();
  if (first < 0) return fail_here("invalid number");
  ++pos_;
  if (first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so the sum never wraps. The largest value, 18446744073709551615,
      // still fits: its last digit 5 gives the limit 1844674407370955161, equal to the digits so
      // far. A last 6 lowers the limit by one and sets overflow.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  // An integer too large for 64 bits is not an error; it continues as a float, and the partial
  // significand is no longer used.
  bool is_float = overflow;
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail_peek(peek() < 0 ? "EOF while parsing a value" : "invalid number");
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return fail_here("invalid number");
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  // The token's text is a view into the input, sign included, so it is valid only as long as the
  // input is.
  tok.text = text_.substr(start, pos_ - start);
  if (!is_float) {
    if (!negative) {
      tok.kind = NumberToken::Kind::Unsigned;
      tok.u = significand;
      return true;
    }
    // The negative range reaches one further than the positive, to 9223372036854775808. Anything
    // beyond falls through to the float case.
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      tok.kind = NumberToken::Kind::Signed;
      // Negates in unsigned arithmetic, because the smallest value has no positive counterpart in
      // int64_t. "-0" becomes an unsigned zero, so a Signed token is always below zero.
      tok.i = significand == 0 ? 0 : static_cast<std::int64_t>(0 - significand);
      if (significand == 0) {
        tok.kind = NumberToken::Kind::Unsigned;
        tok.u = 0;
      }
      return true;
    }
  }
  tok.kind = NumberToken::Kind::Float;
  double d = 0;
  auto res = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero of that sign.
    if (std::isinf(std::strtod(std::string(tok.text).c_str(), nullptr))) return fail_here("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  tok.f = d;
  return true;
}

bool TextReader::read_number_token(NumberToken& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  return number_value(out, negative, start);
}

// Builds the error for a value of the wrong kind and always returns false. A scalar is read in
// full so that the message can quote it, and if it is malformed, its own syntax error is reported
// instead. Lists and objects are only named, not read. Whitespace must already be skipped.
bool TextReader::invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      found = "string " + debug_quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      NumberToken tok;
      if (!read_number_token(tok)) return false;
      if (tok.kind == NumberToken::Kind::Unsigned) found = "integer `" + std::to_string(tok.u) + "`";
      else if (tok.kind == NumberToken::Kind::Signed) found = "integer `" + std::to_string(tok.i) + "`";
      else found = "floating point `" + display_float(tok.f) + "`";
    }
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
  fix_position();
  return false;
}

bool TextReader::read_bool(bool& out) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't' || c == 'f') {
    eat();
    if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }
  return invalid_type("a boolean");
}

bool TextReader::read_string(std::string& out) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return invalid_type("a string");
  eat();
  out.clear();
  return parse_str(out);
}

// kind is the type name used in messages. out is written only on success. A Signed token is
// negative and therefore refused without a comparison, while an integer above 64 bits arrives as a
// Float and is reported as a wrong type, not a wrong value.
bool TextReader::read_unsigned(std::uint64_t max, std::string_view kind, std::uint64_t& out) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(kind);
  NumberToken tok;
  if (!read_number_token(tok)) return false;
  switch (tok.kind) {
    case NumberToken::Kind::Unsigned:
      if (tok.u <= max) {
        out = tok.u;
        return true;
      }
      fail("invalid value: integer `" + std::to_string(tok.u) + "`, expected " + std::string(kind));
      break;
    case NumberToken::Kind::Signed:
      fail("invalid value: integer `" + std::to_string(tok.i) + "`, expected " + std::string(kind));
      break;
    case NumberToken::Kind::Float:
      fail("invalid type: floating point `" + display_float(tok.f) + "`, expected " + std::string(kind));
      break;
  }
  fix_position();
  return false;
}

bool TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view kind, std::int64_t& out) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(kind);
  NumberToken tok;
  if (!read_number_token(tok)) return false;
  switch (tok.kind) {
    case NumberToken::Kind::Unsigned:
      // The cast needs max to be non-negative. Each token kind needs one bound only: unsigned
      // values can't be below min, signed ones are negative and can't exceed max. For -128..127,
      // 200 fails here and -200 fails against min.
      if (tok.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(tok.u);
        return true;
      }
      fail("invalid value: integer `" + std::to_string(tok.u) + "`, expected " + std::string(kind));
      break;
    case NumberToken::Kind::Signed:
      if (tok.i >= min) {
        out = tok.i;
        return true;
      }
      fail("invalid value: integer `" + std::to_string(tok.i) + "`, expected " + std::string(kind));
      break;
    case NumberToken::Kind::Float:
      fail("invalid type: floating point `" + display_float(tok.f) + "`, expected " + std::string(kind));
      break;
  }
  fix_position();
  return false;
}

bool TextReader::read_float(bool single, double& out, float& out32) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(single ? "f32" : "f64");
  NumberToken tok;
  if (!read_number_token(tok)) return false;
  const auto double_value = [&] {
    double d = tok.f;
    // Integer tokens don't fill tok.f, so their digits are converted here from the text.
    if (tok.kind != NumberToken::Kind::Float) std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), d);
    return d;
  };
  if (!single) {
    out = double_value();
    return true;
  }
  // Rounded once, from the decimal text straight to single precision. Too small a magnitude reads as zero of
  // its sign; too large a one is refused, as the infinity it would read as could not be written back.
  auto res = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), out32);
  if (res.ec == std::errc::result_out_of_range) {
    const double d = double_value();
    // Here out32 has not been set, and the double tells the two cases apart: 1e39 exceeds the
    // largest float and is refused, 1e-50 is narrowed to zero.
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
      fail(float_range_message(tok.text, "f32"));
      fix_position();
      return false;
    }
    out32 = static_cast<float>(d);
  }
  return true;
}

bool TextReader::read_f32(float& out) {
  double d = 0;
  return read_float(true, d, out);
}

bool TextReader::read_f64(double& out) {
  float unused = 0;
  return read_float(false, out, unused);
}

// Returning true means no error, not that a null was found; was_null tells that. Any other value,
// or the end of the text, is left for the next read to handle.
bool TextReader::read_null_if_present(bool& was_null) {
  was_null = false;
  if (peek_after_whitespace() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// Applies the same checks as a real read, so 1e400 is an error even in a value that is skipped.
bool TextReader::skip_number() {
  NumberToken tok;
  return read_number_token(tok);
}

// Walks one value with a loop instead of recursion, so nesting uses heap memory, not the call
// stack. The outer loop takes a scalar or an opening bracket; the inner one closes containers
// until another value is due or the stack is empty. Strings are still decoded and checked.
bool TextReader::skip_value() {
  // Open containers as a stack of their brackets; values are skipped without any nesting budget.
  std::vector<char> stack;
  while (true) {
    int c = peek_after_whitespace();
    if (c < 0) return fail_peek("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '"': {
        eat();
        std::string ignored;
        if (!parse_str(ignored)) return false;
        break;
      }
      case '[':
      case '{':
        eat();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        if (!skip_number()) return false;
    }
    // After a value (or an opening bracket): close what ends here, then find the next value.
    bool accept_comma = !opened;
    while (true) {
      if (stack.empty()) return true;
      const char frame = stack.back();
      c = peek_after_whitespace();
      // A comma counts only after a finished value, so "[,1]" is refused. Right after an opening
      // bracket either the matching closer or a first value may come.
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      // After a finished value neither a comma nor the right closer was found. Just after an
      // opening bracket this is no error: the byte starts the first value or key.
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // The stack can't be empty here, as that case returned above. In an object the key and colon
    // are consumed now, so the outer loop again starts at a value.
    if (stack.back() == '{') {
      c = peek_after_whitespace();
      if (c < 0) return fail_peek("EOF while parsing an object");
      if (c != '"') return fail_peek("key must be a string");
      eat();
      std::string ignored;
      if (!parse_str(ignored) || !object_colon()) return false;
    }
  }
}

// Reads one value of any kind, calling itself for nested ones. out is assigned only once the value
// is complete, so a failed list or object leaves it as it was.
bool TextReader::read_value(Value& out) {
  const int c = peek_after_whitespace();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
    out = Value();
    return true;
  }
  if (c == 't' || c == 'f') {
    bool b = false;
    if (!read_bool(b)) return false;
    out = Value(b);
    return true;
  }
  if (c == '"') {
    std::string s;
    if (!read_string(s)) return false;
    out = Value(std::move(s));
    return true;
  }
  if (c != '[' && c != '{') {
    if (c != '-' && !is_digit(c)) return fail_peek("expected value");
    NumberToken tok;
    if (!read_number_token(tok)) return false;
    // Keeps the token's text instead of a converted number, so 1.50 stays 1.50 when written again.
    out = Value::number(std::string(tok.text));
    return true;
  }
  // Comes before eat() so that a depth error points at the bracket, and returns directly because a
  // refused container has taken nothing from the budget.
  if (!enter_container()) return false;
  eat();
  bool ok = true, more = true;
  if (c == '[') {
    Array a;
    for (bool first = true; ok; first = false) {
      ok = has_next_element(first, more);
      if (!ok || !more) break;
      ok = read_value(a.emplace_back());
    }
    ok = ok && end_seq();
    if (ok) out = Value(std::move(a));
  } else {
    Object o;
    std::string key;
    for (bool first = true; ok; first = false) {
      // read_key() runs only if a key follows, as it eats a byte without looking at it.
      ok = has_next_key(first, more) && (!more || read_key(key));
      if (!ok || !more) break;
      // Checked before the value is read, so the error is placed at the second key. In
      // {"a":1,"a":2} that is the end of the second "a".
      if (o.contains(key)) {
        fail("duplicate field `" + key + "`");
        fix_position();
        ok = false;
        break;
      }
      Value member;
      ok = object_colon() && read_value(member);
      if (ok) o.emplace(std::move(key), std::move(member));
    }
    ok = ok && end_map();
    if (ok) out = Value(std::move(o));
  }
  // Reached on success and on failure alike, so the depth budget is restored in both cases.
  leave_container();
  return ok;
}

// ---- writer ---------------------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Going through unsigned char matters: as signed values, bytes from 0x80 up would pass for
  // control characters. They are copied unchanged, so UTF-8 text stays readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void TextWriter::newline_indent() {
  out_ += '\n';
  // Two spaces for each container still open, so the depth must be updated before this call.
  out_.append(first_.size() * 2, ' ');
}

// Runs before each key or array element. At the top level there is nothing to separate. Otherwise
// a comma is written unless this is the container's first entry, and the flag is then cleared.
void TextWriter::separator() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (pretty_) newline_indent();
}

void TextWriter::begin_object() {
  out_ += '{';
  first_.push_back(true);
}

// Writes the separator, the name and the colon. The caller must write exactly one value next;
// value methods add no separator of their own.
void TextWriter::key(std::string_view k) {
  separator();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void TextWriter::end_object() {
  // The flag is still true if no key was written, which gives "{}" on one line. Popping comes
  // before the indent, so that the bracket lines up with the parent level.
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
}

void TextWriter::begin_array() {
  out_ += '[';
  first_.push_back(true);
}

// Must be called before each array value, scalar or container, as key() is in an object.
void TextWriter::element() { separator(); }

void TextWriter::end_array() {
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
}

void TextWriter::unsigned_integer(std::uint64_t v) {
  // The longest results have 20 characters, 18446744073709551615 and, below, -9223372036854775808,
  // so the buffer can't be too small. to_chars adds no terminating null, hence the append by
  // range.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void TextWriter::signed_integer(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void TextWriter::f32(float v) {
  // JSON has no notation for NaN or infinity, so they are written as null, which also meets the
  // finite precondition of append_float().
  if (!std::isfinite(v)) return null();
  append_float(out_, v, -6, 12);
}

void TextWriter::f64(double v) {
  if (!std::isfinite(v)) return null();
  append_float(out_, v, -5, 15);
}

void TextWriter::string(std::string_view s) { append_quoted(out_, s); }

}  // namespace zarn::core::json

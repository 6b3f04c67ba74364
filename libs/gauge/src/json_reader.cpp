/*
 * Turns JSON text into a Value tree in one forward pass, with no separate tokenizer. parse hands
 * the text to a Parser, whose cursor pos_ is shared by the mutually recursive steps for values,
 * objects, arrays, strings and numbers. A step that fails stores a message with its position and
 * returns false, and its callers pass that false straight up, so the first error ends the parse.
 * The Parser only views the text, while the resulting tree owns its strings.
 */
#include "json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <system_error>

namespace zarn::gauge::json {
namespace {

// Deeper nesting than any document of ours is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

// Unlike std::isdigit, this ignores the locale and accepts a negative char without undefined
// behaviour.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> run() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != text_.size()) return std::unexpected("trailing characters" + location(text_, pos_));
    return v;
  }

 private:
  // The result is false in every case, so a step can return it directly. The position may lie
  // before pos_, to point at the start of a bad token.
  bool fail(std::string what, std::size_t at) {
    error_ = std::move(what) + location(text_, at);
    return false;
  }

  bool eof() const { return pos_ >= text_.size(); }
  // Reads without a bounds check, so eof() must have been tested first.
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // substr clips at the end of the text, so a cut-off "tr" merely compares unequal. The character
  // after the word is left to the caller: "truex" fails there as trailing text or a missing
  // separator.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected value", pos_);
    pos_ += word.size();
    return true;
  }

  // depth counts the containers around this value. An outermost array runs at depth 1, so 128
  // nested levels pass and the 129th is refused.
  bool value(Value& out, int depth) {
    if (eof()) return fail("EOF while parsing a value", pos_);
    out.offset = pos_;
    switch (peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': out.kind = Value::Kind::String; return string(out.string);
      case 't': out.kind = Value::Kind::Boolean; out.boolean = true; return literal("true");
      case 'f': out.kind = Value::Kind::Boolean; return literal("false");
      case 'n': out.kind = Value::Kind::Null; return literal("null");
      // Any other character lands here too; number reports "expected value" unless it finds a
      // digit, with or without a leading minus.
      default: out.kind = Value::Kind::Number; return number(out.number);
    }
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    out.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    // The empty object is settled before the loop, because the loop demands a key on each round.
    // That is also what refuses the trailing comma in {"a":1,}.
    if (!eof() && peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (eof()) return fail("EOF while parsing an object", pos_);
      if (peek() != '"') return fail("key must be a string", pos_);
      Member m;
      m.offset = pos_;
      if (!string(m.key)) return false;
      if (out.find(m.key) != nullptr) return fail("duplicate field `" + m.key + "`", m.offset);
      skip_ws();
      if (eof() || peek() != ':') return fail("expected `:`", pos_);
      ++pos_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      out.members.push_back(std::move(m));
      skip_ws();
      if (eof()) return fail("EOF while parsing an object", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `}`", pos_);
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded", pos_);
    out.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (!eof() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      Value item;
      // After a trailing comma, as in [1,], this meets the closing bracket and fails with
      // "expected value".
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("expected `,` or `]`", pos_);
    }
  }

  // Walks the JSON grammar before converting, since from_chars alone would also take forms such as
  // "1." or "inf".
  bool number(double& out) {
    const std::size_t start = pos_;
    if (!eof() && peek() == '-') ++pos_;
    if (eof() || !is_digit(peek())) return fail("expected value", start);
    // A leading zero ends the integer part, so in 01 the cursor stops before the 1 and the caller
    // refuses what is left.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && peek() == '.') {
      ++pos_;
      if (eof() || !is_digit(peek())) return fail("invalid number", pos_);
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof() || !is_digit(peek())) return fail("invalid number", pos_);
      while (!eof() && is_digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    auto [end, ec] = std::from_chars(first, last, out);
    // from_chars reports 1e999 and 1e-999 alike and leaves out untouched. strtod separates them,
    // giving infinity for the first and zero for the second; it needs a terminated string, hence
    // the copy.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest small value; only overflow is refused.
      const double v = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(v)) return fail("number out of range", start);
      out = v;
    } else if (ec != std::errc() || end != last) {
      return fail("invalid number", start);
    }
    return true;
  }

  // The cursor moves only on success. The unsigned subtraction cannot wrap, because pos_ never
  // passes the end of the text.
  std::optional<std::uint32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      v <<= 4;
      if (is_digit(c)) v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    pos_ += 4;
    return v;
  }

  // Picks the shortest encoding for the code point: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the
  // bytes C3 A9. Surrogates must be resolved before the call.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends to out, so out must come in empty, with the cursor on the opening quote.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      if (eof()) return fail("EOF while parsing a string", pos_);
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string", pos_);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      // Remembers the backslash, so that escape errors point at it and not at the characters after
      // it.
      const std::size_t esc = pos_++;
      if (eof()) return fail("EOF while parsing a string", pos_);
      switch (text_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return fail("invalid \\u escape", esc);
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate", esc);
            pos_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return fail("invalid surrogate pair", esc);
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp < 0xE000) {
            return fail("lone trailing surrogate", esc);
          }
          append_utf8(out, *cp);
          break;
        }
        default: return fail("invalid escape", esc);
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// The pointer refers into members and lasts only until that vector changes. A value that is not an
// object has no members when it comes from parse, so the result is null.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return "a boolean";
    case Value::Kind::Number: return "a number";
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

std::string location(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace zarn::gauge::json

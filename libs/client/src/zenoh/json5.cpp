#include "json5.hpp"

#include <cctype>
#include <fmt/format.h>

namespace zarn::client::zenoh::json5 {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::expected<Value, std::string> document() {
    auto v = value(0);
    if (!v) return v;
    skip_space();
    if (unterminated_comment_ || pos_ != t_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  // Where a person reading the text finds the fault: lines and columns from 1.
  std::unexpected<std::string> fail(std::string_view what) const {
    // A comment left open swallowed the rest: that is the fault, where it opened.
    const std::size_t at = unterminated_comment_ ? comment_start_ : pos_;
    if (unterminated_comment_) what = "unterminated comment";
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {}, column {}", what, line, column));
  }
  // White space and comments, which configuration files carry.
  void skip_space() {
    for (;;) {
      while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
      if (t_.substr(pos_).starts_with("//")) {
        auto end = t_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? t_.size() : end;
      } else if (t_.substr(pos_).starts_with("/*")) {
        auto end = t_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          unterminated_comment_ = true;
          comment_start_ = pos_;
          pos_ = t_.size();
          return;
        }
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }
  bool take(char c) {
    skip_space();
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::expected<Value, std::string> value(int depth) {
    if (depth > 16) return fail("nesting too deep");
    skip_space();
    if (pos_ == t_.size()) return fail("missing value");
    char c = t_[pos_];
    if (c == '[') return list(depth);
    if (c == '{') return object(depth);
    if (c == '"' || c == '\'') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      Value v;
      v.kind = Value::Kind::String;
      v.string = std::move(*s);
      return v;
    }
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return integer();
    std::size_t start = pos_;
    auto word = identifier();
    Value v;
    if (word == "true" || word == "false") {
      v.kind = Value::Kind::Bool;
      v.boolean = word == "true";
      return v;
    }
    if (word == "null") return v;
    pos_ = start;
    return fail("unexpected character");
  }

  std::expected<Value, std::string> integer() {
    bool negative = t_[pos_] == '-';
    if (t_[pos_] == '-' || t_[pos_] == '+') ++pos_;
    std::size_t start = pos_;
    std::int64_t n = 0;
    while (pos_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) {
      if (n > (INT64_MAX - 9) / 10) return fail("number out of range");
      n = n * 10 + (t_[pos_++] - '0');
    }
    if (pos_ == start) return fail("missing digits");
    if (pos_ < t_.size() && (t_[pos_] == '.' || t_[pos_] == 'e' || t_[pos_] == 'E')) return fail("not an integer");
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = negative ? -n : n;
    return v;
  }

  std::expected<std::string, std::string> string() {
    char quote = t_[pos_++];
    std::string out;
    while (pos_ < t_.size() && t_[pos_] != quote) {
      char c = t_[pos_++];
      if (c == '\\') {
        if (pos_ == t_.size()) break;
        char e = t_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          default: out += e; break;  // \" \' \\ \/
        }
      } else {
        out += c;
      }
    }
    if (pos_ == t_.size()) return fail("unterminated string");
    ++pos_;
    return out;
  }

  std::string identifier() {
    std::size_t start = pos_;
    while (pos_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[pos_])) || t_[pos_] == '_')) ++pos_;
    return std::string(t_.substr(start, pos_ - start));
  }

  std::expected<Value, std::string> list(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::List;
    while (!take(']')) {
      auto item = value(depth + 1);
      if (!item) return item;
      v.list.push_back(std::move(*item));
      if (take(']')) break;
      if (!take(',')) return fail("expected ',' or ']'");
    }
    return v;
  }

  std::expected<Value, std::string> object(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Object;
    while (!take('}')) {
      skip_space();
      std::string key;
      if (pos_ < t_.size() && (t_[pos_] == '"' || t_[pos_] == '\'')) {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        key = std::move(*s);
      } else {
        key = identifier();
        if (key.empty()) return fail("expected a key");
      }
      if (!take(':')) return fail("expected ':'");
      auto item = value(depth + 1);
      if (!item) return item;
      if (!v.object.emplace(key, std::move(*item)).second) return fail("duplicate key");
      if (take('}')) break;
      if (!take(',')) return fail("expected ',' or '}'");
    }
    return v;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  bool unterminated_comment_ = false;
  std::size_t comment_start_ = 0;
};

void write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Value::Kind::Integer: out += std::to_string(v.integer); return;
    case Value::Kind::String:
      out += '"';
      for (char c : v.string) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else {
          out += c;
        }
      }
      out += '"';
      return;
    case Value::Kind::List:
      out += '[';
      for (std::size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ',';
        write(out, v.list[i]);
      }
      out += ']';
      return;
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.object) {
        if (!first) out += ',';
        first = false;
        Value key;
        key.kind = Value::Kind::String;
        key.string = k;
        write(out, key);
        out += ':';
        write(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string to_text(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace zarn::client::zenoh::json5

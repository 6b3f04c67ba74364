/*
 * Parses JSON text into a Value tree, writes such trees back, and looks up nested members. parse()
 * lets the nlohmann parser send events to a Builder, which assembles the tree on a stack and stops
 * the parse by returning false. A byte counter is shared between the input iterator and the
 * Builder, so that a repeated key can be given a position. dump() goes the other way, walking the
 * tree with write_value() into a TextWriter.
 */
#include "zarn/core/json/value.hpp"

// GCC 12 reports moves of std::variant alternatives as maybe-uninitialized (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <zarn/nlohmann_json.hpp>

#include <charconv>
#include <iterator>
#include <optional>

#include "zarn/core/json/text.hpp"

namespace zarn::core::json {
namespace {

constexpr std::size_t kMaxDepth = 127;  // open containers a document may nest

// Builds a Value from the parser's events. Numbers keep their digits: floats arrive with their
// token text, integers are written back in decimal, which is exactly what the document held.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // consumed is held by reference and changes during the parse, so the counter must outlive the
  // Builder.
  Builder(bool unique_keys, const std::size_t& consumed) : unique_keys_(unique_keys), consumed_(consumed) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override { return put(Value::number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value::number(std::to_string(v))); }
  bool number_float(number_float_t, const string_t& text) override { return put(Value::number(text)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  // Required by the interface; JSON text has no binary values.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value(Object{})); }
  bool key(string_t& k) override {
    // Members are added as soon as their value is complete, so the object already holds the
    // earlier keys when the next one arrives.
    if (unique_keys_ && stack_.back().as_object().contains(k)) {
      duplicate_ = k;
      error_position_ = consumed_;  // just after the key's closing quotation mark
      return false;
    }
    // The name waits here until put() receives its value, which may be a whole nested container
    // later.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position_ = position;
    message_ = ex.what();
    return false;
  }

  // Complete only if the parse succeeded. After a failure, the members below tell parse() which
  // cause to report.
  Value result;
  bool too_deep = false;
  std::optional<std::string> duplicate_;
  std::size_t error_position_ = 0;
  std::string message_;

 private:
  // Places a finished value where it belongs: as the result if nothing is open, else in the
  // innermost container.
  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().as_array().push_back(std::move(v));
    } else {
      stack_.back().as_object().insert_or_assign(keys_.back(), std::move(v));  // a repeated key: the last wins
    }
    return true;
  }
  bool open(Value container) {
    // Tested before pushing, so 127 containers may be open and the 128th stops the parse.
    if (stack_.size() == kMaxDepth) {
      too_deep = true;
      return false;
    }
    stack_.push_back(std::move(container));
    // Arrays get a key slot too, though they don't use it. This keeps both stacks the same height,
    // so keys_.back() belongs to stack_.back().
    keys_.emplace_back();
    return true;
  }
  // The container must leave the stack before put(), which then sees its parent. In {"a":[1]},
  // closing the list uncovers the object and its waiting key "a", and the list is stored there.
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  bool unique_keys_;
  const std::size_t& consumed_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// The parser reads through this iterator so that the builder knows how far it got: the parser's own
// position reaches only its error callback.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* start, std::size_t* consumed)
      : at_(at), start_(start), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *consumed_ = static_cast<std::size_t>(++at_ - start_);
    return *this;
  }
  // Advances through the prefix form, so this way of stepping is counted as well.
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* start_;
  std::size_t* consumed_;
};

JsonError positioned(std::string_view text, std::size_t index, std::string message) {
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return JsonError{std::move(message), line, index > start ? index - start : 0};
}

}  // namespace

Value::Value(std::nullptr_t) {}
Value::Value(bool b) : v_(b) {}
Value::Value(Number n) : v_(std::move(n)) {}
Value::Value(std::string s) : v_(std::move(s)) {}
// Without this overload a string literal would become a bool, since the built-in pointer
// conversion is preferred to building a std::string. s must not be null.
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Recurses once per nesting level. element() or key() comes before each nested value, because the
// writer places commas only there. A number's stored text is passed on as it is, so its digits
// don't change.
void write_value(TextWriter& w, const Value& v) {
  if (v.is_null()) {
    w.null();
  } else if (v.is_bool()) {
    w.boolean(v.as_bool());
  } else if (v.is_number()) {
    w.raw(v.as_number().text);
  } else if (v.is_string()) {
    w.string(v.as_string());
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v.as_array()) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
  } else {
    w.begin_object();
    for (const auto& [k, e] : v.as_object()) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  }
}

std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options) {
  std::size_t consumed = 0;
  Builder builder(options.unique_keys, consumed);
  const char* start = text.data();
  const bool ok = nlohmann::json::sax_parse(CountingIterator(start, start, &consumed),
                                            CountingIterator(start + text.size(), start, &consumed), &builder);
  if (ok) return std::move(builder.result);
  // The Builder's own reasons are checked first, since stopping from open() or key() leaves
  // message_ unset. The depth error carries no position.
  if (builder.too_deep) return std::unexpected(JsonError{"recursion limit exceeded", 0, 0});
  if (builder.duplicate_) {
    return std::unexpected(positioned(text, builder.error_position_, "duplicate field `" + *builder.duplicate_ + "`"));
  }
  // The parser's own text after its "[json.exception...] " tag and position, ours instead.
  std::string message = builder.message_;
  if (auto colon = message.find(": "); colon != std::string::npos) message = message.substr(colon + 2);
  return std::unexpected(positioned(text, builder.error_position_, std::move(message)));
}

// Follows the keys one object at a time and returns a pointer into v, so v must outlive its use. A
// missing key or a non-object on the way gives nullptr, whereas a member that is JSON null gives a
// pointer to it. No keys at all gives v itself.
const Value* find_path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = &v;
  for (std::string_view k : keys) {
    if (!at->is_object()) return nullptr;
    const auto it = at->as_object().find(k);
    if (it == at->as_object().end()) return nullptr;
    at = &it->second;
  }
  return at;
}

std::string dump(const Value& v, bool pretty) {
  std::string out;
  // The writer appends to out, so the text is complete once write_value() returns.
  TextWriter w(out, pretty);
  write_value(w, v);
  return out;
}

}  // namespace zarn::core::json

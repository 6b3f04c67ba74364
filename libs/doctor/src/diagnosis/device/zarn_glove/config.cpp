// The glove configuration is read through nlohmann's SAX interface rather than into a JSON value first, so that a
// key given twice is seen (a value would keep only one) and number texts convert straight to float.
#include "zarn/doctor/diagnosis/device/zarn_glove/config.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <zarn/nlohmann_json.hpp>

#include "diagnosis/f32_text.hpp"

namespace zarn::doctor {
namespace {

// The position of a key in keys is its field number: emf_slot and tactile_slot turn that number
// into a member, and a JSON array fills fields in the same order. Reordering keys without the slot
// functions would write values to the wrong fields.
struct SectionShape {
  std::string_view name;  // as the reader's messages name the record
  std::vector<std::string_view> keys;
};

// Field 0 must stay emf and field 1 tactile, because open and expected_here test the number 0 to
// tell the two sections apart.
const SectionShape kRecordShape{"ZarnGloveConfig", {"emf", "tactile"}};
const SectionShape kEmfShape{"EmfConfig", {"amp_low", "fail_ratio"}};
const SectionShape kTactileShape{"TactileConfig",
                                 {"high_threshold", "low_threshold", "outlier_threshold", "persist_min_ratio",
                                  "stuck_eps_std", "bad_line_threshold"}};

float* emf_slot(EmfConfig& c, std::size_t i) { return i == 0 ? &c.amp_low : &c.fail_ratio; }
// The pointers follow the order of kTactileShape.keys, and i must be below 6. Callers get i from
// index_of or from the bounds check in take_slot, so it stays in range.
float* tactile_slot(TactileConfig& c, std::size_t i) {
  std::array<float*, 6> slots = {&c.high_threshold,    &c.low_threshold,  &c.outlier_threshold,
                                 &c.persist_min_ratio, &c.stuck_eps_std,  &c.bad_line_threshold};
  return slots[i];
}

// Receives parser events and writes numbers straight into the config. Each open record or section
// has a Frame on stack_, while a value under an unknown key is only counted through skipping_. A
// handler that returns false stops the parse, and error_ then holds the reason.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(ZarnGloveConfig& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(v ? "boolean `true`" : "boolean `false`"); }
  // The parser passes no source text for integers, so the text for messages is rebuilt from the
  // value.
  bool number_integer(number_integer_t v) override { return number(static_cast<float>(v), std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<float>(v), std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override {
    // strtof rounds the decimal text to the nearest float once, and gives an infinity past the float range.
    return number(std::strtof(text.c_str(), nullptr), text);
  }
  bool string(string_t& v) override { return scalar(fmt::format("string \"{}\"", v)); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The duplicate test comes before the lookup, so an unknown key given twice fails too. Keys
  // inside a skipped value are not tracked, so repeats there pass.
  bool key(string_t& k) override {
    if (skipping_ > 0) return true;
    Frame& f = stack_.back();
    if (!f.seen.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    f.field = index_of(*f.shape, k);  // none: an unknown key, whose value is skipped
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

 private:
  enum class Kind { record, emf, tactile };
  // One open object or array. Both JSON forms are accepted for the record and its sections: an
  // object finds fields by key, an array by position.
  struct Frame {
    Kind kind;
    const SectionShape* shape;
    bool array;
    std::size_t next_index = 0;          // arrays: the next value's field
    std::optional<std::size_t> field;    // objects: the field of the key just read
    std::set<std::string, std::less<>> seen;
  };

  static std::optional<std::size_t> index_of(const SectionShape& shape, std::string_view key) {
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (shape.keys[i] == key) return i;
    }
    return std::nullopt;
  }

  // Returns false so that a handler can record the message and stop the parse in one return
  // statement.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The field the next value fills, after its position is taken; none: the value is skipped. Fails on a value
  // past an array's last field.
  std::expected<std::optional<std::size_t>, bool> take_slot() {
    Frame& f = stack_.back();
    // Clearing the field makes each key serve one value.
    if (!f.array) return std::exchange(f.field, std::nullopt);
    // For an emf array [0.5, 0.2, 1] the first two values take fields 0 and 1; the third finds
    // next_index 2 equal to the key count and fails. A shorter array is accepted and leaves the
    // remaining fields as they were.
    if (f.next_index >= f.shape->keys.size()) {
      return std::unexpected(fail(fmt::format("trailing value in {}: expected at most {} values", f.shape->name,
                                              f.shape->keys.size())));
    }
    return f.next_index++;
  }

  // What a section slot of the record (or the record itself) expects, for the messages.
  std::string_view expected_here(const std::optional<std::size_t>& slot) const {
    // While a record is on top, slot must hold a value; scalar and number return earlier when it
    // is empty.
    if (stack_.empty()) return "struct ZarnGloveConfig";
    if (stack_.back().kind == Kind::record) return *slot == 0 ? "struct EmfConfig" : "struct TactileConfig";
    return "f32";
  }

  // Handles the values that can fill no field at all. The slot is taken first, so one value too
  // many in an array is reported as trailing rather than as a wrong type, and any type is accepted
  // under an unknown key.
  bool scalar(std::string got) {
    if (skipping_ > 0) return true;
    std::optional<std::size_t> slot;
    if (!stack_.empty()) {
      auto s = take_slot();
      if (!s) return false;
      if (!*s) return true;  // an unknown key's value
      slot = *s;
    }
    return fail(fmt::format("invalid type: {}, expected {}", got, expected_here(slot)));
  }

  // Stores the value only inside a section. At the top level or directly in the record a number is
  // a type error, since a struct belongs there.
  bool number(float value, const std::string& text) {
    if (skipping_ > 0) return true;
    if (stack_.empty()) return fail(fmt::format("invalid type: number {}, expected struct ZarnGloveConfig", text));
    auto s = take_slot();
    if (!s) return false;
    if (!*s) return true;
    Frame& f = stack_.back();
    if (f.kind == Kind::record) return fail(fmt::format("invalid type: number {}, expected {}", text, expected_here(*s)));
    *(f.kind == Kind::emf ? emf_slot(out_.emf, **s) : tactile_slot(out_.tactile, **s)) = value;
    return true;
  }

  // The first container becomes the record. A later one is a section when its parent is the
  // record, an error inside a section, and otherwise part of a skipped value.
  bool open(bool array) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.empty()) {
      stack_.push_back(Frame{Kind::record, &kRecordShape, array, 0, std::nullopt, {}});
      return true;
    }
    // The slot is taken from the parent before a child frame is pushed, because take_slot works on
    // the top of the stack.
    auto s = take_slot();
    if (!s) return false;
    if (!*s) {
      // Counts the skipped container itself. For an unknown key with [[1]], the depth goes 1, 2,
      // then back to 1 and 0, after which the next key is read normally.
      skipping_ = 1;
      return true;
    }
    if (stack_.back().kind != Kind::record) {
      return fail(fmt::format("invalid type: {}, expected f32", array ? "sequence" : "map"));
    }
    if (**s == 0) {
      stack_.push_back(Frame{Kind::emf, &kEmfShape, array, 0, std::nullopt, {}});
    } else {
      stack_.push_back(Frame{Kind::tactile, &kTactileShape, array, 0, std::nullopt, {}});
    }
    return true;
  }

  // Undoes what open did for the same container: either the depth drops or a frame is popped. An
  // accepted opening did one or the other, so the stack is not empty at the pop.
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  // Written while parsing, so a failed parse can leave it partly filled; parse_glove_config
  // returns the error and drops that config.
  ZarnGloveConfig& out_;
  std::vector<Frame> stack_;
  int skipping_ = 0;  // depth inside a skipped value
  std::string error_;
};

// The finite test also rejects NaN and numbers too large for a float: 1e39 is read as infinity and
// stops here.
std::expected<void, std::string> finite_at_least_zero(std::string_view name, float v) {
  if (std::isfinite(v) && v >= 0.0F) return {};
  return std::unexpected(fmt::format("{} must be a finite value >= 0, got {}", name, f32_plain(v)));
}

// Both ends are allowed, so 0 and 1 pass.
std::expected<void, std::string> finite_ratio(std::string_view name, float v) {
  if (std::isfinite(v) && v >= 0.0F && v <= 1.0F) return {};
  return std::unexpected(fmt::format("{} must be a finite ratio in [0, 1], got {}", name, f32_plain(v)));
}

}  // namespace

// Fields that the JSON does not mention keep the defaults of ZarnGloveConfig, and with no text at
// all every field does. The defaults go through validation as well.
std::expected<ZarnGloveConfig, std::string> parse_glove_config(std::optional<std::string_view> json_text) {
  ZarnGloveConfig config;
  if (json_text) {
    ConfigReader reader(config);
    bool ok = false;
    try {
      ok = nlohmann::json::sax_parse(json_text->begin(), json_text->end(), &reader);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string("invalid doctor config JSON: ") + e.what());
    }
    if (!ok) return std::unexpected("invalid doctor config JSON: " + reader.error());
  }
  if (auto valid = validate_glove_config(config); !valid) return std::unexpected(valid.error());
  return config;
}

std::expected<void, std::string> validate_glove_config(const ZarnGloveConfig& c) {
  // All checks are evaluated, but just the first failure in this order is returned, so a config
  // with several bad values reports one at a time.
  const std::expected<void, std::string> checks[] = {
      finite_at_least_zero("emf.amp_low", c.emf.amp_low),
      finite_ratio("emf.fail_ratio", c.emf.fail_ratio),
      finite_at_least_zero("tactile.high_threshold", c.tactile.high_threshold),
      finite_at_least_zero("tactile.low_threshold", c.tactile.low_threshold),
      finite_at_least_zero("tactile.outlier_threshold", c.tactile.outlier_threshold),
      finite_ratio("tactile.persist_min_ratio", c.tactile.persist_min_ratio),
      finite_at_least_zero("tactile.stuck_eps_std", c.tactile.stuck_eps_std),
      finite_ratio("tactile.bad_line_threshold", c.tactile.bad_line_threshold),
  };
  for (const auto& check : checks) {
    if (!check) return check;
  }
  return {};
}

}  // namespace zarn::doctor

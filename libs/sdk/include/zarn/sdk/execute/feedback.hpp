#pragma once
// What executors hand their callers while they run: a named record of typed fields, in the order they were added,
// through a shared sink that may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::sdk {

// A field value; its tag is the schema id of the type it holds (1 u8, 12 String, 11 bool, 10 f64).
using TypedValue = std::variant<std::uint8_t, std::string, bool, double>;
std::uint16_t typed_value_tag(const TypedValue& v);

struct TypedFieldMap {
  std::string name;
  std::vector<std::pair<std::string, TypedValue>> fields;  // in the order added

  explicit TypedFieldMap(std::string n) : name(std::move(n)) {}
  TypedFieldMap& add_u8(std::string key, std::uint8_t v) {
    fields.emplace_back(std::move(key), v);
    return *this;
  }
  TypedFieldMap& add_text(std::string key, std::string v) {
    fields.emplace_back(std::move(key), std::move(v));
    return *this;
  }
  // The value under the key replaced where it is, else added last.
  TypedFieldMap& set(std::string key, TypedValue v);
  const TypedValue* find(std::string_view key) const;
  bool operator==(const TypedFieldMap&) const = default;
};

// The builders executor events use: the value under the key, replacing any earlier one.
TypedFieldMap typed_fields_with_bool(TypedFieldMap map, std::string key, bool value);
TypedFieldMap typed_fields_with_f64(TypedFieldMap map, std::string key, double value);

using FeedbackSink = std::shared_ptr<const std::function<void(TypedFieldMap)>>;

// One progress step of the upgrade engine.
struct UpgradeProgress {
  std::string message;
  std::uint8_t state = 0;  // the upgrade state code
  std::uint8_t percent = 0;
};
using UpgradeProgressCallback = std::function<void(const UpgradeProgress&)>;

// Each report becomes a record named "upgrade" (or "rollback") with the fields state, percent and message.
UpgradeProgressCallback upgrade_progress_adapter(FeedbackSink sink);
UpgradeProgressCallback rollback_progress_adapter(FeedbackSink sink);

}  // namespace zarn::sdk

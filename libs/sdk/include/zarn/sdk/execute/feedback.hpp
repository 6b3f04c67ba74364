#pragma once
// What executors hand their callers while they run: a named record of typed fields, in the order they were added,
// through a shared sink that may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::sdk {

using TypedValue = std::variant<std::uint8_t, std::string>;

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
  bool operator==(const TypedFieldMap&) const = default;
};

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

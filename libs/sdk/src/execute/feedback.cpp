#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::sdk {
namespace {

UpgradeProgressCallback adapter(std::string name, FeedbackSink sink) {
  return [name = std::move(name), sink = std::move(sink)](const UpgradeProgress& p) {
    TypedFieldMap map(name);
    map.add_u8("state", p.state).add_u8("percent", p.percent).add_text("message", p.message);
    (*sink)(std::move(map));
  };
}

}  // namespace

std::uint16_t typed_value_tag(const TypedValue& v) {
  static constexpr std::uint16_t kTags[] = {1, 12, 11, 10};  // in the variant's order
  return kTags[v.index()];
}

TypedFieldMap& TypedFieldMap::set(std::string key, TypedValue v) {
  for (auto& [k, value] : fields) {
    if (k == key) {
      value = std::move(v);
      return *this;
    }
  }
  fields.emplace_back(std::move(key), std::move(v));
  return *this;
}

const TypedValue* TypedFieldMap::find(std::string_view key) const {
  for (const auto& [k, value] : fields) {
    if (k == key) return &value;
  }
  return nullptr;
}

TypedFieldMap typed_fields_with_bool(TypedFieldMap map, std::string key, bool value) {
  map.set(std::move(key), value);
  return map;
}

TypedFieldMap typed_fields_with_f64(TypedFieldMap map, std::string key, double value) {
  map.set(std::move(key), value);
  return map;
}

UpgradeProgressCallback upgrade_progress_adapter(FeedbackSink sink) { return adapter("upgrade", std::move(sink)); }
UpgradeProgressCallback rollback_progress_adapter(FeedbackSink sink) { return adapter("rollback", std::move(sink)); }

}  // namespace zarn::sdk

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

UpgradeProgressCallback upgrade_progress_adapter(FeedbackSink sink) { return adapter("upgrade", std::move(sink)); }
UpgradeProgressCallback rollback_progress_adapter(FeedbackSink sink) { return adapter("rollback", std::move(sink)); }

}  // namespace zarn::sdk

#include "app/sdk_cleanup.hpp"

#include "console/lines.hpp"

namespace zarn::cli {
namespace {

class NoSdkCleanup final : public SdkCleanup {
 public:
  std::vector<Error> close_all() override { return {}; }
};

}  // namespace

std::unique_ptr<SdkCleanup> make_sdk_cleanup() { return std::make_unique<NoSdkCleanup>(); }

void close_sdk_sessions(SdkCleanup& cleanup) {
  for (const Error& e : cleanup.close_all()) console::print_warning(e);
}

}  // namespace zarn::cli

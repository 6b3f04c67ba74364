// The library's diagnostic records go to a null sink in tests unless a test captures them.
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace {

class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
  }
};

const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace

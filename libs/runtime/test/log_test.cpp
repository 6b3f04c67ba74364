/*
 * Checks which log records get through, and at what level they are written. Level rules are set
 * through free functions and outlive a test body, so the fixture resets them after each test. The
 * tests either query the rules directly, count how often an argument is formatted, or log through
 * a scoped capture and search what it recorded.
 */
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/log_demotion.hpp"

#include <gtest/gtest.h>

namespace zarn::rt::log {
namespace {

// Counts how often it is formatted.
struct Costly {
  // Points at the test's own counter, since the formatter only gets a const reference.
  int* formatted;
};

}  // namespace
}  // namespace zarn::rt::log

// Must come before the first log call that takes a Costly, and outside zarn's namespaces, hence
// the reopening below.
template <>
struct fmt::formatter<zarn::rt::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const zarn::rt::log::Costly& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace zarn::rt::log {
namespace {

class Levels : public testing::Test {
 protected:
  // Without this, the Debug rule for zarn_client::stream could leak into the next test and enable
  // its first debug call.
  void TearDown() override { reset_levels(); }
};

TEST_F(Levels, RulesCoverATargetAndWhatIsBelowIt) {
  set_default_level(Level::Warn);
  set_level("zarn_client::stream", Level::Debug);
  // A rule does not reach upwards: zarn_client at Info falls back to the default, Warn, and is
  // off.
  struct Case {
    std::string_view target;
    Level level;
    bool on;
  } cases[] = {
      {"zarn_client::stream", Level::Debug, true},
      {"zarn_client::stream::manager", Level::Debug, true},
      {"zarn_client::stream", Level::Trace, false},
      {"zarn_client::streamer", Level::Debug, false},  // not below it: no "::" boundary
      {"zarn_client", Level::Info, false},
      {"zarn_sdk::hub", Level::Warn, true},
      {"zarn_sdk::hub", Level::Off, false},
  };
  for (auto& c : cases) EXPECT_EQ(enabled(c.target, c.level), c.on) << c.target << " " << to_string(c.level);
  set_level("zarn_client", Level::Error);  // the longer rule still wins below it
  EXPECT_TRUE(enabled("zarn_client::stream::manager", Level::Debug));
  // Warn passed under the default, but the new Error rule now covers this target.
  EXPECT_FALSE(enabled("zarn_client::device", Level::Warn));
}

TEST_F(Levels, DisabledRecordsAreNeverFormatted) {
  int formatted = 0;
  debug("zarn_client::stream", "value {}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  set_level("zarn_client::stream", Level::Debug);
  // Formatting is still expected with a null sink: the level alone decides.
  set_sink(nullptr);
  debug("zarn_client::stream", "value {}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST_F(Levels, ACaptureSeesEveryRecordWithItsTarget) {
  // No level is set here, yet the Debug record below must be captured.
  Capture cap;
  debug("zarn_client::stream::manager", "Stream {} ref_count decreased to {}, skip cancel", 7, 1);
  warn("zarn_client::stream", "Stream receiver lagged by {} messages", 5);
  EXPECT_TRUE(cap.contains(Level::Debug, "zarn_client::stream::manager", "Stream 7 ref_count decreased to 1"));
  EXPECT_TRUE(cap.contains(Level::Warn, "zarn_client::stream", "lagged by 5 messages"));
  // The text exists, but under the parent target, so the target must match exactly.
  EXPECT_FALSE(cap.contains(Level::Warn, "zarn_client::stream::manager", "lagged"));
  EXPECT_EQ(cap.records().size(), 2u);
}

TEST_F(Levels, ADemotionWritesItsTargetsLowerWhileItLasts) {
  Capture cap;
  {
    // Info acts as a ceiling: Warn and Error come out as Info, while Debug stays Debug.
    const Demotion quiet({"zarn_client::device", "zarn_client::message::actor"}, Level::Info);
    warn("zarn_client::device", "Heartbeat failed ({}/{})", 1, 3);
    error("zarn_client::message::actor", "Transport recv error: {}", "closed");
    warn("zarn_client::devices", "not below it");
    debug("zarn_client::device", "already lower");
  }
  // Logged after the scope ends, so it keeps Warn; 2/3 tells it from the demoted 1/3.
  warn("zarn_client::device", "Heartbeat failed ({}/{})", 2, 3);
  EXPECT_TRUE(cap.contains(Level::Info, "zarn_client::device", "Heartbeat failed (1/3)"));
  EXPECT_TRUE(cap.contains(Level::Info, "zarn_client::message::actor", "Transport recv error: closed"));
  EXPECT_TRUE(cap.contains(Level::Warn, "zarn_client::devices", "not below it"));
  EXPECT_TRUE(cap.contains(Level::Debug, "zarn_client::device", "already lower"));
  EXPECT_TRUE(cap.contains(Level::Warn, "zarn_client::device", "Heartbeat failed (2/3)"));
}

}  // namespace
}  // namespace zarn::rt::log

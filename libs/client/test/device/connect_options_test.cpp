/*
 * Pins the default connection options, the retransmission period worked out from them, and the
 * checks made when the automatic time-sync interval is set. The setter takes options and an
 * interval, and gives back either the changed options or an InvalidConfig error.
 */
#include <gtest/gtest.h>

#include "zarn/client/device/connect_options.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
namespace log = rt::log;

TEST(ConnectOptions, DefaultsAndTheRetransmissionPeriod) {
  ConnectOptions o;
  EXPECT_EQ(o.auto_time_sync_interval, std::optional<std::chrono::nanoseconds>(30s));
  EXPECT_EQ(o.request_timeout_ms, 3500u);
  EXPECT_EQ(o.max_retries, 3u);
  EXPECT_EQ(o.heartbeat_interval_ms, 1000u);
  EXPECT_EQ(o.session_timeout_count, 3u);
  // The time-out is shared by the first send and its retries: 3500 / (3 + 1) = 875. With no
  // retries the one send gets it all, 1000 / 1.
  EXPECT_EQ(retransmission_period_ms(o), 875u);
  o.request_timeout_ms = 1000;
  o.max_retries = 0;
  EXPECT_EQ(retransmission_period_ms(o), 1000u);
}

TEST(ConnectOptions, AutoTimeSyncIntervalIsValidatedWhenSet) {
  struct Case {
    std::optional<std::chrono::nanoseconds> interval;
    const char* error;  // null: accepted
    bool warns;
  };
  // Both ends are inclusive: 100ms is accepted, and 3600s passes without a warning. 3601s is still
  // accepted but warns. An empty interval turns the sync off and skips the range checks.
  const Case cases[] = {
      {0ns, "auto_time_sync_interval cannot be zero; use None to disable", false},
      {99ms, "auto_time_sync_interval must be >= 100ms", false},
      {100ms, nullptr, false},
      {3600s, nullptr, false},
      {3601s, nullptr, true},
      {std::nullopt, nullptr, false},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    auto r = set_auto_time_sync_interval(ConnectOptions{}, c.interval);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ClientError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->auto_time_sync_interval, c.interval);
    }
    // The expected text names 3601s, so for the other rows this shows only that this exact message
    // is absent.
    EXPECT_EQ(cap.contains(log::Level::Warn, "zarn_client::device",
                           "auto_time_sync_interval = 3601s, > 1h. Device clock may drift noticeably between syncs."),
              c.warns);
  }
}

}  // namespace
}  // namespace zarn::client

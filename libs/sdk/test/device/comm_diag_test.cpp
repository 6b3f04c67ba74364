// The comm-diag snapshot's arithmetic: host loss over each interval, failed polls, the slot registry.

#include <gtest/gtest.h>

#include "zarn/sdk/device/comm_diag.hpp"

namespace zarn::sdk {
namespace comm_diag_test {  // its own names in the unity unit it shares
namespace {

using Clock = std::chrono::system_clock;

TEST(CommDiag, HostLossIsTheMissedShareOfTheLastInterval) {
  CommDiagSnapshot s;
  const auto t0 = Clock::now();
  comm_diag_record_poll(s, core::schemas::HandCommunicationDiagnostics{}, t0, {.received = 100});
  EXPECT_EQ(s.host_loss, 0);
  comm_diag_record_poll(s, std::nullopt, t0, {.received = 150, .missed = 50});
  EXPECT_EQ(s.host_loss, 5000) << "50 missed of 100 frames";
  EXPECT_EQ(s.stream_totals, (StreamStatsTotals{.received = 150, .missed = 50}));
  comm_diag_record_poll(s, std::nullopt, t0, {.received = 150, .missed = 50});
  EXPECT_EQ(s.host_loss, 0) << "nothing arrived";
  comm_diag_record_poll(s, std::nullopt, t0, {.received = 10, .missed = 60});
  EXPECT_EQ(s.host_loss, 10000) << "a counter that went down counts 0";
}

TEST(CommDiag, PollOutcomesCountAndKeepThePayload) {
  CommDiagSnapshot s;
  EXPECT_FALSE(s.payload_present);
  const auto t0 = Clock::now();
  comm_diag_record_poll(s, std::nullopt, t0, {});
  EXPECT_EQ(s.failed_polls, 1);
  EXPECT_FALSE(s.last_success);
  core::schemas::HandCommunicationDiagnostics d{};
  comm_diag_record_poll(s, d, t0, {});
  EXPECT_TRUE(s.payload_present);
  EXPECT_EQ(s.last_success, t0);
  EXPECT_EQ(s.failed_polls, 1) << "a success does not reset the count";
  s.failed_polls = 0xFFFF;
  comm_diag_record_poll(s, std::nullopt, t0, {});
  EXPECT_EQ(s.failed_polls, 0xFFFF) << "saturates";
  EXPECT_TRUE(s.payload_present) << "the last payload stays";
}

TEST(CommDiag, SlotsByDeviceName) {
  EXPECT_FALSE(comm_diag_snapshot("CommDiagTest-none"));
  CommDiagSnapshot s;
  s.host_loss = 42;
  store_comm_diag_snapshot("CommDiagTest-a", s);
  ASSERT_TRUE(comm_diag_snapshot("CommDiagTest-a"));
  EXPECT_EQ(comm_diag_snapshot("CommDiagTest-a")->host_loss, 42);
  EXPECT_FALSE(comm_diag_snapshot("CommDiagTest-b"));
}

}  // namespace
}  // namespace comm_diag_test
}  // namespace zarn::sdk

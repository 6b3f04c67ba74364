/*
 * Checks which bags validation accepts, which rule it reports when several are broken, and how
 * names are quoted in its messages. The rule cases run through one table: each starts from a new
 * synthetic bag, damages it and compares the full error text.
 */
#include "zarn/tactile_calibrator/bag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixtures.hpp"

namespace zarn::tactile_calibrator {
namespace bag_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

TEST(BagValidation, FirstFailingRuleWins) {
  const struct {
    const char* what;
    std::function<void(TactileBag&)> change;
    std::string message;  // empty: valid
  } cases[] = {
      {"as recorded", [](TactileBag&) {}, ""},
      {"NaN pressure", [](TactileBag& b) { b.pressure[7] = NAN; }, ""},
      {"empty bag", [](TactileBag& b) { b = TactileBag{}; }, ""},
      {"schema", [](TactileBag& b) { b.schema = "other\"\n"; }, R"(bag schema "other\"\n" != zarnhand_nc)"},
      {"dims before lengths",
       [](TactileBag& b) {
         // Two rules are broken here, and the dimensions must be reported before the length of t.
         b.cols = 32;
         b.t.pop_back();
       },
       "bag tactile dims 24x32 != expected 24x31; re-record with current firmware/SDK"},
      {"t length", [](TactileBag& b) { b.t.pop_back(); }, "t len 4 != frames 5"},
      {"qpos length", [](TactileBag& b) { b.qpos.pop_back(); }, "qpos len 99 != frames*20 = 100"},
      {"pressure length", [](TactileBag& b) { b.pressure.push_back(0); }, "pressure len 3721 != frames*744 = 3720"},
      {"NaN time before order",
       [](TactileBag& b) {
         // The NaN comes with a time that runs backwards (0 after 0.03), so the case fixes that
         // finiteness is tested before order.
         b.t[2] = NAN;
         b.t[4] = 0;
       },
       "timestamp contains NaN or infinity"},
      {"repeated time", [](TactileBag& b) { b.t[2] = b.t[1]; }, "timestamps must be strictly increasing (no duplicates or reversal)"},
      {"qpos NaN", [](TactileBag& b) { b.qpos[9] = NAN; }, "qpos contains NaN or infinity"},
      {"pressure infinity", [](TactileBag& b) { b.pressure[9] = -INFINITY; }, "pressure contains infinity"},
  };
  for (const auto& c : cases) {
    // Five frames give 5 times, 5 * 20 = 100 joint values and 5 * 744 = 3720 pressures, the
    // numbers in the messages above.
    TactileBag bag = synthetic_bag(5);
    c.change(bag);
    auto ok = validate_tactile_bag(bag);
    if (c.message.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.what << ": " << ok.error().display();
    } else {
      // ASSERT leaves the test here, since error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(ok.has_value()) << c.what;
      EXPECT_EQ(ok.error().kind, ErrorKind::InvalidBag);
      EXPECT_EQ(ok.error().display(), "invalid calibration bag: " + c.message) << c.what;
    }
  }
}

TEST(BagValidation, QuotingOfNames) {
  EXPECT_EQ(quoted_for_message("/d/a.bag"), R"("/d/a.bag")");
  EXPECT_EQ(quoted_for_message("a\tb\\c\x01"), R"("a\tb\\c\u{1}")");
  EXPECT_EQ(quoted_for_message("caf\xc3\xa9\xff"), "\"caf\xc3\xa9\\xff\"");
}

}  // namespace
}  // namespace bag_test
}  // namespace zarn::tactile_calibrator

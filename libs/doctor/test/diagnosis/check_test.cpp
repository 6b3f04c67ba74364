/*
 * Checks how diagnosis records are built and how their statuses combine. Builder functions take a
 * record by value and hand it back changed, so calls nest, and a group takes its status from the
 * children moved into it. Details are compared as JSON text, which fixes the field order as well
 * as the values.
 */
#include "zarn/doctor/diagnosis/check.hpp"

#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

namespace zarn::doctor {
namespace check_test {  // its own names in the unity unit it shares
namespace {

using enum CheckStatus;

// Id, layer and label are fixed, so the status is all that differs between children.
DiagnosisCheck finding(CheckStatus s) { return new_finding("f", CheckLayer::env, s, "x"); }

// The rank from best to worst is pass, skip, warn, fail, whatever the order of the children: pass,
// skip and warn give warn. A group without children passes.
TEST(DiagnosisCheck, GroupTakesTheWorstStatusByRank) {
  struct Case {
    std::vector<CheckStatus> children;
    CheckStatus expected;
  };
  const std::vector<Case> cases = {
      {{}, pass},          {{pass, skip, warn}, warn}, {{skip, pass}, skip},
      {{warn, fail}, fail}, {{fail, warn}, fail},       {{warn, warn}, warn},
  };
  for (const auto& c : cases) {
    std::vector<DiagnosisCheck> children;
    for (auto s : c.children) children.push_back(finding(s));
    const auto group = group_check("g", "G", CheckLayer::env, std::move(children));
    EXPECT_EQ(group.status, c.expected) << to_string(c.expected);
    EXPECT_EQ(group.summary, "");
    // Compared with the case's list of statuses, because the records themselves were moved into
    // the group.
    EXPECT_EQ(group.children.size(), c.children.size());
  }
  EXPECT_EQ(worst_status(warn, warn), warn);
  EXPECT_EQ(worst_status(skip, pass), skip);
  EXPECT_EQ(worst_status(pass, skip), skip);
  EXPECT_EQ(worst_status(fail, skip), fail);
}

// A failing child under a passing parent does not show: a parent's own status has to be settled
// before it goes into the list.
TEST(DiagnosisCheck, WorstStatusOfLooksAtTheRecordsOnly) {
  auto deep = finding(pass);
  deep.children.push_back(finding(fail));
  std::vector<DiagnosisCheck> list;
  list.push_back(std::move(deep));
  list.push_back(finding(pass));
  EXPECT_EQ(worst_status_of(list), pass);
  EXPECT_EQ(worst_status_of({}), pass);
}

TEST(DiagnosisCheck, BuildersAndSecondDetailReplacesTheFirst) {
  auto c = pass_finding("OS", CheckLayer::device);
  EXPECT_EQ(c.id, "");
  EXPECT_EQ(c.status, pass);
  EXPECT_FALSE(c.fix);
  c = with_fix(with_fix(std::move(c), "a"), "b");
  EXPECT_EQ(c.fix, "b");
  c = with_detail(std::move(c), CollectionFailureDetail{"one", 1, 2, "e"});
  c = with_detail(std::move(c), CollectionFailureDetail{"two", 3, 4, "f"});
  ASSERT_TRUE(c.detail);
  EXPECT_EQ(c.detail->dump(), R"({"topic":"two","requested_frames":3,"timeout_ms":4,"error":"f"})");
  // A record that cannot be JSON text leaves no detail, and drops the earlier one.
  c = with_detail(std::move(c), CollectionFailureDetail{"\xff", 1, 1, ""});
  EXPECT_FALSE(c.detail);
}

// The frame count goes into both summary and detail, while the topic and the 30000 ms stand in the
// detail alone.
TEST(DiagnosisCheck, CollectionFailure) {
  const auto c = collection_failure_check("emf_disconnect", "EMF disconnect check", "emf_raw_data", 200, 30000, "timeout");
  EXPECT_EQ(c.id, "emf_disconnect");
  EXPECT_EQ(c.label, "EMF disconnect check");
  EXPECT_EQ(c.layer, CheckLayer::device);
  EXPECT_EQ(c.status, fail);
  EXPECT_EQ(c.summary, "failed to collect 200 frame(s): timeout");
  EXPECT_FALSE(c.fix);
  EXPECT_TRUE(c.children.empty());
  ASSERT_TRUE(c.detail);
  EXPECT_EQ(c.detail->dump(),
            R"({"topic":"emf_raw_data","requested_frames":200,"timeout_ms":30000,"error":"timeout"})");
}

}  // namespace
}  // namespace check_test
}  // namespace zarn::doctor

/*
 * Checks the hand and glove code catalogs and the glove's component list, both against the rules
 * their entries follow and against a few entries written out in full. One table-driven test walks
 * both catalogs, splits a code into severity, policy and running number, and compares these with
 * the text stored beside it. The other tests go through the lookup functions, which answer with a
 * pointer to the catalog entry or with null. No test changes shared state, so they can run in any
 * order.
 */
#include "zarn/core/health_codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace zarn::core {
namespace health_codes_test {  // its own names in the unity unit it shares
namespace {

struct Catalog {
  const char* name;
  std::span<const HmsCodeInfo> entries;
  std::size_t size;
  std::array<const char*, 4> severities;  // by level, bits 15-12; nullptr where the level does not occur
  const char* stop_severity;              // the level whose codes can never be cleared
};

// The sizes are written by hand, so adding or dropping a catalog entry means changing the number
// here too. The glove has no name for levels 1 and 3: a glove code such as 0x1002 would fail on
// the nullptr.
const Catalog kCatalogs[] = {
    {"hand", hand_hms_codes(), 60, {"Warning", "DeferredStop", "ImmediateStop", "Fatal"}, "Fatal"},
    {"glove", glove_hms_codes(), 14, {"Warning", nullptr, "Error", nullptr}, "Error"},
};
// Indexed by bits 11-8 of a code, so the order matters: 0x0201 has policy 2, NonClearable.
constexpr std::array<std::string_view, 3> kPolicies = {"AutoClear", "ManualClear", "NonClearable"};

// The cast matters where char is signed: a UTF-8 byte such as 0xE9 would be negative there and
// pass as less than 0x80. An empty string counts as ASCII.
bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// std::isupper and std::isalnum are undefined for negative values other than EOF, hence the casts.
// The empty check comes first because s[0] is read next.
bool is_upper_camel(std::string_view s) {
  return !s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
         std::ranges::all_of(s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

TEST(HmsCatalogs, CodeEntriesObeyTheCodeLayout) {
  for (const Catalog& catalog : kCatalogs) {
    SCOPED_TRACE(catalog.name);
    // A failed ASSERT leaves the whole test, so a wrong size in the hand catalog also keeps the
    // glove catalog from being walked.
    ASSERT_EQ(catalog.entries.size(), catalog.size);
    std::set<std::string_view> names;
    std::map<std::pair<unsigned, unsigned>, int> tests_per_class;
    std::set<std::pair<unsigned, unsigned>> classes;
    for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
      const HmsCodeInfo& e = catalog.entries[i];
      SCOPED_TRACE(e.name);
      if (i > 0) {
        EXPECT_LT(catalog.entries[i - 1].code, e.code) << "ascending, each code once";
      }

      // For 0x2210 this gives level 2, policy 2, tens 1 and units 0: running number 10, written in
      // decimal digits.
      const unsigned level = e.code >> 12;
      const unsigned policy = (e.code >> 8) & 0xF;
      const unsigned tens = (e.code >> 4) & 0xF;
      const unsigned units = e.code & 0xF;
      // Both index checks are ASSERTs because the next lines use level and policy as array
      // indexes; a code of 0x4000 or more would read past severities.
      ASSERT_LT(level, 4u);
      ASSERT_NE(catalog.severities[level], nullptr);
      EXPECT_EQ(e.severity, catalog.severities[level]);
      ASSERT_LT(policy, kPolicies.size());
      EXPECT_EQ(e.clear_policy, kPolicies[policy]);
      EXPECT_TRUE(tens <= 9 && units <= 9 && (e.code & 0xFF) != 0) << "two decimal digits, from 01";
      if (e.severity == catalog.stop_severity) {
        EXPECT_EQ(e.clear_policy, "NonClearable");
      }

      EXPECT_TRUE(is_upper_camel(e.name));
      EXPECT_TRUE(names.insert(e.name).second) << "names are unique";
      EXPECT_EQ(e.is_test, e.name.starts_with("Test"));
      classes.insert({level, policy});
      if (e.is_test) ++tests_per_class[{level, policy}];

      // The English fields must be filled in and plain ASCII; the title, description and action
      // are checked alike.
      for (std::string_view en : {e.title_en, e.description_en, e.action_en}) {
        EXPECT_FALSE(en.empty());
        EXPECT_TRUE(is_ascii(en)) << en;
      }
      for (std::string_view zh : {e.title_zh, e.description_zh, e.action_zh}) {
        // This also rejects an empty field, since is_ascii is true for one.
        EXPECT_FALSE(is_ascii(zh)) << "Chinese text expected in a zh field: " << zh;
      }
      if (e.is_test) {
        // Lower-casing a copy lets "Test" at the start of a sentence match as well as "test"
        // within it.
        std::string lower(e.description_en);
        std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_NE(lower.find("test"), std::string::npos) << "test codes say they were injected by a test";
      }
    }
    // operator[] adds a zero for a class that has entries but no test code, so a missing test code
    // fails here just as a second one does.
    for (const auto& cls : classes) EXPECT_EQ(tests_per_class[cls], 1) << "one test code per severity and policy";
  }
}

TEST(HmsCatalogs, EveryGloveComponentIsNamed) {
  const auto components = glove_hms_components();
  ASSERT_EQ(components.size(), 18u);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const HmsComponentInfo& c = components[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {
      EXPECT_LT(components[i - 1].id, c.id) << "ascending, each id once";
    }
    EXPECT_FALSE(c.name.empty());
    // A lower-case letter, a space or a hyphen fails; "SPI_FLASH" passes.
    EXPECT_TRUE(std::ranges::all_of(c.name, [](char ch) { return std::isupper(ch) || std::isdigit(ch) || ch == '_'; }));
    EXPECT_FALSE(c.description.empty());
  }
}

TEST(HmsCatalogs, EveryEntryIsFoundAsItself) {
  for (const HmsCodeInfo& e : hand_hms_codes()) {
    // Addresses are compared, not contents: the lookup must return the catalog's own entry, and a
    // copy with equal text would fail.
    EXPECT_EQ(hand_hms_code_info(e.code), &e);
    EXPECT_EQ(hand_hms_code_name(e.code), e.name);
  }
  for (const HmsCodeInfo& e : glove_hms_codes()) EXPECT_EQ(glove_hms_code_info(e.code), &e);
  for (const HmsComponentInfo& c : glove_hms_components()) EXPECT_EQ(glove_hms_component_info(c.id), &c);
}

struct CodeCase {
  std::uint16_t code;
  std::optional<std::string_view> hand;  // expected name, or absent
  std::optional<std::string_view> glove;
};

TEST(HmsCatalogs, CodeLookups) {
  const CodeCase cases[] = {
      {0x0000, std::nullopt, std::nullopt},
      {0x0001, "TestWarning", "TestWarning"},
      {0x000A, std::nullopt, std::nullopt},  // hexadecimal digits never occur in the running number
      {0x0102, "IwdgResetDetected", "ImuDegraded"},  // the catalogs are separate
      {0x1002, "CommTimeout", std::nullopt},
      {0x1005, std::nullopt, std::nullopt},  // valid fields, unlisted running number
      {0x2206, std::nullopt, std::nullopt},  // the glove skips this number
      {0x2210, std::nullopt, "HardwareFault"},
      {0x3201, "TestFatal", std::nullopt},
      {0x3210, "PhaseSeqModelMismatch", std::nullopt},
      {0x3211, std::nullopt, std::nullopt},
      {0xFFFF, std::nullopt, std::nullopt},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    const HmsCodeInfo* hand = hand_hms_code_info(c.code);
    const HmsCodeInfo* glove = glove_hms_code_info(c.code);
    // A null result becomes nullopt, so one comparison covers both a wrong name and a code that is
    // found or absent when it should not be.
    EXPECT_EQ(hand ? std::optional(hand->name) : std::nullopt, c.hand);
    EXPECT_EQ(glove ? std::optional(glove->name) : std::nullopt, c.glove);
    EXPECT_EQ(hand_hms_code_name(c.code), c.hand.value_or("Unknown"));
  }
}

TEST(HmsCatalogs, ComponentLookups) {
  // The list has 18 entries but ids reach 35, so an id is not an index. Ids 3 and 25 fall in gaps,
  // and 36 is just past the last name tried.
  const std::pair<std::uint8_t, std::optional<std::string_view>> cases[] = {
      {0, "MAIN"}, {2, "SPI_FLASH"}, {3, std::nullopt}, {25, std::nullopt}, {35, "IMU_PINKY"}, {36, std::nullopt},
      {255, std::nullopt},
  };
  for (const auto& [id, name] : cases) {
    // A std::uint8_t would be printed as a character; as an int the trace shows the number.
    SCOPED_TRACE(int{id});
    const HmsComponentInfo* c = glove_hms_component_info(id);
    EXPECT_EQ(c ? std::optional(c->name) : std::nullopt, name);
  }
}

TEST(HmsCatalogs, WorkedEntries) {
  const HmsCodeInfo* comm = hand_hms_code_info(0x1002);
  // The pointer is dereferenced below, so a missing entry has to end the test here.
  ASSERT_NE(comm, nullptr);
  EXPECT_EQ(comm->severity, "DeferredStop");
  EXPECT_EQ(comm->clear_policy, "AutoClear");
  EXPECT_FALSE(comm->is_test);
  EXPECT_EQ(comm->title_en, "Host communication timed out");
  EXPECT_EQ(comm->title_zh, "通信超时");
  EXPECT_EQ(comm->description_zh, "使能状态下持续 1 秒未收到主控心跳");
  EXPECT_EQ(comm->action_zh, "检查总线连接；通信恢复稳定 1 秒后自动清除，需重新使能");

  const HmsCodeInfo* glove_test = glove_hms_code_info(0x0001);
  ASSERT_NE(glove_test, nullptr);
  EXPECT_EQ(glove_test->title_zh, "测试注入码（黄色，自动清除）");
  EXPECT_EQ(glove_test->description_zh, "仅用于验证的测试注入码。");
  EXPECT_EQ(glove_test->action_zh, "无需处理。");

  EXPECT_EQ(hand_hms_code_info(0x3201)->action_en, "Reset the hardware.");
  EXPECT_TRUE(hand_hms_code_info(0x0001)->is_test);
  EXPECT_TRUE(hand_hms_code_info(0x3201)->is_test);
  EXPECT_FALSE(hand_hms_code_info(0x0102)->is_test);
  EXPECT_FALSE(glove_hms_code_info(0x0102)->is_test);
  EXPECT_EQ(hand_hms_code_name(0x000A), "Unknown");
}

}  // namespace
}  // namespace health_codes_test
}  // namespace zarn::core

/*
 * Checks the reading of major and minor numbers from version texts and the operating-system check
 * built on such versions. The check takes facts that may be missing and returns one parent result
 * with a single child: the parent carries a short summary, the child the full finding and the raw
 * facts.
 */
#include "zarn/doctor/diagnosis/env/system.hpp"

#include <gtest/gtest.h>

namespace zarn::doctor {
namespace system_test {  // its own names in the unity unit it shares
namespace {

using enum CheckStatus;

TEST(ParseMajorMinor, Table) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    const char* text;
    std::optional<P> expected;
  };
  // Both numbers are required, while a leading space and trailing text are ignored. Leading zeros
  // vanish, so "20.04" and "20.4" both give {20, 4}. 4294967295 is the largest 32-bit value; one
  // more is refused and does not wrap to 0.
  const Case cases[] = {
      {"22.04.3 LTS", P{22, 4}}, {" 20.04 ", P{20, 4}}, {"20.4", P{20, 4}},    {"10.15.7", P{10, 15}},
      {"22", std::nullopt},      {"", std::nullopt},    {"a.1", std::nullopt}, {"1.", std::nullopt},
      {"4294967295.1", P{4294967295u, 1}},              {"4294967296.1", std::nullopt},
      {"14.5beta", P{14, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_major_minor(c.text), c.expected) << c.text;
}

TEST(CheckOs, Table) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> version;
    CheckStatus status;
    // The child's summary; `check` below is the parent's. They differ where a version was compared
    // and are the same where the check was skipped.
    std::string finding;
    std::string check;
  };
  // Names match in any letter case, and Darwin and Mac OS X are reported as macOS. Ubuntu's minor
  // number is printed with two digits, so "20.4" shows as 20.04. A missing name decides the result
  // even if a version is known, and a missing version leaves the text after the colon empty.
  const Case cases[] = {
      {std::nullopt, "20.04", skip, "unable to determine OS", "unable to determine OS"},
      {"Ubuntu", "20.04", pass, "Ubuntu 20.04 (supported)", "supported"},
      {"Ubuntu", "20.4", pass, "Ubuntu 20.04 (supported)", "supported"},
      {"Ubuntu", "24.10", pass, "Ubuntu 24.10 (supported)", "supported"},
      {"ubuntu", "18.04.6 LTS", warn, "Ubuntu 18.04 < 20.04 (minimum recommended)", "update recommended"},
      {"Ubuntu", "22", skip, "unable to parse Ubuntu version: 22", "unable to parse Ubuntu version: 22"},
      {"Ubuntu", std::nullopt, skip, "unable to parse Ubuntu version: ", "unable to parse Ubuntu version: "},
      {"Darwin", "14.5", pass, "macOS 14.5 (supported)", "supported"},
      {"Mac OS X", "10.15.7", warn, "macOS 10.15 < 11.0 (minimum recommended)", "update recommended"},
      {"macOS", "x", skip, "unable to parse macOS version: x", "unable to parse macOS version: x"},
      {"Debian GNU/LINUX", "12", pass, "no minimum version check", "no minimum version check"},
      {"Windows", "11", skip, "OS not yet checked: Windows", "OS not yet checked: Windows"},
  };
  for (const auto& c : cases) {
    const auto check = check_os({.os_name = c.name, .os_version = c.version, .architecture = "x86_64"});
    EXPECT_EQ(check.id, "env_system");
    EXPECT_EQ(check.label, "System");
    EXPECT_EQ(check.status, c.status) << c.finding;
    EXPECT_EQ(check.summary, c.check);
    EXPECT_FALSE(check.detail);
    ASSERT_EQ(check.children.size(), 1u);
    EXPECT_EQ(check.children[0].label, "OS");
    EXPECT_EQ(check.children[0].summary, c.finding);
    EXPECT_EQ(check.children[0].status, c.status);
  }
}

TEST(CheckOs, DetailKeepsTheFactsAsCollected) {
  // os_version is left out on purpose: it must appear as null and not disappear. The comparison is
  // by text, so the order of the keys counts as well.
  const auto check = check_os({.os_name = "Ubuntu", .kernel_version = "6.1.0", .architecture = "aarch64"});
  ASSERT_TRUE(check.children[0].detail);
  EXPECT_EQ(check.children[0].detail->dump(),
            R"({"os_name":"Ubuntu","os_version":null,"kernel_version":"6.1.0","architecture":"aarch64"})");
}

}  // namespace
}  // namespace system_test
}  // namespace zarn::doctor

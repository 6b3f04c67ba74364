// The registry file: its reader's cases and texts, the writer's round trip through an outside TOML reader, and
// the load rules.
#include <gtest/gtest.h>

#include "user/support.hpp"

namespace zarn::sdk::test {
namespace registry_file_test {  // its own names in the unity unit it shares
namespace {

// Feeds TOML text to the registry parser, then drives load and save through the file in the
// fixture's home. The parser reports plain strings and only reads what is there; load adds the
// repairs, such as a missing default user, and reports SdkError. The round trip compares a saved
// registry both with what load returns and with what a separate Python reader prints, so a mistake
// shared by our writer and reader would still show. The time stamps "c" and "u" are accepted,
// since the parser takes them as plain strings.
constexpr std::string_view kDefaultTable =
    "[[users]]\nuser_id = \"\"\ndisplay_name = \"Default\"\nis_default = true\ncreated_at = \"c\"\nupdated_at = \"u\"\n";

// The top-level keys have to come first: in TOML, a key after a [[users]] header belongs to that
// table.
std::string with_user(std::string_view top, std::string_view user_lines) {
  return std::string(top) + "\n[[users]]\n" + std::string(user_lines);
}

TEST(UserRegistryReader, ReadsWhatItMayAndNamesWhatIsWrong) {
  const std::string base = "user_id = \"u1\"\ndisplay_name = \"Ann\"\n";
  struct Case {
    std::string name, text, error;  // error empty: reads
  };
  // Each refused text is wrong in one way, except the one with several fields missing: it gives
  // only display_name, and the error names user_id alone. A field of the wrong type is named by
  // its path, such as users.is_default, and the text quotes the value that was found.
  const std::vector<Case> cases = {
      {"plain", with_user("current_user_id = \"\"", base + "is_default = false\ncreated_at = \"c\"\nupdated_at = \"u\"\n"),
       ""},
      {"missing is_default", with_user("current_user_id = \"\"", base + "created_at = \"c\"\nupdated_at = \"u\"\n"),
       "missing field `is_default` in `users`"},
      {"missing the first of several", with_user("current_user_id = \"\"", "display_name = \"Ann\"\n"),
       "missing field `user_id` in `users`"},
      {"is_default an integer",
       with_user("current_user_id = \"\"", base + "is_default = 1\ncreated_at = \"c\"\nupdated_at = \"u\"\n"),
       "invalid type: integer `1`, expected a boolean in `users.is_default`"},
      {"bare date-time", with_user("current_user_id = \"\"", base + "is_default = false\ncreated_at = 2026-03-01T08:15:42Z\nupdated_at = \"u\"\n"),
       "invalid type: date-time `2026-03-01T08:15:42Z`, expected a string in `users.created_at`"},
      {"users a table", "current_user_id = \"\"\n[users]\nuser_id = \"u1\"\n",
       "invalid type: map, expected a sequence in `users`"},
      {"no current_user_id", std::string(kDefaultTable), "missing field `current_user_id`"},
      {"no users", "current_user_id = \"\"\n", "missing field `users`"},
  };
  for (const auto& c : cases) {
    auto read = parse_user_registry(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // toml++ refuses a key given twice before our reader sees the table.
  auto twice = parse_user_registry("current_user_id = \"\"\ncurrent_user_id = \"x\"\nusers = []\n");
  ASSERT_FALSE(twice);
  // Only the key's name is looked for, because the rest of the wording is the library's.
  EXPECT_NE(twice.error().find("current_user_id"), std::string::npos) << twice.error();
}

TEST(UserRegistryReader, OptionalsExtraKeysAndAnEmptyList) {
  auto plain = parse_user_registry("current_user_id = \"\"\n" + std::string(kDefaultTable));
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->users.size(), 1u);
  // The two nullopt values are description and external_id: a missing optional key is read as
  // absent, not as an empty string.
  EXPECT_EQ(plain->users[0], (UserInfo{"", "Default", std::nullopt, true, "c", "u", std::nullopt}));

  // The default table is the last one open, so the appended line becomes a key of that user. An
  // empty description stays distinct from a missing one.
  auto empty_description = parse_user_registry("current_user_id = \"\"\n" + std::string(kDefaultTable) +
                                               "description = \"\"\n");
  ASSERT_TRUE(empty_description);
  EXPECT_EQ(empty_description->users[0].description, std::optional<std::string>(""));

  // Unknown keys are ignored at both levels: [extra] stands beside users, and favourite falls
  // inside the user's own table.
  auto extra = parse_user_registry("current_user_id = \"\"\n[extra]\nnested = { a = 1 }\n" +
                                   std::string(kDefaultTable) + "favourite = [1, 2]\n");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*extra, *plain);

  // The parser leaves an empty list empty. Adding the default user is the work of
  // load_user_registry.
  auto none = parse_user_registry("current_user_id = \"\"\nusers = []\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->users.empty());
}

class UserRegistryFileTest : public UserHome {};

TEST_F(UserRegistryFileTest, NoFileGivesTheDefaultUserAndCreatesNothing) {
  auto r = load_user_registry();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->current_user_id, "");
  ASSERT_EQ(r->users.size(), 1u);
  EXPECT_EQ(r->users[0].display_name, "Default");
  EXPECT_TRUE(r->users[0].is_default);
  EXPECT_EQ(current_user()->user_id, "");
  EXPECT_EQ(current_user_id().value(), "");
  // Three reads have run by now, and none of them may leave a directory or a lock file.
  EXPECT_FALSE(std::filesystem::exists(sdk_root_dir()));
}

TEST_F(UserRegistryFileTest, LoadRepairsAreNotWrittenBack) {
  // Two things need repair: no user has the id "gone", and there is no default user. Load falls
  // back to the empty id and puts the default user in front, so Ann moves to index 1.
  const std::string text =
      "current_user_id = \"gone\"\n[[users]]\nuser_id = \"u1\"\ndisplay_name = \"Ann\"\nis_default = false\n"
      "created_at = \"c\"\nupdated_at = \"u\"\n";
  write_registry(text);
  auto r = load_user_registry();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->current_user_id, "");
  ASSERT_EQ(r->users.size(), 2u);
  EXPECT_TRUE(r->users[0].is_default);
  EXPECT_EQ(r->users[1].display_name, "Ann");
  // The repairs live only in the returned value; the file keeps its bytes.
  EXPECT_EQ(registry_text(), text);

  write_registry("current_user_id = \"\"\nusers = []\n");
  EXPECT_EQ(names(), std::vector<std::string>{"Default"});
}

TEST_F(UserRegistryFileTest, WrittenRegistriesReadBackEqualAlsoToAnOutsideReader) {
  // Each string holds something a TOML writer must escape or pass through exactly: quotes, line
  // breaks, control bytes, delimiters, multi-byte UTF-8. The last is six plain characters and must
  // not come back as "A".
  const std::vector<std::string> hostile = {
      "plain",     "quote \" and backslash \\", "line\nbreak\ttab\r", "bell\x07 esc\x1b del\x7f",
      "\"\"\"",    "'single' ]] # not a comment", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x96\x90", "\\u0041",
  };
  // The current id u_1 is among the users added below and the default user is present, so load has
  // nothing to repair and the result can be compared for equality.
  UserRegistryFile r{"u_1", {default_user()}};
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // The two remainders give every mix of the optional fields: indexes 0 and 6 have both, 2 and 4
    // only a description, 3 only an external id, and 1, 5 and 7 neither.
    r.users.push_back(UserInfo{"u_" + std::to_string(i + 1), hostile[i],
                               i % 2 == 0 ? std::optional<std::string>(hostile[i]) : std::nullopt, false,
                               "2026-03-01T08:15:42.120+00:00", "2026-03-01T08:15:42+00:00",
                               i % 3 == 0 ? std::optional<std::string>("ext " + hostile[i]) : std::nullopt});
  }
  ASSERT_TRUE(save_user_registry(r));
  auto back = load_user_registry();
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(leftovers_beside(registry()), std::vector<std::string>{}) << "no temporary or lock file";

  // Hex keeps line breaks and control bytes from upsetting a comparison made line by line. The
  // bytes are taken as unsigned, so those above 0x7f also give two digits.
  const auto hex = [](std::string_view s) {
    std::string out;
    for (const unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  std::string expected = "current_user_id users\n";
  for (const auto& u : r.users) {
    expected += "user_id=" + hex(u.user_id) + " display_name=" + hex(u.display_name);
    // An absent optional has no entry in the expected text, so the writer has to leave the key out
    // instead of writing an empty string.
    if (u.description) expected += " description=" + hex(*u.description);
    expected += std::string(" is_default=") + (u.is_default ? "true" : "false");
    expected += " created_at=" + hex(u.created_at) + " updated_at=" + hex(u.updated_at);
    if (u.external_id) expected += " external_id=" + hex(*u.external_id);
    expected += "\n";
  }
  EXPECT_EQ(command_output(std::string(ZARN_PYTHON3) + " " + ZARN_REGISTRY_KEYS + " '" + registry().string() + "'"),
            expected);
}

TEST_F(UserRegistryFileTest, TimeStampsAreUtcWithTheOffsetSpelledOut) {
  const auto u = default_user();
  EXPECT_EQ(u.created_at, u.updated_at);
  EXPECT_TRUE(u.created_at.ends_with("+00:00")) << u.created_at;
  // Index 10 is the character right after a date of the form YYYY-MM-DD.
  EXPECT_EQ(u.created_at[10], 'T');
}

TEST_F(UserRegistryFileTest, TextThatIsNotUtf8IsNotWritten) {
  UserRegistryFile r{"", {default_user()}};
  // The byte 0xff cannot occur in UTF-8. The save fails while serializing, before a registry file
  // exists.
  r.users.push_back(UserInfo{"u_1", "bad \xff", std::nullopt, false, "c", "u", std::nullopt});
  auto saved = save_user_registry(r);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().to_string().starts_with("Internal error: failed to serialize user registry: "));
  EXPECT_FALSE(std::filesystem::exists(registry()));
}

}  // namespace
}  // namespace registry_file_test
}  // namespace zarn::sdk::test

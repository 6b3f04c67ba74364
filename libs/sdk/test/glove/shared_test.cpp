// The hand side, its frame names and the choice of the hand model, with the records each fallback leaves.
#include "devices/zarn_glove/handlers/shared.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "glove/handler_support.hpp"
#include "log/support.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/params/definitions.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk::glove {
namespace shared_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using Bytes = std::vector<std::uint8_t>;

// Runs each kind of stored value through the four helpers. Only the exact lower-case words name a
// side: "Right" takes the same fallbacks as a missing value. The fallbacks differ by helper: the
// wrist becomes the left hand's `l_wrist`, while the EMF and palm frames lose their side prefix.
TEST(HandSide, HelpersOverEveryKindOfValue) {
  // A length of 5 with only two bytes behind it: no postcard text.
  const Bytes truncated{0x05, 'l', 'e'};
  // `emf_tx` is expected twice, from resolve_hand_side and from emf_tx_frame_for_side, so the two
  // cannot drift apart.
  struct Case {
    std::string name;
    std::optional<Bytes> value;
    bool is_right;
    std::string emf_tx, wrist, palm_imu;
    // The WARN texts of resolve_hand_side, wrist, emf_tx and palm frame helpers (empty: no record).
    std::array<std::string, 4> warnings;
  };
  // The decoder's own text, which the helpers put in the middle of their messages; a change of
  // wording there shows up in all four warnings of the "not postcard" row.
  const std::string err = "Hit the end of buffer, expected more data";
  const Case cases[] = {
      {"left", text_value("left"), false, "l_hand_emf_tx", "l_wrist", "l_palm_imu_link", {}},
      {"right", text_value("right"), true, "r_hand_emf_tx", "r_wrist", "r_palm_imu_link", {}},
      {"Right", text_value("Right"), false, "hand_emf_tx", "l_wrist", "palm_imu_link",
       {"Unknown hand_side value \"Right\", defaulting to Left / \"hand_emf_tx\"",
        "tf handler: unknown hand_side \"Right\", falling back to \"l_wrist\"",
        "Unknown hand_side value \"Right\", falling back to \"hand_emf_tx\"",
        "Unknown hand_side value \"Right\", falling back to \"palm_imu_link\""}},
      {"missing", std::nullopt, false, "hand_emf_tx", "l_wrist", "palm_imu_link",
       {"hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\"",
        "tf handler: hand_side not available, falling back to \"l_wrist\"",
        "hand_side not available, falling back to \"hand_emf_tx\"",
        "hand_side not available, falling back to \"palm_imu_link\""}},
      {"not postcard", truncated, false, "hand_emf_tx", "l_wrist", "palm_imu_link",
       {"Failed to deserialize hand_side: " + err + ", defaulting to Left / \"hand_emf_tx\"",
        "tf handler: failed to deserialize hand_side: " + err + ", falling back to \"l_wrist\"",
        "Failed to deserialize hand_side: " + err + ", falling back to \"hand_emf_tx\"",
        "Failed to deserialize hand_side: " + err + ", falling back to \"palm_imu_link\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandSideValue v;
    // The span views bytes owned by `cases`, which outlive `v`. With no value, `v` stays
    // default-constructed: that is the "missing" row.
    if (c.value) v = std::span<const std::uint8_t>(*c.value);
    std::array<std::string, 4> seen;
    // Every call gets a capture of its own, so a record is tied to the one helper that left it.
    // Returns an empty string when nothing was logged at Warn; a second warning fails the check
    // instead of silently replacing the first.
    const auto warning_of = [&](auto&& call) {
      log::Capture cap;
      call();
      std::string w;
      for (const auto& r : cap.records()) {
        if (r.level != log::Level::Warn) continue;
        EXPECT_EQ(r.target, kSharedTarget);
        EXPECT_TRUE(w.empty()) << "a second record: " << r.message;
        w = r.message;
      }
      return w;
    };
    ResolvedHandSide side;
    std::string wrist, emf, palm;
    // The order of these four calls is the order of the texts in Case::warnings.
    seen[0] = warning_of([&] { side = resolve_hand_side(v); });
    seen[1] = warning_of([&] { wrist = wrist_frame_for_side(v); });
    seen[2] = warning_of([&] { emf = emf_tx_frame_for_side(v); });
    seen[3] = warning_of([&] { palm = palm_imu_frame_for_side(v); });
    EXPECT_EQ(side.is_right, c.is_right);
    EXPECT_EQ(side.emf_tx_frame, c.emf_tx);
    EXPECT_EQ(emf, c.emf_tx);
    EXPECT_EQ(wrist, c.wrist);
    EXPECT_EQ(palm, c.palm_imu);
    // For "left" and "right" the expected array is four empty strings, so this also checks that a
    // valid side is accepted without a warning.
    EXPECT_EQ(seen, c.warnings);
  }
}

// A glove store of a named user (or the default one) in a HOME of its own.
class HandModelChoice : public ::testing::Test {
 protected:
  // An empty name makes the default user's store. The serial number given here is the one the
  // offline record repeats as "SN=ZG1K0001".
  SdkParamStorePtr store_of(std::string user) { return param_store_new_empty("ZG1K0001", std::move(user), 1); }
  std::filesystem::path user_dir(std::string_view user) const { return user_data_dir(user); }
  // The parent directories come first because an ofstream does not create them and would fail
  // without a word. The temporary stream closes at the end of its statement, so the text is
  // written out before the caller goes on.
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The model text kept in the store, or none while nothing has been kept; the tests read it to
  // tell a cached choice from one that was only returned.
  static std::optional<std::string> content(const SdkParamStore& s) { return s.get_string(kHandModelContentKey); }

  sdk::log::test::TempDir home_;
  // Must stay below `home_`: members are initialised in declaration order and this one reads its
  // path.
  sdk::log::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

// Every row asks for the right hand with a fresh store, so no text cached by one row can answer
// the next. `old_hand.urdf` is never written, yet its row expects the text of `right_hand.urdf`.
TEST_F(HandModelChoice, CustomPathsAndTheUsersOwnModel) {
  const auto own_right = user_dir("alice") / "models" / "right_hand.urdf";
  write(own_right, "<robot name=\"alice-right\"/>");
  // The capital L matters: the name must count as the left hand's whatever its case.
  const auto custom_left = home_.path() / "models" / "Left_glove.urdf";
  write(custom_left, "<robot name=\"custom-left\"/>");
  const auto both = home_.path() / "models" / "left-or-RIGHT.urdf";
  write(both, "<robot name=\"both\"/>");
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> custom;
    std::optional<std::string> want;  // the chosen text, none: nothing chosen
    std::string record;               // a record it leaves
  };
  const Case cases[] = {
      // The custom path is the only candidate: skipping it leaves none, whatever the user's directory holds.
      {"a right hand skips a custom path naming the left one", custom_left, std::nullopt,
       "online hand_model: hand_side=Right but selected URDF path looks like opposite hand (" + custom_left.string() +
           "), ignoring it"},
      {"a path holding both words is taken", both, "<robot name=\"both\"/>",
       "online hand_model: loading custom hand_model_path from " + both.string()},
      {"the user's own file is no custom path", own_right, "<robot name=\"alice-right\"/>",
       "online hand_model: loading user hand model from " + own_right.string()},
      {"another *_hand.urdf of the user's directory stands for the side's own", user_dir("alice") / "models" / "old_hand.urdf",
       "<robot name=\"alice-right\"/>", "loading user hand model"},
      {"no custom path", std::nullopt, "<robot name=\"alice-right\"/>", "loading user hand model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_of("alice");
    if (c.custom) {
      ASSERT_TRUE(store->set(kHandModelPathKey, ParamValue(c.custom->string())));
    }
    log::Capture cap;
    auto chosen = choose_user_hand_model(*store, true, std::nullopt, true);
    ASSERT_EQ(chosen.has_value(), c.want.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->urdf, *c.want);
    }
    // Compares optionals, so the row that chooses nothing must also leave the key unset.
    EXPECT_EQ(content(*store), c.want);
    // The expected level hangs on the row's name: only the one starting with "a right" expects a
    // warning, so renaming it changes the check. `record` may be just a part of the message.
    EXPECT_TRUE(cap.contains(c.custom && c.name.starts_with("a right") ? log::Level::Warn : log::Level::Info,
                             kSharedTarget, c.record));
  }
  // The opposite-hand path with no model of the user's own: the built-in model.
  std::filesystem::remove(own_right);
  auto store = store_of("alice");
  ASSERT_TRUE(store->set(kHandModelPathKey, ParamValue(custom_left.string())));
  log::Capture cap;
  // For this same path choose_user_hand_model gave none; hand_urdf_for_side goes on to the
  // built-in text and, as the last check shows, stores it.
  EXPECT_EQ(*hand_urdf_for_side(*store, true), builtin_hand_urdf(true));
  EXPECT_TRUE(cap.contains(log::Level::Info, kSharedTarget, "hand_model: using built-in RIGHT hand URDF"));
  EXPECT_EQ(content(*store), std::string(builtin_hand_urdf(true)));
}

TEST_F(HandModelChoice, AnUnreadableFileWarnsAndFallsBack) {
  // A directory: unreadable whoever runs the test (root reads a file of mode 000).
  const auto dir_as_file = home_.path() / "right_model.urdf";
  std::filesystem::create_directories(dir_as_file / "inside");
  auto store = store_of("bob");
  ASSERT_TRUE(store->set(kHandModelPathKey, ParamValue(dir_as_file.string())));
  log::Capture cap;
  // The label replaces the "online" prefix that the records carry when none is passed. Bob has no
  // model file, so nothing is left to choose after the failed read.
  EXPECT_FALSE(choose_user_hand_model(*store, true, "offline", false).has_value());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kSharedTarget,
                           "offline hand_model: failed to read custom hand_model_path (" + dir_as_file.string() +
                               "), trying fallback: Is a directory"));
  auto offline = offline_hand_model(*store, true, std::nullopt);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->source, HandModelSource::BuiltIn);
  EXPECT_EQ(*offline->urdf, builtin_hand_urdf(true));
  // Off a terminal (as here) the fact is a debug record: only a person at a terminal is told, once.
  EXPECT_TRUE(cap.contains(log::Level::Debug, kSharedTarget,
                           "offline hand_model: SN=ZG1K0001 using built-in default URDF for Right"));
  EXPECT_FALSE(content(*store).has_value());  // the offline choice caches nothing

  // A path given explicitly has no fallback: its failure is returned as an error, though the same
  // store has just yielded the built-in model.
  auto explicit_missing = offline_hand_model(*store, false, home_.path() / "nope.urdf");
  ASSERT_FALSE(explicit_missing);
  EXPECT_EQ(explicit_missing.error().to_string(),
            "Internal error: failed to read explicit urdf_path (" + (home_.path() / "nope.urdf").string() +
                "): No such file or directory");
}

TEST_F(HandModelChoice, DefaultAndUnboundUsersGetTheBuiltInModel) {
  // One capture spans both stores; the "online" and "offline" prefixes keep their records apart.
  log::Capture cap;
  auto def = store_of("");
  EXPECT_EQ(*hand_urdf_for_side(*def, false), builtin_hand_urdf(false));
  EXPECT_TRUE(cap.contains(log::Level::Info, kSharedTarget, "online hand_model: default SDK user uses built-in default URDF"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kSharedTarget, "hand_model: using built-in LEFT hand URDF"));
  EXPECT_EQ(content(*def), std::string(builtin_hand_urdf(false)));

  auto unbound = param_store_new_userless("ZG1K0001", 1);
  EXPECT_FALSE(choose_user_hand_model(*unbound, false, "offline", false));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kSharedTarget,
                           "offline hand_model: SDK user unavailable (store unbound); using built-in default URDF"));
}

// Two threads find the cache empty at the same time and must end up sharing one text.
TEST_F(HandModelChoice, RacingBuildersAdoptOneText) {
  write(user_dir("carol") / "models" / "left_hand.urdf", "<robot name=\"carol-left\"/>");
  auto store = store_of("carol");
  std::promise<void> go;
  auto start = go.get_future().share();
  auto build = [&] {
    start.wait();
    return hand_urdf_for_side(*store, false);
  };
  // Needs std::launch::async: deferred tasks would run one after the other inside get(), with no
  // race at all.
  auto a = std::async(std::launch::async, build);
  auto b = std::async(std::launch::async, build);
  go.set_value();
  const auto ta = a.get(), tb = b.get();
  // Compares addresses, not contents: both callers must hold the same string object, which equal
  // copies would not satisfy.
  EXPECT_EQ(ta.get(), tb.get());
  EXPECT_EQ(*ta, "<robot name=\"carol-left\"/>");
  EXPECT_EQ(content(*store), "<robot name=\"carol-left\"/>");
  // A new model path clears the cache and counts a change.
  const auto before = store->hand_model_change_counter();
  write(home_.path() / "left2.urdf", "<robot name=\"carol-left-2\"/>");
  ASSERT_TRUE(store->set(kHandModelPathKey, ParamValue((home_.path() / "left2.urdf").string())));
  EXPECT_GT(store->hand_model_change_counter(), before);
  // With the old cache still in place this would return "carol-left" again.
  EXPECT_EQ(*hand_urdf_for_side(*store, false), "<robot name=\"carol-left-2\"/>");
}

}  // namespace
}  // namespace shared_test
}  // namespace zarn::sdk::glove

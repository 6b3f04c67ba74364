// The per-user layout: where each file of a user lives, the hand-model predicates, and the hand-model write.
#include <gtest/gtest.h>

#include "user/support.hpp"

namespace zarn::sdk::test {
namespace paths_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// Checks the path composers, the two hand-model predicates and the hand-model writer against the
// home directory the fixture supplies. The composers only turn a user id, a hand or a serial into
// a path or an error. The first test can therefore end by checking that the SDK root still does
// not exist, which holds only while nothing in that test writes. The write test goes through the
// same composers to find the files it then reads, and it lists the directory beside them to see
// what a write leaves behind.
class UserPaths : public UserHome {};

TEST_F(UserPaths, EveryFileOfAUserHasItsPlace) {
  const fs::path root = home_.path() / ".zarn" / "sdk";
  const std::string id = "u_0123456789abcdef0123456789abcdef";
  EXPECT_EQ(users_dir(), root / "users");
  EXPECT_EQ(user_registry_path(), root / "users" / "registry.toml");
  EXPECT_EQ(user_dir(id), root / "users" / id);
  struct Case {
    std::string user;
    fs::path base;
  };
  // The empty id is valid and has no directory of its own under users: its models are in
  // root/models, while the other id's are in root/users/<id>/models.
  for (const auto& c : {Case{"", root}, Case{id, root / "users" / id}}) {
    EXPECT_EQ(user_models_dir(c.user).value(), c.base / "models");
    EXPECT_EQ(user_hand_model_path(c.user, Handedness::Left).value(), c.base / "models" / "left_hand.urdf");
    EXPECT_EQ(user_hand_model_path(c.user, Handedness::Right).value(), c.base / "models" / "right_hand.urdf");
    EXPECT_EQ(user_tactile_dir(c.user, "ZG1J0001").value(), c.base / "tactile" / "ZG1J0001");
    EXPECT_EQ(tactile_calibration_data_dir(c.user, "ZG1J0001").value(),
              c.base / "tactile" / "ZG1J0001" / "calibration-data");
    const auto model = user_tactile_model_paths(c.user, "ZG1J0001").value();
    EXPECT_EQ(model.dir, c.base / "tactile" / "ZG1J0001" / "model");
    EXPECT_EQ(model.safetensors, model.dir / "contact.safetensors");
    EXPECT_EQ(model.npz, model.dir / "contact.npz");
  }
  // Each composer checks the id, then the serial.
  EXPECT_EQ(user_models_dir("..").error(), SdkError::internal("invalid SDK user id for storage: .."));
  // Both arguments are bad here, so the text shows the order of the checks: ".." is reported and
  // "a b" is not. In the next call the empty id passes, and the serial is what gets refused.
  EXPECT_EQ(user_tactile_dir("..", "a b").error(), SdkError::internal("invalid SDK user id for storage: .."));
  EXPECT_EQ(user_tactile_model_paths("", "a b").error(),
            SdkError::internal("invalid device serial number 'a b'; expected a non-empty safe device serial name"));
  EXPECT_TRUE(is_valid_user_id("Mixed-Case_1.2"));
  // A user's directory is users/<id>, so this id would claim the very path of the registry's lock
  // file.
  EXPECT_FALSE(is_valid_user_id("registry.lock"));
  // The text is the same as the composers give, but the kind is invalid_data instead of internal.
  EXPECT_EQ(validate_bundle_owner_id("a/b").error(), SdkError::invalid_data("invalid SDK user id for storage: a/b"));
  EXPECT_FALSE(fs::exists(root)) << "composing creates nothing";
}

TEST_F(UserPaths, HandModelPredicates) {
  const fs::path mine = user_models_dir("u_me").value();
  const fs::path theirs = user_models_dir("u_them").value();
  struct Case {
    fs::path path;
    bool managed, custom;
  };
  // No path is both managed and custom. Managed means exactly one of the two fixed names, directly
  // in this user's own models directory. A .urdf ending alone does not make a file custom:
  // old_hand.urdf and left_hand_v2.urdf count, hand.urdf does not. Another user's directory, a
  // subdirectory, a different letter case, a name that is not UTF-8 and a bare relative name all
  // give false.
  const std::vector<Case> cases = {
      {mine / "left_hand.urdf", true, false},
      {mine / "right_hand.urdf", true, false},
      {theirs / "left_hand.urdf", false, false},
      {mine / "old_hand.urdf", false, true},
      {mine / "left_hand_v2.urdf", false, true},
      {mine / "notes.txt", false, false},
      {mine / "hand.urdf", false, false},
      {mine / "sub" / "left_hand.urdf", false, false},
      {mine / "left_hand.URDF", false, false},
      {mine / "bad\xff_hand.urdf", false, false},
      {fs::path("left_hand.urdf"), false, false},
      {mine / "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_user_hand_model_path("u_me", c.path), c.managed) << c.path;
    EXPECT_EQ(is_user_custom_hand_model_path("u_me", c.path), c.custom) << c.path;
  }
  // For the empty id the models directory lies straight under the SDK root.
  EXPECT_TRUE(is_user_hand_model_path("", sdk_root_dir() / "models" / "left_hand.urdf"));
  EXPECT_FALSE(is_user_hand_model_path("..", mine / "left_hand.urdf")) << "a bad id is false, not an error";
}

TEST_F(UserPaths, HandModelsAreReplacedWholeAndLeaveNoTemporaryFile) {
  auto first = write_user_hand_model("u_me", Handedness::Right, "<robot name=\"one\"/>");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, user_hand_model_path("u_me", Handedness::Right).value());
  ASSERT_TRUE(write_user_hand_model("u_me", Handedness::Right, "<robot name=\"two\"/>"));
  EXPECT_EQ(read_text(*first), std::optional<std::string>("<robot name=\"two\"/>"));
  EXPECT_EQ(leftovers_beside(*first), std::vector<std::string>{});

  // The left model's place is taken by a directory: the publication fails and the temporary file goes.
  const auto left = user_hand_model_path("u_me", Handedness::Left).value();
  // Writing a file below the model's path turns that path into a non-empty directory, which a file
  // cannot replace.
  write_text(left / "inside", "x");
  auto refused = write_user_hand_model("u_me", Handedness::Left, "<robot/>");
  ASSERT_FALSE(refused);
  const auto text = refused.error().to_string();
  // The temporary file sits in the target's own directory under a hidden name, so publishing it
  // does not have to cross file systems.
  EXPECT_TRUE(text.starts_with("Internal error: failed to publish hand model " + (left.parent_path() / ".left_hand.urdf.").string()))
      << text;
  EXPECT_NE(text.find(".tmp -> " + left.string() + ": "), std::string::npos) << text;
  // Cuts the temporary name out of the message: 16 bytes of prefix, 32 in the middle and 4 for
  // ".tmp", 52 in all. With a middle part of another length the cut would not end in ".tmp", and
  // the next check would fail.
  const auto tmp_name = text.substr(text.find(".left_hand.urdf."), std::string(".left_hand.urdf.").size() + 32 + 4);
  EXPECT_TRUE(tmp_name.ends_with(".tmp")) << tmp_name;
  EXPECT_EQ(leftovers_beside(*first), std::vector<std::string>{"left_hand.urdf"}) << "only the directory in the way";
  EXPECT_EQ(read_text(left / "inside"), std::optional<std::string>("x"));

  EXPECT_EQ(write_user_hand_model("../x", Handedness::Left, "").error(),
            SdkError::internal("invalid SDK user id for storage: ../x"));
}

}  // namespace
}  // namespace paths_test
}  // namespace zarn::sdk::test

// User switching and deletion over two connected simulated devices, with param files in a home of its own.
#include <gtest/gtest.h>

#include <set>

#include "manager_support.hpp"
#include "params/support.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk::test {
namespace users_sim_test {  // its own names in the unity unit it shares
namespace {

// The registry's part as the manager sees it, with failures on request.
class Registry final : public UserRegistry {
 public:
  // The empty id stands for the default user. With it in the set, find_user accepts it just like a
  // named one.
  std::set<std::string> users{"", "alice", "bob"};
  std::string current;
  // While one of these is set, the matching call fails with that error before it changes users or
  // current; reset() lets the call through again.
  std::optional<SdkError> refuse_set, refuse_delete;

  std::expected<UserInfo, SdkError> find_user(std::string_view id) override {
    if (!users.contains(std::string(id))) return std::unexpected(user_not_found(id));
    return UserInfo{.user_id = std::string(id)};
  }
  std::expected<std::string, SdkError> current_user_id() override { return current; }
  // Does not check that the id exists, so an unknown id is caught by asking find_user first.
  std::expected<void, SdkError> set_current_user(std::string_view id) override {
    if (refuse_set) return std::unexpected(*refuse_set);
    current = std::string(id);
    return {};
  }
  std::expected<void, SdkError> delete_user(std::string_view id) override {
    if (refuse_delete) return std::unexpected(*refuse_delete);
    users.erase(std::string(id));
    // Deleting the current user falls back to the empty id; deleting another one leaves current
    // alone.
    if (current == id) current.clear();
    return {};
  }
};

// Fixture with a glove and a hand connected through one SdkManager under the names g and h. The
// hand's param file holds a different custom.value for each user (0 for the default user, 1 for
// alice, 2 for bob), so the value read back tells which file its store has loaded.
class SdkManagerUsers : public HomeTest {
 protected:
  void SetUp() override {
    glove_ = start_sim("ZG1J0001", sim::DeviceType::Glove);
    hand_ = start_sim("ZH2K0002");
    ASSERT_TRUE(glove_ && hand_);
    // The files are written before the devices connect, because the switching test expects the
    // default user's 0 to be loaded right after set-up.
    write_text(param_file("", "ZH2K0002"), "[custom]\nvalue = 0\n");
    write_text(param_file("alice", "ZH2K0002"), "[custom]\nvalue = 1\n");
    write_text(param_file("bob", "ZH2K0002"), "[custom]\nvalue = 2\n");
    manager_ =
        std::make_unique<SdkManager>(SdkManagerOptions{.client = &client_,
                                                       .scan = loopback_scan({}),
                                                       .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                                                       .shared_routes = nullptr,
                                                       .users = registry_,
                                                       .background = nullptr});
    for (auto* s : {glove_.get(), hand_.get()}) {
      auto dev =
          manager_->connect_target(ConnectTarget::by_address(s->udp_address()), s == glove_.get() ? "g" : "h", quick());
      ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
    }
  }
  void TearDown() override {
    // manager_ is still null when SetUp stops at its first ASSERT, and TearDown runs even then.
    // The results are ignored because a test may already have disconnected a device itself.
    if (manager_) {
      (void)manager_->disconnect("g");
      (void)manager_->disconnect("h");
    }
  }

  static SdkParamStorePtr store(std::string_view sn) { return subscription_hub()->sdk_param_store_of(sn); }
  // The hand's "custom.value" and the user both stores are bound to.
  static std::pair<std::optional<std::int64_t>, std::string> hand_state() {
    auto v = store("ZH2K0002")->get("custom.value");
    std::optional<std::int64_t> n;
    // A missing key, or a value that is not a 64-bit integer, leaves n empty, which is unequal to
    // the numbers the tests expect.
    if (v) {
      if (const auto* i = v->get_if<std::int64_t>()) n = *i;
    }
    // The two fallbacks differ on purpose: if neither store had a user, "?" against "!" fails the
    // check where equal fallbacks would let it pass.
    EXPECT_EQ(store("ZG1J0001")->user().value_or("?"), store("ZH2K0002")->user().value_or("!"));
    return {n, store("ZH2K0002")->user().value_or("<none>")};
  }

  // Members are destroyed in reverse order, so the manager goes before the client it points to,
  // and both go before the simulators they are connected to.
  std::unique_ptr<sim::Simulator> glove_, hand_;
  client::DeviceManager client_;
  // Shared with the manager, so a test can set a refusal or read the current id while the manager
  // is using the registry.
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::unique_ptr<SdkManager> manager_;
};

// Takes a switch through success, an unknown user, an unreadable param file and a refusing
// registry. Alice is current before each failure, and whatever is read afterwards, registry id or
// store state, must still be hers.
TEST_F(SdkManagerUsers, SwitchingRebindsEveryConnectedDeviceAndRefusalsChangeNothing) {
  ASSERT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{0, ""}));

  ASSERT_TRUE(manager_->switch_user("alice"));
  EXPECT_EQ(registry_->current, "alice");
  EXPECT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{1, "alice"}));

  auto unknown = manager_->switch_user("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), user_not_found("nobody"));
  EXPECT_EQ(registry_->current, "alice");

  // One device's file for bob cannot be read: no device and not the registry changes.
  write_text(param_file("bob", "ZG1J0001"), "this is = = not toml");
  // Bob's file for the hand is good and just the glove's is broken, so a switch that rebound
  // devices one by one could leave the hand at 2.
  auto broken = manager_->switch_user("bob");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("failed to parse param file"), std::string::npos)
      << broken.error().to_string();
  EXPECT_EQ(registry_->current, "alice");
  EXPECT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{1, "alice"}));

  // The registry refuses: the prepared tables are dropped.
  std::filesystem::remove(param_file("bob", "ZG1J0001"));
  // With the broken file removed the params can be loaded again, so it is the refusal in
  // set_current_user that stops this switch.
  registry_->refuse_set = SdkError::internal("registry is read-only");
  ASSERT_FALSE(manager_->switch_user("bob"));
  EXPECT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{1, "alice"}));
  registry_->refuse_set.reset();
  // The glove has no file for bob at this point. A missing file does not stop a switch, while one
  // that cannot be parsed does.
  ASSERT_TRUE(manager_->switch_user("bob"));
  EXPECT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{2, "bob"}));
}

// The glove's hand_model_change_counter serves as the trace of a rebinding: it must stay equal
// when bob, who is not current, is deleted, and grow when alice's deletion moves the stores to the
// default user.
TEST_F(SdkManagerUsers, DeletingTheCurrentUserRebindsToTheDefaultUserAndAnotherUserTouchesNothing) {
  ASSERT_TRUE(manager_->switch_user("alice"));
  // Read after the switch to alice, since that switch is a rebinding too and must not count
  // towards the comparison below.
  const auto counter = store("ZG1J0001")->hand_model_change_counter();

  ASSERT_TRUE(manager_->remove_user("bob"));
  EXPECT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{1, "alice"}));
  EXPECT_EQ(store("ZG1J0001")->hand_model_change_counter(), counter) << "not rebound";

  registry_->refuse_delete = SdkError::internal("cannot remove the user directory");
  ASSERT_FALSE(manager_->remove_user("alice"));
  EXPECT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{1, "alice"}));
  registry_->refuse_delete.reset();

  // The fake clears its current id on this delete, and the stores have to follow to the empty id,
  // where the hand's file gives 0.
  ASSERT_TRUE(manager_->remove_user("alice"));
  EXPECT_EQ(hand_state(), (std::pair<std::optional<std::int64_t>, std::string>{0, ""}));
  EXPECT_GT(store("ZG1J0001")->hand_model_change_counter(), counter);
}

TEST_F(SdkManagerUsers, TheListingFollowsTheClientsLiveConnections) {
  auto listed = manager_->list_connected_devices();
  std::vector<std::string> sns;
  for (const auto& d : listed) sns.push_back(d.name());
  // Vectors compare in order, so the glove is expected ahead of the hand.
  EXPECT_EQ(sns, (std::vector<std::string>{"ZG1J0001", "ZH2K0002"}));

  // A connection the client holds without the SDK's registration is adopted; one it no longer holds is dropped.
  ASSERT_TRUE(client_.disconnect("g", client::DisconnectReason::UserInitiated));
  client::ConnectOptions co;
  co.auto_time_sync_interval = std::nullopt;
  ASSERT_TRUE(client_.connect("adopted", glove_->udp_address(), co));
  listed = manager_->list_connected_devices();
  sns.clear();
  for (const auto& d : listed) sns.push_back(d.client_device()->alias());
  EXPECT_EQ(sns, (std::vector<std::string>{"adopted", "h"}));
  EXPECT_EQ(manager_->registered_names(), (std::vector<std::string>{"adopted", "h"}));
  // TearDown knows just g and h, so the adopted connection is ended here, which also shows that
  // the manager can disconnect one it did not open.
  ASSERT_TRUE(manager_->disconnect("adopted"));
}

// The registry file of the home in place of the fake: switching and removal reach the stores of real devices.
class SdkManagerFileUsers : public HomeTest {};

TEST_F(SdkManagerFileUsers, TheFileRegistryRebindsStoresToTheUsersOwnParamFiles) {
  auto hand = start_sim("ZH2K0003");
  ASSERT_TRUE(hand);
  client::DeviceManager client;
  // With users left null the manager works on the registry that create_user and current_user_id
  // use, so its effects can be checked through those functions and on disk.
  SdkManager manager(SdkManagerOptions{.client = &client,
                                       .scan = loopback_scan({}),
                                       .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                                       .shared_routes = nullptr,
                                       .users = nullptr,
                                       .background = nullptr});
  ASSERT_TRUE(manager.connect_target(ConnectTarget::by_address(hand->udp_address()), "h", quick()));
  auto ann = create_user("Ann", std::nullopt, std::nullopt);
  ASSERT_TRUE(ann);

  auto switched = manager.switch_user(ann->user_id);
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(switched->display_name, "Ann");
  EXPECT_EQ(current_user_id().value(), ann->user_id);
  auto store = subscription_hub()->sdk_param_store_of("ZH2K0003");
  EXPECT_EQ(store->user().value_or("?"), ann->user_id);
  ASSERT_TRUE(store->set("custom.value", 7));
  // The file is looked for straight after this flush, so the value set above must be written by
  // now and not at some later save.
  ASSERT_TRUE(store->flush_current_user());
  EXPECT_TRUE(std::filesystem::exists(param_file(ann->user_id, "ZH2K0003")));
  // Spells out the path that param_file builds, so a change of the directory layout shows up here.
  EXPECT_EQ(param_file(ann->user_id, "ZH2K0003"),
            sdk_root_dir() / "users" / ann->user_id / "params" / "ZH2K0003.toml");

  // Ann is the current user, so her removal must also move the store, still held through the same
  // pointer, to the default user and take her directory away.
  ASSERT_TRUE(manager.remove_user(ann->user_id));
  EXPECT_EQ(store->user().value_or("?"), "");
  EXPECT_EQ(current_user_id().value(), "");
  EXPECT_FALSE(std::filesystem::exists(user_dir(ann->user_id)));
  EXPECT_EQ(manager.switch_user("u_gone").error(), user_not_found("u_gone"));
  ASSERT_TRUE(manager.disconnect("h"));
}

}  // namespace
}  // namespace users_sim_test
}  // namespace zarn::sdk::test

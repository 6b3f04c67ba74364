// The bridge watcher between sessions of this process: a holder's "@alive" token appearing, already there,
// withdrawn and gone with its session.
#include "zarn/client/zenoh/watcher.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../session_fixture.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace testing;
namespace log = rt::log;

// The captured records are matched by this target as well as by level and text, so it has to equal
// the one the watcher logs under.
constexpr std::string_view kTarget = "zarn_client::zenoh::watcher";

// What the callbacks were called with, in order: "down AB_12", "up AB_12", and the holders' zids.
struct Calls {
  // Guards both lists: the watcher's task appends to them while the test thread reads.
  std::mutex m;
  std::vector<std::string> seen;
  std::vector<std::string> holders;
  // The callback keeps a pointer to this object, which must therefore outlive any task that may
  // still call it. The up and down callbacks share one list, so their relative order shows.
  BridgeCallback record(std::string what) {
    return [this, what](const std::string& sn, const std::string& holder) {
      std::lock_guard lock(m);
      seen.push_back(what + " " + sn);
      holders.push_back(holder);
    };
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return seen;
  }
  std::vector<std::string> zids() {
    std::lock_guard lock(m);
    return holders;
  }
  // Satisfied by n or more calls, so a surplus call passes here. The tests compare the whole list
  // afterwards to catch one.
  bool reaches(std::size_t n) {
    return eventually([&] { return get().size() >= n; });
  }
};

Session open_session() {
  (void)kRuntimeDir;  // these sessions meet only each other
  return Session::open({}).value();
}

rt::RuntimeHandle runtime() {
  rt::RuntimeOptions o;
  o.workers = 2;
  return rt::Runtime::multi_thread(std::move(o)).value();
}

TEST(BridgeWatcher, ATokenAlreadyThereIsUpAtOnceAndItsWithdrawalIsOneDownWithTheKeySafeSerial) {
  auto rt = runtime();
  auto holder = open_session();
  auto watcher = open_session();
  auto token = holder.declare_token("zarn/AB_12/@alive").value();
  auto other = holder.declare_token("zarn/CD_34/@alive").value();  // another device: not this watcher's
  log::Capture cap;
  Calls calls;
  // The serial goes in as AB.12, but the key, the callbacks and the log all carry AB_12. A
  // holder's token must use that form to be matched.
  auto task = start_bridge_watcher(watcher, "AB.12", calls.record("down"), calls.record("up"), rt);
  ASSERT_TRUE(task) << task.error();
  ASSERT_TRUE(calls.reaches(1));
  EXPECT_EQ(calls.get(), std::vector<std::string>{"up AB_12"});
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "Bridge up: device AB_12"));

  token.undeclare();
  ASSERT_TRUE(calls.reaches(2));
  // Withdrawn only after the expected down has arrived. If the watcher also followed CD_34,
  // another entry would turn up during the wait and break the exact comparison.
  other.undeclare();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"up AB_12", "down AB_12"}));
  EXPECT_EQ(calls.zids(), (std::vector<std::string>{holder.zid(), holder.zid()})) << "who held the bridge";
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, "Bridge down: device AB_12"), 1u);

  // A bridge that comes back is up again: the watcher keeps no state between samples.
  auto again = holder.declare_token("zarn/AB_12/@alive").value();
  ASSERT_TRUE(calls.reaches(3));
  EXPECT_EQ(calls.get().back(), "up AB_12");
  task->abort();
  // Locals go in reverse order, so `calls` is destroyed before `rt`. A task still running there
  // could otherwise call into an object that is gone.
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }));  // before what it would call goes away
}

TEST(BridgeWatcher, WithoutAnUpCallbackAnAppearanceIsOnlyLoggedAndAHolderThatGoesIsOneDown) {
  auto rt = runtime();
  auto watcher = open_session();
  log::Capture cap;
  Calls calls;
  // The reverse order of the test above: the watcher runs before any holder exists. The empty
  // braces stand for the absent up callback.
  auto task = start_bridge_watcher(watcher, "ZH2K0001", calls.record("down"), {}, rt);
  ASSERT_TRUE(task) << task.error();

  auto holder = open_session();
  auto token = holder.declare_token("zarn/ZH2K0001/@alive").value();
  // With no callback for it, the log record is the only sign that the token was seen. Waiting for
  // it ensures that the close below follows a known appearance.
  ASSERT_TRUE(eventually([&] { return cap.contains(log::Level::Info, kTarget, "Bridge up: device ZH2K0001"); }));
  EXPECT_TRUE(calls.get().empty());

  const std::string held_by = holder.zid();
  holder.close();  // the holder's session ends without withdrawing anything itself
  ASSERT_TRUE(calls.reaches(1));
  // Leaves time for a second report, so that the ending session is shown to give one down and not
  // several.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.get(), std::vector<std::string>{"down ZH2K0001"});
  EXPECT_EQ(calls.zids(), std::vector<std::string>{held_by}) << "also when its session ends";
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, "Bridge down: device ZH2K0001"), 1u);
  task->abort();
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }));  // before what it would call goes away
}

TEST(BridgeWatcher, ADroppedHandleKeepsWatchingAnAbortedTaskCallsNothingMoreAndAClosedSessionEndsIt) {
  auto rt = runtime();
  auto holder = open_session();
  auto watcher = open_session();
  Calls calls;
  {
    // The handle is destroyed at the end of this scope, before the token exists, so the up that
    // follows can only come from a task running without it.
    auto dropped = start_bridge_watcher(watcher, "SN1", calls.record("down"), calls.record("up"), rt);
    ASSERT_TRUE(dropped);
  }
  auto token = holder.declare_token("zarn/SN1/@alive").value();
  ASSERT_TRUE(calls.reaches(1)) << "a dropped handle does not stop the task";

  auto aborted = start_bridge_watcher(watcher, "SN2", calls.record("down"), calls.record("up"), rt).value();
  aborted.abort();
  // An abort takes effect some time after the call. The token is declared only once the task has
  // finished, or a last callback could still slip through.
  ASSERT_TRUE(eventually([&] { return aborted.is_finished(); }));
  auto token2 = holder.declare_token("zarn/SN2/@alive").value();
  std::this_thread::sleep_for(100ms);
  // The SN1 watcher is still running, so this also shows that it ignores the token of SN2.
  EXPECT_EQ(calls.get(), std::vector<std::string>{"up SN1"});

  auto ends = start_bridge_watcher(watcher, "SN3", calls.record("down"), {}, rt).value();
  watcher.close();
  EXPECT_TRUE(eventually([&] { return ends.is_finished(); })) << "the channel ends with the session";
  // On a closed session the start itself fails and returns a text, instead of handing out a task
  // that would end at once.
  auto refused = start_bridge_watcher(watcher, "SN4", calls.record("down"), {}, rt);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace zarn::client::zenoh

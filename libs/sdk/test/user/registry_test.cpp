// The user operations: their rules and texts, the writer lock, hostile trees, and many processes at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "user/support.hpp"

namespace zarn::sdk::test {
namespace registry_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using Change = FieldChange;

// Runs the user operations against a registry file on disk and compares whole error texts, so
// wording and the order of checks are both part of what is tested. A test sets up its state with
// create_user or by writing raw registry text, calls an operation, and then looks at the returned
// value and at what is left on disk. The helper here gives "<ok>" for a success, so an unexpected
// success shows up as a text mismatch and error() is not called on a value. Later tests plant lock
// files with chosen ages, and the last one forks writers and a reader that share one home.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().to_string(); }

// Gives the text that to_string returns for an SdkError::internal, so the expectations can hold
// just the message.
std::string internal(std::string_view text) { return "Internal error: " + std::string(text); }

class UserRegistryOps : public UserHome {};

TEST_F(UserRegistryOps, CreateTrimsChecksNamesAndExternalIds) {
  auto ann = create_user("  Ann \t", std::string_view("  "), std::string_view("  left-handed "));
  ASSERT_TRUE(ann) << error_of(ann);
  EXPECT_EQ(ann->display_name, "Ann");
  EXPECT_EQ(ann->external_id, std::nullopt) << "a blank external id is absent";
  EXPECT_EQ(ann->description, std::optional<std::string>("left-handed"));
  EXPECT_FALSE(ann->is_default);
  // The generated id is "u_" followed by 32 lowercase hex digits, 34 characters in all; the search
  // below starts at index 2 to skip the prefix.
  EXPECT_EQ(ann->user_id.size(), 34u);
  EXPECT_TRUE(ann->user_id.starts_with("u_"));
  EXPECT_EQ(ann->user_id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << ann->user_id;
  EXPECT_TRUE(fs::is_directory(user_dir(ann->user_id)));
  EXPECT_EQ(current_user_id().value(), "") << "creating does not switch";

  struct Case {
    std::string name;
    std::optional<std::string_view> external;
    std::string error;
  };
  ASSERT_TRUE(create_user("Bob", std::string_view("hr-7"), std::nullopt));
  // Names and external ids are trimmed before they are compared, so " Ann " collides with Ann and
  // " hr-7 " with Bob's id. The name Cy is free, so its row can fail only on the external id, and
  // the same name is accepted right after without one.
  const std::vector<Case> refused = {
      {"Default", std::nullopt, "SDK user display_name 'Default' already exists"},
      {" Ann ", std::nullopt, "SDK user display_name 'Ann' already exists"},
      {" \t", std::nullopt, "user display_name must not be empty"},
      {"Cy", std::string_view(" hr-7 "), "external_id 'hr-7' is already bound to an SDK user"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(create_user(c.name, c.external, std::nullopt)), internal(c.error));
  // Absent external ids are not compared with each other: Ann has none either.
  EXPECT_TRUE(create_user("Cy", std::nullopt, std::nullopt)) << "any number of users may have no external id";
  EXPECT_EQ(names(), (std::vector<std::string>{"Default", "Ann", "Bob", "Cy"}));
}

TEST_F(UserRegistryOps, UpdateChecksUniquenessBeforeExistenceAndChangesThreeWays) {
  auto ann = create_user("Ann", std::string_view("a-1"), std::string_view("first"));
  auto bob = create_user("Bob", std::nullopt, std::nullopt);
  ASSERT_TRUE(ann && bob);
  const auto same = [](auto id) { return update_user(id, std::nullopt, Change::unchanged(), Change::unchanged()); };

  // The uniqueness check has to leave out the user being updated, or saving a form with an
  // unchanged name would fail.
  EXPECT_TRUE(update_user(ann->user_id, "Ann", Change::unchanged(), Change::unchanged())) << "its own name";
  // Both the name and the id are wrong here, and the taken name is what gets reported. With the
  // free name Zed in the next call, the missing user is reported instead.
  EXPECT_EQ(error_of(update_user("u_nobody", "Bob", Change::unchanged(), Change::unchanged())),
            internal("SDK user display_name 'Bob' already exists"));
  EXPECT_EQ(error_of(update_user("u_nobody", "Zed", Change::unchanged(), Change::unchanged())),
            internal("SDK user 'u_nobody' not found"));
  EXPECT_EQ(error_of(update_user(bob->user_id, std::nullopt, Change::set("a-1"), Change::unchanged())),
            internal("external_id 'a-1' is already bound to an SDK user"));
  EXPECT_EQ(error_of(update_user(bob->user_id, " ", Change::unchanged(), Change::unchanged())),
            internal("user display_name must not be empty"));
  // Even an update that would change nothing is refused for the default user.
  EXPECT_EQ(error_of(same("")), internal("default SDK user cannot be modified"));

  // An unchanged field keeps its stored value, so a-1 survives, while setting a blank value has
  // the same effect as clearing.
  auto renamed = update_user(ann->user_id, " Anna ", Change::unchanged(), Change::set("  "));
  ASSERT_TRUE(renamed) << error_of(renamed);
  EXPECT_EQ(renamed->display_name, "Anna");
  EXPECT_EQ(renamed->external_id, std::optional<std::string>("a-1"));
  EXPECT_EQ(renamed->description, std::nullopt) << "a blank value clears";
  EXPECT_EQ(renamed->created_at, ann->created_at);
  // An absent display name means the name is kept, whereas for the external id clear() is what
  // removes the value.
  auto again = update_user(ann->user_id, std::nullopt, Change::clear(), Change::set(" second "));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->external_id, std::nullopt);
  EXPECT_EQ(again->description, std::optional<std::string>("second"));
  // Reads the user again from the registry, to show that the returned value is also the stored
  // one.
  EXPECT_EQ(find_user(ann->user_id).value(), *again);
}

TEST_F(UserRegistryOps, SwitchAndDeleteFollowTheCurrentUser) {
  auto ann = create_user("Ann", std::nullopt, std::nullopt);
  auto bob = create_user("Bob", std::nullopt, std::nullopt);
  ASSERT_TRUE(ann && bob);
  // Taken after the two creates, when a registry file exists, so it can be compared with the
  // default user after everyone else has been deleted.
  const auto before = find_user("").value();

  auto switched = switch_user(ann->user_id);
  ASSERT_TRUE(switched);
  EXPECT_EQ(*switched, *ann);
  EXPECT_EQ(current_user().value(), *ann);
  // The failed switch must leave Ann current; the check after Bob's deletion would notice if it
  // did not.
  EXPECT_EQ(error_of(switch_user("u_nobody")), internal("SDK user 'u_nobody' not found"));
  EXPECT_EQ(error_of(find_user("u_nobody")), internal("SDK user 'u_nobody' not found"));

  // Puts a file two levels down, so deleting the user has to remove a whole tree and not just an
  // empty directory.
  write_text(user_dir(bob->user_id) / "params" / "ZG1J0001.toml", "a = 1\n");
  ASSERT_TRUE(delete_user(bob->user_id));
  EXPECT_FALSE(fs::exists(user_dir(bob->user_id)));
  EXPECT_EQ(current_user_id().value(), ann->user_id) << "deleting another user keeps the current one";
  // Deleting the current user moves the selection back to the default user, whose id is empty.
  ASSERT_TRUE(delete_user(ann->user_id));
  EXPECT_EQ(current_user_id().value(), "");
  EXPECT_EQ(names(), std::vector<std::string>{"Default"});
  EXPECT_EQ(find_user("").value(), before) << "the default user's stored time stamps stay";

  EXPECT_EQ(error_of(delete_user("")), internal("default SDK user cannot be deleted"));
  EXPECT_EQ(error_of(delete_user(ann->user_id)), internal("SDK user '" + ann->user_id + "' not found"));
  EXPECT_TRUE(switch_user("")) << "the empty id selects the default user";
}

TEST_F(UserRegistryOps, BundleOwnersAreReusedOrGetAFreeName) {
  auto ann = create_user("Ann", std::nullopt, std::string_view("mine"));
  ASSERT_TRUE(ann);

  // The id already belongs to Ann, so the call returns her as she is and ignores the name and
  // description passed in.
  auto reused = ensure_bundle_owner_user(ann->user_id, "Someone Else", std::string_view("theirs"));
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *ann) << "an existing user's name and description are not touched";

  // The name is trimmed to Ann, which is taken, so the last 8 bytes of the id are added:
  // imported-a1b2c3d4 gives "Ann (a1b2c3d4)".
  auto first = ensure_bundle_owner_user("imported-a1b2c3d4", " Ann ", std::string_view(" note "));
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->user_id, "imported-a1b2c3d4");
  EXPECT_EQ(first->display_name, "Ann (a1b2c3d4)");
  EXPECT_EQ(first->description, std::optional<std::string>("note"));
  EXPECT_TRUE(fs::is_directory(user_dir("imported-a1b2c3d4")));
  // This id ends in the same 8 bytes, so "Ann (a1b2c3d4)" is taken as well and the suffix gains a
  // counter that starts at 2.
  auto second = ensure_bundle_owner_user("other-a1b2c3d4", "Ann", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->display_name, "Ann (a1b2c3d4-2)");
  auto short_id = ensure_bundle_owner_user("x1", "Ann", std::nullopt);
  ASSERT_TRUE(short_id);
  EXPECT_EQ(short_id->display_name, "Ann (x1)") << "ids under 9 bytes are the whole suffix";
  // A name nobody uses is kept without a suffix.
  auto fresh = ensure_bundle_owner_user("x2", "Zoe", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->display_name, "Zoe");

  // The empty id stands for the default user, who is returned without the registry file changing.
  const auto registry_before = registry_text();
  auto default_owner = ensure_bundle_owner_user("", "Whoever", std::nullopt);
  ASSERT_TRUE(default_owner);
  EXPECT_TRUE(default_owner->is_default);
  EXPECT_EQ(registry_text(), registry_before);

  // The kind is invalid_data here, while the other operations report a bad id as internal.
  const auto bad = ensure_bundle_owner_user("../x", "Ann", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SdkError::invalid_data("invalid SDK user id for storage: ../x"));
  EXPECT_EQ(error_of(ensure_bundle_owner_user("x3", "  ", std::nullopt)),
            internal("bundle owner display_name must not be empty"));
}

// ---- Hostile trees ----

TEST_F(UserRegistryOps, AnIdThatLeavesTheTreeIsRefusedAndNothingOutsideIsTouched) {
  const fs::path sentinel = home_.path() / "outside";
  write_text(sentinel / "keep.txt", "keep");
  // Written by hand, because create_user makes up its own ids. The registry loads with such an id
  // in it, so each operation has to check the id itself.
  write_registry(
      "current_user_id = \"\"\n[[users]]\nuser_id = \"../../outside\"\ndisplay_name = \"Evil\"\nis_default = false\n"
      "created_at = \"c\"\nupdated_at = \"u\"\n");
  const auto text = registry_text();
  for (const auto& error : {error_of(delete_user("../../outside")), error_of(switch_user("../../outside")),
                            error_of(update_user("../../outside", "E", Change::unchanged(), Change::unchanged()))}) {
    // The id is in the registry, yet the answer is that it is invalid: being listed does not make
    // an id usable as a path.
    EXPECT_EQ(error, internal("invalid SDK user id for storage: ../../outside"));
  }
  EXPECT_EQ(read_text(sentinel / "keep.txt"), std::optional<std::string>("keep"));
  EXPECT_EQ(registry_text(), text);
  // The file holds one user; the default user is added on load.
  EXPECT_EQ(names(), (std::vector<std::string>{"Default", "Evil"})) << "it is still listed";
}

TEST_F(UserRegistryOps, DeleteRemovesLinksAsLinksAndNeverTheirTargets) {
  const fs::path sentinel = home_.path() / "sentinel";
  write_text(sentinel / "keep.txt", "keep");
  auto ann = create_user("Ann", std::nullopt, std::nullopt);
  auto bob = create_user("Bob", std::nullopt, std::nullopt);
  ASSERT_TRUE(ann && bob);
  // Ann's directory is itself a link; Bob's holds one to a directory and one to a file.
  fs::remove(user_dir(ann->user_id));
  // The link needs a free name, which is why the empty directory made by create_user is removed
  // first.
  fs::create_directory_symlink(sentinel, user_dir(ann->user_id));
  // Deleting Bob walks a real directory, so here the links are met during the walk instead of at
  // its top.
  fs::create_directory_symlink(sentinel, user_dir(bob->user_id) / "models");
  fs::create_symlink(sentinel / "keep.txt", user_dir(bob->user_id) / "file");

  ASSERT_TRUE(delete_user(ann->user_id));
  ASSERT_TRUE(delete_user(bob->user_id));
  // symlink_status looks at the link itself, so a link left behind would be found even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_dir(ann->user_id))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_dir(bob->user_id))));
  EXPECT_EQ(read_text(sentinel / "keep.txt"), std::optional<std::string>("keep"));
  EXPECT_EQ(names(), std::vector<std::string>{"Default"});
}

TEST_F(UserRegistryOps, AGarbageRegistryMakesEveryOperationFailAndStaysAsItWas) {
  const std::string garbage = "current_user_id = = \x01 not toml [[\n";
  write_registry(garbage);
  const std::string prefix = "Internal error: failed to parse SDK user registry " + registry().string() + ": ";
  // Several of these calls would fail anyway on a readable registry, such as the ones for the
  // unknown u_1. They must still report the parse error, which shows that loading comes before the
  // lookup.
  const std::vector<std::string> errors = {
      error_of(list_users()),
      error_of(current_user_id()),
      error_of(current_user()),
      error_of(find_user("")),
      error_of(switch_user("")),
      error_of(create_user("Ann", std::nullopt, std::nullopt)),
      error_of(update_user("u_1", "Ann", Change::unchanged(), Change::unchanged())),
      error_of(delete_user("u_1")),
      error_of(ensure_bundle_owner_user("u_1", "Ann", std::nullopt)),
  };
  // Only the start is compared, since what follows the path comes from the TOML parser.
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with(prefix)) << e;
  EXPECT_EQ(registry_text(), garbage);
  EXPECT_EQ(leftovers_beside(registry()), std::vector<std::string>{}) << "the lock was released";
}

// ---- The lock ----

void set_age(const fs::path& file, std::chrono::seconds age) {
  // Sets the file's times back, so a lock can look old without the test waiting. Dropping the
  // fraction of a second can only make the file older, by less than one second: 31 gives an age
  // from 31 up to 32.
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  timespec times[2];
  // Access and modification time get the same value.
  times[0].tv_sec = times[1].tv_sec = secs.time_since_epoch().count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // A failed ASSERT returns from the function it stands in, which is why this helper returns void.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(UserRegistryOps, AStaleLockIsTakenOverAndAFreshOneTimesOut) {
  const fs::path lock = users_dir() / "registry.lock";
  write_text(lock, "");
  // Just past the limit of 30 seconds, so the create removes the old lock, takes its own and
  // releases it at the end.
  set_age(lock, std::chrono::seconds(31));
  EXPECT_TRUE(create_user("Ann", std::nullopt, std::nullopt)) << "a lock older than 30 s is stale";
  EXPECT_FALSE(fs::exists(lock));

  write_text(lock, "");
  // Five seconds plus the wait of about two stays far below 30, so the lock cannot turn stale
  // while create_user is waiting for it.
  set_age(lock, std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(create_user("Bob", std::nullopt, std::nullopt)),
            internal("timed out acquiring SDK user registry lock " + lock.string()));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under the two-second wait to allow for timing slack, and the
  // upper bound leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(lock)) << "another's fresh lock stays";
  // The create that timed out has added nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{"Default", "Ann"}));
}

TEST_F(UserRegistryOps, ReleasingLeavesALockAnotherProcessCreatedMeanwhile) {
  const fs::path lock = users_dir() / "registry.lock";
  {
    // The lock is released when held goes out of scope at the end of this block, after the file
    // has been swapped.
    auto held = lock_user_registry();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->path(), lock);
    // Judged stale and re-created by another process while we held it.
    fs::remove(lock);
    // The path is the same but the file is a different one, so the release cannot go by the path
    // alone; if it did, it would remove a lock that someone else holds.
    write_text(lock, "theirs");
  }
  EXPECT_EQ(read_text(lock), std::optional<std::string>("theirs"));
  // Clears the foreign lock by hand; it is fresh, so the next attempt would otherwise wait and
  // time out.
  fs::remove(lock);
  { ASSERT_TRUE(lock_user_registry()); }
  EXPECT_FALSE(fs::exists(lock)) << "our own lock is removed";
}

TEST_F(UserRegistryOps, ManyProcessesCreatingAtOnceLoseNoUserAndReadersNeverSeeAPartialFile) {
  constexpr int kWriters = 4;
  constexpr int kEach = 10;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to leave through _exit. Returning would run the rest of the test, and the
    // fixture's cleanup of the shared home, in a second process.
    if (pid == 0) {
      // Becomes the exit status. It grows by at most one for each name, so it stays at 10 or below
      // and fits the 8 bits a status has.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        // The lock gives up after about two seconds; a slow disk under the others' saves may take that long, and a
        // user whose creation timed out is told so, not lost: such a create is made again. Any other error fails.
        for (int attempt = 0;; ++attempt) {
          // Names such as w2-7 are unique across the writers, so a refused name cannot be the
          // cause of a failure.
          const auto made = create_user("w" + std::to_string(w) + "-" + std::to_string(i), std::nullopt, std::nullopt);
          if (made) break;
          // Attempts 0 to 19 may be repeated after a timeout, which makes 21 tries at most; the
          // last one counts as a failure whatever its error.
          if (attempt < 20 && error_of(made).find("timed out acquiring SDK user registry lock") != std::string::npos) continue;
          std::fprintf(stderr, "create failed: %s\n", error_of(made).c_str());
          ++failures;
          break;
        }
      }
      ::_exit(failures);
    }
    writers.push_back(pid);
  }
  // Made after the writers were forked, so they hold no copy of either end. The reader closes its
  // copy of the write end, because end of file arrives only once every write end is closed.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(pipe_fds[1]);
    int bad = 0;
    char c = 0;
    // Reads until the parent closes the pipe.
    for (;;) {
      // Listing comes before the look at the pipe, so at least one read happens even if the
      // writers are already done.
      if (!list_users()) ++bad;
      // A timeout of 0 makes this a check that does not block. Nothing is written to the pipe;
      // when the parent closes its end, poll reports it, read returns 0 and the loop ends.
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && ::read(pipe_fds[0], &c, 1) <= 0) break;
    }
    ::_exit(bad > 0 ? 1 : 0);
  }
  ::close(pipe_fds[0]);
  // The writers are collected before the pipe is closed, which keeps the reader listing for as
  // long as they are saving.
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed " << WEXITSTATUS(status);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a failure";

  auto users = list_users();
  ASSERT_TRUE(users);
  // Sets drop duplicates, so a size of 40 (4 writers with 10 names each) means 40 different ids
  // and 40 different names. If one save had overwritten another, there would be fewer.
  std::set<std::string> ids, display;
  for (const auto& u : *users) {
    if (u.is_default) continue;
    ids.insert(u.user_id);
    display.insert(u.display_name);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(display.size(), static_cast<std::size_t>(kWriters * kEach));
  // Neither the lock nor the temporary file may outlast the last writer.
  EXPECT_FALSE(fs::exists(users_dir() / "registry.lock"));
  EXPECT_FALSE(fs::exists(users_dir() / "registry.toml.tmp"));
}

}  // namespace
}  // namespace registry_test
}  // namespace zarn::sdk::test

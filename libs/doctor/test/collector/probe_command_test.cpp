/*
 * Runs short shell scripts through run_probe_command and checks what comes back: the text of both
 * streams, or an error with a message and a not_found flag. FakeHost supplies the scripts and the
 * environment, and the deadline passed to a run is an absolute time, made by soon just before the
 * call.
 */
#include <gtest/gtest.h>

#include "software_fixture.hpp"
#include "zarn/doctor/collector/software.hpp"

namespace zarn::doctor {
namespace probe_command_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using test::FakeHost;

ProbeClock::time_point soon(std::chrono::milliseconds d = 20s) { return ProbeClock::now() + d; }

TEST(RunProbeCommand, CapturesBothStreamsWithLcAllC) {
  FakeHost host;
  // A different locale is set in the parent to show that the child gets C in its place.
  host.env().set("LC_ALL", "de_DE.UTF-8");
  host.program("tool", R"(echo "out $LC_ALL $1 $2"; printf 'bad \377 byte' >&2)");
  const auto r = run_probe_command("tool", {"a b", "$HOME"}, "tool", soon());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_text, "out C a b $HOME\n");  // arguments reach the program as they are, no shell between
  // \377 is the byte 0xFF, which UTF-8 never uses; it comes back as the three bytes of U+FFFD.
  EXPECT_EQ(r->stderr_text, "bad \xEF\xBF\xBD byte");
}

TEST(RunProbeCommand, Errors) {
  FakeHost host;
  host.program("failing", "echo 'some output'; echo '  oops  ' >&2; exit 3");
  auto r = run_probe_command("failing", {}, "failing run", soon());
  ASSERT_FALSE(r);
  // The message holds the label, the status and the trimmed error stream; what went to standard
  // output is left out.
  EXPECT_EQ(r.error().message, "failing run: exit status 3, oops");
  EXPECT_FALSE(r.error().not_found);

  r = run_probe_command("missing", {}, "missing run", soon());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found);
  // Here the system's text stands alone, without the label that the other errors begin with.
  EXPECT_EQ(r.error().message, "No such file or directory");

  // The deadline has already passed, which is told apart from a run that was cut short.
  r = run_probe_command("failing", {}, "late", ProbeClock::now() - 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "late: timed out before start");
  EXPECT_FALSE(r.error().not_found);
}

TEST(RunProbeCommand, KillsAtTheDeadlineAndPastTheOutputCap) {
  FakeHost host;
  // exec puts sleep in the place of the shell, so the process that was started is the one that has
  // to be killed.
  host.program("sleeper", "exec /bin/sleep 30");
  const auto start = ProbeClock::now();
  auto r = run_probe_command("sleeper", {}, "sleeper", start + 300ms);
  const auto took = ProbeClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sleeper: timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);

  // yes writes without end, so the cap of 1 MiB (1,048,576 bytes) is reached long before the 20 s
  // deadline.
  host.program("chatty", "exec /usr/bin/yes");
  r = run_probe_command("chatty", {}, "chatty", soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chatty: output exceeds 1048576 bytes");
}

}  // namespace
}  // namespace probe_command_test
}  // namespace zarn::doctor

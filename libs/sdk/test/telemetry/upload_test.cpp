/*
 * Tests the way of queued events to the analytics service: turning records into events, choosing
 * an acceptable endpoint, and posting queue files until they can be deleted. The worker tests run
 * the real background thread against a loopback server with shortened delays and poll for the
 * result. The uploader tests drive the schedule by hand with a clock value of their own, while the
 * posts themselves take real time. Through them runs one rule: a file leaves the queue only when
 * its batch was accepted or its content can't be read.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "telemetry/analytics_client.hpp"
#include "telemetry/poster.hpp"
#include "telemetry/support.hpp"
#include "telemetry/uploader.hpp"
#include "telemetry/worker.hpp"
#include "loopback_server.hpp"

namespace zarn::sdk::telemetry {
namespace upload_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AnalyticsServer;
using test::eventually;
using test::record;
using test::TempDir;

// libcurl honours proxy variables; loopback requests must never leave through one.
const bool kNoProxy = [] {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  // The value itself is not used; it lets the two setenv calls run during static initialization,
  // before a test starts threads or makes a request.
  return true;
}();

// Delays short enough for real waiting. Tests below rely on the numbers: the first retry comes no
// sooner than 200 ms, and a 200 ms pause spans four poll intervals.
WorkerTimings short_timings() {
  WorkerTimings t;
  t.batch_interval = 50ms;
  t.poll_interval = 50ms;
  t.retry_initial = 200ms;
  t.retry_max = 800ms;
  // Longer than the 5 s flush bound, so a flush that returns in time during a hanging request
  // can't owe it to this timeout.
  t.request_timeout = 10s;
  return t;
}

WorkerConfig uploading_to(const AnalyticsServer& server, WorkerTimings timings = short_timings()) {
  return {"test-key", server.url(), false, timings};
}

// The caller picks the millisecond stamp, which fixes the order in which files are listed and
// sent.
fs::path queue_file(const fs::path& dir, std::uint64_t ms, std::vector<AnalyticsEvent> records) {
  auto path = write_queue_file_at(dir, records, ms);
  EXPECT_TRUE(path.has_value());
  return *path;
}

// The names of this process's threads, as the kernel keeps them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    auto name = test::read_file(task.path() / "comm");
    // The kernel ends comm with a newline. A thread that exits between the listing and the read
    // can give an empty name, hence the check.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> batch_events(const AnalyticsServer::Request& r) {
  std::vector<std::string> out;
  for (const auto& e : r.body["batch"]) out.push_back(e["event"]);
  return out;
}

// The shifted event has the same bytes once its fields are joined ("e" + "d" equals "ed" + ""), so
// only an id that also covers the field boundaries can tell the two apart.
TEST(AnalyticsClient, EventUuidIsStableAndSeparatesFieldBoundaries) {
  const AnalyticsEvent a{"e", "d", R"({"k":1})", "2026-01-01T00:00:00+00:00"};
  EXPECT_EQ(event_uuid(a), event_uuid(a));
  const auto text = uuid_text(event_uuid(a));
  ASSERT_EQ(text.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 starts the third group, which holds the version, and index
  // 19 starts the fourth, which holds the variant.
  EXPECT_EQ(text[14], '8');                                          // version 8
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);  // RFC 9562 variant
  const AnalyticsEvent shifted{"ed", "", R"({"k":1})", "2026-01-01T00:00:00+00:00"};
  const AnalyticsEvent other_time{"e", "d", R"({"k":1})", "2026-01-01T00:00:01+00:00"};
  EXPECT_NE(event_uuid(a), event_uuid(shifted));
  EXPECT_NE(event_uuid(a), event_uuid(other_time));
}

TEST(AnalyticsClient, RecordBecomesAnEventWithItsPropertiesAndTimestamp) {
  // 02:00:00.5 at +02:00 is midnight UTC, and the fraction is padded to three digits.
  const auto full = record_to_analytics_event({"e", "d", R"({"k":1,"s":"x"})", "2026-01-01T02:00:00.5+02:00"});
  EXPECT_EQ(full.properties, nlohmann::ordered_json::parse(R"({"k":1,"s":"x"})"));
  EXPECT_EQ(full.timestamp, "2026-01-01T00:00:00.500+00:00");
  // "[1,2]" is valid JSON but not an object, so it can't serve as properties. Bad properties or a
  // bad time don't reject the event; the field is just left empty.
  for (const char* props : {"", "not json", "[1,2]"}) {
    const auto bare = record_to_analytics_event({"e", "d", props, "yesterday"});
    EXPECT_TRUE(bare.properties.empty()) << props;
    EXPECT_FALSE(bare.timestamp.has_value());
  }
  // The host ends in a slash, and the batch path must not double it.
  const auto options = build_client_options("k", "http://127.0.0.1:1/");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(batch_url(*options), "http://127.0.0.1:1/batch/");
}

TEST(AnalyticsClient, OptionsNeedAKeyAndAnEndpointThatProtectsIt) {
  EXPECT_FALSE(build_client_options("", "https://analytics.example").has_value());
  for (const char* fine : {"https://analytics.example", "http://127.0.0.2:8000", "http://[::1]:8000/x"}) {
    EXPECT_TRUE(build_client_options("k", fine).has_value()) << fine;
  }
  for (const char* exposed :
       {"http://analytics.example", "http://127.0.0.1.example", "http://localhost:8000", "ftp://127.0.0.1",
        "analytics.example"}) {
    EXPECT_FALSE(build_client_options("k", exposed).has_value()) << exposed;
  }
}

TEST(UploadWorker, SendsEachFileAsOneBatchAndDeletesWhatWasAccepted) {
  TempDir dir;
  AnalyticsServer server;
  const auto first = queue_file(dir.path(), 1700000000000, {record("a1"), record("a2")});
  const auto second = queue_file(dir.path(), 1700000000001, {record("b1")});
  auto worker = spawn_telemetry_worker(dir.path(), uploading_to(server));
  ASSERT_TRUE(worker.sender.has_value());
  // Read right after the spawn without waiting, so the thread must carry its name by the time the
  // spawn returns.
  const auto threads = thread_names();
  EXPECT_NE(std::find(threads.begin(), threads.end(), "telemetry-worke"), threads.end());  // cut to 15 bytes
  // Files go only after acceptance, so once the queue is empty both requests have been recorded
  // and can be checked.
  ASSERT_TRUE(eventually([&] { return list_queue_files(dir.path())->empty(); }));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(batch_events(requests[0]), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(batch_events(requests[1]), (std::vector<std::string>{"b1"}));
  const auto& body = requests[0].body;
  EXPECT_EQ(requests[0].path, "/batch/");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(body["api_key"], "test-key");
  EXPECT_EQ(body["historical_migration"], false);
  const auto& event = body["batch"][0];
  EXPECT_EQ(event["api_key"], "test-key");
  EXPECT_EQ(event["$distinct_id"], "did-1");
  EXPECT_EQ(event["properties"], nlohmann::json::parse(R"({"k":1})"));
  EXPECT_EQ(event["timestamp"], "2026-01-02T03:04:05.123+00:00");
  // The id is computed again from an equal record, which shows that it depends on the record's
  // content and not on the file or the moment of sending.
  EXPECT_EQ(event["uuid"], uuid_text(event_uuid(record("a1"))));
  EXPECT_EQ(flush_worker(*worker.sender, 5s), FlushOutcome::Acknowledged);
}

TEST(UploadWorker, AFailedSendKeepsThatFileAndTheRestForTheRetry) {
  TempDir dir;
  AnalyticsServer server;
  // Used in order of arrival, then 200 for the rest: "one" is accepted, "two" fails, and the retry
  // of "two" and then "three" succeed.
  server.answer({200, 500});  // the second file fails once
  queue_file(dir.path(), 1700000000000, {record("one")});
  queue_file(dir.path(), 1700000000001, {record("two")});
  queue_file(dir.path(), 1700000000002, {record("three")});
  auto worker = spawn_telemetry_worker(dir.path(), uploading_to(server));
  ASSERT_TRUE(server.wait_for_requests(2));
  // Two files remain for at least the 200 ms retry delay, long enough for polling every 5 ms to
  // see it.
  ASSERT_TRUE(eventually([&] { return list_queue_files(dir.path())->size() == 2; }));
  ASSERT_TRUE(eventually([&] { return list_queue_files(dir.path())->empty(); }));

  const auto requests = server.requests();
  // "three" is not tried after the failure of "two"; otherwise there would be a fifth request or
  // another order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(batch_events(requests[1]), std::vector<std::string>{"two"});
  EXPECT_EQ(batch_events(requests[2]), std::vector<std::string>{"two"});  // the retry starts with the failed file
  EXPECT_EQ(batch_events(requests[3]), std::vector<std::string>{"three"});
  EXPECT_GE(requests[2].at - requests[1].at, 200ms);  // the first retry delay
  // A resent event keeps its id, so a repeat can be recognized as the same event.
  EXPECT_EQ(requests[1].body["batch"][0]["uuid"], requests[2].body["batch"][0]["uuid"]);
  flush_worker(*worker.sender, 5s);
}

// The uploader on a clock of the test's own: its schedule with the real delays, posting to the loopback service.
TEST(Uploader, BacksOffFromFiveSecondsToTenMinutesAndResetsAfterASuccessfulPass) {
  using Clock = Uploader::Clock;
  TempDir dir;
  AnalyticsServer server;
  // Nine failures climb the whole delay ladder, the 200 resets it, and the last 500 shows the
  // restart.
  server.answer({500, 500, 500, 500, 500, 500, 500, 500, 500, 200, 500});
  auto poster = BatchPoster::create();
  ASSERT_TRUE(poster.has_value());
  queue_file(dir.path(), 1700000000000, {record("stuck")});
  // An invented time that only the test moves, so ten-minute delays cost no real waiting.
  auto now = Clock::time_point{} + 24h;
  Uploader uploader(WorkerConfig{"test-key", server.url(), false}, QueueHandle(dir.path()), now);

  // Runs the pass that is due now to its end; returns how long the uploader then waits.
  const auto pass = [&]() -> Clock::duration {
    // While a post is in flight the uploader has no next time of its own and returns the maximum;
    // the poster's result is what wakes it.
    EXPECT_EQ(uploader.advance(now, **poster), Clock::time_point::max()) << "no post started";
    std::optional<PostResult> posted;
    while (!(posted = (*poster)->wait_until(Clock::now() + 100ms))) {
    }
    // The result has to be handed over before advance is asked again; only then does the next due
    // time reflect success or failure.
    uploader.on_posted(*posted, now);
    return uploader.advance(now, **poster) - now;
  };
  // The delay doubles from 5 s to 320 s; the next step would be 640 s and is capped at 600 s,
  // where it stays.
  const std::chrono::seconds backoff[] = {5s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
  for (const auto wait : backoff) {
    EXPECT_EQ(pass(), wait);
    // One millisecond early, the call must return the same due time. A post started here would
    // also use up a scripted status and shift the later ones.
    EXPECT_EQ(uploader.advance(now + wait - 1ms, **poster), now + wait);  // nothing before its time
    now += wait;
  }
  EXPECT_EQ(pass(), 2s);  // accepted: the queue is empty, the next pass comes after the poll interval
  EXPECT_TRUE(list_queue_files(dir.path())->empty());
  now += 2s;
  // The queue is empty after the success, so the next pass needs a new file to have something to
  // fail on.
  queue_file(dir.path(), 1700000000001, {record("next")});
  EXPECT_EQ(pass(), 5s);  // the next failure starts again from the first delay
}

// The ways an outside service can misbehave: each ends the post with its reason, and the batch stays queued.
TEST(Uploader, ADowngradeAnOversizeAnswerOrAStallFailsThePostAndKeepsTheBatch) {
  using ::zarn::test::net::LoopbackServer;
  using Clock = Uploader::Clock;
  ::zarn::test::net::test_certificate();
  LoopbackServer https(LoopbackServer::Scheme::Https);
  LoopbackServer http;
  // Counts posts that reach the plain http server. It is atomic because the handler runs on a
  // server thread.
  std::atomic<int> plain = 0;
  http.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plain;
    res.set_content("{}", "application/json");
  });
  https.server().Post("/down/batch/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;  // a redirect that keeps the POST: the client would follow it if it were safe
    res.set_header("Location", http.base() + "/batch/");
  });
  https.server().Post("/big/batch/", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the cap, the smallest answer that must be refused.
    res.set_content(std::string(kPostAnswerCap + 1, ' '), "application/json");
  });
  https.server().Post("/stall/batch/", [&](const httplib::Request&, httplib::Response& res) {
    https.stall();
    res.set_content("{}", "application/json");
  });
  struct Case {
    std::string prefix;
    std::chrono::milliseconds timeout;
    // The stall has two accepted texts because two limits run out at about the same 300 ms, and
    // either may be noticed first.
    std::vector<std::string> reasons;  // any of these
  };
  const std::vector<Case> cases = {
      {"/down", 10s, {"redirect from https to http refused: " + http.base() + "/batch/"}},
      {"/big", 10s, {"response exceeds 1048576 bytes"}},
      {"/stall", 300ms, {"no data received for 0.3s", "Timeout was reached"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto queued = queue_file(dir.path(), 1700000000000, {record("kept")});
    auto poster = BatchPoster::create();
    ASSERT_TRUE(poster.has_value());
    auto timings = short_timings();
    timings.request_timeout = c.timeout;
    const auto now = Clock::time_point{} + 24h;
    // The prefix becomes part of the host, so the batch path lands on the matching handler, for
    // example /down/batch/.
    Uploader uploader(WorkerConfig{"test-key", https.base() + c.prefix, false, timings}, QueueHandle(dir.path()), now);
    EXPECT_EQ(uploader.advance(now, **poster), Clock::time_point::max()) << c.prefix << ": no post started";
    // Well above the longest request timeout of 10 s, so a post that never ends fails the test
    // instead of hanging it.
    const auto deadline = Clock::now() + 30s;
    std::optional<PostResult> posted;
    while (!(posted = (*poster)->wait_until(Clock::now() + 100ms)) && Clock::now() < deadline) {
    }
    ASSERT_TRUE(posted) << c.prefix;
    EXPECT_FALSE(posted->ok) << c.prefix;
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), posted->error), c.reasons.end())
        << c.prefix << ": " << posted->error;
    uploader.on_posted(*posted, now);
    // Checked after the result was handed over, the step at which an accepted file would be
    // deleted.
    EXPECT_TRUE(fs::exists(queued)) << c.prefix;
  }
  // Checked after every case: the batch was never repeated over the unencrypted connection.
  EXPECT_EQ(plain, 0);
}

TEST(UploadWorker, UnreadableFilesAreDeletedAndThePassGoesOn) {
  TempDir dir;
  AnalyticsServer server;
  queue_file(dir.path(), 1700000000000, {record("before")});
  // The name places it between the two good files, so "after" is sent only if the pass continues
  // beyond it.
  test::write_file(dir.path() / "1700000000001", "not a queue file");
  queue_file(dir.path(), 1700000000002, {record("after")});
  test::write_file(dir.path() / ".tmp-being-written", "partial");
  auto worker = spawn_telemetry_worker(dir.path(), uploading_to(server));
  // The listing becomes empty although the .tmp- file is still there, so such names don't count as
  // queue files.
  ASSERT_TRUE(eventually([&] { return list_queue_files(dir.path())->empty(); }));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(batch_events(requests[1]), std::vector<std::string>{"after"});
  EXPECT_TRUE(fs::exists(dir.path() / ".tmp-being-written"));  // a file still being written is left alone
  flush_worker(*worker.sender, 5s);
}

TEST(UploadWorker, FlushWritesTheBatchAndCancelsAHangingRequestWithinTheBound) {
  TempDir dir;
  AnalyticsServer server;
  // The server records the request but doesn't answer, which keeps the post in flight until the
  // release below.
  server.hold();
  queue_file(dir.path(), 1700000000000, {record("in-flight")});
  auto timings = short_timings();
  timings.batch_interval = 1h;  // only the flush writes the buffer
  auto worker = spawn_telemetry_worker(dir.path(), uploading_to(server, timings));
  ASSERT_TRUE(server.wait_for_requests(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker.sender->send(record("buffered" + std::to_string(i))));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(flush_worker(*worker.sender, 5s), FlushOutcome::Acknowledged);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Lets the held handler finish only after the flush was measured, so the answer can't have
  // helped it.
  server.release();

  // The interrupted file stays for a later process; the buffered events are one new file.
  const auto events = test::queued_events(dir.path());
  EXPECT_EQ(test::event_names(events), (std::vector<std::string>{"in-flight", "buffered0", "buffered1", "buffered2"}));
  // One file is the interrupted batch; the three buffered events share the other.
  EXPECT_EQ(list_queue_files(dir.path())->size(), 2u);
  // The worker has stopped: nothing more is accepted or uploaded.
  EXPECT_FALSE(worker.sender->send(record("too-late")));
  EXPECT_EQ(flush_worker(*worker.sender, 5s), FlushOutcome::WorkerGone);
  // Four poll intervals, time enough for an uploader that was still running to post again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UploadWorker, FlushOfAWorkerThatDoesNotAnswerReturnsAtTheTimeout) {
  auto channel = std::make_shared<WorkerChannel>();  // nobody reads it
  WorkerSender sender(channel);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(flush_worker(sender, 300ms), FlushOutcome::TimedOut);
  // The lower bound shows that the flush waited its full time and didn't give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(UploadWorker, BatcherWritesOnItsTickWhileTheUploaderWaits) {
  TempDir dir;
  AnalyticsServer server;
  // With no scripted statuses, each request gets 503, so the written file is never deleted and the
  // count of one is stable.
  server.answer({}, 503);
  auto worker = spawn_telemetry_worker(dir.path(), uploading_to(server));
  ASSERT_TRUE(worker.sender->send(record("ticked")));
  // No flush has been sent yet, so only the 50 ms batch tick can have written this file.
  ASSERT_TRUE(eventually([&] { return list_queue_files(dir.path())->size() == 1; }));
  EXPECT_EQ(test::event_names(test::queued_events(dir.path())), std::vector<std::string>{"ticked"});
  flush_worker(*worker.sender, 5s);
}

TEST(UploadWorker, WithoutAKeyItNeverPosts) {
  TempDir dir;
  AnalyticsServer server;
  queue_file(dir.path(), 1700000000000, {record("old", std::string(1000, 'x'))});
  // The server address is valid, so the empty key alone must keep the worker from posting.
  WorkerConfig config{"", server.url(), true, short_timings()};
  auto worker = spawn_telemetry_worker(dir.path(), config);
  ASSERT_TRUE(worker.sender->send(record("kept")));
  EXPECT_EQ(flush_worker(*worker.sender, 5s), FlushOutcome::Acknowledged);
  EXPECT_EQ(test::event_names(test::queued_events(dir.path())), (std::vector<std::string>{"old", "kept"}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(UploadWorker, ALastSenderGoneEndsTheWorkerAfterWritingItsBuffer) {
  TempDir dir;
  WorkerConfig config{"", "", true, short_timings()};
  // With the tick an hour away, only the end of the last sender can cause the write.
  config.timings.batch_interval = 1h;
  {
    auto worker = spawn_telemetry_worker(dir.path(), config);
    ASSERT_TRUE(worker.sender->send(record("last")));
  }
  // The block above destroyed the sender, but the worker writes on its own thread, so the file may
  // appear a little later.
  ASSERT_TRUE(eventually([&] { return list_queue_files(dir.path())->size() == 1; }));
}

}  // namespace
}  // namespace upload_test
}  // namespace zarn::sdk::telemetry

/*
 * Drives the model look-up against a loopback HTTP server that plays the public repository, and
 * checks both the chosen model and the paths requested. The look-up asks the branch ref for a
 * commit id, turns to the commit feed if that gives none, and then reads the URDF at that commit;
 * if the remote route fails, it falls back to a built-in model where one exists. A test sets the
 * server's answers, resolves a serial number and then inspects the result. The server runs on its
 * own thread, so the files and recorded paths are guarded by a mutex.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/model_assets.hpp"
#include "loopback_server.hpp"

namespace zarn::sdk::model_assets {
namespace {

using namespace std::chrono_literals;

// Forty hex digits in mixed case; the tests expect the id back exactly as written.
const std::string kCommit = "0123456789abcdef0123456789ABCDEF01234567";
// Resolves to a left glove in the tests below, and the next one to a right hand2.
const std::string kGloveSerial = "ZG1JABCDEFGHIJKL";
const std::string kHandSerial = "ZH2KA00000000001";

// A robot with a single mesh, named relative to the URDF's directory: from glove/body/urdf/, the
// name ../mesh/tx.STL leads to glove/body/mesh/tx.STL.
std::string glove_urdf() {
  return R"(<robot name="g"><link name="tx"><visual><geometry><mesh filename="../mesh/tx.STL"/></geometry></visual>)"
         R"(</link></robot>)";
}

// The repository on loopback: the branch look-up, the commit feed and the files, each answer set by the test.
class Repository : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the path before routing, so requests that end in 404 are counted as well. Returning
    // Unhandled lets the request go on to its own handler.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      paths_.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/api/repos/org/repo/git/ref/heads/main", [this](const httplib::Request&, httplib::Response& res) {
      if (stall_ref_) wait();
      res.status = ref_.first;
      res.set_content(ref_.second, "application/json");
    });
    server_.Get("/web/org/repo/commits/main.atom", [this](const httplib::Request&, httplib::Response& res) {
      res.status = feed_.first;
      res.set_content(feed_.second, "application/atom+xml");
    });
    server_.Get(R"(/raw/org/repo/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // The match is what follows org/repo/, so a key in files_ is the commit id, a slash and the
      // path inside the repository.
      const auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    // Binding comes before the thread starts, because the base addresses below need the port that
    // the system picked.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the listening loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // web_base ends in a slash here and the other two do not; the request must still arrive at
    // /web/org/repo/commits/main.atom without a doubled slash.
    settings_ = ModelAssetSettings{.api_base = base + "/api",
                                   .web_base = base + "/web/",
                                   .raw_base = base + "/raw",
                                   .organisation = "org",
                                   .repository = "repo",
                                   .commit_marker = "Grit::Commit/",
                                   .request_timeout = 2s};
    rt::RuntimeOptions options;
    options.workers = 2;
    options.thread_name = "model-test";
    runtime_ = rt::Runtime::multi_thread(std::move(options)).value();
  }
  void TearDown() override {
    {
      // Set under the mutex, so a handler that has just tested released_ and is about to sleep
      // cannot miss the notification. The release has to come before stop() and join(), which
      // would otherwise have to wait for a stalled handler to reach its own limit.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    gate_.notify_all();
    server_.stop();
    thread_.join();
    runtime_->shutdown(5s);
  }

  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate lets a handler that arrives after the release pass at once. The one-minute
    // limit ends the wait even if no release comes.
    gate_.wait_for(lock, 1min, [this] { return released_; });
  }

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  // Returns a copy, so a test can walk through it without holding the lock while the server thread
  // goes on recording.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::size_t count_prefix(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& p : paths()) n += p.starts_with(prefix);
    return n;
  }

  // Blocks the test's thread until the look-up has finished, so the model and the recorded paths
  // can be compared straight afterwards.
  std::expected<ResolvedModelAsset, ModelAssetError> by_serial(const std::string& serial) {
    return runtime_->block_on(resolve_model_by_serial(serial, settings_));
  }

  static std::string ref_body(const std::string& sha) { return R"({"object":{"sha":")" + sha + R"("}})"; }
  // The text before the digits ends in the commit_marker from the settings, and the closing tag
  // ends the run of digits.
  static std::string feed_body(const std::string& digits) {
    return "<feed><entry><id>tag:x,2008:Grit::Commit/" + digits + "</id></entry></feed>";
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool released_ = false;
  // Atomic because the handler reads it on a server thread without taking mutex_.
  std::atomic<bool> stall_ref_ = false;
  std::vector<std::string> paths_;
  std::map<std::string, std::string> files_;
  // By default both sources name kCommit, while files_ starts empty. The handlers read these two
  // pairs without mutex_, so tests change them between look-ups and not during one.
  std::pair<int, std::string> ref_{200, ref_body(kCommit)};
  std::pair<int, std::string> feed_{200, feed_body(kCommit)};
  ModelAssetSettings settings_;
  rt::RuntimeHandle runtime_;
};

TEST_F(Repository, TheHeadCommitsFileIsUsed) {
  put(kCommit + "/glove/body/urdf/left.urdf", glove_urdf());
  auto model = by_serial(kGloveSerial);
  ASSERT_TRUE(model) << to_string(model.error());
  EXPECT_EQ(model->urdf_path, "glove/body/urdf/left.urdf");
  EXPECT_EQ(model->source_commit, kCommit);
  EXPECT_EQ(model->mesh_paths, (std::vector<std::string>{"glove/body/mesh/tx.STL"}));
  EXPECT_EQ(model->side, HandSide::Left);
  EXPECT_FALSE(model->used_default);
  // The feed is not asked once the branch look-up has given a usable id.
  EXPECT_EQ(count_prefix("/web/"), 0u);
}

TEST_F(Repository, ARefusedBranchLookUpFallsBackToTheFeed) {
  ref_ = {403, R"({"message":"rate limit"})"};
  // Differs from kCommit, so source_commit tells which of the two sources supplied the id.
  const std::string feed_commit(40, 'f');
  feed_.second = feed_body(feed_commit);
  put(feed_commit + "/glove/body/urdf/left.urdf", glove_urdf());
  auto model = by_serial(kGloveSerial);
  ASSERT_TRUE(model) << to_string(model.error());
  EXPECT_EQ(model->source_commit, feed_commit);
  EXPECT_EQ(count_prefix("/web/org/repo/commits/main.atom"), 1u);
}

TEST_F(Repository, AShaThatIsNoCommitIdNeverReachesAnAddress) {
  // Made of the letter e alone, so none of the bad values below can turn up inside it by chance.
  const std::string feed_commit(40, 'e');
  feed_.second = feed_body(feed_commit);
  put(feed_commit + "/glove/body/urdf/left.urdf", glove_urdf());
  // In turn: a path that climbs upwards, one digit too few, one too many, and forty characters
  // that are not hex digits.
  for (const std::string& bad : {std::string("../../etc"), std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g')}) {
    ref_.second = ref_body(bad);
    auto model = by_serial(kGloveSerial);
    ASSERT_TRUE(model) << bad << ": " << to_string(model.error());
    EXPECT_EQ(model->source_commit, feed_commit) << bad;
    for (const auto& p : paths()) EXPECT_EQ(p.find(bad), std::string::npos) << p;
  }
}

TEST_F(Repository, FeedMarkersMustBeFollowedByExactlyFortyDigits) {
  ref_ = {500, "oops"};
  // With 39 digits the closing tag comes too early, and with 41 the run goes on past the fortieth.
  for (const std::size_t digits : {39u, 41u}) {
    feed_.second = feed_body(std::string(digits, 'a')) + feed_body(kCommit);  // the later good marker is ignored
    auto model = by_serial(kGloveSerial);
    ASSERT_TRUE(model) << to_string(model.error());
    EXPECT_EQ(model->urdf_path, "assets/viz/glove/urdf/left.urdf") << digits;
    EXPECT_EQ(model->source_commit, std::nullopt);
  }
  // Without a commit id there is no file address to build. This is checked before the direct fetch
  // below, so it covers the two rounds of the loop.
  EXPECT_EQ(count_prefix("/raw/"), 0u);
  // fetch_public_asset has no built-in model to fall back on, so it reveals the reason that
  // by_serial covers up.
  auto direct = fetch_public_asset("glove/body/urdf/left.urdf", settings_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(to_string(direct.error()),
            "public URDF asset is unavailable: ref API and commit feed fallback returned no commit");
}

TEST_F(Repository, AHandWhoseLookUpsFailGetsTheBuiltInModelAfterOneDownload) {
  ref_ = {404, "{}"};
  feed_ = {503, "down"};
  // Both sources fail here, so the built-in model is returned without a file request.
  auto none = by_serial(kHandSerial);
  ASSERT_TRUE(none) << to_string(none.error());
  EXPECT_EQ(count_prefix("/raw/"), 0u);

  feed_ = {200, feed_body(kCommit)};  // the file itself is missing at the commit
  auto model = by_serial(kHandSerial);
  ASSERT_TRUE(model) << to_string(model.error());
  EXPECT_EQ(model->urdf_path, "assets/viz/hand2/urdf/right.urdf");
  EXPECT_EQ(model->source_commit, std::nullopt);
  EXPECT_EQ(model->side, HandSide::Right);
  ASSERT_EQ(model->mesh_paths.size(), 27u);
  for (const auto& mesh : model->mesh_paths) EXPECT_TRUE(mesh.starts_with("assets/viz/hand2/mesh/right/r_")) << mesh;
  // urdf_path and default_path are the same address: one download.
  EXPECT_EQ(count_prefix("/raw/"), 1u);
}

TEST_F(Repository, AStallingServiceEndsAtTheLimit) {
  stall_ref_ = true;
  feed_ = {404, ""};
  // Shortened from the fixture's 2 s. The branch handler may hold its answer for a minute, so
  // finishing within 10 s shows that the client's own limit ended the request.
  settings_.request_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto model = by_serial(kGloveSerial);
  ASSERT_TRUE(model) << to_string(model.error());
  EXPECT_EQ(model->urdf_path, "assets/viz/glove/urdf/left.urdf");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The https server redirects GET requests to the same path on the plain server, where a good
// commit id and the file are waiting. Following the redirect would therefore succeed, and the
// empty path list at the end shows that it was refused before a request went out.
TEST_F(Repository, AnHttpsRepositoryMayNotSendUsToHttp) {
  using ::zarn::test::net::LoopbackServer;
  ::zarn::test::net::test_certificate();
  LoopbackServer https(LoopbackServer::Scheme::Https);
  const std::string plain = "http://127.0.0.1:" + std::to_string(port_);
  https.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(plain + req.path);
  });
  put(kCommit + "/glove/body/urdf/left.urdf", glove_urdf());
  settings_.api_base = https.base() + "/api";
  settings_.web_base = https.base() + "/web";
  settings_.raw_base = https.base() + "/raw";
  auto direct = fetch_public_asset("glove/body/urdf/left.urdf", settings_);
  ASSERT_FALSE(direct);
  // The error names the feed's address, since the feed is the last source tried after the branch
  // look-up has failed in the same way.
  EXPECT_EQ(to_string(direct.error()), "public URDF asset is unavailable: " + https.base() +
                                           "/web/org/repo/commits/main.atom: redirect from https to http refused: " +
                                           plain + "/web/org/repo/commits/main.atom");
  auto model = by_serial(kGloveSerial);
  ASSERT_TRUE(model) << to_string(model.error());
  EXPECT_EQ(model->urdf_path, "assets/viz/glove/urdf/left.urdf");
  EXPECT_TRUE(paths().empty()) << "nothing reached the plain http server";
}

TEST_F(Repository, OversizedOrUnusableUrdfsFallBack) {
  // 20 << 20 is 20,971,520 bytes, above the limit of 16,777,216 (16 << 20) that the error below
  // names.
  put(kCommit + "/glove/body/urdf/left.urdf", std::string(20 << 20, ' '));
  auto big = by_serial(kGloveSerial);
  ASSERT_TRUE(big) << to_string(big.error());
  EXPECT_EQ(big->urdf_path, "assets/viz/glove/urdf/left.urdf");
  auto direct = fetch_public_asset("glove/body/urdf/left.urdf", settings_);
  ASSERT_FALSE(direct);
  EXPECT_NE(to_string(direct.error()).find("exceeds 16777216 bytes"), std::string::npos) << to_string(direct.error());

  put(kCommit + "/glove/body/urdf/left.urdf",
      R"(<robot name="g"><link name="tx"><visual><geometry><mesh filename="package://x/tx.STL"/></geometry>)"
      R"(</visual></link></robot>)");
  auto refused = by_serial(kGloveSerial);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->urdf_path, "assets/viz/glove/urdf/left.urdf");
}

TEST_F(Repository, DeviceResolutionAndItsErrors) {
  ref_ = {404, ""};
  feed_ = {404, ""};
  // A glove whose letter disagrees with the device: no address to try, the built-in model of the device's side.
  auto glove = runtime_->block_on(resolve_model_for_device(kGloveSerial, 1, HandSide::Right, settings_));
  ASSERT_TRUE(glove) << to_string(glove.error());
  EXPECT_EQ(glove->urdf_path, "assets/viz/glove/urdf/right.urdf");
  EXPECT_TRUE(glove->used_default);
  // The server would have answered 404 anyway; the empty list shows that it was not even asked.
  EXPECT_TRUE(paths().empty());

  auto hand1 = by_serial("ZH1J0000AAAA1111");
  ASSERT_FALSE(hand1);
  EXPECT_EQ(to_string(hand1.error()), "fallback asset is missing for product hand1 side left");
  // The serial goes in as x and is reported as X, so it is upper-cased on the way to the message.
  auto hand1_offline = runtime_->block_on(resolve_model_for_device("x", 3, HandSide::Left, settings_));
  ASSERT_FALSE(hand1_offline);
  EXPECT_EQ(to_string(hand1_offline.error()),
            "no default URDF address is available for rule hand1-default and serial number X");
  auto unmatched = by_serial("nope");
  ASSERT_FALSE(unmatched);
  // A serial that fits no rule names no product, so there is no built-in model to choose and the
  // error has its own type.
  EXPECT_TRUE(std::holds_alternative<NoRuleMatched>(unmatched.error()));
  // Type 9 belongs to no known product, so the message carries the number where a product name
  // would stand.
  auto no_type = runtime_->block_on(resolve_model_for_device(kGloveSerial, 9, HandSide::Left, settings_));
  ASSERT_FALSE(no_type);
  EXPECT_EQ(to_string(no_type.error()), "fallback asset is missing for product device type 9 side left");
}

}  // namespace
}  // namespace zarn::sdk::model_assets

// Loading the viewer's model: the source order over a scripted service, the byte budget, eight mesh fetches at
// a time, and the SDK's own service with its built-in files and with online files from a loopback asset host.
// Eigen before the socket headers: <resolv.h> defines a macro that one of Eigen's parameters is named after.
#include "viz/model_loading/load.hpp"
#include "viz/model_loading/sdk_service.hpp"

// g++ 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "loopback_http.hpp"
#include "viz_model_fixture.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::cli::viz {
namespace {

using namespace std::chrono_literals;
using test::fixture_assets;

// An absent side reads "-", so a call made without known handedness appears in `calls` as
// "Selected(-)".
std::string side_text(std::optional<HandSide> s) { return !s ? "-" : *s == HandSide::Left ? "left" : "right"; }

// Descriptors and files set by the test. Downloads wait until the test lets their path (or every path) go.
class ScriptedService final : public ModelAssetService {
 public:
  // Indexed by the integer value of ModelSource: 0 Selected, 1 Default, 2 Embedded. An empty slot
  // makes answer() return "no Default model" or the like, while a filled slot may hold either a
  // descriptor or an error.
  std::optional<std::expected<ModelAssetDescriptor, Error>> answers[3];
  // The transparent comparator lets builtin() look up a string_view without building a string.
  // builtin() returns a view into the mapped string, so an entry must not change while a load is
  // using it.
  std::map<std::string, std::string, std::less<>> files;  // built-in and online alike
  std::set<std::string> failing;                          // downloads that fail with "<path> failed"
  bool gated = false;

  // The three look-ups finish without suspending and ignore the serial number and the type. The
  // script alone decides the answer, and the side is just recorded.
  asio::awaitable<std::expected<ModelAssetDescriptor, Error>> selected(std::string, std::uint8_t,
                                                                       std::optional<HandSide> side) override {
    co_return answer(ModelSource::Selected, side);
  }
  asio::awaitable<std::expected<ModelAssetDescriptor, Error>> default_model(std::string, std::uint8_t,
                                                                            HandSide side) override {
    co_return answer(ModelSource::Default, side);
  }
  asio::awaitable<std::expected<ModelAssetDescriptor, Error>> fallback(std::uint8_t, HandSide side) override {
    co_return answer(ModelSource::Embedded, side);
  }
  std::optional<std::string_view> builtin(std::string_view path) override {
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // Blocks the calling thread while its path is held back. The counters cover URDF and mesh
  // downloads alike, but the gate applies to meshes alone, so with `gated` set the URDF still
  // comes through and the mesh fetches can begin.
  std::expected<std::string, Error> download(const std::string&, const std::string& path, bool mesh) override {
    std::unique_lock lock(m_);
    ++started_;
    in_flight_ = in_flight_ + 1;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    changed_.notify_all();
    // Waiting gives up the mutex, so further downloads can enter and be counted, and release() can
    // get in. Released paths stay in the set, so a path let go before its download starts does not
    // wait at all.
    if (gated && mesh) changed_.wait(lock, [&] { return all_ || released_.contains(path); });
    --in_flight_;
    ++finished_;
    changed_.notify_all();
    // Checked after the gate, so the test decides when a failure happens, and a failed download
    // still counts as finished. A path that is neither failing nor in `files` makes at() throw.
    if (failing.contains(path)) return std::unexpected(Error(path + " failed"));
    return files.at(path);
  }

  void release(const std::string& path) {
    std::lock_guard lock(m_);
    released_.insert(path);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(m_);
    all_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `pred` holds over (started, in flight, finished).
  bool wait_for(const std::function<bool(int, int, int)>& pred) {
    // `pred` runs with the mutex held, so it must use its three arguments. Calling started() or
    // finished() from inside it would lock the same non-recursive mutex again.
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, 10s, [&] { return pred(started_, in_flight_, finished_); });
  }
  int started() const { std::lock_guard lock(m_); return started_; }
  int finished() const { std::lock_guard lock(m_); return finished_; }
  int max_in_flight() const { std::lock_guard lock(m_); return max_in_flight_; }

  // The source look-ups in the order they were made, such as "Selected(right)" then
  // "Default(right)". Not guarded by the mutex, so read it after the load has returned.
  std::vector<std::string> calls;

 private:
  // Records the call before looking at the script, so a source that has no model still shows up in
  // `calls`.
  std::expected<ModelAssetDescriptor, Error> answer(ModelSource source, std::optional<HandSide> side) {
    calls.push_back(std::string(display_name(source)) + "(" + side_text(side) + ")");
    const auto& a = answers[static_cast<int>(source)];
    if (!a) return std::unexpected(Error("no " + std::string(display_name(source)) + " model"));
    return *a;
  }

  mutable std::mutex m_;
  std::condition_variable changed_;
  std::set<std::string> released_;
  bool all_ = false;
  int started_ = 0, in_flight_ = 0, max_in_flight_ = 0, finished_ = 0;
};

// A descriptor of a fixture model whose files the service serves under "fixture/".
ModelAssetDescriptor fixture_descriptor(ScriptedService& service, const std::string& urdf_file, std::string id) {
  // Fills the service's files as a side effect and returns the descriptor that points at them.
  // Calling it again for the same URDF puts the good text back under the same path.
  const FetchedModelAssets a = fixture_assets(urdf_file);
  ModelAssetDescriptor d{.model_id = std::move(id), .urdf_path = "fixture/" + urdf_file, .embedded = true};
  service.files[d.urdf_path] = a.urdf;
  const auto urdf = read_model_urdf(a.urdf);
  // Several visuals may share one mesh. Each file name gets its entry in mesh_refs, but the path
  // goes into mesh_paths once, so the list of files to fetch holds no duplicates.
  std::set<std::string> used;
  for (const auto& v : urdf->visuals) {
    const std::string& path = a.mesh_refs.at(v.mesh_filename);
    d.mesh_refs[v.mesh_filename] = path;
    if (used.insert(path).second) d.mesh_paths.push_back(path);
    service.files[path].assign(a.meshes.at(path)->begin(), a.meshes.at(path)->end());
  }
  return d;
}

// The unclosed robot element makes parsing fail, not fetching. It is served under a new path
// because the Selected and Default models of a case share "fixture/glove.urdf"; written in place,
// the bad text would be replaced by the next fixture_descriptor() call.
ModelAssetDescriptor broken(ModelAssetDescriptor d, ScriptedService& service) {
  d.urdf_path += ".broken";
  service.files[d.urdf_path] = "<robot name=\"x\">";
  return d;
}

// Each call builds a new runtime, so no tasks or threads are shared between tests.
std::shared_ptr<rt::Runtime> runtime(std::size_t workers = 2) {
  rt::RuntimeOptions options;
  options.workers = workers;
  return rt::Runtime::multi_thread(std::move(options)).value();
}

// Runs one whole load to its end on a runtime of its own. The device type passed is 1 even for a
// Hand load, so here `kind` is what selects the model to build.
std::expected<LoadedVizModel, Error> load(const std::shared_ptr<ScriptedService>& s, std::optional<HandSide> side,
                                          VizModelKind kind = VizModelKind::Glove) {
  return runtime()->block_on(load_viz_model(s, "ZG1X0001", 1, side, kind, make_viz_config()));
}

// Each case scripts the service, then checks two things: which sources were asked, in what order
// and with which side, and what the load returned.
TEST(VizModelLoading, SourceOrder) {
  struct Case {
    const char* name;
    std::function<void(ScriptedService&)> script;
    std::optional<HandSide> side;
    std::vector<std::string> calls;
    std::string failure;  // empty: loads
    std::optional<HandSide> side_in_force = std::nullopt;
    bool standard = false;
  };
  const Case cases[] = {
      {"unknown side: only Selected, without a side", [](ScriptedService&) {}, std::nullopt, {"Selected(-)"},
       "no model assets are available for this device: Selected: no Selected model; Default: cannot select a Default "
       "model without known handedness; Embedded: cannot select a Embedded model without known handedness"},
      {"a descriptor supplies the side",
       [](ScriptedService& s) {
         // Selected has to fail here so that the load goes on to Default. The caller gives no
         // side, yet Default is asked for "left": the side of a descriptor counts even when its
         // files turn out to be unusable.
         auto d = broken(fixture_descriptor(s, "glove.urdf", "sel"), s);
         d.side = HandSide::Left;
         s.answers[0] = d;
         s.answers[1] = fixture_descriptor(s, "glove.urdf", "def");
       },
       std::nullopt, {"Selected(-)", "Default(left)"}, "", HandSide::Left},
      {"a non-standard Selected that fails to parse: Default next",
       [](ScriptedService& s) {
         s.answers[0] = broken(fixture_descriptor(s, "glove.urdf", "sel"), s);
         auto d = fixture_descriptor(s, "glove.urdf", "def");
         // The mark belongs to the model that loads, so the result reports standard = true
         // although Selected, tried first, was not standard.
         d.standard = true;
         s.answers[1] = d;
       },
       HandSide::Right, {"Selected(right)", "Default(right)"}, "", HandSide::Right, true},
      {"a standard Default that fails: Embedded is not tried",
       [](ScriptedService& s) {
         s.answers[0] = broken(fixture_descriptor(s, "glove.urdf", "sel"), s);
         auto d = broken(fixture_descriptor(s, "glove.urdf", "def"), s);
         // With this mark a failure ends the search. Embedded is scripted with a model that would
         // load, so its absence from the expected calls shows that it was skipped and not merely
         // missing.
         d.standard = true;
         s.answers[1] = d;
         s.answers[2] = fixture_descriptor(s, "glove.urdf", "emb");
       },
       HandSide::Right, {"Selected(right)", "Default(right)"},
       "no model assets are available for this device: Selected: failed to parse glove model URDF: "},
      {"the default mark skips Default",
       [](ScriptedService& s) {
         auto d = broken(fixture_descriptor(s, "glove.urdf", "sel"), s);
         // The mark on the failed Selected descriptor takes Default out of the sequence, so the
         // calls go from Selected(left) straight to Embedded(left). Slot 1 stays empty; asking it
         // would add a call and fail the comparison.
         d.default_model = true;
         s.answers[0] = d;
         s.answers[2] = fixture_descriptor(s, "glove.urdf", "emb");
       },
       HandSide::Left, {"Selected(left)", "Embedded(left)"}, "", HandSide::Left},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<ScriptedService>();
    c.script(*service);
    const auto got = load(service, c.side);
    EXPECT_EQ(service->calls, c.calls);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().alternate();
      EXPECT_TRUE(std::holds_alternative<GloveVizModel>(got->model));
      EXPECT_EQ(got->side, c.side_in_force);
      EXPECT_EQ(got->standard, c.standard);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const auto chain = got.error().chain();
    // The chain has exactly two levels: the context with the serial number, then one line that
    // joins the failures of all sources tried. The size is asserted first because both entries are
    // indexed below.
    ASSERT_EQ(chain.size(), 2u) << got.error().alternate();
    EXPECT_EQ(chain[0], "failed to load model assets for SN ZG1X0001");
    // A prefix match, because the parser's own detail follows the text given in the parse failure
    // case.
    EXPECT_TRUE(chain[1].starts_with(c.failure)) << chain[1];
  }
  // Both failures of the standard case, joined by "; ".
  auto service = std::make_shared<ScriptedService>();
  // Picks the standard Default case by position, so a case added before it in the table must shift
  // this index.
  cases[3].script(*service);
  const std::string text(load(service, HandSide::Right).error().chain()[1]);
  EXPECT_NE(text.find("; Default: failed to parse glove model URDF: "), std::string::npos) << text;
}

TEST(VizModelLoading, TheParserGetsTheCallersSide) {
  auto service = std::make_shared<ScriptedService>();
  // The two sides disagree on purpose: the caller says Right and the descriptor Left. The "r_" in
  // the expected root link shows which one reached the parser.
  auto d = fixture_descriptor(*service, "right_hand.urdf", "hand");
  d.side = HandSide::Left;  // the descriptor's side never renames the joints
  service->answers[0] = d;
  const auto got = load(service, HandSide::Right, VizModelKind::Hand);
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  EXPECT_EQ(std::get<HandVizModel>(got->model).root_link, "r_hand_base");
}

// The glove's two meshes grown until the URDF and both make up `total` bytes.
std::shared_ptr<ScriptedService> glove_of_size(std::uint64_t total) {
  auto service = std::make_shared<ScriptedService>();
  auto d = fixture_descriptor(*service, "glove.urdf", "glove-model");
  // 84 + 2000 * 50 = 100084 bytes, with the rest of the total left to the second mesh.
  const auto tx = test::binary_stl(2'000);
  service->files["fixture/meshes/emf_tx.stl"].assign(tx.begin(), tx.end());
  // Binary STL sizes move in steps of 50 bytes, while blanks in an ASCII file can hit any exact
  // count. `total` must exceed the URDF and the first mesh by at least the ASCII file's minimum,
  // or the unsigned subtraction wraps.
  const auto rx = test::ascii_stl_of_size(total - tx.size() - service->files[d.urdf_path].size());
  service->files["fixture/meshes/rx_coil.stl"].assign(rx.begin(), rx.end());
  service->answers[0] = d;
  return service;
}

TEST(VizModelLoading, ByteBudget) {
  // 7340032 bytes, which is 7 * 1024 * 1024. The limit is exclusive: a model one byte below it
  // loads, and one of exactly this size is refused, which is why the message shows the same number
  // twice.
  const std::uint64_t budget = model_asset_budget(make_viz_config());
  EXPECT_TRUE(load(glove_of_size(budget - 1), HandSide::Left).has_value());
  const auto over = load(glove_of_size(budget), HandSide::Left);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().alternate().find("Selected: model assets need 7340032 bytes, exceeding the 7340032-byte "
                                          "visualization history budget"),
            std::string::npos)
      << over.error().alternate();

  // The sum after fetching names the model.
  FetchedModelAssets assets{.model_id = "glove-model", .urdf = std::string(100, ' ')};
  // 100 URDF bytes plus budget - 100 mesh bytes make exactly the budget and are refused; one byte
  // less passes below. total_bytes is not set here, so the check has to add up the sizes itself.
  assets.meshes["m"] = test::shared(std::vector<std::uint8_t>(budget - 100));
  EXPECT_EQ(check_model_total_bytes(assets, budget).error().message(),
            "model glove-model needs 7340032 asset bytes, exceeding the 7340032-byte visualization history budget");
  assets.meshes["m"] = test::shared(std::vector<std::uint8_t>(budget - 101));
  EXPECT_TRUE(check_model_total_bytes(assets, budget).has_value());
}

// An online descriptor of `n` meshes "m0" .. whose downloads wait for the test.
ModelAssetDescriptor online_meshes(ScriptedService& service, int n) {
  // The URDF is a bare robot element of 17 bytes. That is enough because these tests stop at the
  // fetched assets and build no model from them.
  ModelAssetDescriptor d{.model_id = "online", .urdf_path = "u.urdf", .source_commit = std::string(40, 'a')};
  service.files["u.urdf"] = "<robot name=\"u\"/>";
  for (int i = 0; i < n; ++i) {
    d.mesh_paths.push_back("m" + std::to_string(i));
    // Ten bytes per mesh, filled with a letter of its own: "m0" holds a's, "m1" holds b's.
    service.files[d.mesh_paths.back()] = std::string(10, char('a' + i));
  }
  service.gated = true;
  return d;
}

TEST(VizModelLoading, EightMeshFetchesAtATime) {
  auto rt = runtime();
  auto service = std::make_shared<ScriptedService>();
  auto d = online_meshes(*service, 9);
  auto task = rt::spawn(rt, fetch_model_assets(service, d, 1 << 20));
  // The URDF, then eight meshes; the ninth waits for one of them.
  ASSERT_TRUE(service->wait_for([](int started, int, int) { return started == 9; }));
  // Gives a ninth mesh fetch time to start if the limit did not hold; the count would then be 10
  // (the URDF and nine meshes).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service->started(), 9);
  // One finished download frees one slot, so the count goes from 9 to 10 while the other seven are
  // still held back.
  service->release("m3");
  ASSERT_TRUE(service->wait_for([](int started, int, int) { return started == 10; }));
  service->release_all();
  const auto got = task.join_blocking();
  // Two layers: the outer result says whether the task ran to its end, the inner one whether the
  // fetch succeeded.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->meshes.size(), 9u);
  // 17 bytes of URDF and nine meshes of 10 bytes, 107 in all.
  EXPECT_EQ((*got)->total_bytes, 17u + 90u);
  EXPECT_EQ(service->max_in_flight(), 8);
}

TEST(VizModelLoading, TheFirstMeshErrorWinsAndTheOthersAreAwaited) {
  auto rt = runtime();
  auto service = std::make_shared<ScriptedService>();
  auto d = online_meshes(*service, 9);
  // Both failing meshes are among the first eight, m0 to m7, so both downloads are already running
  // when the first error arrives.
  service->failing = {"m2", "m5"};
  auto task = rt::spawn(rt, fetch_model_assets(service, d, 1 << 20));
  ASSERT_TRUE(service->wait_for([](int started, int, int) { return started == 9; }));
  service->release("m5");
  // Two finished downloads are the URDF and m5, so the error of m5 is in before anything else is
  // let go.
  ASSERT_TRUE(service->wait_for([](int, int, int finished) { return finished == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());  // seven fetches still run
  // Now m2 fails as well, but later. The result must keep the message of m5, although m2 comes
  // first in the list.
  service->release_all();
  const auto got = task.join_blocking();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "m5 failed");
  EXPECT_EQ(service->finished(), 9);  // the URDF and the eight started meshes
  EXPECT_EQ(service->started(), 9);   // no fetch starts after the error
}

TEST(VizModelLoading, AnOnlineModelWithoutCommitFetchesNothing) {
  auto service = std::make_shared<ScriptedService>();
  auto d = online_meshes(*service, 3);
  // The refusal comes before any download: even the URDF, which is not gated, is never requested.
  d.source_commit.reset();
  const auto got = runtime()->block_on(fetch_model_assets(service, d, 1 << 20));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "online model asset u.urdf has no source commit");
  EXPECT_EQ(service->started(), 0);
}

TEST(VizModelLoading, ValidateModelFile) {
  const auto mesh = test::read_bytes(test::fixture_dir / "meshes/tip.stl");
  const std::string urdf = test::read_text(test::fixture_dir / "glove.urdf");
  struct Case {
    bool mesh;
    std::string bytes;
    std::vector<std::string> chain;  // empty: accepted
  };
  // One path serves all cases, URDF ones included, to show that the messages carry the path they
  // were given. In the UTF-8 case the opening text up to the quote is 13 bytes long, so the bad
  // sequence C3 28 starts at offset 13, counted from zero.
  const Case cases[] = {
      {true, std::string(mesh.begin(), mesh.end()), {}},
      {true, "solid x\nendsolid x\n", {"STL mesh a/b.stl contains no triangles"}},
      {false, urdf, {}},
      {false, "<robot name=\"\xC3\x28\"/>", {"model URDF is not UTF-8", "malformed UTF-8 at byte 13"}},
      {false, "<robot>", {"invalid model URDF a/b.stl"}},
  };
  for (const Case& c : cases) {
    const auto got = validate_model_file(c.mesh, c.bytes, "a/b.stl");
    if (c.chain.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().alternate();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const auto chain = got.error().chain();
    // Compares just the entries listed, so the real chain may go deeper, for example with the
    // parser's detail. A chain that is too short makes at() throw and fails the test.
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(chain.at(i), c.chain[i]);
  }
}

// ---- the SDK's service ----

int closed_port() {
  // The address keeps port 0, so bind() lets the system pick a free port and getsockname() reads
  // it back. The socket never listens, so once it is closed a connection to that port is refused
  // instead of timing out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

class TempHome {
 public:
  TempHome() {
    // mkdtemp() replaces the six X's in place, so the template has to be a writable string of its
    // own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-viz-home-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() { std::filesystem::remove_all(path_); }
  std::string text() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

class SdkService : public ::testing::Test {
 protected:
  std::expected<LoadedVizModel, Error> load_device(const std::string& sn, std::uint8_t type, HandSide side) {
    const auto kind = type == 2 ? VizModelKind::Hand : VizModelKind::Glove;
    return runtime()->block_on(load_viz_model(sdk_model_asset_service(), sn, type, side, kind, make_viz_config()));
  }

  // Declared before home_env, whose initializer reads its path. Pointing HOME here keeps the SDK's
  // downloaded files out of the real home directory and gives each test an empty cache.
  TempHome home;
  cli::test::ScopedEnv home_env{"HOME", home.text()};
  cli::test::ScopedEnv org{"ZARN_MODEL_ORG", "org"};
  cli::test::ScopedEnv repo{"ZARN_MODEL_REPO", "repo"};
};

class SdkServiceOffline : public SdkService {
 protected:
  // Must come before the three variables that copy it. With all the URLs refused at once, the SDK
  // has to answer from its built-in files, without any outside network.
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  cli::test::ScopedEnv api{"ZARN_MODEL_API_URL", closed};
  cli::test::ScopedEnv web{"ZARN_MODEL_WEB_URL", closed};
  cli::test::ScopedEnv raw{"ZARN_RAW_URL", closed};
};

TEST_F(SdkServiceOffline, DevicesOfEachSideLoadTheBuiltInFiles) {
  for (const auto& [sn, type, side] : {std::tuple{"ZH2JA00000000001", 2, HandSide::Left},
                                       std::tuple{"ZH2KA00000000001", 2, HandSide::Right},
                                       std::tuple{"ZG1JABCDEFGHIJKL", 1, HandSide::Left},
                                       std::tuple{"ZG1KABCDEFGHIJKL", 1, HandSide::Right}}) {
    SCOPED_TRACE(sn);
    const auto got = load_device(sn, std::uint8_t(type), side);
    ASSERT_TRUE(got.has_value()) << got.error().alternate();
    // Asks the SDK directly about the same device, so the expected `standard` value comes from its
    // own answer and not from a table here. A missing commit confirms that the model is not an
    // online one.
    const auto reported = runtime(1)->block_on(
        sdk::model_assets::resolve_model_for_device(sn, std::uint8_t(type),
                                                    side == HandSide::Left ? sdk::model_assets::HandSide::Left
                                                                           : sdk::model_assets::HandSide::Right));
    ASSERT_TRUE(reported.has_value());
    EXPECT_FALSE(reported->source_commit.has_value());
    EXPECT_EQ(got->standard, reported->used_default);
    EXPECT_EQ(got->side, side);
    if (type == 2) {
      EXPECT_EQ(std::get<HandVizModel>(got->model).side, side);
    } else {
      // A binary STL has an 80-byte header and a 4-byte triangle count, so more than 84 bytes
      // means that there is data after them.
      EXPECT_GT(std::get<GloveVizModel>(got->model).rx_mesh->size(), 84u);
    }
  }
}

// The asset host on loopback: the branch look-up and the files at one commit, the ZH2 files being the built-in
// ones under the repository's paths. A request for a path in `stalled` waits for the test.
class SdkServiceOnline : public SdkService {
 protected:
  void SetUp() override {
    http.server().Get("/api/repos/org/repo/git/ref/heads/main", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object": {"sha": ")" + kCommit + R"("}})", "application/json");
    });
    // The pattern captures the commit and the path, but the handler uses only the path. The same
    // files are therefore served for any 40-digit commit.
    http.server().Get(R"(/raw/org/repo/([0-9a-f]{40})/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.matches[2];
      // Only meshes stall, so a load gets its URDF and then hangs in the mesh downloads. The
      // counter goes up after the wait, so it stays 0 for as long as all the requests are held.
      if (stalled.load() && path.ends_with(".STL")) {
        http.stall();
        ++stalled_done;
      }
      const std::string body_dir = "hand2/hand2_2/body/";
      std::optional<std::string_view> file;
      // "urdf/" and "mesh/" are both five characters long, hence the + 5. For example,
      // "hand2/hand2_2/body/urdf/right.urdf" is served from "assets/viz/hand2/urdf/right.urdf".
      if (path.starts_with(body_dir + "urdf/")) file = sdk::model_assets::embedded_asset("assets/viz/hand2/urdf/" + path.substr(body_dir.size() + 5));
      if (path.starts_with(body_dir + "mesh/")) file = sdk::model_assets::embedded_asset("assets/viz/hand2/mesh/" + path.substr(body_dir.size() + 5));
      if (!file) {
        res.status = 404;
        return;
      }
      std::string body(*file);
      if (path == corrupt) body = "corrupted";
      res.set_content(body, "application/octet-stream");
    });
  }

  static inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
  // Declared before the URL variables, which need its base address when they are initialized.
  cli::test::LoopbackHttp http;
  cli::test::ScopedEnv api{"ZARN_MODEL_API_URL", http.base() + "/api"};
  cli::test::ScopedEnv web{"ZARN_MODEL_WEB_URL", http.base() + "/web"};
  cli::test::ScopedEnv raw{"ZARN_RAW_URL", http.base() + "/raw"};
  // Path of the one file served with a bad body; empty matches none. It is a plain string read by
  // the server's handler, so set it while no request is running.
  std::string corrupt;
  std::atomic<bool> stalled = false;
  std::atomic<int> stalled_done = 0;
};

TEST_F(SdkServiceOnline, AnOnlineModelDownloadsAndLoads) {
  const auto got = load_device("ZH2KA01000000001", 2, HandSide::Right);
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  EXPECT_FALSE(got->standard);
  const auto& model = std::get<HandVizModel>(got->model);
  EXPECT_EQ(model.root_link, "r_wrist");
  // Counts requests, not distinct files, so a mesh fetched twice would also break the expected 27.
  std::size_t meshes = 0;
  for (const auto& r : http.requests()) meshes += r.path.ends_with(".STL") ? 1 : 0;
  EXPECT_EQ(meshes, 27u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home.text()) / ".zarn/assets" / kCommit /
                                      "hand2/hand2_2/body/urdf/right.urdf"));

  corrupt = "hand2/hand2_2/body/mesh/right/r_wrist.STL";
  // The cache directory is named after the commit. Asking for another one, forty b's, bypasses the
  // good copy stored by the load above, so the corrupted body really comes from the server and
  // reaches the STL check.
  const auto refused = runtime()->block_on(fetch_model_file(
      sdk_model_asset_service(), ModelFileRequest{.path = corrupt, .source_commit = std::string(40, 'b'), .mesh = true}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().alternate().find("invalid STL mesh " + corrupt), std::string::npos) << refused.error().alternate();
}

TEST_F(SdkServiceOnline, AnAbandonedLoadReturnsAtOnce) {
  stalled = true;
  // Held in a local variable so that its use count can be watched after the load has been dropped.
  auto service = sdk_model_asset_service();
  auto rt = runtime();
  auto task = rt::spawn(rt, load_viz_model(service, "ZH2KA01000000001", 2, HandSide::Right, VizModelKind::Hand,
                                           make_viz_config()));
  const auto mesh_requested = [&] {
    for (const auto& r : http.requests()) {
      if (r.path.ends_with(".STL")) return true;
    }
    return false;
  };
  // Polls for at most 10 s. The abort must come while a mesh download is blocked on the server;
  // any earlier, there would be no running download to abandon.
  for (int i = 0; i < 1000 && !mesh_requested(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(mesh_requested());
  task.abort();
  const auto joined = task.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_EQ(stalled_done.load(), 0);  // returned while the downloads still wait on the server
  http.release();
  // The abandoned downloads finish on the blocking pool, and then nothing of the load holds the service.
  for (int i = 0; i < 1000 && service.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  // At least one and not an exact number, because how many mesh requests had reached the server by
  // the time of the abort depends on timing.
  EXPECT_GE(stalled_done.load(), 1);
  // The test's own pointer is the last one, so neither the aborted task nor a finished download
  // still keeps the service alive.
  EXPECT_EQ(service.use_count(), 1);
}

}  // namespace
}  // namespace zarn::cli::viz

/*
 * Checks how firmware ELF files are looked up, downloaded and cached, with local HTTP servers in
 * place of the real catalog. A fetch first asks for the listing, picks the id of the matching
 * version, downloads the ELF under that id and stores it in the cache. The tests set what the
 * server answers, call fetch_elf, then compare the result with the request counters, the last
 * request targets and the files on disk. Server handlers run on other threads, so what they share
 * with a test is atomic or guarded by a mutex.
 */
#include "zarn/sdk/log/elf_manager.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
// httplib brings <resolv.h>, whose _res macro would rename a parameter of Eigen's headers coming after it in a
// unity unit; nothing here reads the resolver's state.
#undef _res

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>

#include "log/support.hpp"
#include "loopback_server.hpp"

namespace zarn::sdk::log {
namespace elf_manager_test {  // its own names in the unity unit it shares
namespace {

using test::TempDir;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The firmware catalog on loopback, counting what it is asked.
class Catalog {
 public:
  Catalog() {
    server_.Get("/v1/firmwares", [this](const httplib::Request& req, httplib::Response& res) {
      ++listings;
      std::lock_guard lock(mutex_);
      last_sn_ = req.get_param_value("sn");
      // The target is kept as it was sent, with its percent escapes, while the sn parameter above
      // has been decoded. Tests need both to check the encoding.
      last_listing_target_ = req.target;
      res.status = listing_status_;
      res.set_content(listing_body_, "application/json");
    });
    // The pattern .+ also matches an id with a slash in it, whether the slash arrives escaped or
    // decoded.
    server_.Get(R"(/v1/firmwares/(.+)/elf)", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the delay, so a test can tell that a download has begun while its answer is
      // still held back.
      ++downloads;
      std::unique_lock lock(mutex_);
      last_elf_target_ = req.target;
      const auto delay = elf_delay_;
      res.status = elf_status_;
      res.set_content(elf_body_, "application/octet-stream");
      // The lock is released before the sleep. Otherwise a slow download would block the setters,
      // the accessors and the other handlers for the whole delay.
      lock.unlock();
      std::this_thread::sleep_for(delay);
    });
    // Binding before the thread starts lets the system choose a free port and makes the number
    // known to base_url() when the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Catalog() {
    // stop() makes the listen call on the thread return, and only then can join() finish.
    // Destroying a thread that is still joinable would end the program.
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void listing(int status, std::string body) {
    std::lock_guard lock(mutex_);
    listing_status_ = status;
    listing_body_ = std::move(body);
  }
  // The delay holds back the whole response, as nothing is sent until the handler returns. It
  // defaults to zero, so a later call without it also removes an earlier delay.
  void elf(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    elf_status_ = status;
    elf_body_ = std::move(body);
    elf_delay_ = delay;
  }
  std::string last_sn() {
    // The value is copied under the lock, since a handler may be writing it on another thread.
    std::lock_guard lock(mutex_);
    return last_sn_;
  }
  std::string last_listing_target() {
    std::lock_guard lock(mutex_);
    return last_listing_target_;
  }
  std::string last_elf_target() {
    std::lock_guard lock(mutex_);
    return last_elf_target_;
  }

  std::atomic<int> listings{0};
  std::atomic<int> downloads{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the answer settings and the recorded request values declared after it; the two public
  // counters are atomic and do not need it.
  std::mutex mutex_;
  int listing_status_ = 200;
  std::string listing_body_;
  int elf_status_ = 200;
  std::string elf_body_;
  std::chrono::milliseconds elf_delay_{0};
  std::string last_sn_;
  std::string last_listing_target_;
  std::string last_elf_target_;
};

const std::string kListing = R"({"data":[{"version":"1.2.3","id":"fw-7","has_elf":true}]})";

// Gives each test an empty cache directory, a catalog with one firmware and a manager pointing at
// both. By default the listing names fw-7 for version 1.2.3 and the download returns the "good"
// fixture.
class ElfFetch : public ::testing::Test {
 protected:
  // The base URL ends in a slash on purpose. The tests expect targets such as
  // /v1/firmwares/fw-7/elf, so the manager must not produce a double slash.
  ElfFetch() : manager_(ElfManagerOptions{dir_.path() / "elf", catalog_.base_url() + "/"}) {
    elf_bytes_ = read_text(test::fixture("good"));
    catalog_.listing(200, kListing);
    catalog_.elf(200, elf_bytes_);
  }
  // Spells out the cache layout that the manager must follow: one directory per sn, with sn and
  // version both repeated in the file name.
  std::filesystem::path cached(const std::string& sn, const std::string& version) const {
    return dir_.path() / "elf" / sn / ("zadoro-" + sn + "-v" + version + ".elf");
  }

  // The order matters: manager_ is initialized from dir_ and catalog_, so both must be declared
  // before it. Destruction runs the other way, and the manager goes before the server it talks to.
  TempDir dir_;
  Catalog catalog_;
  ElfManager manager_;
  std::string elf_bytes_;
};

TEST_F(ElfFetch, DownloadsOnceThenServesTheCache) {
  // Capturing starts before the first fetch, so the log check below covers both calls.
  test::LogCapture capture;
  const auto first = manager_.fetch_elf("ZG1A", "1.2.3");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, cached("ZG1A", "1.2.3"));
  EXPECT_EQ(read_text(*first), elf_bytes_);
  EXPECT_EQ(catalog_.last_sn(), "ZG1A");
  EXPECT_EQ(catalog_.last_elf_target(), "/v1/firmwares/fw-7/elf");

  const auto second = manager_.fetch_elf("ZG1A", "1.2.3");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Both counters stay at 1 after two fetches, so a cache hit skips the listing as well as the
  // download.
  EXPECT_EQ(catalog_.listings, 1);
  EXPECT_EQ(catalog_.downloads, 1);

  const auto info = capture.texts(spdlog::level::info);
  // Exactly two info lines for two fetches: the cached one adds none.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Downloading ELF for ZG1A v1.2.3...");
  EXPECT_EQ(info[1], "ELF downloaded to " + first->string());
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "zarn_sdk::log::elf_manager");
  // No temporary file is left beside the cached one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first->parent_path()), {}), 1);
}

TEST_F(ElfFetch, AnEmptyOrTruncatedCacheFileIsFetchedAgain) {
  const auto path = cached("ZG1A", "1.2.3");
  std::filesystem::create_directories(path.parent_path());
  // The lengths run from an empty file to one that lacks a single byte. The last shows that a
  // non-empty file with a readable start is not enough to count as a cache hit.
  for (const std::size_t keep : {std::size_t{0}, std::size_t{64}, elf_bytes_.size() / 2, elf_bytes_.size() - 1}) {
    // Overwrites the good file left by the previous pass; the temporary stream closes here, before
    // the fetch reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << elf_bytes_.substr(0, keep);
    const int before = catalog_.downloads;
    const auto got = manager_.fetch_elf("ZG1A", "1.2.3");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(catalog_.downloads, before + 1) << "kept " << keep << " bytes";
    EXPECT_EQ(read_text(path), elf_bytes_);
  }
}

TEST_F(ElfFetch, ListingCases) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    ElfFetchErrorKind kind;  // Network stands for success here when ok
    bool ok;
    std::string text;
  };
  // An entry with an unusable id is skipped and the search goes on, so fw-8 is chosen in the first
  // case. has_elf must be the boolean true: missing, false and 1 all mean no ELF. A body that is
  // not JSON counts as a network error even with status 200.
  const std::vector<Case> cases{
      {"second element when the first id is a number", 200,
       R"({"data":[{"version":"1.2.3","id":5,"has_elf":true},{"version":"1.2.3","id":"fw-8","has_elf":true}]})",
       {}, true, ""},
      {"has_elf missing", 200, R"({"data":[{"version":"1.2.3","id":"fw-7"}]})", ElfFetchErrorKind::NoElf, false,
       "firmware ZG1A v1.2.3 does not have an ELF file"},
      {"has_elf false", 200, R"({"data":[{"version":"1.2.3","id":"fw-7","has_elf":false}]})",
       ElfFetchErrorKind::NoElf, false, "firmware ZG1A v1.2.3 does not have an ELF file"},
      {"has_elf not a boolean", 200, R"({"data":[{"version":"1.2.3","id":"fw-7","has_elf":1}]})",
       ElfFetchErrorKind::NoElf, false, "firmware ZG1A v1.2.3 does not have an ELF file"},
      {"data is an object", 200, R"({"data":{"version":"1.2.3","id":"fw-7","has_elf":true}})",
       ElfFetchErrorKind::NoPublishedFirmware, false, "no published firmware found for ZG1A v1.2.3"},
      {"no such version", 200, R"({"data":[{"version":"1.2.4","id":"fw-7","has_elf":true}]})",
       ElfFetchErrorKind::NoPublishedFirmware, false, "no published firmware found for ZG1A v1.2.3"},
      {"HTTP 404", 404, "{}", ElfFetchErrorKind::NotAvailable, false, "ELF not available for ZG1A v1.2.3 (HTTP 404)"},
      {"not JSON", 200, "<html>", ElfFetchErrorKind::Network, false, "network error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The successful case leaves a cached file for the same sn and version. Without this removal,
    // the following cases would be served from it and never see their listing.
    std::filesystem::remove_all(dir_.path() / "elf" / "ZG1A");
    catalog_.listing(c.status, c.body);
    const int downloads = catalog_.downloads;
    const auto got = manager_.fetch_elf("ZG1A", "1.2.3");
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // Asking for fw-8 proves that the second element was used, not just that some download
      // succeeded.
      EXPECT_EQ(catalog_.last_elf_target(), "/v1/firmwares/fw-8/elf");
      continue;
    }
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(catalog_.downloads, downloads) << "no second request";
    EXPECT_FALSE(std::filesystem::exists(cached("ZG1A", "1.2.3")));
  }
}

TEST_F(ElfFetch, DownloadFailureNamesTheFirmwareId) {
  // The listing still succeeds, so the failure comes from the second request. Its error names the
  // firmware id instead of sn and version, and the error body must not end up in the cache.
  catalog_.elf(500, "oops");
  const auto got = manager_.fetch_elf("ZG1A", "1.2.3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ElfFetchErrorKind::DownloadFailed);
  EXPECT_EQ(got.error().message(), "ELF download failed for firmware fw-7 (HTTP 500)");
  EXPECT_FALSE(std::filesystem::exists(cached("ZG1A", "1.2.3")));
}

TEST_F(ElfFetch, ValuesArePercentEncoded) {
  // The id holds a space and a slash and the sn holds a space and an ampersand. Sent as they are,
  // the slash would add a path segment and the ampersand would end the sn parameter, so %2F and
  // %26 must appear in the targets.
  catalog_.listing(200, R"({"data":[{"version":"1.2.3","id":"fw 1/a","has_elf":true}]})");
  const auto got = manager_.fetch_elf("ZG 1&x", "1.2.3");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(catalog_.last_listing_target(), "/v1/firmwares?sn=ZG%201%26x");
  EXPECT_EQ(catalog_.last_sn(), "ZG 1&x");
  EXPECT_EQ(catalog_.last_elf_target(), "/v1/firmwares/fw%201%2Fa/elf");
}

TEST_F(ElfFetch, DeviceValuesThatAreNotPlainNamesAreRefusedBeforeAnyRequest) {
  // Both values become parts of the cache path, so separators, dot names, empty strings and
  // control characters are refused in either one. The string with a NUL inside needs its length
  // given, as it would otherwise end at "a".
  const std::vector<std::pair<std::string, std::string>> bad{
      {"", "1.2.3"}, {".", "1.2.3"}, {"..", "1.2.3"}, {"../x", "1.2.3"}, {"a/b", "1.2.3"}, {std::string("a\0b", 3), "1"},
      {"ok", ".."}, {"ok", "1/../../x"}, {"ok", "1.2\n"}, {"ok", ""}, {"ok\x7f", "1"},
  };
  for (const auto& [sn, version] : bad) {
    SCOPED_TRACE(::testing::PrintToString(sn) + " " + ::testing::PrintToString(version));
    const auto got = manager_.fetch_elf(sn, version);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ElfFetchErrorKind::Io);
    // The error names the cache root, not a path built from the refused values.
    EXPECT_EQ(got.error().path, dir_.path() / "elf");
    EXPECT_TRUE(got.error().message().starts_with("IO error at " + (dir_.path() / "elf").string() + ": "))
        << got.error().message();
    // The message stays on one line even when the version contains a line break.
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos);
  }
  EXPECT_EQ(catalog_.listings, 0);
  // A default-constructed directory_iterator marks the end, so the distance is the number of
  // entries. Zero means that no directory was made for a refused sn.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "elf"), {}), 0);
}

TEST_F(ElfFetch, AStopRequestAbandonsTheDownloadAndLeavesNoFile) {
  // The answer is held back for 3 seconds, far longer than a cancelled fetch should take.
  catalog_.elf(200, elf_bytes_, std::chrono::milliseconds(3000));
  std::stop_source stop;
  // Waits until the server has counted the download, so the stop request arrives during the second
  // request and not before the fetch has started.
  std::thread canceller([&] {
    while (catalog_.downloads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto got = manager_.fetch_elf("ZG1A", "1.2.3", stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and would
  // destroy a thread that is still joinable.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ElfFetchErrorKind::Network);
  // The limit lies below the 3000 ms delay, so the fetch must have returned without waiting for
  // the answer.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(cached("ZG1A", "1.2.3")));
}

TEST_F(ElfFetch, AnUnreachableCatalogIsANetworkError) {
  ElfManager offline(ElfManagerOptions{dir_.path() / "elf2", "http://127.0.0.1:1"});
  const auto got = offline.fetch_elf("ZG1A", "1.2.3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ElfFetchErrorKind::Network);
  EXPECT_EQ(got.error().message(), "network error");
  // The message stays general; the detail of what went wrong is in cause.
  EXPECT_FALSE(got.error().cause.empty());
}

// The ways an outside catalog can misbehave: each is a network error naming its cause, and no file is left.
TEST(ElfFetchLimits, ADowngradeAnOversizeBodyOrAStallIsANetworkErrorAndLeavesNoFile) {
  using ::zarn::test::net::LoopbackServer;
  ::zarn::test::net::test_certificate();
  TempDir dir;
  LoopbackServer https(LoopbackServer::Scheme::Https);
  LoopbackServer http;
  // Counts requests that reach the plain HTTP server. It must stay 0, which shows that the
  // redirect is refused before it is followed, not after.
  std::atomic<int> plain{0};
  http.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plain;
    res.set_content(kListing, "application/json");
  });
  https.server().Get("/down/v1/firmwares", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(http.base() + "/v1/firmwares?sn=ZG1A");
  });
  https.server().Get("/big/v1/firmwares", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kListing, "application/json");
  });
  https.server().Get("/big/v1/firmwares/fw-7/elf", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the max_body of 1000 set below, while the listing is small enough to pass
    // under the same limit.
    res.set_content(std::string(1001, '\x7f'), "application/octet-stream");
  });
  https.server().Get("/stall/v1/firmwares", [&](const httplib::Request&, httplib::Response& res) {
    https.stall();
    res.set_content(kListing, "application/json");
  });
  // Generous time-outs but where the stall is waited out.
  const net::HttpLimits limits{.connect_timeout = std::chrono::seconds(10),
                               .idle_timeout = std::chrono::seconds(20),
                               .total_timeout = std::chrono::seconds(30),
                               .max_body = 1000};
  net::HttpLimits stall_limits = limits;
  // Only the stall case gets the short idle limit. With 300 ms for all of them, a slow machine
  // could make the other cases time out and report the wrong cause.
  stall_limits.idle_timeout = std::chrono::milliseconds(300);
  // The prefix selects the routes above, and the cause must match in full. The URLs in it come
  // without their query: the redirect target ends in ?sn=ZG1A, but the text stops at
  // /v1/firmwares.
  const std::vector<std::tuple<std::string, net::HttpLimits, std::string>> cases = {
      {"/down", limits,
       https.base() + "/down/v1/firmwares: redirect from https to http refused: " + http.base() + "/v1/firmwares"},
      {"/big", limits, https.base() + "/big/v1/firmwares/fw-7/elf: response exceeds 1000 bytes"},
      {"/stall", stall_limits, https.base() + "/stall/v1/firmwares: no data received for 0.3s"},
  };
  for (const auto& [prefix, case_limits, cause] : cases) {
    const ElfManager manager(ElfManagerOptions{dir.path() / "elf", https.base() + prefix, case_limits});
    const auto got = manager.fetch_elf("ZG1A", "1.2.3");
    ASSERT_FALSE(got) << prefix;
    EXPECT_EQ(got.error().kind, ElfFetchErrorKind::Network) << prefix;
    EXPECT_EQ(got.error().cause, cause);
    // The iterator throws if the directory is missing, so the ZG1A directory may stay behind after
    // a failure, but it must hold no file, not even a partial one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "elf" / "ZG1A"), {}), 0) << prefix;
  }
  EXPECT_EQ(plain, 0);
}

TEST(ElfManagerSetUp, CacheDirectoryUnderHome) {
  TempDir dir;
  // The variables must be set before the manager is built, since its default constructor takes the
  // cache directory from HOME. ZARN_API_URL is set to show that it has no effect: base_url() still
  // returns the built-in default.
  test::ScopedEnv home("HOME", dir.path().string());
  test::ScopedEnv api("ZARN_API_URL", "http://127.0.0.1:9");
  const ElfManager manager;
  EXPECT_EQ(manager.cache_dir(), dir.path() / ".zarn" / "elf");
  EXPECT_TRUE(std::filesystem::is_directory(manager.cache_dir()));
  EXPECT_EQ(manager.base_url(), kDefaultFirmwareApiBaseUrl);
}

TEST(ElfManagerSetUp, AnUncreatableCacheDirectoryIsNotAnError) {
  TempDir dir;
  // Creates an empty regular file. Used as HOME, it makes it impossible to create directories
  // below it.
  std::ofstream(dir.path() / "file");
  test::ScopedEnv home("HOME", (dir.path() / "file").string());
  const ElfManager manager;
  // The constructor does not throw and still reports the directory it wanted, so cache_dir() does
  // not prove that the directory exists.
  EXPECT_EQ(manager.cache_dir(), dir.path() / "file" / ".zarn" / "elf");
  EXPECT_FALSE(std::filesystem::exists(manager.cache_dir()));
}

}  // namespace
}  // namespace elf_manager_test
}  // namespace zarn::sdk::log

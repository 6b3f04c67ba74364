/*
 * Checks the firmware cache from the outside: a test serves a package from a loopback server,
 * calls resolve_cached_firmware, and examines the resulting files, requests and error text. HOME
 * and ZARN_API_URL lead the resolver to a temporary home and to that server. Packages are kept in
 * a directory named by their digest, and the image is unpacked from there. One test runs the call
 * in two child processes at once, which reach the same home and server through the inherited
 * environment.
 */
#include "commands/upgrade/firmware_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "console/progress_bar.hpp"
#include "firmware_zip.hpp"
#include "loopback_http.hpp"
#include "own_process.hpp"
#include "pty.hpp"

namespace zarn::cli::upgrade {
namespace firmware_cache_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using report::FirmwareInfo;
using test::LoopbackHttp;
using test::ScopedEnv;
using test::TempDir;

const std::string kCacheImage = "NRAZ" + std::string(200'000, 'i');

// Meant for hex digests. std::toupper requires a value that fits an unsigned char, which their
// plain digits and letters do.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A directory that does not exist gives an empty list, because the error-code form of the iterator
// then starts at its end. An empty result thus does not tell an absent directory from an empty
// one. Sorting removes the dependence on directory order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A catalog at <loopback>/api/ whose package the test builds, and a home directory of the test's own.
class FirmwareCache : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = zip_of(test::package_entries(kCacheImage, "1.2.0"));
    // One handler answers both the address below the API and the absolute one. It reads package_
    // and status_ when a request arrives, so a test can change them after SetUp.
    http.server().Get(R"(/(api/files|abs)/pkg\.zip)", [this](const httplib::Request&, httplib::Response& res) {
      wait_for_peers();
      res.status = status_;
      res.set_content(package_, "application/zip");
    });
  }

  // Returns the archive as bytes and removes its file, so the home directory is empty again before
  // the resolver runs. The checks use EXPECT because ASSERT cannot return from a function that has
  // a value to return.
  std::string zip_of(const test::ZipEntries& entries) {
    const fs::path path = home_.path() / "built.zip";
    EXPECT_TRUE(test::write_zip(path, entries));
    EXPECT_TRUE(test::unzip_lists(path));
    std::string bytes = test::read_file(path);
    fs::remove(path);
    return bytes;
  }

  // Describes package_ as it stands, with size and digest computed at the call. Tests start from
  // this matching entry and spoil one field, so that a failure has one cause. The relative address
  // is resolved against ZARN_API_URL.
  FirmwareInfo info() const {
    return FirmwareInfo{.id = "fw-1",
                        .device_type_code = "ZH2",
                        .version = "1.2.0",
                        .file_size = package_.size(),
                        .sha256 = infra::sha256_hex(package_),
                        .manifest = {},
                        .download_url = "/files/pkg.zip"};
  }

  // Uses the digest exactly as the entry spells it, letter case included.
  fs::path package_dir(const FirmwareInfo& firmware) const {
    return home_.path() / ".zarn" / "cli" / "firmware" / firmware.sha256;
  }

  // Turns a success into a text of its own, so an unexpected one fails the comparison readably
  // instead of reading an error that is not there. Each call resolves anew and may send another
  // request.
  std::string failure(const FirmwareInfo& firmware) {
    auto r = resolve_cached_firmware(firmware, true, false);
    return r ? "(success)" : r.error().alternate();
  }

  std::size_t requests() const { return http.requests().size(); }

  // With `peers` set, each download waits (at most 30 s) until that many have arrived, so that they overlap.
  void wait_for_peers() {
    // With peers_ at 0 the condition already holds and nobody waits. With 2, the first handler
    // sleeps at a count of 1, and the second raises it to 2 and wakes it. Waiting releases the
    // mutex, which is what lets the second handler in.
    std::unique_lock lock(peers_mutex_);
    ++arrived_;
    peers_changed_.notify_all();
    peers_changed_.wait_for(lock, 30s, [this] { return arrived_ >= peers_; });
  }

  // The order of these members matters: the two environment entries take their values from the
  // server and the home directory, which must be built before them. Destruction runs the other
  // way, so the entries go before what they point to.
  LoopbackHttp http;
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv api_env_{"ZARN_API_URL", http.base() + "/api/"};
  std::string package_;
  int status_ = 200;
  std::mutex peers_mutex_;
  std::condition_variable peers_changed_;
  int arrived_ = 0;
  int peers_ = 0;
};

TEST_F(FirmwareCache, DownloadsOnceAndThenServesFromTheVerifiedCache) {
  const FirmwareInfo firmware = info();
  auto bin = resolve_cached_firmware(firmware, true, false);
  ASSERT_TRUE(bin.has_value()) << bin.error().alternate();
  const fs::path dir = package_dir(firmware);
  EXPECT_EQ(*bin, dir / "firmware.bin");
  EXPECT_EQ(test::read_file(*bin), kCacheImage);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"firmware.bin", "firmware.zip"}));
  // The mask leaves the nine access bits, which must be 0700: the directory is open to its owner
  // alone.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].path, "/api/files/pkg.zip");

  // The image is rewritten from the package on every use; the package is not fetched again.
  test::write_file(*bin, "stale");
  auto again = resolve_cached_firmware(firmware, true, false);
  ASSERT_TRUE(again.has_value()) << again.error().alternate();
  EXPECT_EQ(test::read_file(*again), kCacheImage);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(FirmwareCache, ADamagedCacheIsFetchedAgainInTheSameCall) {
  const FirmwareInfo firmware = info();
  const fs::path dir = package_dir(firmware);
  fs::create_directories(dir);
  // The file has the right name but only half the content, so the resolver must judge the cache by
  // its bytes and not by the file's presence.
  test::write_file(dir / "firmware.zip", package_.substr(0, package_.size() / 2));
  auto bin = resolve_cached_firmware(firmware, true, false);
  ASSERT_TRUE(bin.has_value()) << bin.error().alternate();
  EXPECT_EQ(test::read_file(*bin), kCacheImage);
  EXPECT_EQ(test::read_file(dir / "firmware.zip"), package_);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(FirmwareCache, APackageThatIsNotTheCatalogsNeverTakesItsName) {
  const std::string url = http.base() + "/api/files/pkg.zip";
  FirmwareInfo longer = info();
  // The catalog claims ten bytes fewer than the server sends, so the size limit ends the download
  // before the digest can matter.
  longer.file_size = package_.size() - 10;
  EXPECT_EQ(failure(longer), "download from " + url + " failed: download exceeds " +
                                 std::to_string(longer.file_size) + " bytes, aborting");
  // Holds whether or not the directory was made; what counts is that neither a package nor a
  // partial download remains in it.
  EXPECT_EQ(names_in(package_dir(longer)), std::vector<std::string>{});

  FirmwareInfo other = info();
  // The size is right this time, so the package arrives whole and the digest alone gives it away.
  other.sha256 = infra::sha256_hex("another package");
  EXPECT_EQ(failure(other), "firmware zip sha256 mismatch: expected " + other.sha256 + ", got " +
                                infra::sha256_hex(package_) + " (corrupted download or cache)");
  EXPECT_EQ(names_in(package_dir(other)), std::vector<std::string>{});

  status_ = 404;
  const FirmwareInfo missing = info();
  EXPECT_TRUE(failure(missing).starts_with("failed to download " + url + ": ")) << failure(missing);
  EXPECT_EQ(names_in(package_dir(missing)), std::vector<std::string>{});
}

TEST_F(FirmwareCache, AnUpperCaseDigestNamesItsDirectoryAsSent) {
  FirmwareInfo firmware = info();
  // Comparing the digest with that of the package must ignore letter case, while the directory
  // keeps the catalog's spelling.
  firmware.sha256 = upper(firmware.sha256);
  auto bin = resolve_cached_firmware(firmware, true, false);
  ASSERT_TRUE(bin.has_value()) << bin.error().alternate();
  EXPECT_EQ(bin->parent_path().filename().string(), firmware.sha256);
  EXPECT_EQ(test::read_file(*bin), kCacheImage);
}

TEST_F(FirmwareCache, AnAbsoluteAddressIsFetchedAsItIs) {
  FirmwareInfo firmware = info();
  // An address with a scheme of its own is not joined to ZARN_API_URL, so the recorded path has no
  // /api in front.
  firmware.download_url = http.base() + "/abs/pkg.zip";
  ASSERT_TRUE(resolve_cached_firmware(firmware, true, false).has_value());
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].path, "/abs/pkg.zip");

  // A signed address's query never reaches an error text.
  fs::remove_all(package_dir(firmware));
  // The cached copy had to go first: with it in place the call would succeed without a request and
  // never meet the 403.
  firmware.download_url += "?token=s3cr3t";
  status_ = 403;
  EXPECT_EQ(failure(firmware).find("s3cr3t"), std::string::npos) << failure(firmware);
  EXPECT_TRUE(failure(firmware).starts_with("failed to download " + http.base() + "/abs/pkg.zip: "));
}

TEST_F(FirmwareCache, TheManifestMustNameTheCatalogVersionAsWritten) {
  FirmwareInfo firmware = info();
  // Size and digest still fit, so the version check alone fails. A leading "v" is not ignored, and
  // no image may be left in the directory.
  firmware.version = "v1.2.0";
  EXPECT_EQ(failure(firmware),
            "firmware package version mismatch: manifest says 1.2.0, catalog says v1.2.0 (stale cache or API "
            "inconsistency)");
  EXPECT_FALSE(fs::exists(package_dir(firmware) / "firmware.bin"));
}

TEST_F(FirmwareCache, ADigestTextThatCannotNameADirectoryTouchesNothing) {
  FirmwareInfo firmware = info();
  // The three texts are a digest one digit short, one of full length with a letter outside the hex
  // range, and a path that would climb out of the cache. The list is built before the loop starts,
  // so overwriting firmware.sha256 does not alter the later entries.
  for (const std::string& sha : {firmware.sha256.substr(1), "g" + firmware.sha256.substr(1), std::string("../../x")}) {
    firmware.sha256 = sha;
    EXPECT_EQ(failure(firmware), "invalid firmware sha256 '" + sha + "' from API");
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".zarn"));
  EXPECT_EQ(requests(), 0u);

  // An absent HOME and an empty one must fail alike. The valid entry from info() gets the call
  // past the digest check, which comes first.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv no_home("HOME", home);
    EXPECT_EQ(failure(info()), "HOME not set; cannot locate firmware cache");
  }
}

// Runs `resolve` with standard output and standard error on the given descriptors.
template <class F>
void with_output_on(int out, int err, F&& resolve) {
  // The duplicates keep the original streams open while their numbers are taken over. The change
  // holds for the whole process, so resolve has to return normally for the streams to be put back,
  // and checks belong after this call, where their output goes to the usual place.
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  resolve();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
}

TEST_F(FirmwareCache, TheDownloadBarDrawsOnlyOnATerminalAndClearsItsLine) {
  ScopedEnv term("TERM", "xterm");
  for (const bool omit_version : {false, true}) {
    test::Pty pty;
    ASSERT_TRUE(pty.ok());
    const int tty = pty.io().out;
    const FirmwareInfo firmware = info();
    // Each pass needs a real download, as a package cached by the pass before would be served
    // without one.
    fs::remove_all(package_dir(firmware));
    bool ok = false;
    with_output_on(tty, tty, [&] { ok = resolve_cached_firmware(firmware, false, omit_version).has_value(); });
    EXPECT_TRUE(ok);
    const std::string message = omit_version ? "downloading firmware [" : "downloading firmware 1.2.0 [";
    ASSERT_TRUE(pty.wait_for(message)) << pty.screen();
    const std::string screen = pty.settled();
    EXPECT_NE(screen.find("/" + console::binary_bytes(package_.size())), std::string::npos) << screen;
    // The final bytes return to the start of the line and erase it, so later output begins on a
    // clean line.
    EXPECT_TRUE(screen.ends_with("\r\x1b[2K")) << screen;
  }

  // Hidden (the JSON modes), or with either stream not a terminal, nothing at all reaches standard error.
  struct Case {
    bool hidden;
    bool out_is_pipe;
  };
  // In turn: hidden with both streams on the terminal, shown with standard output on the pipe, and
  // shown with standard error on the pipe.
  for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    test::Pty pty;
    int pipe_fds[2];
    // The write end stays open in this process, so a blocking read of the empty pipe would never
    // return. Non-blocking, it gives -1 at once, which the check below 1 accepts, while one stray
    // byte would give 1.
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    const int tty = pty.io().out;
    const FirmwareInfo firmware = info();
    fs::remove_all(package_dir(firmware));
    // Standard error is the pipe in the last case; in the others it is the terminal, which must stay blank.
    const bool err_is_pipe = !c.hidden && !c.out_is_pipe;
    bool ok = false;
    with_output_on(c.out_is_pipe ? pipe_fds[1] : tty, err_is_pipe ? pipe_fds[1] : tty,
                   [&] { ok = resolve_cached_firmware(firmware, c.hidden, false).has_value(); });
    EXPECT_TRUE(ok);
    char buf[256];
    EXPECT_LT(::read(pipe_fds[0], buf, sizeof buf), 1);
    EXPECT_EQ(pty.settled(), "");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
}

// The other process of the test below (run only by it): resolves the package the parent describes in its
// environment.
TEST(FirmwareCacheChild, DISABLED_Resolve) {
  // The digest and size come from the parent, and the other fields repeat those of info(). HOME
  // and ZARN_API_URL are inherited, so this test does without the fixture, which would set up a
  // home and a server of its own.
  const char* sha = std::getenv("ZARN_FW_TEST_SHA");
  ASSERT_NE(sha, nullptr);
  const FirmwareInfo firmware{.id = "fw-1",
                              .device_type_code = "ZH2",
                              .version = "1.2.0",
                              .file_size = std::stoull(std::getenv("ZARN_FW_TEST_SIZE")),
                              .sha256 = sha,
                              .manifest = {},
                              .download_url = "/files/pkg.zip"};
  auto bin = resolve_cached_firmware(firmware, true, false);
  ASSERT_TRUE(bin.has_value()) << bin.error().alternate();
}

TEST_F(FirmwareCache, TwoProcessesAtOnceBothGetTheImage) {
  const FirmwareInfo firmware = info();
  ScopedEnv sha("ZARN_FW_TEST_SHA", firmware.sha256);
  ScopedEnv size("ZARN_FW_TEST_SIZE", std::to_string(firmware.file_size));
  // Set before the children start, so neither download is answered until both have asked.
  // Otherwise the second process could find the finished package of the first and send no request,
  // and the two would not overlap.
  peers_ = 2;
  const pid_t first = test::spawn_disabled_test("FirmwareCacheChild.DISABLED_Resolve");
  const pid_t second = test::spawn_disabled_test("FirmwareCacheChild.DISABLED_Resolve");
  EXPECT_TRUE(test::passed(first));
  EXPECT_TRUE(test::passed(second));
  EXPECT_EQ(requests(), 2u);
  const fs::path dir = package_dir(firmware);
  EXPECT_EQ(test::read_file(dir / "firmware.bin"), kCacheImage);
  EXPECT_EQ(test::read_file(dir / "firmware.zip"), package_);
  // Whichever process finished last, no temporary file of either may remain beside the two final
  // ones.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"firmware.bin", "firmware.zip"}));
}

}  // namespace
}  // namespace firmware_cache_test
}  // namespace zarn::cli::upgrade

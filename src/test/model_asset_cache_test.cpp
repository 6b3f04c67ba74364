/*
 * Runs `fetch_model_asset` against a loopback server and a throwaway home directory, so a run
 * needs no outside network and leaves the user's own cache alone. The fixture points `HOME` at the
 * directory and `ZARN_RAW_URL` at the server, whose handler answers from the `files` table. A test
 * fills that table or plants cache files, fetches, and then checks the returned bytes or error
 * text, the files on disk and the server's request log. The log is what tells a cache hit from a
 * download.
 */
#include "infra/model_assets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "loopback_http.hpp"

namespace zarn::cli::infra {
namespace model_asset_cache_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttp;
using test::ScopedEnv;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kUrdf = R"(<robot name="r"><link name="base"/></robot>)";
const std::string kRepo = "/zarn-robotics/robot-descriptions/";

class TempHome {
 public:
  TempHome() {
    // `mkdtemp` overwrites the six X in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "zarn-home-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() {
    // The `error_code` overloads keep the destructor from throwing. Owner rights come back first,
    // since a directory without them could not be emptied.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ModelAssetCache : public ::testing::Test {
 protected:
  void SetUp() override {
    http.server().Get(R"(/zarn-robotics/robot-descriptions/(.*))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        // The capture is everything after the repository, so the keys of `files`
                        // have the form `<commit>/<path>`.
                        const auto it = files.find(req.matches[1]);
                        if (it == files.end()) {
                          res.status = 404;
                          return;
                        }
                        res.set_content(it->second, "application/octet-stream");
                      });
  }

  fs::path cached(const std::string& path) const { return home.path() / ".zarn" / "assets" / kCommit / path; }

  // The error text of a fetch that should fail. A fetch that succeeds gives "(success)", so the
  // comparison fails readably instead of reading an error that is not there.
  std::string failure(std::string_view commit, std::string_view path, ModelAssetKind kind = ModelAssetKind::Other) {
    auto r = fetch_model_asset(commit, path, kind);
    return r ? "(success)" : r.error().alternate();
  }

  // Declaration order matters: `home_env` needs the path of `home`, and `raw_env` needs the port
  // of the running `http`. Destruction runs backwards, so `HOME` is restored before its directory
  // is removed.
  TempHome home;
  ScopedEnv home_env{"HOME", home.path().string()};
  LoopbackHttp http;
  // The base ends in a slash here and has none in `DeclaredAndActualSizes`; both must give the
  // same request path, without a doubled slash.
  ScopedEnv raw_env{"ZARN_RAW_URL", http.base() + "/"};
  ScopedEnv org_env{"ZARN_MODEL_ORG", std::nullopt};
  ScopedEnv repo_env{"ZARN_MODEL_REPO", std::nullopt};
  std::map<std::string, std::string> files;
};

TEST_F(ModelAssetCache, DownloadsOnceThenServesTheCache) {
  files[kCommit + "/hand/urdf/left.urdf"] = kUrdf;
  // The first round downloads and stores the file; the second must read it back, which leaves one
  // request in the log.
  for (int i = 0; i < 2; ++i) {
    auto r = fetch_model_asset(kCommit, "hand/urdf/left.urdf", ModelAssetKind::RobotDescription);
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(*r, kUrdf);
  }
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(read_file(cached("hand/urdf/left.urdf")), kUrdf);
  EXPECT_EQ(http.requests()[0].path, kRepo + kCommit + "/hand/urdf/left.urdf");
  // Nothing but the file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cached("hand/urdf")), fs::directory_iterator()), 1);
}

TEST_F(ModelAssetCache, SegmentsArePercentEncoded) {
  // The server decodes the request path before matching, so the table holds the plain name. The
  // lookup succeeds only if the space and the percent sign were encoded on the way.
  files[kCommit + "/mesh/a b%.STL"] = "solid";
  auto r = fetch_model_asset(kCommit, "mesh/a b%.STL", ModelAssetKind::Other);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(*r, "solid");
}

TEST_F(ModelAssetCache, CachedFilesAreHeldToTheBudget) {
  // The budget is an exclusive limit: a file of exactly 7340032 bytes is refused and deleted, one
  // of 7340031 is served.
  write_file(cached("big.STL"), std::string(kModelAssetBudget, 'x'));
  EXPECT_EQ(failure(kCommit, "big.STL"), "cached model asset " + cached("big.STL").string() +
                                             " is too large: model assets need 7340032 bytes, exceeding the "
                                             "7340032-byte visualization history budget");
  EXPECT_FALSE(fs::exists(cached("big.STL")));

  write_file(cached("fits.STL"), std::string(kModelAssetBudget - 1, 'x'));
  auto r = fetch_model_asset(kCommit, "fits.STL", ModelAssetKind::Other);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(r->size(), kModelAssetBudget - 1);
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(ModelAssetCache, AnInvalidCachedFileIsReplaced) {
  // Truncated XML fails the check of a robot description, so the cached copy counts as a miss and
  // one download overwrites it.
  write_file(cached("hand.urdf"), "<robot");
  files[kCommit + "/hand.urdf"] = kUrdf;
  auto r = fetch_model_asset(kCommit, "hand.urdf", ModelAssetKind::RobotDescription);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(read_file(cached("hand.urdf")), kUrdf);
  EXPECT_EQ(http.requests().size(), 1u);

  // The byte 0xFF occurs nowhere in UTF-8. A download that fails validation must not reach the
  // cache.
  files[kCommit + "/bad.urdf"] = "\xff not text";
  EXPECT_EQ(failure(kCommit, "bad.urdf", ModelAssetKind::RobotDescription),
            "invalid downloaded model asset for cache " + cached("bad.urdf").string() + ": model URDF is not UTF-8");
  EXPECT_FALSE(fs::exists(cached("bad.urdf")));
}

TEST_F(ModelAssetCache, DeclaredAndActualSizes) {
  LoopbackHttp sizes;  // a server of its own: the fixture's serves every path of the repository
  // Shadows the fixture's `raw_env` until the test ends, then puts that value back.
  ScopedEnv raw("ZARN_RAW_URL", sizes.base());
  // Declared at the budget: refused before any of the body is read.
  sizes.server().Get(kRepo + kCommit + "/declared.STL", [&sizes](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kModelAssetBudget, "application/octet-stream",
                             [&sizes](std::size_t, std::size_t, httplib::DataSink&) {
                               // A client that waited for the body would hang here, so the
                               // expected refusal has to come from the headers alone.
                               sizes.stall();
                               return false;
                             });
  });
  const std::string outer = "failed to download model asset for cache ";
  EXPECT_EQ(failure(kCommit, "declared.STL"),
            outer + cached("declared.STL").string() +
                ": model assets need 7340032 bytes, exceeding the 7340032-byte visualization history budget");

  // A chunked body that runs one byte past the Content-Length it names.
  sizes.server().Get(kRepo + kCommit + "/over.STL", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Length", "10");
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      // The first call sends 11 bytes against the 10 declared; the next one, at offset 11, ends
      // the body.
      if (offset == 0) {
        sink.write("0123456789X", 11);
      } else {
        sink.done();
      }
      return true;
    });
  });
  EXPECT_EQ(failure(kCommit, "over.STL"), outer + cached("over.STL").string() +
                                              ": failed to read downloaded model asset over.STL: download exceeds 10 "
                                              "bytes, aborting");
  EXPECT_FALSE(fs::exists(cached("over.STL")));

  EXPECT_EQ(failure(kCommit, "missing.STL"),
            outer + cached("missing.STL").string() + ": failed to download model asset missing.STL: HTTP status 404");
}

TEST_F(ModelAssetCache, UnsafeInputMakesNoRequest) {
  // Empty, dot-dot and absolute paths, colons, backslashes and control characters are refused
  // before any request; the log stays empty.
  for (const char* path : {"a//b", "../x", "a/../b", "C:x", "/x", "a\\b", "a\nb", "a\x7f", ""}) {
    EXPECT_EQ(failure(kCommit, path), std::string("unsafe model asset path ") + path) << path;
  }
  // Still 40 characters, so only the non-hex `g` is wrong; the other commit is all hex but has 39.
  const std::string g = std::string(39, 'a') + "g";
  EXPECT_EQ(failure(g, "a.STL"), "invalid model asset source commit " + g);
  EXPECT_EQ(failure(kCommit.substr(1), "a.STL"), "invalid model asset source commit " + kCommit.substr(1));
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(ModelAssetCache, ACacheThatCannotBeWrittenStillGivesTheBytes) {
  // With a regular file at `.zarn`, no cache directory can be created below it.
  write_file(home.path() / ".zarn", "a file where the directory would be");
  files[kCommit + "/m.STL"] = "mesh";
  auto r = fetch_model_asset(kCommit, "m.STL", ModelAssetKind::Other);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(*r, "mesh");
}

}  // namespace
}  // namespace model_asset_cache_test
}  // namespace zarn::cli::infra

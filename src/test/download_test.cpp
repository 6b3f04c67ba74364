/*
 * Runs the downloader against servers on the loopback interface and checks byte counts, error
 * texts and the requests those servers recorded. The fixture registers the shared routes before
 * each test. A test then opens a response, with download_get or a DownloadClient, and passes it
 * with a sink to copy_with_limits, or reads a body whole with get_text. Failures come back as
 * std::expected errors, mostly compared by their full text, so a change of wording in the
 * downloader shows up here. The tests of time limits use wide margins for elapsed time, so that a
 * slow machine does not fail them.
 */
#include "infra/download.hpp"

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "loopback_http.hpp"
#include "loopback_server.hpp"

namespace zarn::cli::download {
namespace download_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttp;

// Joins the outer message and its causes with colons, where message() gives the outermost text
// alone.
std::string chain_text(const Error& e) { return e.alternate(); }

// Collects the streamed bytes, so that a test can also see what arrived before a copy failed. The
// returned sink keeps a pointer to this object, which must therefore stay in place and outlive the
// copy.
struct StringSink {
  std::string data;
  ByteSink sink() {
    return [this](std::span<const char> bytes) -> std::expected<void, Error> {
      data.append(bytes.data(), bytes.size());
      return {};
    };
  }
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    http.server().Get("/body", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "application/octet-stream");
    });
    http.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Ten bytes, then nothing until the test ends.
    http.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes but delivers ten. The provider is called again with offset 10, blocks
      // in stall(), and then returns false, which tells httplib to give up the body instead of
      // completing it.
      res.set_content_provider(100, "application/octet-stream", [this](std::size_t offset, std::size_t,
                                                                        httplib::DataSink& sink) {
        if (offset == 0) return sink.write("0123456789", 10);
        http.stall();
        return false;
      });
    });
  }

  // Opens the path on the fixture's server and copies the body without a progress callback. An
  // error from opening is passed on unchanged, so the caller checks one result for both steps.
  std::expected<std::uint64_t, Error> copy(const std::string& path, std::uint64_t expected, StringSink& out,
                                           CopyLimits limits = {}) {
    auto response = download_get(http.base() + path);
    if (!response) return std::unexpected(response.error());
    return copy_with_limits(*response, out.sink(), expected, {}, limits);
  }

  // GoogleTest builds a new fixture for each test, so the request record starts empty and tests
  // can compare exact counts.
  LoopbackHttp http;
};

// The expected size acts as a ceiling, not as an exact count: a body of 1000 bytes passes with
// 1001 and with 1000, and is refused with 999.
TEST_F(Download, CopyKeepsToTheExpectedSize) {
  StringSink under;
  auto copied = copy("/body", 1001, under);
  ASSERT_TRUE(copied) << chain_text(copied.error());
  EXPECT_EQ(*copied, 1000u);
  EXPECT_EQ(under.data, std::string(1000, 'x'));

  StringSink exact;
  // A failed copy becomes 0 here, which cannot equal 1000.
  EXPECT_EQ(copy("/body", 1000, exact).value_or(0), 1000u);

  StringSink over;
  auto refused = copy("/body", 999, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(chain_text(refused.error()), "download exceeds 999 bytes, aborting");

  // A size of 0 yields the cap itself, 268435456 bytes (256 MiB), rather than a limit that lets
  // nothing through. Sizes below the cap are kept, and the largest 64-bit number is cut down to
  // it.
  EXPECT_EQ(copy_byte_limit(0), 268435456u);
  EXPECT_EQ(copy_byte_limit(1), 1u);
  EXPECT_EQ(copy_byte_limit(268435455), 268435455u);
  EXPECT_EQ(copy_byte_limit(268435456), 268435456u);
  EXPECT_EQ(copy_byte_limit(~std::uint64_t{0}), 268435456u);
}

TEST_F(Download, CopyReportsProgressInChunks) {
  auto response = download_get(http.base() + "/body");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->content_length(), 1000u);
  StringSink out;
  std::vector<std::uint64_t> steps;
  // The callback receives the size of each step, not a running total. At no more than 300 bytes a
  // step, 1000 bytes need four calls or more. How the bytes are split depends on their arrival, so
  // only the bound and the sum are checked.
  auto copied = copy_with_limits(*response, out.sink(), 0, [&](std::uint64_t n) { steps.push_back(n); },
                                 {.chunk = 300});
  ASSERT_TRUE(copied);
  std::uint64_t sum = 0;
  for (const auto n : steps) {
    EXPECT_LE(n, 300u);
    sum += n;
  }
  EXPECT_EQ(sum, 1000u);
}

TEST_F(Download, AStalledBodyEndsAtTheDeadline) {
  StringSink out;
  const auto start = Clock::now();
  // The deadline covers a copy that has already begun: ten bytes arrive, then the server goes
  // quiet. Those ten must still have reached the sink when the copy gives up.
  auto copied = copy("/stall", 100, out, {.deadline = 300ms});
  ASSERT_FALSE(copied);
  EXPECT_EQ(chain_text(copied.error()), "download timed out after 0.3s");
  EXPECT_EQ(out.data, "0123456789");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(Download, AFailingSinkIsAWriteFailure) {
  auto response = download_get(http.base() + "/body");
  ASSERT_TRUE(response);
  // Refuses the first bytes it is handed, as a full disk would. Its text must survive as the cause
  // behind "write failed".
  const ByteSink full = [](std::span<const char>) -> std::expected<void, Error> {
    return std::unexpected(Error("No space left on device"));
  };
  auto copied = copy_with_limits(*response, full, 0);
  ASSERT_FALSE(copied);
  EXPECT_EQ(chain_text(copied.error()), "write failed: No space left on device");
}

TEST_F(Download, AReadErrorIsAnInterruptedDownload) {
  // A body that stalls past the client's read time-out.
  const DownloadClient client(ClientSettings{.read_timeout = 200ms, .user_agent = "t"});
  // Opening succeeds because the headers arrive at once; the 200 ms read time-out strikes later,
  // while the body is being copied. No deadline is passed, so the error differs from the one for a
  // timed-out download.
  auto response = client.open(http.base() + "/stall");
  ASSERT_TRUE(response);
  StringSink out;
  auto copied = copy_with_limits(*response, out.sink(), 100);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "download interrupted");
}

TEST_F(Download, ErrorStatusesAndTheUserAgent) {
  auto missing = download_get(http.base() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain_text(missing.error()), "HTTP status 404");
  // One recorded request shows that a 404 is not tried again.
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].headers.find("User-Agent")->second,
            "zarn-cli/" + std::string(build_info().version));

  // Nothing listens on the port of a closed server.
  int closed_port = 0;
  {
    // The port is read before the scope ends and the server is destroyed. A port that was just in
    // use avoids a fixed number on which another program might be listening.
    LoopbackHttp gone;
    closed_port = gone.port();
  }
  auto refused = download_get("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  EXPECT_FALSE(refused);
}

TEST_F(Download, RedirectsKeepCallerHeadersOnTheOriginalHost) {
  // Answers after n redirects: /hop/2 leads to /hop/1, then to /hop/0, which sends "end".
  http.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  LoopbackHttp other;  // another port: another origin
  other.server().Get("/there", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("there", "text/plain");
  });
  http.server().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base() + "/there");
  });
  http.server().Get("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file");
  });
  const DownloadClient& client = DownloadClient::shared();
  const RequestOptions token{.headers = {{"X-Token", "secret"}}};

  // Five redirects are still followed, which makes six requests, from /hop/5 down to /hop/0. They
  // stay on one origin, so each must carry the caller's header.
  auto five = client.get_text(http.base() + "/hop/5", token);
  ASSERT_TRUE(five) << chain_text(five.error());
  EXPECT_EQ(five->body, "end");
  for (const auto& r : http.requests()) EXPECT_EQ(r.headers.count("X-Token"), 1u) << r.path;

  // Five redirects lead from /hop/6 to /hop/1, whose own redirect would be the sixth. The error
  // therefore names /hop/1 and not the address first asked for.
  auto six = client.get_text(http.base() + "/hop/6", token);
  ASSERT_FALSE(six);
  EXPECT_EQ(chain_text(six.error()), http.base() + "/hop/1: too many redirects (more than 5)");

  // The record keeps growing during a test, so its size now is the index of the next request.
  const auto before = http.requests().size();
  auto moved = client.get_text(http.base() + "/elsewhere", token);
  ASSERT_TRUE(moved) << chain_text(moved.error());
  EXPECT_EQ(moved->body, "there");
  ASSERT_EQ(http.requests().size(), before + 1);
  EXPECT_EQ(http.requests()[before].headers.count("X-Token"), 1u);
  ASSERT_EQ(other.requests().size(), 1u);
  // The caller's header stays behind once a redirect leaves the origin, and a different port is
  // enough for that.
  EXPECT_EQ(other.requests()[0].headers.count("X-Token"), 0u);

  auto ftp = client.get_text(http.base() + "/ftp");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(chain_text(ftp.error()), http.base() + "/ftp: redirect to a refused address: ftp://127.0.0.1/file");
}

// The ways an outside host can misbehave, for the streamed and the buffered request: a downgrade is refused
// before anything reaches plain http, an oversize body and a stall end with their reasons.
TEST_F(Download, AnHttpsHostMayNotSendUsToHttpNorOverflowNorStall) {
  using ::zarn::test::net::LoopbackServer;
  ::zarn::test::net::test_certificate();
  LoopbackServer https(LoopbackServer::Scheme::Https);
  https.server().Get("/down", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(http.base() + "/body");
  });
  https.server().Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "application/octet-stream");
  });
  // Holds back the whole answer, headers included, unlike the fixture's /stall, which sends ten
  // bytes first.
  https.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    https.stall();
    res.set_content("late", "text/plain");
  });
  const std::string refusal = https.base() + "/down: redirect from https to http refused: " + http.base() + "/body";
  auto streamed = download_get(https.base() + "/down");
  ASSERT_FALSE(streamed);
  EXPECT_EQ(chain_text(streamed.error()), refusal);
  auto buffered = DownloadClient::shared().get_text(https.base() + "/down");
  ASSERT_FALSE(buffered);
  EXPECT_EQ(chain_text(buffered.error()), refusal);
  // The target route exists and would have answered, so an empty record proves that the redirect
  // was not followed.
  EXPECT_TRUE(http.requests().empty());

  // The same excess is worded differently on the two paths: get_text puts the address in front,
  // copy_with_limits does not.
  auto over = DownloadClient::shared().get_text(https.base() + "/body", {.max_body = 999});
  ASSERT_FALSE(over);
  EXPECT_EQ(chain_text(over.error()), https.base() + "/body: response exceeds 999 bytes");
  auto response = download_get(https.base() + "/body");
  ASSERT_TRUE(response) << chain_text(response.error());
  StringSink out;
  auto copied = copy_with_limits(*response, out.sink(), 999);
  ASSERT_FALSE(copied);
  EXPECT_EQ(chain_text(copied.error()), "download exceeds 999 bytes, aborting");

  // The shared client serves other tests in this process, so the short time-out goes on a client
  // of its own.
  const DownloadClient quick(ClientSettings{.read_timeout = 300ms, .user_agent = "t"});
  const auto start = Clock::now();
  auto stalled = quick.get_text(https.base() + "/stall");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(chain_text(stalled.error()), https.base() + "/stall: no data received for 0.3s");
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace download_test
}  // namespace zarn::cli::download

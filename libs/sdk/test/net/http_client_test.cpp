#include "zarn/sdk/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/support.hpp"
#include "loopback_server.hpp"

namespace zarn::sdk::net {
namespace http_client_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using test::net::LoopbackServer;
using Scheme = LoopbackServer::Scheme;

// Generous limits but a small cap; the tests of stalls shorten the wait for the next byte themselves.
constexpr HttpLimits kTestLimits{.connect_timeout = 10s, .idle_timeout = 20s, .total_timeout = 30s, .max_body = 1000};

HttpRequest get(std::string url) { return {.url = std::move(url), .limits = kTestLimits}; }

using Env = log::test::ScopedEnv;

class HttpClient : public ::testing::Test {
 protected:
  HttpClient() {
    test::net::test_certificate();  // trusted before any request reads the environment
    for (auto* s : {&http, &https}) {
      s->server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1000, 'x'), "text/plain");
      });
      s->server().Get("/large", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1001, 'x'), "text/plain");
      });
      // Without a length: only counting the bytes finds the cap.
      s->server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
          return sink.write(std::string(4096, 'y').data(), 4096);
        });
      });
      s->server().Get("/stall", [s](const httplib::Request&, httplib::Response& res) {
        s->stall();
        res.set_content("late", "text/plain");
      });
    }
  }

  std::size_t seen_by_http() const { return http_requests; }

  Env no_proxy_{"no_proxy", "*"};
  Env no_proxy_upper_{"NO_PROXY", "*"};
  LoopbackServer http{Scheme::Http};
  LoopbackServer https{Scheme::Https};
  std::atomic<std::size_t> http_requests = 0;
};

TEST(HttpUrls, SchemesHostsAndShownForms) {
  EXPECT_EQ(url_encode("ZG1 J/0001&x=é~"), "ZG1%20J%2F0001%26x%3D%C3%A9~");
  const std::vector<std::pair<const char*, bool>> hosts = {
      {"127.0.0.1", true}, {"127.9.8.7", true}, {"::1", true}, {"128.0.0.1", false},
      {"localhost", false}, {"example.invalid", false}, {"::2", false}, {"127.0.0.1.example.invalid", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(is_loopback_host(host), loopback) << host;
  const auto v6 = parse_url("http://[::1]:8080/api");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "8080");
  EXPECT_EQ(parse_url("HTTPS://Example.Invalid/x")->port, "443");
  EXPECT_EQ(parse_url("HTTPS://Example.Invalid/x")->host, "example.invalid");
  EXPECT_FALSE(parse_url("not a url"));

  const std::vector<std::pair<const char*, bool>> schemes = {
      {"https://example.invalid/x", true},  {"HTTPS://example.invalid", true}, {"http://127.0.0.1:9/x", true},
      {"http://[::1]:9/x", true},           {"http://localhost:9", false},     {"http://example.invalid", false},
      {"ftp://127.0.0.1/x", false},         {"example.invalid", false},
  };
  for (const auto& [url, allowed] : schemes) EXPECT_EQ(scheme_allowed(url), allowed) << url;
  EXPECT_TRUE(scheme_allowed("http://example.invalid", true));

  EXPECT_EQ(shown_url("https://user:secret@host.invalid:8/a/b?token=1#x"), "https://host.invalid:8/a/b");
  EXPECT_EQ(shown_url("http://127.0.0.1/v1/firmwares?sn=ZG1"), "http://127.0.0.1/v1/firmwares");
  EXPECT_EQ(shown_url("https://host.invalid/a@b"), "https://host.invalid/a@b");
}

TEST(HttpRedirects, ThePolicyTable) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"https://a.invalid/x", "https://b.invalid/y", std::nullopt},
      {"http://127.0.0.1/x", "https://b.invalid/y", std::nullopt},
      {"http://127.0.0.1/x", "http://127.0.0.2/y", std::nullopt},
      {"https://a.invalid/x", "http://a.invalid/y?k=1", "redirect from https to http refused: http://a.invalid/y"},
      {"https://127.0.0.1/x", "http://127.0.0.1/y", "redirect from https to http refused: http://127.0.0.1/y"},
      {"http://127.0.0.1/x", "http://b.invalid/y", "redirect to plain http refused: http://b.invalid/y"},
      {"https://a.invalid/x", "ftp://a.invalid/y", "redirect to a refused address: ftp://a.invalid/y"},
      {"https://a.invalid/x", "file:///etc/passwd", "redirect to a refused address: file:///etc/passwd"},
  };
  for (const Case& c : cases) EXPECT_EQ(redirect_refusal(c.from, c.to, false), c.refusal) << c.from << " -> " << c.to;
}

TEST_F(HttpClient, HttpsNeverRedirectsToHttp) {
  http.server().Get("/target", [this](const httplib::Request&, httplib::Response& res) {
    ++http_requests;
    res.set_content("plain", "text/plain");
  });
  https.server().Get("/down", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(http.base() + "/target?token=t");
  });
  https.server().Get("/up", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(https.base() + "/small");
  });
  auto followed = fetch(get(https.base() + "/up"));  // the certificate is trusted: https itself works
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->body.size(), 1000u);

  auto refused = fetch(get(https.base() + "/down"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Refused);
  EXPECT_EQ(refused.error().text(),
            https.base() + "/down: redirect from https to http refused: " + http.base() + "/target");
  EXPECT_EQ(http_requests, 0u);
}

TEST_F(HttpClient, PlainHttpIsRefusedBeyondThisMachine) {
  auto refused = fetch(get("http://host.invalid/x?key=secret"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Refused);
  EXPECT_EQ(refused.error().text(), "http://host.invalid/x: plain http is refused for a host that is not a loopback address");
}

// A placeholder host is answered as unresolvable at once, without a name query leaving the machine.
TEST_F(HttpClient, AnInvalidHostIsNeverLookedUp) {
  for (const char* url : {"https://releases.invalid/repos/x", "https://A.B.INVALID./y", "https://invalid/z"}) {
    auto failed = fetch(get(url));
    ASSERT_FALSE(failed) << url;
    EXPECT_EQ(failed.error().kind, HttpErrorKind::Transfer) << url;
    EXPECT_TRUE(failed.error().text().ends_with(": Couldn't resolve host name")) << failed.error().text();
  }
}

TEST_F(HttpClient, TheSizeCapHoldsWithAndWithoutALength) {
  for (LoopbackServer* s : {&http, &https}) {
    auto at_cap = fetch(get(s->base() + "/small"));
    ASSERT_TRUE(at_cap) << at_cap.error().text();
    EXPECT_EQ(at_cap->body.size(), 1000u);
    for (const char* path : {"/large", "/endless"}) {
      auto over = fetch(get(s->base() + path));
      ASSERT_FALSE(over) << path;
      EXPECT_EQ(over.error().kind, HttpErrorKind::TooLarge) << path;
      EXPECT_EQ(over.error().text(), s->base() + path + ": response exceeds 1000 bytes");
    }
  }
}

TEST_F(HttpClient, AStalledServerTimesOut) {
  for (LoopbackServer* s : {&http, &https}) {
    const auto start = Clock::now();
    auto request = get(s->base() + "/stall?x=1");
    request.limits.idle_timeout = 300ms;
    auto stalled = fetch(request);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(stalled.error().text(), s->base() + "/stall: no data received for 0.3s");
    EXPECT_LT(Clock::now() - start, 10s);
  }
  // The overall limit ends a transfer that keeps trickling.
  auto request = get(http.base() + "/stall");
  request.limits.idle_timeout = 60s;
  request.limits.total_timeout = 300ms;
  auto total = fetch(request);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, HttpErrorKind::Timeout);
}

TEST_F(HttpClient, AStopRequestEndsTheWaitAtOnce) {
  std::stop_source stop;
  auto request = get(http.base() + "/stall");
  request.limits.idle_timeout = 60s;
  request.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto stopped = fetch(request);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(HttpClient, CallerHeadersStayWithTheOriginalHostAndRedirectsAreCounted) {
  LoopbackServer other;
  std::mutex m;
  std::vector<std::pair<std::string, bool>> seen;  // path, token present
  const auto log = [&](const httplib::Request& req) {
    std::lock_guard lock(m);
    seen.emplace_back(req.path, req.has_header("X-Token"));
  };
  http.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    log(req);
    const int n = std::stoi(req.matches[1]);
    n == 0 ? res.set_content("end", "text/plain") : res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  http.server().Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
    log(req);
    res.set_redirect(other.base() + "/there");
  });
  other.server().Get("/there", [&](const httplib::Request& req, httplib::Response& res) {
    log(req);
    res.set_content("there", "text/plain");
  });
  auto with_token = [&](std::string path) {
    auto request = get(http.base() + path);
    request.headers = {{"X-Token", "secret"}};
    return fetch(request);
  };
  auto five = with_token("/hop/5");
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(five->body, "end");
  auto six = with_token("/hop/6");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().text(), http.base() + "/hop/1: too many redirects (more than 5)");
  {
    std::lock_guard lock(m);
    for (const auto& [path, token] : seen) EXPECT_TRUE(token) << path;
    seen.clear();
  }
  auto away = with_token("/away");
  ASSERT_TRUE(away) << away.error().text();
  EXPECT_EQ(away->body, "there");
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"/away", true}, {"/there", false}}));
}

TEST_F(HttpClient, APostFollowsOnlyTheRedirectsThatKeepItsBody) {
  http.server().Post("/keep", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/sink");
  });
  http.server().Post("/drop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/sink");
  });
  http.server().Post("/sink", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  auto post = [&](const char* path) {
    auto request = get(http.base() + path);
    request.post_body = "batch";
    return fetch(request);
  };
  auto kept = post("/keep");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->body, "got batch");
  auto dropped = post("/drop");
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(dropped->status, 302);
}

TEST_F(HttpClient, ProxyVariablesAreHonoured) {
  // A stand-in proxy: it answers every request it is handed, in the absolute form a proxy is sent.
  LoopbackServer proxy;
  std::atomic<int> proxied = 0;
  std::string target;
  proxy.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    ++proxied;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  Env unset_lower("no_proxy", std::nullopt);
  Env unset_upper("NO_PROXY", std::nullopt);
  Env via("http_proxy", proxy.base());
  auto response = fetch(get("http://127.0.0.2:9/somewhere?q=1"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(proxied, 1);
  EXPECT_EQ(target, "http://127.0.0.2:9/somewhere?q=1");
  {
    Env bypass("no_proxy", "127.0.0.1");
    auto direct = fetch(get(http.base() + "/small"));
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(proxied, 1);
  }
}

TEST_F(HttpClient, ConnectionErrorsNameTheAddressWithoutItsQuery) {
  int closed_port = 0;
  {
    LoopbackServer gone;
    closed_port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  auto refused = fetch(get(base + "/x?token=secret"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Transfer);
  EXPECT_TRUE(refused.error().text().starts_with(base + "/x: ")) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace http_client_test
}  // namespace zarn::sdk::net

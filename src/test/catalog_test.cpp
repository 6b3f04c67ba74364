/*
 * Drives the firmware catalog client against a loopback HTTP server and checks the lists it
 * returns and the exact error texts. The fixture points ZARN_API_URL at that server, and a test
 * sets the canned answers before it fetches. A fetch reads the compatible list first and, if that
 * has entries, asks for the latest firmware, whose uuid picks the entry that goes to the front.
 * The server's request log shows what was really asked, or that nothing was. The last test needs
 * no server and picks one version out of a finished list.
 */
#include "commands/upgrade/catalog.hpp"

#include <gtest/gtest.h>

#include "console/lines.hpp"
#include "loopback_http.hpp"
#include "loopback_server.hpp"

namespace zarn::cli::upgrade {
namespace catalog_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using report::FirmwareInfo;
using test::LoopbackHttp;
using test::ScopedEnv;

// The unknown field "extra" is there on purpose: an entry carrying it must still parse. The text
// goes into the JSON unescaped, so arguments must not hold quotes or backslashes.
std::string entry(std::string_view id, std::string_view version, std::string_view code = "ZG1") {
  return R"({"id":")" + std::string(id) + R"(","device_type_code":")" + std::string(code) + R"(","version":")" +
         std::string(version) +
         R"(","file_size":10,"sha256":"ab","manifest":{"version":"x","digest":{"value":"ab","algorithm":"sha256"}},)"
         R"("download_url":"/files/1","extra":[1,2]})";
}

std::string list_body(const std::vector<std::string>& entries) {
  std::string body = R"({"code":0,"msg":"ok","data":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  return body + "]}";
}

// The uuid has to equal the id of a listed entry, or the fetch fails with the "missing from this
// device's compatible catalog" error.
std::string latest_body(std::string_view uuid) { return R"({"code":0,"data":{"uuid":")" + std::string(uuid) + "\"}}"; }

std::vector<std::string> versions(const std::vector<FirmwareInfo>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.version);
  return out;
}

// A catalog at <loopback>/api whose two answers the test sets.
class Catalog : public ::testing::Test {
 protected:
  // The handlers keep pointers to the two answers and read them on each request, so a test can
  // still change an answer after this has run.
  void SetUp() override {
    serve("/api/v2/firmwares", &list_);
    serve("/api/v2/firmwares/latest", &latest_);
  }

  void serve(const std::string& path, std::pair<int, std::string>* answer) {
    http.server().Get(path, [answer](const httplib::Request&, httplib::Response& res) {
      res.status = answer->first;
      res.set_content(answer->second, "application/json");
    });
  }

  // The 2s limit keeps a stuck request from hanging the suite.
  std::expected<std::vector<FirmwareInfo>, Error> fetch(report::FirmwareQuery query = {.sn = "ZG1J0001"}) {
    return fetch_firmware_catalog(false, query, {.request_timeout = 2s});
  }

  // Gives the whole error chain joined with ": ", or a marker text on success, so an unexpected
  // success shows up as a readable mismatch.
  std::string failure(report::FirmwareQuery query = {.sn = "ZG1J0001"}) {
    auto r = fetch(std::move(query));
    return r ? "(success)" : r.error().alternate();
  }

  // Must stay ahead of the environment override below, whose initializer asks the running server
  // for its base address.
  LoopbackHttp http;
  ScopedEnv api{"ZARN_API_URL", http.base() + "/api"};
  // By default the list is empty, so the latest firmware is not asked for and its uuid "none" does
  // no harm. A test that lists entries has to set both answers.
  std::pair<int, std::string> list_{200, list_body({})};
  std::pair<int, std::string> latest_{200, latest_body("none")};
};

TEST_F(Catalog, SortsHighestFirstAndMovesTheLatestToTheFront) {
  list_.second = list_body({entry("a", "1.0.0"), entry("b", "v1.2.0"), entry("c", "1.1.0")});
  latest_.second = latest_body("c");
  auto list = fetch({.sn = "ZG1J0001", .hw_version = "1.0.2"});
  ASSERT_TRUE(list) << list.error().alternate();
  // By version the order is v1.2.0, 1.1.0, 1.0.0; entry c, named as the latest, then moves to the
  // front and the others keep their order. The "v" is ignored for sorting but stays in the text.
  EXPECT_EQ(versions(*list), (std::vector<std::string>{"1.1.0", "v1.2.0", "1.0.0"}));
  EXPECT_EQ((*list)[1].download_url, "/files/1");

  const auto log = http.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/api/v2/firmwares");
  EXPECT_EQ(log[1].path, "/api/v2/firmwares/latest");
  // The device's query has to go out with both requests, not just with the first.
  for (const auto& r : log) {
    EXPECT_EQ(r.params.find("sn")->second, "ZG1J0001");
    EXPECT_EQ(r.params.find("hw_version")->second, "1.0.2");
  }
}

TEST_F(Catalog, EqualVersionsKeepTheServiceOrder) {
  // b, c and d compare equal because the "v" does not count, so they must stay in the order sent,
  // which takes a stable sort. b is also the latest and is already in front.
  list_.second = list_body({entry("a", "1.0.0"), entry("b", "2.0.0"), entry("c", "v2.0.0"), entry("d", "2.0.0")});
  latest_.second = latest_body("b");
  auto list = fetch();
  ASSERT_TRUE(list) << list.error().alternate();
  std::vector<std::string> ids;
  for (const auto& f : *list) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d", "a"}));
}

TEST_F(Catalog, AnEmptyListMakesOneRequest) {
  list_.second = R"({"code":0,"data":[]})";
  auto list = fetch();
  ASSERT_TRUE(list) << list.error().alternate();
  EXPECT_TRUE(list->empty());
  ASSERT_EQ(http.requests().size(), 1u);
  // An unset hardware version is left out of the query, not sent as an empty value.
  EXPECT_EQ(http.requests()[0].params.count("hw_version"), 0u);
}

TEST_F(Catalog, ABaseEndingInSlashesGetsOneSlash) {
  // Replaces the fixture's address for the rest of this test. The trailing slashes must go, or the
  // path would become /api///v2/firmwares.
  ScopedEnv slashes("ZARN_API_URL", http.base() + "/api//");
  auto list = fetch({.sn = "ZG1 J&1"});
  ASSERT_TRUE(list) << list.error().alternate();
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].path, "/api/v2/firmwares");
  // The blank and the "&" arrive intact only if the serial number is percent-encoded; a bare "&"
  // would end the parameter early.
  EXPECT_EQ(http.requests()[0].params.find("sn")->second, "ZG1 J&1");
  auto request = firmware_api_request("https://h.invalid/api///", {.sn = "s"}, "/latest");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://h.invalid/api/v2/firmwares/latest?sn=s");
}

TEST_F(Catalog, ResponseRules) {
  const std::string list_ctx = "ZG1J0001: failed to query compatible firmware list: ";
  const std::string latest_ctx = "ZG1J0001: failed to query latest compatible firmware: ";
  struct Case {
    std::pair<int, std::string> list, latest;
    std::string error;
  };
  const std::string good = list_body({entry("a", "1.0.0")});
  // Rows with {} for the latest expect the list itself to be rejected. A non-200 answer shows
  // "msg" if that is a string, else "request failed". Syntax errors and duplicate fields carry a
  // position: in {"code":0,"code":0,"data":[]} the second key ends at column 16. Errors about the
  // shape of "data" carry none. Version, device type and missing-latest errors come without the
  // "failed to query" context.
  const std::vector<Case> cases = {
      {{404, R"({"msg":"device not registered"})"}, {}, list_ctx + "firmware API HTTP 404: device not registered"},
      {{502, "<html>bad gateway</html>"}, {}, list_ctx + "firmware API HTTP 502: request failed"},
      {{404, R"({"msg":7})"}, {}, list_ctx + "firmware API HTTP 404: request failed"},
      {{200, R"({"code":3,"msg":"sn unknown"})"}, {}, list_ctx + "firmware API error (code 3): sn unknown"},
      {{200, "not json"}, {}, list_ctx + "failed to parse firmware API response: expected ident at line 1 column 2"},
      {{200, R"({"msg":"no code"})"}, {}, list_ctx + "failed to parse firmware API response: missing field `code` at line 1 column 17"},
      {{200, R"({"code":0,"code":0,"data":[]})"}, {}, list_ctx + "failed to parse firmware API response: duplicate field `code` at line 1 column 16"},
      {{200, R"({"code":0,"data":[{"id":"a","id":"b"}]})"}, {}, list_ctx + "failed to parse firmware API response: duplicate field `id` at line 1 column 32"},
      {{200, R"({"code":0,"data":null})"}, {}, list_ctx + "invalid firmware API response data: invalid type: null, expected a sequence"},
      {{200, R"({"code":0,"data":[{"id":"a"}]})"}, {}, list_ctx + "invalid firmware API response data: missing field `device_type_code`"},
      {{200, list_body({entry("a", "1.0.0"), entry("b", "1.2")})}, {}, "firmware API returned invalid version '1.2'"},
      {{200, list_body({entry("a", "1.0.0", "ZH2")})}, {}, "firmware device type 'ZH2' does not match device SN 'ZG1J0001'"},
      {{200, good}, {200, latest_body("zz")}, "latest firmware 'zz' is missing from this device's compatible catalog"},
      {{200, good}, {500, "{}"}, latest_ctx + "firmware API HTTP 500: request failed"},
      {{200, good}, {200, R"({"code":0,"data":{}})"}, latest_ctx + "invalid firmware API response data: missing field `uuid`"},
  };
  for (const Case& c : cases) {
    list_ = c.list;
    latest_ = c.latest;
    EXPECT_EQ(failure(), c.error) << c.list.second;
  }
}

// An empty code matches any serial number here, while a filled one is compared with it: "ZH2" fits
// ZH2-0001, but the rules above refuse it for ZG1J0001.
TEST_F(Catalog, AnEmptyDeviceTypeNeverRejects) {
  list_.second = list_body({entry("a", "1.0.0", "")});
  latest_.second = latest_body("a");
  EXPECT_TRUE(fetch({.sn = "ZH2-0001"}));
  list_.second = list_body({entry("a", "1.0.0", "ZH2")});
  EXPECT_TRUE(fetch({.sn = "ZH2-0001"}));
}

TEST_F(Catalog, AServiceThatNeverAnswersFailsAtTheLimit) {
  // Uses its own path prefix, so the fixture's quick answer is not hit.
  http.server().Get("/slow/v2/firmwares", [this](const httplib::Request&, httplib::Response& res) {
    http.stall();
    res.set_content("{}", "application/json");
  });
  ScopedEnv slow("ZARN_API_URL", http.base() + "/slow");
  const auto start = download::Clock::now();
  auto r = fetch_firmware_catalog(false, {.sn = "ZG1J0001"}, {.request_timeout = 300ms});
  ASSERT_FALSE(r);
  const auto chain = r.error().chain();
  // The third link is the underlying cause. Its wording is left unchecked; only its presence
  // counts.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "ZG1J0001: failed to query compatible firmware list");
  EXPECT_EQ(chain[1], "firmware API request failed");
  // Far above the 300ms limit, so a slow machine still passes.
  EXPECT_LT(download::Clock::now() - start, 5s);
}

TEST_F(Catalog, OnlyHttpsOrLoopbackAddresses) {
  {
    ScopedEnv plain("ZARN_API_URL", "http://example.invalid");
    EXPECT_EQ(failure(),
              "ZG1J0001: failed to query compatible firmware list: firmware API address must use https: "
              "http://example.invalid");
  }
  EXPECT_TRUE(http.requests().empty());
  // Plain http is accepted for a numeric loopback address. Building a request does not connect, so
  // nothing has to listen on port 9.
  for (const char* ok : {"http://127.0.0.1:9/api", "http://[::1]:9/api", "https://firmware.invalid/api"}) {
    EXPECT_TRUE(firmware_api_request(ok, {.sn = "s"}, "")) << ok;
  }
  // The name localhost is refused although it usually means loopback, and the last address shows
  // that the whole host is compared, not just its beginning.
  for (const char* refused : {"", "ftp://127.0.0.1/api", "http://localhost:9", "http://127.0.0.1.example.invalid"}) {
    EXPECT_FALSE(firmware_api_request(refused, {.sn = "s"}, "")) << refused;
  }
  // An unset variable and one that is not valid UTF-8 give the built-in address. An empty one
  // counts as set and is returned as it is, and such a base is refused above.
  ScopedEnv unset("ZARN_API_URL", std::nullopt);
  EXPECT_EQ(firmware_api_base_url(), "https://firmware.invalid/api");
  ScopedEnv empty("ZARN_API_URL", "");
  EXPECT_EQ(firmware_api_base_url(), "");
  ScopedEnv not_utf8("ZARN_API_URL", "http://\xff");
  EXPECT_EQ(firmware_api_base_url(), "https://firmware.invalid/api");
}

TEST_F(Catalog, AnHttpsCatalogMayNotSendUsToHttp) {
  using ::zarn::test::net::LoopbackServer;
  ::zarn::test::net::test_certificate();
  LoopbackServer https(LoopbackServer::Scheme::Https);
  https.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The plain server would answer this path with a valid empty list, so a followed redirect
    // would end in "(success)" instead of the error.
    res.set_redirect(http.base() + req.path);
  });
  ScopedEnv secure("ZARN_API_URL", https.base() + "/api");
  EXPECT_EQ(failure(), "ZG1J0001: failed to query compatible firmware list: firmware API request failed: " +
                           https.base() + "/api/v2/firmwares: redirect from https to http refused: " + http.base() +
                           "/api/v2/firmwares");
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(Catalog, ServiceTextIsKeptAndEscapedWhenShown) {
  // The JSON escapes decode to a raw ESC byte and to U+0085, which is c2 85 in UTF-8. The error
  // keeps those bytes; only the line made for display turns them into visible text, so a service
  // cannot send control sequences to the terminal.
  list_ = {404, "{\"msg\":\"\\u001b[2J\\u0085gone\"}"};
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain()[1], "firmware API HTTP 404: \x1b[2J\xc2\x85gone");
  EXPECT_EQ(console::error_line(r.error(), false),
            "error: ZG1J0001: failed to query compatible firmware list: firmware API HTTP 404: \\x1b[2J\\x85gone\n");
}

TEST(SelectFirmware, ByTextWithoutLeadingV) {
  const std::vector<FirmwareInfo> list = {{.id = "a", .version = "1.2.0"}, {.id = "b", .version = "1.1.0"}};
  // Without a wanted version the first entry wins, which is the latest after a fetch.
  EXPECT_EQ(select_firmware(list, std::nullopt)->id, "a");
  EXPECT_EQ(select_firmware(list, "v1.2.0")->id, "a");
  // Every leading "v" of the wanted version is dropped, not just one.
  EXPECT_EQ(select_firmware(list, "vv1.1.0")->id, "b");
  EXPECT_EQ(select_firmware(list, "1.3.0").error().alternate(),
            "firmware version '1.3.0' not available for this device (available: 1.2.0, 1.1.0)");
  EXPECT_EQ(select_firmware({}, std::nullopt).error().alternate(), "no firmware available for this device");
  const std::vector<FirmwareInfo> prefixed = {{.id = "a", .version = "v1.2.0"}};
  // Only the wanted text loses its "v"; the listed one is compared as it stands, so an entry
  // listed as "v1.2.0" is found by neither spelling.
  EXPECT_FALSE(select_firmware(prefixed, "v1.2.0"));
  EXPECT_FALSE(select_firmware(prefixed, "1.2.0"));
}

}  // namespace
}  // namespace catalog_test
}  // namespace zarn::cli::upgrade

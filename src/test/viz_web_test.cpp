// The web viewer server on loopback with the cpp-httplib client: every route's answer, HEAD, the
// refusals, the URL, stopping with a client connected, and opening the browser through a
// recording xdg-open first on PATH.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "viz/web.hpp"
#include "viz/web_assets.hpp"

namespace zarn::cli::viz {
namespace viz_web_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

// Servers run inside the test process and are asked over real sockets. The tests don't choose the
// port, so clients and expected URLs take it from the returned handle. That handle also keeps the
// server alive: destroying it stops the server, so it has to outlive the requests. The last
// argument of start_web_viewer decides whether a browser is opened, and only the final test passes
// true, with a recording script standing in for xdg-open.
IpAddress loopback() { return *IpAddress::parse("127.0.0.1"); }

// An unknown name is recorded as a failure and gives 0, so the caller's loop goes on to the
// remaining routes.
std::size_t file_size(std::string_view name) {
  for (const auto& f : embedded_viewer_files()) {
    if (f.name == name) return f.bytes.size();
  }
  ADD_FAILURE() << "no embedded " << name;
  return 0;
}

TEST(VizWeb, EveryRouteAnswersItsFileTypeAndLengthAndHeadOnlyTheLength) {
  auto web = start_web_viewer(loopback(), {"velna+http://127.0.0.1:1/proxy"}, false);
  ASSERT_TRUE(web) << web.error().alternate();
  httplib::Client c("127.0.0.1", web->port());
  ASSERT_EQ(web_routes().size(), 11u);
  for (const auto& r : web_routes()) {
    SCOPED_TRACE(std::string(r.path));
    const auto size = file_size(r.file);
    auto get = c.Get(std::string(r.path));
    // A result without a response is false and must not be dereferenced, so this stops the test
    // before the checks below.
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Content-Type"), r.content_type);
    EXPECT_EQ(get->get_header_value("velna-final-length"), std::to_string(size));
    EXPECT_EQ(get->body.size(), size);
    auto head = c.Head(std::string(r.path));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->get_header_value("Content-Type"), r.content_type);
    EXPECT_EQ(head->get_header_value("velna-final-length"), std::to_string(size));
  }
  // The files are what the routes promise.
  auto wasm = c.Get("/viewer/velna_viewer_bg.wasm");
  // The length 8 is needed: the literal starts with a NUL, so without it the string would be
  // empty.
  EXPECT_EQ(wasm->body, std::string("\0asm\1\0\0\0", 8));
  auto wrapper = c.Get("/index.html?x=1");
  ASSERT_TRUE(wrapper);
  EXPECT_NE(wrapper->body.find("<title>Zarn Visualization</title>"), std::string::npos);
  EXPECT_NE(wrapper->body.find("\"velna.version\", \"" + std::string(embedded_viewer_version()) + "\""), std::string::npos);
  // This path serves the embedded index.html, while /index.html above serves the wrapper page. The
  // query takes no part in choosing the route.
  EXPECT_EQ(c.Get("/viewer/index.html?x=1")->get_header_value("velna-final-length"), std::to_string(file_size("index.html")));
}

TEST(VizWeb, OtherMethodsAndPathsGetEmptyAnswersWithoutTheHeaders) {
  auto web = start_web_viewer(loopback(), {}, false);
  ASSERT_TRUE(web);
  httplib::Client c("127.0.0.1", web->port());
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A known path with another method gives 405, an unknown path 404. Paths match exactly: the
  // trailing slash and the case count, and %69 is not decoded to "i".
  for (const auto& k : {Case{"POST", "/", 405}, Case{"PUT", "/viewer/", 405}, Case{"DELETE", "/index.html", 405},
                        Case{"GET", "/viewer", 404}, Case{"GET", "/INDEX.html", 404}, Case{"GET", "/viewer/index.htm", 404},
                        Case{"HEAD", "/nothing", 404}, Case{"GET", "/viewer/%69ndex.html", 404}}) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_TRUE(res->body.empty());
    EXPECT_FALSE(res->has_header("Content-Type"));
    EXPECT_FALSE(res->has_header("velna-final-length"));
  }
}

TEST(VizWeb, UnspecifiedAddressesAreRefusedAndTheUrlIsPercentEncoded) {
  for (const auto* a : {"0.0.0.0", "::"}) {
    auto web = start_web_viewer(*IpAddress::parse(a), {}, false);
    ASSERT_FALSE(web);
    EXPECT_EQ(web.error().alternate(), std::string("web viewer host must be a concrete IP address, not ") + a);
  }
  EXPECT_EQ(percent_encode("velna+http://127.0.0.1:40123/proxy"), "velna%2Bhttp%3A%2F%2F127.0.0.1%3A40123%2Fproxy");
  // Letters, digits and - . _ ~ stay as they are. A space becomes %20, not a plus sign, and a
  // two-byte UTF-8 character is escaped byte by byte.
  EXPECT_EQ(percent_encode("aZ09-._~ /\xC3\xA9"), "aZ09-._~%20%2F%C3%A9");
  EXPECT_EQ(web_viewer_url(loopback(), 8080, {"velna+http://127.0.0.1:40123/proxy"}),
            "http://127.0.0.1:8080?theme=dark&url=velna%2Bhttp%3A%2F%2F127.0.0.1%3A40123%2Fproxy");
  // An IPv6 host needs brackets to keep its colons apart from the port's, and each address gets
  // its own url parameter, in the order given.
  EXPECT_EQ(web_viewer_url(*IpAddress::parse("fd00::5"), 1, {"a", "b"}), "http://[fd00::5]:1?theme=dark&url=a&url=b");
  auto web = start_web_viewer(*IpAddress::parse("::1"), {"x"}, false);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->url(), "http://[::1]:" + std::to_string(web->port()) + "?theme=dark&url=x");
}

TEST(VizWeb, ReleasingJoinsPromptlyWithAClientConnected) {
  auto web = start_web_viewer(loopback(), {}, false);
  ASSERT_TRUE(web);
  // A browser that opened a connection and sent nothing yet holds the server's one thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(web->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Gives the server time to pick up the connection, so that the release below meets a busy thread
  // and not an idle one.
  std::this_thread::sleep_for(50ms);
  // The handle is moved into an inner scope, so its destructor runs at the closing brace and falls
  // inside the measured time. The socket is closed only afterwards: stopping must not depend on
  // the client hanging up.
  const auto start = std::chrono::steady_clock::now();
  { auto gone = std::move(*web); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ::close(fd);
}

// Each call of the script appends one line, the argument count and the first argument, so a single
// call with URL u reads "1|u". PATH belongs to the whole process, which is why TearDown puts it
// back.
class RecordingXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zarn-xdg-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    log_ = dir_ / "calls";
    // The temporary stream closes at the end of this statement, so the script is complete, and no
    // longer open for writing, before anything runs it.
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log_.string() << "'\n";
    std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // Waits until the log exists or the time is up, then 100 ms more, so that the line is finished
  // and a second call would show. Without a log the result is empty.
  std::string calls(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(log_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_, log_;
  std::string old_path_;
};

TEST_F(RecordingXdgOpen, OpeningCallsItOnceWithTheUrlAndNoOpenNever) {
  {
    auto quiet = start_web_viewer(loopback(), {"velna+http://127.0.0.1:2/proxy"}, false);
    ASSERT_TRUE(quiet);
    // Nothing should appear, so this always waits the full time; a short one keeps the test quick.
    EXPECT_EQ(calls(300ms), "");
  }
  auto web = start_web_viewer(loopback(), {"velna+http://127.0.0.1:2/proxy"}, true);
  ASSERT_TRUE(web);
  // Comparing the whole log proves one call with one argument: a second call would add a line.
  EXPECT_EQ(calls(5s), "1|" + web->url() + "\n");
}

}  // namespace
}  // namespace viz_web_test
}  // namespace zarn::cli::viz

// The viz start-up report as it is emitted: the JSON modes on standard output (and a write that fails), human
// mode on standard error only, with and without colour. The record's JSON forms are in the golden file of
// records_test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "console/style.hpp"
#include "report/viz.hpp"
#include "viz/endpoint.hpp"
#include "viz/ip_address.hpp"
#include "viz/web.hpp"

namespace zarn::cli::report {
namespace {

struct Written {
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `emit` with standard output and standard error going to files, and gives what each received.
Written capture(const std::function<void()>& emit) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::filesystem::path files[2] = {dir / ("zarn-viz-report-out-" + std::to_string(::getpid())),
                                          dir / ("zarn-viz-report-err-" + std::to_string(::getpid()))};
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[2] = {::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
  for (int i = 0; i < 2; ++i) {
    const int fd = ::open(files[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, i == 0 ? STDOUT_FILENO : STDERR_FILENO);
    ::close(fd);
  }
  emit();
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    ::dup2(saved[i], i == 0 ? STDOUT_FILENO : STDERR_FILENO);
    ::close(saved[i]);
  }
  Written w{slurp(files[0]), slurp(files[1])};
  for (const auto& f : files) std::filesystem::remove(f);
  return w;
}

// The viewer's URL and exposed flag for a viewer served on `address`, as the viewer handle gives them.
std::pair<std::string, bool> viewer_at(const char* address) {
  const auto ip = viz::IpAddress::parse(address).value();
  return {viz::web_viewer_url(ip, 9090, {viz::grpc_url(ip, 9876)}), !ip.is_loopback()};
}

class VizStartupReportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    console::set_colors_for_tests(console::Stream::Stdout, false);
    console::set_colors_for_tests(console::Stream::Stderr, false);
  }
};

TEST_F(VizStartupReportTest, JsonModesWriteTheRecordAndANewlineOnStdoutOnly) {
  const auto [url, lan] = viewer_at("127.0.0.1");
  EXPECT_FALSE(lan);
  auto w = capture([&] { ASSERT_TRUE(emit_hand_startup_report(OutputMode::Jsonl, "ZH2K0001", true, url, lan)); });
  EXPECT_EQ(w.out, R"({"status":"running","device":{"sn":"ZH2K0001","handedness":"right"},"viewer":{"url":")" + url +
                       R"(","lan":false}})" "\n");
  EXPECT_EQ(w.err, "");

  const auto [lan_url, exposed] = viewer_at("192.168.1.10");
  EXPECT_TRUE(exposed);
  w = capture([&] { ASSERT_TRUE(emit_viz_startup_report(OutputMode::Json, "ZG1J0002", "unknown", lan_url, exposed)); });
  EXPECT_EQ(w.out, "{\n"
                   "  \"status\": \"running\",\n"
                   "  \"device\": {\n"
                   "    \"sn\": \"ZG1J0002\",\n"
                   "    \"handedness\": \"unknown\"\n"
                   "  },\n"
                   "  \"viewer\": {\n"
                   "    \"url\": \"" + lan_url + "\",\n"
                   "    \"lan\": true\n"
                   "  }\n"
                   "}\n");
  EXPECT_EQ(w.err, "");

  w = capture([&] { ASSERT_TRUE(emit_hand_startup_report(OutputMode::Jsonl, "ZH2J0001", false, url, lan)); });
  EXPECT_NE(w.out.find(R"("handedness":"left")"), std::string::npos) << w.out;
}

TEST_F(VizStartupReportTest, HumanModeWritesTwoLinesOnStderrAndNothingOnStdout) {
  const std::string url = "http://127.0.0.1:9090?theme=dark";
  struct Case {
    bool color;
    const char* no_color;  // NO_COLOR's value, or null when unset
    std::string err;
  };
  const Case cases[] = {
      {false, nullptr, "Device: ZH2K0001 (right)\nViewer: " + url + "\n"},
      {true, nullptr, "Device: \x1b[38;5;14mZH2K0001\x1b[0m (right)\nViewer: \x1b[38;5;14m" + url + "\x1b[0m\n"},
      {true, "1", "Device: ZH2K0001 (right)\nViewer: " + url + "\n"},
  };
  for (const Case& c : cases) {
    console::set_colors_for_tests(console::Stream::Stdout, c.color);
    console::set_colors_for_tests(console::Stream::Stderr, c.color);
    if (c.no_color != nullptr) console::apply_no_color(c.no_color);
    const auto w = capture([&] { ASSERT_TRUE(emit_hand_startup_report(OutputMode::Human, "ZH2K0001", true, url, false)); });
    EXPECT_EQ(w.out, "") << c.color;
    EXPECT_EQ(w.err, c.err) << c.color;
  }
}

// A reader that is gone before the report (a closed pipe) never got the address: an error, unlike other reports.
TEST_F(VizStartupReportTest, AFailedWriteIsAnError) {
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  auto r = emit_viz_startup_report(OutputMode::Jsonl, "ZH2K0001", "right", "http://127.0.0.1:9090", false);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to write to standard output: Broken pipe");
}

}  // namespace
}  // namespace zarn::cli::report

// zarn-teleop-peer [--glove ADDRESS | --announce SN] --hand ADDRESS [--rate HZ]
//
// Connects the glove and the ZH2 hand at those addresses through the SDK manager, which shares them with other
// processes, and publishes joint_command frames for the hand numbered from 1, at HZ a second (default 100).
// Without --glove only the hand is held and shared; --announce SN then lists SN among the shared devices without
// serving it, as a holder whose device no longer answers: a process that attaches to it gets no reply. Prints "ready" once the devices are held and the publisher
// is open; from then on "linked ZID" and "unlinked ZID" as another session links to this process's shared
// session (an attaching process) and leaves it again. Lines on standard input:
//   stop      stop publishing (the devices stay held)
//   release   stop publishing and let go of the hand: the teleoperation ends
// At the end of its input, or on SIGINT/SIGTERM, it prints "published N last_seq S" and lets go of both.
// "published N last_seq S" is printed after `stop` and `release` too.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_end{false};
void on_signal(int) { g_end.store(true); }

struct Counts {
  std::mutex m;
  std::uint64_t published = 0;
  std::uint32_t last_seq = 0;
};

void print_counts(Counts& c) {
  std::lock_guard lock(c.m);
  std::printf("published %llu last_seq %u\n", static_cast<unsigned long long>(c.published), c.last_seq);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: zarn-teleop-peer [--glove ADDRESS | --announce SN] --hand ADDRESS [--rate HZ]\n");
  return 2;
}

// The sessions linked to this process's shared one; prints those that came or went since the last call.
class Links {
 public:
  Links() : known_(now()) {}
  void report() {
    const auto seen = now();
    for (const auto& z : seen) {
      if (!known_.contains(z)) std::printf("linked %s\n", z.c_str());
    }
    for (const auto& z : known_) {
      if (!seen.contains(z)) std::printf("unlinked %s\n", z.c_str());
    }
    if (seen != known_) std::fflush(stdout);
    known_ = seen;
  }

 private:
  static std::set<std::string> now() {
    auto session = zarn::client::zenoh::shared_zenoh_session();
    if (!session) return {};
    const auto zids = session->peers();
    return {zids.begin(), zids.end()};
  }
  std::set<std::string> known_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string glove_address, hand_address, announced;
  double rate = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--glove") glove_address = argv[++i];
    else if (a == "--hand") hand_address = argv[++i];
    else if (a == "--announce") announced = argv[++i];
    else if (a == "--rate") rate = std::atof(argv[++i]);
    else return usage();
  }
  if (hand_address.empty() || !(rate > 0)) return usage();
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGPIPE, SIG_IGN);

  auto& manager = zarn::sdk::SdkManager::instance();
  std::optional<zarn::sdk::Device> glove;
  if (!glove_address.empty()) {
    auto connected = manager.connect_target(zarn::sdk::ConnectTarget::by_address(glove_address), "teleop_glove", std::nullopt);
    if (!connected) {
      std::fprintf(stderr, "glove: %s\n", connected.error().to_string().c_str());
      return 1;
    }
    glove = std::move(*connected);
  }
  auto hand = manager.connect_target(zarn::sdk::ConnectTarget::by_address(hand_address), "teleop_hand", std::nullopt);
  if (!hand) {
    std::fprintf(stderr, "hand: %s\n", hand.error().to_string().c_str());
    return 1;
  }
  // The commands go out on the shared session, where every attached process observes them and the holder's
  // bridge hands them to the hand: the publisher is opened on an attachment of this process's own.
  zarn::sdk::SdkConnectOptions attach;
  attach.attach_only = true;
  attach.access_role = 2;
  std::optional<zarn::sdk::Device> commanding;
  for (int i = 0; i < 50 && !commanding; ++i) {
    auto a = manager.connect_target(zarn::sdk::ConnectTarget::by_sn(hand->client_device()->serial_number()),
                                    "teleop_hand_commands", attach);
    if (a) {
      commanding = std::move(*a);
    } else if (i == 49) {
      std::fprintf(stderr, "hand attach: %s\n", a.error().to_string().c_str());
      return 1;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  auto publisher = zarn::sdk::open_joint_command_publisher(*commanding);
  if (!publisher) {
    std::fprintf(stderr, "joint_command: %s\n", publisher.error().to_string().c_str());
    return 1;
  }
  std::optional<zarn::client::zenoh::LivelinessToken> announcement;
  if (!announced.empty()) {
    namespace zenoh = zarn::client::zenoh;
    auto session = zenoh::shared_zenoh_session();
    if (!session) {
      std::fprintf(stderr, "announce: no shared session\n");
      return 1;
    }
    auto token = session->declare_token(zenoh::alive_key_expr(zenoh::sanitize_key_segment(announced)));
    if (!token) {
      std::fprintf(stderr, "announce: %s\n", token.error().to_string().c_str());
      return 1;
    }
    announcement = std::move(*token);
  }
  Links links;
  std::printf("ready\n");
  std::fflush(stdout);

  Counts counts;
  std::atomic<bool> publishing{true};
  std::jthread sender([&](std::stop_token stop) {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested() && publishing.load()) {
      zarn::core::schemas::JointCommandFrame frame;
      {
        std::lock_guard lock(counts.m);
        frame.seq = counts.last_seq + 1;
      }
      for (std::size_t j = 0; j < frame.joints.size(); ++j) frame.joints[j].position = 0.01f * static_cast<float>(j);
      if (publisher->publish(frame)) {
        std::lock_guard lock(counts.m);
        counts.last_seq = frame.seq;
        ++counts.published;
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  auto stop_publishing = [&] {
    publishing.store(false);
    if (sender.joinable()) {
      sender.request_stop();
      sender.join();
    }
  };

  bool hand_held = true;
  std::string line;
  while (!g_end.load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    links.report();
    if (n <= 0) continue;
    if (!std::getline(std::cin, line)) break;
    if (line == "stop") {
      stop_publishing();
      print_counts(counts);
    } else if (line == "release") {
      stop_publishing();
      print_counts(counts);
      publisher = std::unexpected(zarn::sdk::SdkError{});
      (void)manager.disconnect("teleop_hand_commands");
      (void)manager.disconnect("teleop_hand");
      hand_held = false;
      std::printf("released hand\n");
      std::fflush(stdout);
    }
  }
  stop_publishing();
  print_counts(counts);
  publisher = std::unexpected(zarn::sdk::SdkError{});
  if (hand_held) {
    (void)manager.disconnect("teleop_hand_commands");
    (void)manager.disconnect("teleop_hand");
  }
  if (glove) (void)manager.disconnect("teleop_glove");
  std::fflush(nullptr);
  std::_Exit(0);
}

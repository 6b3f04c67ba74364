// A Zenoh node of its own, built only on the codec and the transport session (no routing, no session of
// this layer), reads a glove that a zarn process shares: the stream's samples through a subscriber, a
// resource through the queryable, and the holder's @alive token, which goes when the holder exits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "../../libs/client/test/zenoh/transport/peer.hpp"
#include "sim_process.hpp"
#include "zarn/client/zenoh/proto/expr_table.hpp"
#include "zarn/runtime/random.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace cross_check_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
namespace proto = client::zenoh::proto;
namespace transport = client::zenoh::transport;

constexpr const char* kSn = "ZG1J0077";

// What the holder's session said, in key texts.
struct Heard {
  std::mutex m;
  std::condition_variable cv;
  proto::ExprTable exprs;
  std::vector<std::string> samples;                    // keys of the puts
  std::map<std::uint32_t, std::string> tokens;         // declared and not withdrawn, by id
  std::vector<std::string> tokens_gone;
  std::map<std::uint32_t, std::vector<std::string>> answers;  // declarations that answered an interest
  std::vector<std::uint32_t> finals;                   // of interests
  std::map<std::uint32_t, std::vector<std::string>> replies;  // "<key> <payload hex>" per request
  std::vector<std::uint32_t> reply_finals;

  void hear(const proto::NetworkMessage& nm) {
    std::lock_guard lock(m);
    auto key = [&](const proto::WireExpr& k) {
      auto r = exprs.received(k, "test");
      return r ? r->text() : std::string("<unresolved>");
    };
    if (const auto* d = std::get_if<proto::Declare>(&nm)) {
      if (const auto* k = std::get_if<proto::DeclareKeyExpr>(&d->body)) {
        (void)exprs.declare(proto::ExprTable::Side::Remote, k->id, k->key);
      } else if (const auto* t = std::get_if<proto::DeclareToken>(&d->body)) {
        tokens[t->id] = key(t->key);
        if (d->interest_id) answers[*d->interest_id].push_back(key(t->key));
      } else if (const auto* u = std::get_if<proto::UndeclareToken>(&d->body)) {
        if (auto it = tokens.find(u->id); it != tokens.end()) {
          tokens_gone.push_back(it->second);
          tokens.erase(it);
        }
      } else if (std::holds_alternative<proto::DeclareFinal>(d->body)) {
        finals.push_back(d->interest_id.value_or(0));
      }
    } else if (const auto* p = std::get_if<proto::Push>(&nm)) {
      samples.push_back(key(p->key));
    } else if (const auto* r = std::get_if<proto::Response>(&nm)) {
      std::string text = key(r->key) + " ";
      if (const auto* reply = std::get_if<proto::Reply>(&r->body)) {
        if (const auto* put = std::get_if<proto::Put>(&reply->body)) {
          for (auto b : put->payload) text += fmt_hex(b);
        }
      } else {
        text += "error";
      }
      replies[r->request_id].push_back(std::move(text));
    } else if (const auto* f = std::get_if<proto::ResponseFinal>(&nm)) {
      reply_finals.push_back(f->request_id);
    }
    cv.notify_all();
  }
  static std::string fmt_hex(std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, d, [&] { return pred(*this); });
  }
};

int unix_connect(const std::filesystem::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket connected to the holder's session, through its entry in the runtime directory (an entry
// that a process left behind refuses).
int connect_to_holder(const std::filesystem::path& run_dir) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(run_dir / "zarn-zenoh", ec)) {
      if (f.path().extension() != ".sock") continue;
      if (const int fd = unix_connect(f.path()); fd >= 0) return fd;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(ZenohCrossCheck, AZenohNodeReadsAGloveThatZarnShares) {
  auto sim = start_sim(sim::DeviceType::Glove, kSn);
  ASSERT_TRUE(sim);
  ZarnHome home;
  ASSERT_EQ(home.run(at(*sim, {"set", "sim/counter", "42"})).code, 0);
  Running holder = home.start(at(*sim, {"sub", "sim/ticks"}));
  ASSERT_TRUE(holder.wait_for_err("subscribed to 'sim/ticks'", 10s)) << holder.err();
  const int fd = connect_to_holder(home.root() / "run");
  ASSERT_GE(fd, 0);

  Heard heard;
  transport::test::Ours node;
  transport::SessionConfig config;
  rt::random_bytes(config.zid.bytes.data(), config.zid.size);
  node.start(fd, transport::LinkKind::Stream, true, config,
             [&](transport::Session&, const proto::NetworkMessage& m) { heard.hear(m); });
  ASSERT_TRUE(node.wait_open()) << (node.open_failed() ? node.open_failed()->to_string() : "no handshake");
  auto s = node.session();
  const std::string prefix = std::string("zarn/") + kSn + "/";

  // The holder tells a new node what it declares, its token among it, and says when that is all.
  ASSERT_TRUE(heard.wait([](Heard& h) { return !h.finals.empty(); })) << "no DECLARE FINAL";
  ASSERT_TRUE(heard.wait([&](Heard& h) {
    return std::ranges::count_if(h.tokens, [&](const auto& t) { return t.second == prefix + "@alive"; }) == 1;
  }));

  // A liveliness query: the tokens that match, as answers to the interest, then its final.
  s->send(proto::Interest{5, proto::interest_mode::kCurrent, proto::interest_option::kKeyExprs | proto::interest_option::kTokens,
                          proto::WireExpr{0, "zarn/*/@alive", false}, {}});
  s->flush();
  ASSERT_TRUE(heard.wait([](Heard& h) { return std::ranges::count(h.finals, 5u) == 1; }));
  {
    std::lock_guard lock(heard.m);
    EXPECT_EQ(heard.answers[5], std::vector<std::string>{prefix + "@alive"});
  }

  // Subscribed: the bridge forwards the stream.
  s->send(proto::Declare{{}, {}, proto::DeclareSubscriber{1, proto::WireExpr{0, prefix + "**", false}}});
  s->flush();
  ASSERT_TRUE(heard.wait([&](Heard& h) { return std::ranges::count(h.samples, prefix + "sim/ticks") >= 20; }))
      << holder.err();

  // A read through the queryable: one reply with the value's bytes, then the final.
  const std::string counter = prefix + "sim/counter";
  proto::Request get;
  get.id = 9;
  get.key = proto::WireExpr{0, counter, false};
  get.body.consolidation = proto::consolidation::kNone;
  s->send(get);
  s->flush();
  ASSERT_TRUE(heard.wait([](Heard& h) { return std::ranges::count(h.reply_finals, 9u) == 1; }));
  {
    std::lock_guard lock(heard.m);
    EXPECT_EQ(heard.replies[9], std::vector<std::string>{prefix + "sim/counter 2a"});
  }

  // The holder ends: its token goes, withdrawn or with the link.
  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 0) << holder.err();
  EXPECT_TRUE(heard.wait([&](Heard& h) {
    return std::ranges::count(h.tokens_gone, prefix + "@alive") == 1 || node.ended().has_value();
  })) << "the token stayed";
}

}  // namespace
}  // namespace cross_check_test
}  // namespace zarn::e2e

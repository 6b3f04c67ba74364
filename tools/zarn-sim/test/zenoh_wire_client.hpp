#pragma once
// A host for the tests of the hand that speaks Zenoh on UDP, written on the Zenoh codec and transport session
// alone (none of the host's session layer), over a connected loopback UDP socket: it opens a session, sends
// declarations, queries, interests and puts, and keeps everything the hand sends.
//
//   auto c = WireClient::open("udp/127.0.0.1:7447");
//   auto replies = c->get("zarn/ZH2_001/firmware_version");  // the replies until RESPONSE_FINAL
//   c->subscribe(1, "zarn/ZH2_001/realtime_stream");
//   c->wait_samples("zarn/ZH2_001/realtime_stream", 50);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/client/zenoh/proto/network.hpp"
#include "zarn/client/zenoh/transport/session.hpp"

namespace zarn::sim::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct WireReply {
  std::string key;  // empty for an error
  Bytes payload;
  bool error = false;
};

struct WireAnswer {
  std::vector<WireReply> replies;
  bool final = false;
};

// What one DECLARE said.
struct WireDeclaration {
  enum class Kind : std::uint8_t { Subscriber, Queryable, Token, Final, Other };
  Kind kind = Kind::Other;
  std::optional<std::uint32_t> interest;
  std::string key;
};

class WireClient {
 public:
  // None when the session does not open within the time-out.
  static std::unique_ptr<WireClient> open(std::string_view locator, std::chrono::milliseconds lease = 10s);
  ~WireClient();

  // Queries key (with parameters, and a payload when given): what came until RESPONSE_FINAL, or until d passed.
  WireAnswer get(std::string_view key, std::string_view parameters = "", std::optional<Bytes> payload = std::nullopt,
                 std::chrono::milliseconds d = 3000ms);
  // Sends the query and returns its id at once; answer(id) tells what came for it so far.
  std::uint32_t send_get(std::string_view key, std::string_view parameters = "");
  WireAnswer answer(std::uint32_t id);

  // An INTEREST (current) in the hand's declarations of these kinds within key: what it declared for it, the last
  // being its DECLARE FINAL; none when that did not come within d.
  std::optional<std::vector<WireDeclaration>> interest(std::uint8_t options, std::optional<std::string> key,
                                                       std::chrono::milliseconds d = 3000ms);
  // A message as it is; what came for a request id or an interest id so far.
  void send(const client::zenoh::proto::NetworkMessage& m);
  std::uint32_t next_id() { return next_id_++; }
  bool wait_final(std::uint32_t request_id, std::chrono::milliseconds d = 3000ms);
  std::vector<WireDeclaration> declarations();  // everything the hand declared, in order
  bool wait_declaration(const std::function<bool(const WireDeclaration&)>& match, std::chrono::milliseconds d = 3000ms);

  void subscribe(std::uint32_t id, std::string_view key);
  // A key expression of ours by number, and a subscriber to its scope and a suffix.
  void declare_key(std::uint16_t id, std::string_view key);
  void subscribe(std::uint32_t id, std::uint16_t scope, std::string_view suffix);
  void unsubscribe(std::uint32_t id);
  void put(std::string_view key, const Bytes& payload);
  // The samples of that key so far, and a wait for at least n of them.
  std::vector<Bytes> samples(const std::string& key);
  bool wait_samples(const std::string& key, std::size_t n, std::chrono::milliseconds d = 5000ms);
  // The keys of every sample so far.
  std::map<std::string, std::size_t> sample_counts();

  // Whether the session ended within d, and why.
  std::optional<client::zenoh::transport::SessionEnd> wait_end(std::chrono::milliseconds d);
  client::zenoh::transport::Session& session() { return *session_; }

  struct State;

 private:
  WireClient() = default;
  bool wait(std::chrono::milliseconds d, const std::function<bool()>& done);

  std::shared_ptr<State> state_;
  std::shared_ptr<client::zenoh::transport::Session> session_;
  std::uint32_t next_id_ = 1;
};

}  // namespace zarn::sim::testing

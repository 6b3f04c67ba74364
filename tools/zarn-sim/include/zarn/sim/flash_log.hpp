#pragma once
// A ZH2's persistent firmware log in flash and its read-out: "flash_log/head" (GET: a 20-byte head, the session
// id of the current snapshot and its byte count), "flash_log/chunk_req" (SET: session id u32, offset u32, length
// u16) and "flash_log/chunk" (GET: status, the echo of the request it answers, the data). Both GET replies are
// postcard byte lists. The device keeps one latest chunk request, whichever host sent it, so two exports that
// interleave see each other's echoes. The session id stays while the log is unchanged; a request for an older
// session answers 0xFE, an offset at or past the end 0xFD.
//
//   auto log = zarn::sim::fit_flash_log(model, {.records = 40});
//   (*log)->apply("invalidate=3");        // or the control line: flash-fault invalidate=3
//   auto want = (*log)->records();       // what a complete export holds, in log order
//
// Records: u64 timestamp (ms), u16 payload length, payload = postcard {level varint, target, message}.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

struct FlashLogEntry {
  std::uint64_t timestamp_ms = 0;
  std::uint8_t level = 2;  // 0 Trace ... 4 Error; 5 or more is what no firmware writes
  std::string target;
  std::string message;
  friend bool operator==(const FlashLogEntry&, const FlashLogEntry&) = default;
};

// The pieces of the reply forms, shared with the exchanges built on this one: little-endian bytes, and a GET
// reply's postcard byte list.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes);
std::vector<std::uint8_t> byte_list(const std::vector<std::uint8_t>& content);

// `count` entries of every level, with targets and messages that need JSON escaping now and then (quotes, a
// backslash, a tab, non-ASCII text), the same for the same seed.
std::vector<FlashLogEntry> seeded_flash_log(std::uint64_t seed, std::size_t count);
// The log's bytes as the flash holds them.
std::vector<std::uint8_t> encode_flash_log(std::span<const FlashLogEntry> entries);

struct FlashLogSetup {
  std::size_t records = 40;
  std::uint64_t seed = 1;
  // When set, the log is these bytes exactly (records() is then empty).
  std::optional<std::vector<std::uint8_t>> image = {};
  // false: a firmware without the read-out; only the key-value pair is fitted.
  bool offered = true;
};

// The faults of the read-out, each a named switch (FlashLog::apply):
//   legacy              chunks answer the old form: a 0 byte, then the data, no echo
//   foreign=K           the next K chunk replies echo another request (offset + 1)
//   invalidate=K        the next K chunk requests find the log changed under them: a record is appended, the
//                       session id moves on and the reply is 0xFE
//   status=0xSS@OFF     the request for offset OFF answers status SS with its echo and no data
//   short=N             OK replies carry at most N data bytes
//   cut=N               every chunk reply is cut to its first N bytes
//   ok-empty            OK replies carry no data
//   overlong            OK replies carry one byte more than asked for
//   head-len=N          the head is N bytes long (20 is right)
//   bad-level=I         record I (from 0) carries level 5
//   kv-missing=G.I      the key-value key (G, I) answers "not found"
//   kv-kind=G.I         the key-value key (G, I) answers kind 7
//   delay=MS            every chunk reply waits MS milliseconds first (a slow link)
//   clear               none of these
struct FlashFaults {
  bool legacy = false;
  std::uint32_t foreign = 0;
  std::uint32_t invalidate = 0;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> status_at;  // offset, status
  std::optional<std::size_t> short_data;
  std::optional<std::size_t> cut;
  bool ok_empty = false;
  bool overlong = false;
  std::optional<std::size_t> head_len;
  std::optional<std::size_t> bad_level;
  std::optional<std::array<std::uint8_t, 2>> kv_missing;
  std::optional<std::array<std::uint8_t, 2>> kv_kind;
  std::uint32_t delay_ms = 0;
};

class FlashLog {
 public:
  explicit FlashLog(const FlashLogSetup& setup);

  // "ok", or "error: ..." naming the bad switch.
  std::string apply(std::string_view rule);
  FlashFaults faults() const;

  // The entries the log holds now, in order, as stored (bad-level included; empty for a log given as an image).
  std::vector<FlashLogEntry> records() const;
  std::vector<std::uint8_t> image() const;
  // A new log: the session id moves on.
  void set_image(std::vector<std::uint8_t> image);
  void set_records(std::vector<FlashLogEntry> entries);

  std::uint32_t session_id() const;
  // What the device answers (the content before its postcard length).
  std::vector<std::uint8_t> head();
  void request(std::span<const std::uint8_t> req);
  std::vector<std::uint8_t> chunk();
  // The reply to a key-value read of (group, index), with the counters the hand keeps.
  std::vector<std::uint8_t> kv_reply(std::span<const std::uint8_t> key) const;
  // How many chunk GETs the device has answered, and how many chunk requests it has taken.
  std::size_t chunks_served() const;
  std::size_t requests_received() const;

 private:
  void rebuild_locked();
  std::vector<FlashLogEntry> stored_locked() const;  // the entries with the level faults applied

  mutable std::mutex mu_;
  FlashFaults faults_;
  std::vector<FlashLogEntry> entries_;
  bool from_image_ = false;
  std::vector<std::uint8_t> image_;
  std::uint32_t session_ = 0x5E550001;
  std::vector<std::uint8_t> last_request_;
  std::size_t chunks_served_ = 0;
  std::size_t requests_received_ = 0;
};

// Fits the flash log's three resources and the key-value pair ("flash_log/kv_req", "flash_log/kv_get": boot_count
// (1, 1), last_reset_reason (1, 2), hard_fault (2, 1), bus_offline (2, 2), upgrade_fail (2, 3)) to a ZH2.
std::expected<std::shared_ptr<FlashLog>, std::string> fit_flash_log(DeviceModel& model, const FlashLogSetup& setup);
std::shared_ptr<FlashLog> fitted_flash_log(const DeviceModel& model);

// The rest of a ZH2's history and identity that a dump reads: "ip_address" (String), "upgrade_count"
// (UpgradeCount) unless left out, and "comm_diag/hand" with "control_mode" and "effort_limit" where the model
// has no comm_diag/hand yet.
std::expected<void, std::string> fit_hand_history(DeviceModel& model, bool upgrade_count = true);

}  // namespace zarn::sim

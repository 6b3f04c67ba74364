// A ZH2's flash log and its read-out through head, chunk request and chunk (flash_log.hpp).
#include "zarn/sim/flash_log.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <map>

#include "payload_types.hpp"
#include "resource_row.hpp"
#include "topics.hpp"

namespace zarn::sim {
namespace {

constexpr std::uint8_t kStatusOk = 1, kOutOfRange = 0xFD, kInvalidated = 0xFE, kDeviceError = 0xFF;
// The most image bytes one reply carries, however many were asked for.
constexpr std::size_t kMaxChunk = 1024;

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
// Zero still takes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}


// Reads the lowest byte first: 0x10 0x27 gives 10000. The bounds are not checked here, so the
// caller must know that b is long enough.
std::uint64_t get_le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}


// Takes decimal or 0x-prefixed hex. The prefix is cut off first because from_chars does not accept
// it. The text must be used up and the number must fit T: "12x", a bare "0x", and "256" for one
// byte are refused. After "12x" out already holds 12, so it may be used only when this returns
// true.
template <class T>
bool parse_number(std::string_view text, T& out) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// "2.1" gives {2, 1}. The text is split at the first dot, so "2.1.3" fails on its second half,
// "1.3".
std::optional<std::array<std::uint8_t, 2>> parse_key(std::string_view text) {
  const std::size_t dot = text.find('.');
  std::array<std::uint8_t, 2> key{};
  if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), key[0]) ||
      !parse_number(text.substr(dot + 1), key[1])) {
    return std::nullopt;
  }
  return key;
}

// Guards the registry alone; each log has its own mutex.
std::mutex registry_mu;
// Finds a model's log by the model's address. The pointers are weak, so the registry keeps no log
// alive; the handlers that fit_flash_log puts into the model do.
std::map<const DeviceModel*, std::weak_ptr<FlashLog>>& registry() {
  static std::map<const DeviceModel*, std::weak_ptr<FlashLog>> r;
  return r;
}

// The counters a well-used hand keeps, in the device's reply forms (bus_offline behind its length byte).
const std::map<std::array<std::uint8_t, 2>, std::vector<std::uint8_t>>& kv_table() {
  static const std::map<std::array<std::uint8_t, 2>, std::vector<std::uint8_t>> t = {
      {{1, 1}, {0x02, 0x2A, 0x01, 0x00, 0x00}},        // boot_count 298
      {{1, 2}, {0x00, 0x03, 0x00, 0x00, 0x00}},        // last_reset_reason 3
      {{2, 1}, {0x02, 0x02, 0x00, 0x00, 0x00}},        // hard_fault 2
      {{2, 2}, {0x05, 0x01, 0x07, 0x00, 0x00, 0x00}},  // bus_offline 7
      {{2, 3}, {0x02, 0x01, 0x00, 0x00, 0x00}},        // upgrade_fail 1
  };
  return t;
}

}  // namespace

// Appends the low bytes of v, lowest first: 0x1234 in two bytes goes out as 0x34 0x12. bytes may
// be at most 8, as a shift by 64 or more is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Puts the length in front as a varint, the form in which the head and chunk rows answer. A full
// chunk reply of 1035 bytes starts with 0x8B 0x08, and empty content is a single 0.
std::vector<std::uint8_t> byte_list(const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out;
  put_varint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Makes up a log from the seed and the count alone, with no clock or random device. A larger count
// keeps the same first records and adds more behind them.
std::vector<FlashLogEntry> seeded_flash_log(std::uint64_t seed, std::size_t count) {
  static constexpr std::string_view kTargets[] = {"zarn_fw::boot", "zarn_fw::motor", "zarn_fw::bus",
                                                  "zarn_fw::tactile", "zarn_fw::power"};
  std::vector<FlashLogEntry> out;
  std::uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  auto next = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are taken because the low bits of such a generator repeat after short periods.
    return static_cast<std::uint32_t>(s >> 33);
  };
  std::uint64_t ts = 1'700'000'000'000ULL + seed % 1000;
  for (std::size_t i = 0; i < count; ++i) {
    // The step is at least 1 ms and at most 5000, so timestamps strictly rise.
    ts += 1 + next() % 5000;
    const std::uint32_t r = next();
    // One draw is split up: its value modulo 5 is the level, from 0 to 4, and shifted copies pick
    // the target and the kind of message.
    FlashLogEntry e{ts, static_cast<std::uint8_t>(r % 5), std::string(kTargets[(r >> 3) % 5]), {}};
    switch ((r >> 6) % 6) {
      case 0: e.message = "node " + std::to_string(1 + next() % 25) + " answered after " +
                          std::to_string(next() % 900) + " us"; break;
      case 1: e.message = "set \"mode\" = " + std::to_string(next() % 4) + " on C:\\bus\\" + std::to_string(r % 5);
        break;
      case 2: e.message = "电机温度过高: " + std::to_string(40 + next() % 40) + " °C"; break;
      // The literal is split because a hex escape takes in as many hex digits as follow: in
      // "\x01end" the e would become part of the character.
      case 3: e.message = "col\tsep\nline\x01" "end"; break;
      case 4: e.message = ""; break;
      default: e.message = "boot #" + std::to_string(next() % 400) + ", reset reason 3"; break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::uint8_t> encode_flash_log(std::span<const FlashLogEntry> entries) {
  std::vector<std::uint8_t> out;
  for (const FlashLogEntry& e : entries) {
    // Built first, because its length is written ahead of it. Level 2, the target "zarn_fw::bus"
    // and an empty message make 1 + 1 + 12 + 1 = 15 bytes, so the record takes 25 with its
    // timestamp and length.
    std::vector<std::uint8_t> payload;
    put_varint(payload, e.level);
    put_varint(payload, e.target.size());
    payload.insert(payload.end(), e.target.begin(), e.target.end());
    put_varint(payload, e.message.size());
    payload.insert(payload.end(), e.message.begin(), e.message.end());
    put_le(out, e.timestamp_ms, 8);
    put_le(out, payload.size(), 2);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// Either the image is given as bytes and there are no entries, or the entries are made and the
// image is encoded from them. No lock is needed yet, as nobody else has the object.
FlashLog::FlashLog(const FlashLogSetup& setup) {
  if (setup.image) {
    from_image_ = true;
    image_ = *setup.image;
  } else {
    entries_ = seeded_flash_log(setup.seed, setup.records);
    rebuild_locked();
  }
}

// Called with mu_ held, except from the constructor. A given image is left alone, since there are
// no entries to make it from.
void FlashLog::rebuild_locked() {
  if (from_image_) return;
  image_ = encode_flash_log(stored_locked());
}

// Rules add up from call to call until "clear". Each is worked out on a copy, so a bad one leaves
// the faults in force untouched.
std::string FlashLog::apply(std::string_view rule) {
  const std::size_t eq = rule.find('=');
  const std::string_view name = rule.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : rule.substr(eq + 1);
  const auto bad = [&] { return "error: bad flash fault '" + std::string(rule) + "'"; };
  std::lock_guard lock(mu_);
  FlashFaults f = faults_;
  std::size_t n = 0;
  std::uint32_t k = 0;
  if (name == "clear") {
    f = FlashFaults{};
  } else if (name == "legacy") {
    f.legacy = true;
  } else if (name == "ok-empty") {
    f.ok_empty = true;
  } else if (name == "overlong") {
    f.overlong = true;
  } else if (name == "foreign" || name == "invalidate" || name == "delay") {
    if (!parse_number(value, k)) return bad();
    (name == "foreign" ? f.foreign : name == "invalidate" ? f.invalidate : f.delay_ms) = k;
  } else if (name == "short" || name == "cut" || name == "head-len" || name == "bad-level") {
    if (!parse_number(value, n)) return bad();
    (name == "short" ? f.short_data : name == "cut" ? f.cut : name == "head-len" ? f.head_len : f.bad_level) = n;
  } else if (name == "status") {
    // "status=0xFD@4096" answers 0xFD to requests that start at exactly 4096; one that merely
    // covers that byte is not affected.
    const std::size_t at = value.find('@');
    std::uint8_t status = 0;
    std::uint32_t offset = 0;
    if (at == std::string_view::npos || !parse_number(value.substr(0, at), status) ||
        !parse_number(value.substr(at + 1), offset)) {
      return bad();
    }
    f.status_at = std::pair{offset, status};
  } else if (name == "kv-missing" || name == "kv-kind") {
    auto key = parse_key(value);
    if (!key) return bad();
    (name == "kv-missing" ? f.kv_missing : f.kv_kind) = *key;
  } else {
    return "error: unknown flash fault '" + std::string(rule) +
           "' (legacy, foreign=K, invalidate=K, status=0xSS@OFF, short=N, cut=N, ok-empty, overlong, head-len=N, "
           "bad-level=I, kv-missing=G.I, kv-kind=G.I, delay=MS, clear)";
  }
  // Of the faults, bad_level alone changes the image; the others act when a reply is made. A
  // changed image needs a new session, so that a host halfway through the old one is told it is
  // gone.
  const bool relevel = f.bad_level != faults_.bad_level;
  faults_ = f;
  if (relevel) {
    rebuild_locked();
    ++session_;
  }
  return "ok";
}

FlashFaults FlashLog::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::vector<FlashLogEntry> FlashLog::records() const {
  std::lock_guard lock(mu_);
  return stored_locked();
}

// The entries as the image encodes them. The bad level goes into a copy, so entries_ keeps the
// true one and "clear" brings it back. An index past the end changes nothing.
std::vector<FlashLogEntry> FlashLog::stored_locked() const {
  std::vector<FlashLogEntry> stored = entries_;
  if (faults_.bad_level && *faults_.bad_level < stored.size()) stored[*faults_.bad_level].level = 5;
  return stored;
}

std::vector<std::uint8_t> FlashLog::image() const {
  std::lock_guard lock(mu_);
  return image_;
}

void FlashLog::set_image(std::vector<std::uint8_t> image) {
  std::lock_guard lock(mu_);
  // From now on rebuild_locked leaves the image alone. With the entries cleared, head() reports 0
  // records and records() is empty.
  from_image_ = true;
  entries_.clear();
  image_ = std::move(image);
  ++session_;
}

void FlashLog::set_records(std::vector<FlashLogEntry> entries) {
  std::lock_guard lock(mu_);
  // Must come before rebuild_locked, which would otherwise return at once and keep the old image.
  from_image_ = false;
  entries_ = std::move(entries);
  rebuild_locked();
  ++session_;
}

std::uint32_t FlashLog::session_id() const {
  std::lock_guard lock(mu_);
  return session_;
}

// Twenty bytes: session, image size and record count at 4 each, then 8 more. One lock covers them,
// so they describe the same state. head-len=12 cuts off the last 8, and a larger number pads with
// zeros.
std::vector<std::uint8_t> FlashLog::head() {
  std::lock_guard lock(mu_);
  std::vector<std::uint8_t> out;
  put_le(out, session_, 4);
  put_le(out, image_.size(), 4);
  put_le(out, entries_.size(), 4);
  put_le(out, 0x0000'0001'0000'0000ULL, 8);  // the oldest record's place in flash: unused by hosts
  if (faults_.head_len) out.resize(*faults_.head_len, 0);
  return out;
}

// Stores the bytes unchecked; chunk() judges them. Just the latest request is kept, so a second
// one before the read replaces the first.
void FlashLog::request(std::span<const std::uint8_t> req) {
  std::lock_guard lock(mu_);
  last_request_.assign(req.begin(), req.end());
  ++requests_received_;
}

std::vector<std::uint8_t> FlashLog::chunk() {
  // The wait holds no lock: the host may look at the log meanwhile.
  if (const auto wait = faults().delay_ms; wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  std::lock_guard lock(mu_);
  ++chunks_served_;
  // A request is session (4), offset (4) and length (2). The size is checked first because get_le
  // does not check it.
  if (last_request_.size() != 10) return {kDeviceError};
  const auto sid = static_cast<std::uint32_t>(get_le(last_request_, 0, 4));
  auto offset = static_cast<std::uint32_t>(get_le(last_request_, 4, 4));
  const auto length = static_cast<std::uint16_t>(get_le(last_request_, 8, 2));
  // Counts down only for a request with the current session. The session then moves on, so this
  // same request gets kInvalidated below. With invalidate=2 the host has to start over twice.
  if (faults_.invalidate > 0 && sid == session_) {
    --faults_.invalidate;
    // The firmware wrote a new record meanwhile: the snapshot the host reads is gone.
    if (!from_image_) {
      const std::uint64_t ts = entries_.empty() ? 1'700'000'000'000ULL : entries_.back().timestamp_ms + 1;
      entries_.push_back({ts, 2, "zarn_fw::flash", "log written during read-out (" + std::to_string(session_) + ")"});
      rebuild_locked();
    }
    ++session_;
  }
  std::uint32_t echo_offset = offset;
  std::uint8_t status = kStatusOk;
  // The order decides which error wins: a stale session comes before a forced status, and that
  // before the range. In an image of 5000 bytes, offset 5000 is out of range, but a length of 0
  // gives kDeviceError at any offset.
  if (sid != session_) {
    status = kInvalidated;
  } else if (faults_.status_at && faults_.status_at->first == offset) {
    status = faults_.status_at->second;
  } else if (offset >= image_.size() || length == 0) {
    status = length == 0 ? kDeviceError : kOutOfRange;
  }
  if (status == kStatusOk && faults_.foreign > 0) {
    --faults_.foreign;
    echo_offset = offset + 1;  // another host's request, answered in place of ours
    // The clamp keeps offset within the image when the request was for its last byte; the
    // subtraction below would otherwise wrap.
    offset = std::min<std::uint32_t>(echo_offset, static_cast<std::uint32_t>(image_.size()));
  }
  std::vector<std::uint8_t> out;
  // The legacy form has no header: an error is its bare status byte, and data comes behind a 0.
  // The current form has 11 bytes in front, which echo the length asked for, not the length sent.
  if (faults_.legacy) {
    if (status != kStatusOk) return {status};
    out.push_back(0);
  } else {
    out.push_back(status);
    put_le(out, sid, 4);
    put_le(out, echo_offset, 4);
    put_le(out, length, 2);
  }
  if (status == kStatusOk && !faults_.ok_empty) {
    // Asking for 4096 bytes at 4500 in an image of 5000 gives min(4096, 1024, 500) = 500.
    std::size_t n = std::min<std::size_t>({length, kMaxChunk, image_.size() - offset});
    if (faults_.short_data) n = std::min(n, *faults_.short_data);
    out.insert(out.end(), image_.begin() + offset, image_.begin() + static_cast<std::ptrdiff_t>(offset + n));
    if (faults_.overlong) out.push_back(offset + n < image_.size() ? image_[offset + n] : 0);
  }
  // Comes last and counts the header too, while short counts data alone: cut=5 leaves the status
  // and the session.
  if (faults_.cut && out.size() > *faults_.cut) out.resize(*faults_.cut);
  return out;
}

// A key of the wrong size, one hidden by kv-missing and one not in the table get the same answer.
// kv-missing is tested before kv-kind, so it wins when both name the key.
std::vector<std::uint8_t> FlashLog::kv_reply(std::span<const std::uint8_t> key) const {
  std::lock_guard lock(mu_);
  if (key.size() != 2) return {0xFF, 0, 0, 0, 0};
  const std::array<std::uint8_t, 2> k{key[0], key[1]};
  if (faults_.kv_missing == k) return {0xFF, 0, 0, 0, 0};
  if (faults_.kv_kind == k) return {0x07, 0, 0, 0, 0};
  const auto it = kv_table().find(k);
  return it == kv_table().end() ? std::vector<std::uint8_t>{0xFF, 0, 0, 0, 0} : it->second;
}

std::size_t FlashLog::chunks_served() const {
  std::lock_guard lock(mu_);
  return chunks_served_;
}

std::size_t FlashLog::requests_received() const {
  std::lock_guard lock(mu_);
  return requests_received_;
}

// Ties a new log to the model's rows. The handlers share ownership of it, so it lives on in them
// even if the caller drops the result.
std::expected<std::shared_ptr<FlashLog>, std::string> fit_flash_log(DeviceModel& model, const FlashLogSetup& setup) {
  if (model.identity().type != DeviceType::Zh2) return std::unexpected("only a zh2 hand keeps a flash log");
  auto log = std::make_shared<FlashLog>(setup);
  std::vector<Resource> rows;
  // When the log is not offered, just the key-value pair is fitted, and the caller still gets the
  // log to set faults on.
  if (setup.offered) {
    Resource head = resource_row(topic::kFlashLogHead, 45, wire::kBytes, Access::Get);
    head.on_read = [log]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
      return byte_list(log->head());
    };
    Resource req = resource_row(topic::kFlashLogChunkReq, 46, 0, Access::Set);
    req.on_write = [log](std::span<const std::uint8_t> value) {
      log->request(value);
      // The write is accepted whatever it holds; a bad request shows up when the chunk is read.
      return WriteResult{};
    };
    Resource chunk = resource_row(topic::kFlashLogChunk, 47, wire::kBytes, Access::Get);
    chunk.on_read = [log]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
      return byte_list(log->chunk());
    };
    rows = {std::move(head), std::move(req), std::move(chunk)};
  }
  // The key-value pair answers from the log's fault switches; it replaces one a test fitted before.
  model.remove_resource(topic::kFlashKvRequest);
  model.remove_resource(topic::kFlashKvReply);
  rows.push_back(resource_row(topic::kFlashKvRequest, 41, 0, Access::Set));
  Resource reply = resource_row(topic::kFlashKvReply, 42, 0, Access::Get);
  reply.reply_key = topic::kFlashKvRequest;
  reply.reply_of = [log](std::span<const std::uint8_t> key) { return log->kv_reply(key); };
  rows.push_back(std::move(reply));
  for (Resource& r : rows) {
    // Stops at the first row the model refuses. The rows added before it stay, and the log is not
    // entered in the registry.
    if (auto ok = model.add_resource(std::move(r)); !ok) return std::unexpected(ok.error());
  }
  std::lock_guard lock(registry_mu);
  // Fitting the same model again makes the new log the one that fitted_flash_log finds.
  registry()[&model] = log;
  return log;
}

// Gives null both for a model that was not fitted and for one whose log has no owner left.
std::shared_ptr<FlashLog> fitted_flash_log(const DeviceModel& model) {
  std::lock_guard lock(registry_mu);
  const auto it = registry().find(&model);
  return it == registry().end() ? nullptr : it->second.lock();
}

}  // namespace zarn::sim

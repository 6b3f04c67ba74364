// A device's scripted telemetry and health-code frames (telemetry_script.hpp).
#include "zarn/sim/telemetry_script.hpp"

#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include "zarn/core/postcard.hpp"
#include "number_text.hpp"
#include "topics.hpp"

namespace zarn::sim {
namespace {

// The ts_ms that ts=unsynced stores: all 64 bits set.
constexpr std::uint64_t kScriptTsUnsynced = ~std::uint64_t{0};
constexpr std::string_view kEventsTopic = "telemetry/events";

// The simulator's number text, into a field.
template <class T>
bool script_number(std::string_view text, T& out) {
  const auto v = parse_number<T>(text);
  if (v) out = *v;
  return v.has_value();
}

// Two digits make one byte, in either case and without separators: "0a1F" gives 0x0a, 0x1f. Empty
// text is valid and gives no bytes, which is why "raw=" is accepted further down.
std::optional<std::vector<std::uint8_t>> script_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // from_chars stops at the first character that isn't a digit without calling it an error, so
    // "1g" would pass as 1 if the end weren't compared too.
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// Splits on `sep`, keeping empty pieces out.
std::vector<std::string_view> split_items(std::string_view text, char sep) {
  // The pieces are views into `text`, which has to outlive them. "a,,b," gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t at = text.find(sep);
    if (at != 0) out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Splits at the first '=' only, so a value may hold another one. "active" and "active=" both give
// an empty value; a caller that must tell them apart compares the size of the key with that of the
// item.
std::pair<std::string_view, std::string_view> item_key_value(std::string_view item) {
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) return {item, {}};
  return {item.substr(0, eq), item.substr(eq + 1)};
}

std::string expected_text(std::string_view what, std::string_view item) {
  return "expected " + std::string(what) + ", got '" + std::string(item) + "'";
}

struct ScriptedRecord {
  TelemetryRecord record;
  // Stays in force when the text of a ring record has no marker=.
  std::uint16_t marker = 24;
};

// Reads one record of key=value items. Fields that aren't named keep the defaults of
// TelemetryRecord, and a key given twice takes the later value. `ring` decides whether marker= is
// a known key and which list of keys the error text shows.
std::expected<ScriptedRecord, std::string> parse_scripted_record(std::string_view fields, bool ring) {
  ScriptedRecord out;
  TelemetryRecord& r = out.record;
  for (std::string_view item : split_items(fields, ',')) {
    const auto [key, value] = item_key_value(item);
    bool ok = false;
    if (key == "id") ok = script_number(value, r.id);
    else if (key == "node") ok = script_number(value, r.node_id);
    else if (key == "seq") ok = script_number(value, r.seq);
    else if (key == "flags") ok = script_number(value, r.flags);
    else if (key == "active_min") ok = script_number(value, r.active_min);
    else if (key == "ts") ok = value == "unsynced" ? (r.ts_ms = kScriptTsUnsynced, true) : script_number(value, r.ts_ms);
    else if (key == "marker" && ring) ok = script_number(value, out.marker);
    else if (key == "payload") {
      // A short payload fills the front and leaves the remaining bytes as they were: payload=0102
      // sets the first two. A longer one than the field is refused before the copy, which would
      // otherwise run past its end.
      auto bytes = script_hex(value);
      ok = bytes && bytes->size() <= r.payload.size();
      if (ok) std::copy(bytes->begin(), bytes->end(), r.payload.begin());
    } else {
      return std::unexpected(expected_text(ring ? "id, node, seq, flags, ts, active_min, payload or marker"
                                      : "id, node, seq, flags, ts, active_min or payload",
                                 item));
    }
    if (!ok) return std::unexpected(expected_text(key == "payload" ? "at most 12 bytes of hex" : "a number", item));
  }
  return out;
}

// The bytes of raw=HEX, or none when the text is not of that form.
std::optional<std::expected<std::vector<std::uint8_t>, std::string>> raw_bytes_of(std::string_view fields,
                                                                               std::string_view key) {
  // There are three outcomes: nullopt lets the caller try another form, an error means the key
  // matched but its hex is bad, and otherwise the bytes are returned. The whole text is taken as
  // one item, so "raw=00,01" is bad hex, not two items. The size check turns away a bare "raw"
  // with no '='.
  const auto [k, value] = item_key_value(fields);
  if (k != key || fields.size() == k.size()) return std::nullopt;
  auto bytes = script_hex(value);
  if (!bytes) return std::unexpected(expected_text("hex bytes", fields));
  return std::move(*bytes);
}

// Postcard writes a sequence as a varint length followed by its elements, so AA BB becomes 02 AA
// BB.
std::vector<std::uint8_t> as_byte_list(const std::vector<std::uint8_t>& inner) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(inner, out);
  return out;
}

// What a fitted topic counts.
struct TopicScript {
  std::atomic<std::size_t> subscriptions{0};
  // Guards `once` alone. The subscription count is atomic and is read without it.
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> once;  // frames the next sample of any stream takes, one each
};

// Weak entries: what a model's resources hold goes with the model, so a later model at its address finds nothing.
std::mutex script_registry_mu;
struct FittedScripts {
  std::weak_ptr<TelemetryEvents> events;
  std::weak_ptr<FlashLog> ring;
  std::map<std::string, std::weak_ptr<TopicScript>, std::less<>> topics;
};
// Hands out a plain reference, so the caller must hold script_registry_mu from before the call
// until it is done with the map.
std::map<const DeviceModel*, FittedScripts>& script_registry() {
  static std::map<const DeviceModel*, FittedScripts> r;
  return r;
}

// Null when the path was never fitted on this model, or when the row that held its script is gone.
// The transparent std::less<> of the map lets it be searched by a string_view.
std::shared_ptr<TopicScript> topic_script(const DeviceModel& model, std::string_view path) {
  std::lock_guard lock(script_registry_mu);
  auto& topics = script_registry()[&model].topics;
  auto it = topics.find(path);
  return it == topics.end() ? nullptr : it->second.lock();
}

// Replaces the model's row of `path` with one that also counts its subscribers, from 0.
std::expected<std::shared_ptr<TopicScript>, std::string> counting_subscribers(DeviceModel& model, std::string_view path) {
  auto row = model.resource(path);
  if (!row) return std::unexpected("no resource " + std::string(path));
  auto script = std::make_shared<TopicScript>();
  row->on_subscribe = [script] { ++script->subscriptions; };
  model.remove_resource(path);
  if (auto ok = model.add_resource(std::move(*row)); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(script_registry_mu);
  script_registry()[&model].topics[std::string(path)] = script;
  return script;
}

}  // namespace

// Tries the forms in turn. raw= gives the contents of the byte list and gets the length prefix
// added; packet= gives the finished packet and is passed on untouched. So raw=05AA becomes 02 05
// AA, while packet=05AA stays 05 AA, which lets a script send a list whose length is wrong. Any
// other text is read as records separated by ';'.
std::expected<std::vector<std::uint8_t>, std::string> parse_event_packet(std::string_view fields) {
  if (auto raw = raw_bytes_of(fields, "raw")) {
    if (!*raw) return std::unexpected(raw->error());
    return as_byte_list(**raw);
  }
  if (auto whole = raw_bytes_of(fields, "packet")) return std::move(*whole);
  std::vector<TelemetryRecord> records;
  for (std::string_view one : split_items(fields, ';')) {
    auto r = parse_scripted_record(one, false);
    if (!r) return std::unexpected(r.error());
    records.push_back(r->record);
  }
  // Reached with empty text or nothing but semicolons, since split_items drops empty pieces.
  if (records.empty()) return std::unexpected(expected_text("records, raw=HEX or packet=HEX", fields));
  return event_packet(records);
}

// Unlike an event packet, the result has no length prefix: these are the bytes of the log itself,
// each record with its marker. "raw=" alone is accepted and gives no bytes, whereas empty text is
// an error.
std::expected<std::vector<std::uint8_t>, std::string> parse_ring_contents(std::string_view fields) {
  if (auto raw = raw_bytes_of(fields, "raw")) return std::move(*raw);
  std::vector<std::uint8_t> out;
  for (std::string_view one : split_items(fields, ';')) {
    auto r = parse_scripted_record(one, true);
    if (!r) return std::unexpected(r.error());
    const auto bytes = ring_record(r->record, r->marker);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (out.empty()) return std::unexpected(expected_text("ring records or raw=HEX", fields));
  return out;
}

// "COMPONENT:CODE", the code in hex with or without its 0x.
std::optional<core::schemas::HmsErrorCode> component_code(std::string_view item) {
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint8_t c = 0;
  std::uint16_t code = 0;
  std::string_view hex = item.substr(colon + 1);
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
  if (!script_number(item.substr(0, colon), c) || hex.empty() || ec != std::errc{} || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return core::schemas::HmsErrorCode{c, code};
}

// Builds a frame from comma-separated items in one pass, refusing the whole text at the first bad
// item. Codes keep the order in which they are written. Empty text is valid and gives a default
// frame.
std::expected<core::schemas::HmsCodesFrame, std::string> parse_hms_frame(std::string_view fields) {
  core::schemas::HmsCodesFrame frame;
  int component = -1;  // a component waiting for its code= (an optional here trips GCC 12's uninitialised warning)
  for (std::string_view item : split_items(fields, ',')) {
    const auto [key, value] = item_key_value(item);
    const std::size_t colon = item.find(':');
    bool ok = false;
    // The size comparison is true only for an item without '='. It keeps "before_power_off=3:10",
    // which also has a colon, out of this branch.
    if (colon != std::string_view::npos && key.size() == item.size()) {
      // The older form COMPONENT:CODE.
      const auto pair = component_code(item);
      ok = pair.has_value();
      if (ok) frame.codes.push_back(*pair);
    } else if (key == "before_power_off") {
      const auto pair = component_code(value);
      ok = pair.has_value();
      if (ok) frame.before_power_off.push_back(*pair);
    } else if (key == "truncated") {
      std::uint8_t c = 0;
      ok = script_number(value, c);
      if (ok) frame.truncated_components.push_back(c);
    } else if (key == "missed") {
      ok = script_number(value, frame.missed);
    } else if (key == "before_power_off_missed") {
      ok = script_number(value, frame.before_power_off_missed);
    } else if (key == "component") {
      std::uint8_t c = 0;
      // A second component= before the first has had its code is refused. Other items may stand
      // between the two halves of a pair.
      ok = component < 0 && script_number(value, c);
      if (ok) component = c;
    } else if (key == "code") {
      std::uint16_t code = 0;
      ok = component >= 0 && script_number(value, code);
      if (ok) frame.codes.push_back({static_cast<std::uint8_t>(component), code});
      // Each code uses up its component, so in "component=3,code=16,code=17" the second code is
      // refused.
      component = -1;
    } else if (key == "fault_rising" && value.empty()) {
      // A flag without a value: "fault_rising=1" matches no branch and ends as an error.
      frame.fault_rising = true;
      ok = true;
    } else if (key == "power_on_s") {
      ok = script_number(value, frame.power_on_s);
    } else if (key == "power_on_total_s") {
      ok = script_number(value, frame.power_on_total_s);
    } else if (key == "fault_free_sec") {
      ok = script_number(value, frame.fault_free_sec);
    } else if (key == "last_fall_s") {
      ok = script_number(value, frame.last_fall_s);
    }
    if (!ok) {
      return std::unexpected(expected_text("component=C,code=X pairs (or C:X), fault_rising, power_on_s=N, power_on_total_s=N, "
                                 "fault_free_sec=N, last_fall_s=N, missed=N, before_power_off=C:X, "
                                 "before_power_off_missed=N or truncated=C",
                                 item));
    }
  }
  // Catches a component that was still waiting when the text ended.
  if (component >= 0) return std::unexpected("component=" + std::to_string(component) + " without its code=");
  return frame;
}

// Records are separated by ';' and their items by ','. overflow, power_on_s and timestamp_us
// belong to the history as a whole wherever they stand; other keys describe the entry of their
// record. "overflow=2;component=3,code=16,active" therefore sets the overflow and adds one entry.
std::expected<core::schemas::HmsErrorHistory, std::string> parse_hms_history(std::string_view fields) {
  core::schemas::HmsErrorHistory history;
  for (std::string_view record : split_items(fields, ';')) {
    core::schemas::HmsErrorHistoryEntry entry;
    bool is_entry = false, has_code = false;
    for (std::string_view item : split_items(record, ',')) {
      const auto [key, value] = item_key_value(item);
      bool ok = false;
      if (key == "overflow") ok = script_number(value, history.overflow);
      else if (key == "power_on_s") ok = script_number(value, history.power_on_s);
      else if (key == "timestamp_us") ok = script_number(value, history.timestamp_us);
      else {
        // An unknown key lands here too, but it leaves ok false, so the error below returns before
        // an entry is added.
        is_entry = true;
        if (key == "component") ok = script_number(value, entry.component_id);
        else if (key == "code") ok = has_code = script_number(value, entry.code);
        else if (key == "active" && value.empty()) ok = entry.active = true;
        else if (key == "count") ok = script_number(value, entry.count);
        else if (key == "first_active_us") ok = script_number(value, entry.first_active_us);
        else if (key == "last_active_us") ok = script_number(value, entry.last_active_us);
        else if (key == "last_cleared_us") ok = script_number(value, entry.last_cleared_us);
      }
      if (!ok) {
        return std::unexpected(expected_text("overflow=N, power_on_s=N, timestamp_us=N, or an entry's component=C, "
                                             "code=X, active, count=N, first_active_us=N, last_active_us=N, "
                                             "last_cleared_us=N",
                                             item));
      }
    }
    // Only the code is required. Other entry fields that are left out, the component among them,
    // keep their defaults.
    if (is_entry && !has_code) return std::unexpected("a history entry without its code=: '" + std::string(record) + "'");
    if (is_entry) history.entries.push_back(entry);
  }
  return history;
}

// Nullopt means the switch was taken; text is the error. "on" changes nothing, so it doesn't bring
// back what an earlier "no-" switch turned off. capability=HEX replaces the reply but leaves the
// capability flag as it is.
std::optional<std::string> apply_telemetry_switch(TelemetrySetup& setup, std::string_view name) {
  if (name == "on") return std::nullopt;
  if (name == "no-capability") setup.capability = false;
  else if (name == "no-events") setup.events = false;
  else if (name == "no-ring") setup.ring = false;
  else if (auto reply = raw_bytes_of(name, "capability")) {
    if (!*reply) return reply->error();
    setup.capability_reply = std::move(**reply);
  } else {
    return expected_text("on, " + std::string(kTelemetrySwitchesHelp), name);
  }
  return std::nullopt;
}

// Fits the parts that are switched on, the ring before the events, and records them for
// fitted_telemetry. The capability resource only comes along with one of the two: with both
// switched off, none is added.
std::expected<FittedTelemetry, std::string> fit_telemetry(DeviceModel& model, const TelemetrySetup& setup) {
  FittedTelemetry out;
  const std::optional<std::vector<std::uint8_t>> capability =
      setup.capability ? std::optional(setup.capability_reply) : std::nullopt;
  if (setup.ring) {
    auto ring = fit_telemetry_ring(model, {.image = setup.ring_image, .capability = capability});
    if (!ring) return std::unexpected(ring.error());
    out.ring = *ring;
  }
  if (setup.events) {
    // Adds the capability unless the ring did; one that is switched off goes again.
    auto events = fit_telemetry_events(model, setup.capability_reply);
    if (!events) return std::unexpected(events.error());
    if (!setup.capability) model.remove_resource("telemetry/capability");
    out.events = *events;
    for (const auto& p : setup.packets) out.events->push(p);
    // Runs last on the stream because it replaces a row that must already exist.
    if (auto script = counting_subscribers(model, kEventsTopic); !script) return std::unexpected(script.error());
  }
  // Taken only now, because counting_subscribers above locks the same mutex. Only events and ring
  // are overwritten, so the topic script it has just recorded stays in the entry. A part that is
  // switched off is stored as an empty pointer.
  std::lock_guard lock(script_registry_mu);
  auto& fitted = script_registry()[&model];
  fitted.events = out.events;
  fitted.ring = out.ring;
  return out;
}

// Either pointer in the result may be null, so callers check the one they need. A model whose
// parts are both gone counts as not fitted. It searches with find, so asking about an unknown
// model adds no entry.
std::optional<FittedTelemetry> fitted_telemetry(const DeviceModel& model) {
  std::lock_guard lock(script_registry_mu);
  const auto it = script_registry().find(&model);
  if (it == script_registry().end()) return std::nullopt;
  FittedTelemetry out{it->second.events.lock(), it->second.ring.lock()};
  if (!out.events && !out.ring) return std::nullopt;
  return out;
}

// Adds the health topic if the model has none, then makes it play `frames` to each stream. The
// steps build on one another: the counting row first, then the lasting value, then the same row
// again with on_sample added.
std::expected<void, std::string> fit_hms_frames(DeviceModel& model, std::vector<core::schemas::HmsCodesFrame> frames,
                                                std::uint16_t hz) {
  if (!model.resource(topic::kHmsCodes)) {
    if (auto ok = add_health_codes(model, hz); !ok) return ok;
  }
  auto script = counting_subscribers(model, topic::kHmsCodes);
  if (!script) return std::unexpected(script.error());
  // Encoded before fault_rising is cleared below, so the last frame still carries its flag when it
  // is played as part of the script.
  std::vector<std::vector<std::uint8_t>> bytes(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) core::serialize_postcard(frames[i], bytes[i]);
  if (!frames.empty()) {
    // The last frame stays as the topic's value, its fault no longer rising.
    frames.back().fault_rising = false;
    std::vector<std::uint8_t> value;
    core::serialize_postcard(frames.back(), value);
    if (auto ok = set_health_codes(model, std::move(value)); !ok) return ok;
  }
  // Fetched after counting_subscribers so that the row put back below keeps its on_subscribe.
  auto row = model.resource(topic::kHmsCodes);
  // Per stream: each subscriber of its own sees the whole script; then the frames sent once, then the value.
  row->on_sample = [bytes = std::move(bytes), script = *script](std::uint32_t n) -> std::optional<std::vector<std::uint8_t>> {
    // n is the stream's own sample number. With three frames, samples 0 to 2 play them and the
    // queue is looked at from sample 3 on.
    if (n < bytes.size()) return bytes[n];
    // This queue is shared by the streams of the topic, so a frame one of them takes isn't seen by
    // the others. Nullopt leaves the sample to the topic's value.
    std::lock_guard lock(script->mu);
    if (script->once.empty()) return std::nullopt;
    auto next = std::move(script->once.front());
    script->once.pop_front();
    return next;
  };
  model.remove_resource(topic::kHmsCodes);
  return model.add_resource(std::move(*row));
}

// On a scripted topic the frame goes out once as given, and the topic's value becomes the same
// frame with fault_rising cleared, so that later samples don't repeat the rise. Without a script
// there is no queue, and the frame simply becomes the value, flag included.
std::expected<void, std::string> send_health_frame(DeviceModel& model, core::schemas::HmsCodesFrame frame) {
  std::vector<std::uint8_t> bytes;
  core::serialize_postcard(frame, bytes);
  auto script = topic_script(model, topic::kHmsCodes);
  if (!script) return set_health_codes(model, std::move(bytes));
  {
    std::lock_guard lock(script->mu);
    script->once.push_back(std::move(bytes));
  }
  frame.fault_rising = false;
  std::vector<std::uint8_t> value;
  core::serialize_postcard(frame, value);
  return set_health_codes(model, std::move(value));
}

// Also 0 for a path that was never fitted to count, so 0 doesn't prove that the topic exists.
std::size_t subscriptions(const DeviceModel& model, std::string_view path) {
  auto script = topic_script(model, path);
  return script ? script->subscriptions.load() : 0;
}

// Nullopt means the command isn't one of these, which leaves it to the caller. A failure is not
// nullopt but a reply that starts with "error: ".
std::optional<std::string> run_telemetry_command(DeviceModel& model, std::string_view cmd, std::string_view arg) {
  auto error = [](const std::string& text) { return "error: " + text; };
  if (cmd == "hms-frame" || cmd == "hms-codes") {
    auto frame = parse_hms_frame(arg);
    if (!frame) return error(frame.error());
    if (auto ok = send_health_frame(model, std::move(*frame)); !ok) return error(ok.error());
    return "ok";
  }
  if (cmd == "subscriptions") return "subscriptions " + std::string(arg) + " " + std::to_string(subscriptions(model, arg));
  // Comes before the lookup so that an unrelated command gets nullopt, not an error about missing
  // telemetry.
  if (cmd != "telemetry-event" && cmd != "telemetry-ring" && cmd != "telemetry-fault") return std::nullopt;
  const auto fitted = fitted_telemetry(model);
  if (cmd == "telemetry-event") {
    if (!fitted || !fitted->events) return error("no telemetry event stream is fitted (start with --telemetry on)");
    auto packet = parse_event_packet(arg);
    if (!packet) return error(packet.error());
    fitted->events->push(std::move(*packet));
    return "ok";
  }
  if (!fitted || !fitted->ring) return error("no telemetry ring is fitted (start with --telemetry on)");
  // The argument goes to the ring unparsed, and what apply returns is the reply.
  if (cmd == "telemetry-fault") return fitted->ring->apply(arg);
  auto bytes = parse_ring_contents(arg);
  if (!bytes) return error(bytes.error());
  // Adds to the log instead of replacing it: the current image is taken, extended and set again,
  // so the records of successive commands follow one another.
  auto image = fitted->ring->image();
  image.insert(image.end(), bytes->begin(), bytes->end());
  fitted->ring->set_image(std::move(image));
  return "ok";
}

}  // namespace zarn::sim

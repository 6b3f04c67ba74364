/*
 * Turns bytes back into Message values, either one framed message through decode or a stream that
 * arrives in pieces through StreamReader. A frame is a total length, a head length, a JSON head
 * and then length-prefixed blobs; decode lists the blobs before it reads the head's fields,
 * because those fields name blobs by index. HeadReader keeps the first reason for a failure, and
 * decode returns it as MalformedData. StreamReader checks the preamble once, then hands complete
 * frames to decode, and its first error ends the stream.
 */
#include <charconv>
#include <cstring>
#include <zarn/nlohmann_json.hpp>

#include "format_rules.hpp"
#include "zarn/velna/format.hpp"

namespace zarn::velna {

using namespace detail;

namespace {

using nlohmann::json;

std::optional<TimelineKind> time_kind_from(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  if (s == "duration") return TimelineKind::Duration;
  if (s == "timestamp") return TimelineKind::Timestamp;
  return std::nullopt;
}

std::optional<MessageKind> kind_from(const json& j) {
  if (!j.is_string()) return std::nullopt;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    // The index is cast to the enum, so the order of kKindNames must follow the values of
    // MessageKind.
    if (j.get_ref<const std::string&>() == kKindNames[i]) return static_cast<MessageKind>(i);
  }
  return std::nullopt;
}

// Reading the head: each step either gives the value or records why not.
struct HeadReader {
  const json& head;
  std::string why;

  const json* field(const char* key, bool required) {
    auto it = head.find(key);
    if (it == head.end()) {
      // An absent optional field leaves why empty, so only a missing required field is recorded.
      if (required && why.empty()) why = std::string("the head has no \"") + key + "\"";
      return nullptr;
    }
    return &*it;
  }
  bool fail(std::string w) {
    // The first reason stays; a later failure does not overwrite it. The false result lets callers
    // write "return fail(...)".
    if (why.empty()) why = std::move(w);
    return false;
  }
  bool text(const char* key, std::string& out, bool required = true) {
    const json* j = field(key, required);
    // An absent optional field counts as success and leaves out at its earlier value.
    if (!j) return !required;
    if (!j->is_string()) return fail(std::string("\"") + key + "\" is not a text");
    out = j->get<std::string>();
    return true;
  }
  bool flag(const char* key, bool& out, bool required = true) {
    const json* j = field(key, required);
    if (!j) return !required;
    if (!j->is_boolean()) return fail(std::string("\"") + key + "\" is not true or false");
    out = j->get<bool>();
    return true;
  }
  bool count(const json& j, std::uint64_t& out, const std::string& what) {
    // The parser stores 7 as unsigned, -7 as signed and 7.0 as a float, so only the first passes.
    if (!j.is_number_unsigned()) return fail(what + " is not a whole number");
    out = j.get<std::uint64_t>();
    return true;
  }
};

std::optional<std::int64_t> parse_ns(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus sign but no plus sign or leading space, and p must reach the end:
  // "-5" gives -5, while "12x" stops at the x and is refused. A value outside int64 sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace
Result<Message> decode(std::span<const std::uint8_t> bytes) {
  auto bad = [](std::string why) { return fail(ErrorCode::MalformedData, std::move(why)); };
  if (bytes.size() < 8) return bad("a message shorter than its length fields");
  const std::uint32_t total = get_u32(bytes.data());
  if (total > kMaxMessageBytes) return bad("a message length of " + std::to_string(total) + " bytes");
  // total does not count its own four bytes. At least 8 bytes are present here, so a match also
  // proves total is at least 4 and total - 4 below cannot wrap.
  if (bytes.size() != std::size_t{total} + 4) return bad("a message length that disagrees with its bytes");
  const std::uint32_t head_len = get_u32(bytes.data() + 4);
  if (head_len > total - 4) return bad("a head longer than its message");
  const auto* head_begin = bytes.data() + 8;
  // The last argument turns exceptions off, so bad JSON, an empty head included, comes back as a
  // discarded value.
  json head = json::parse(head_begin, head_begin + head_len, nullptr, false);
  if (head.is_discarded() || !head.is_object()) return bad("a head that is not a JSON object");

  std::vector<std::span<const std::uint8_t>> blobs;
  // A head of 100 bytes and one blob of 24 make a total of 4 + 100 + 4 + 24 = 132 in a buffer of
  // 136. The walk starts at 108, takes bytes 112 to 135 and ends at 136.
  for (std::size_t at = 8 + std::size_t{head_len}; at < bytes.size();) {
    if (bytes.size() - at < 4) return bad("a blob length cut short");
    const std::uint32_t n = get_u32(bytes.data() + at);
    at += 4;
    // Comparing with the bytes that remain avoids a sum of at and n that could overflow.
    if (n > bytes.size() - at) return bad("a blob longer than its message");
    blobs.push_back(bytes.subspan(at, n));
    at += n;
  }
  std::vector<bool> used(blobs.size(), false);
  auto take_blob = [&](const json& j, std::span<const std::uint8_t>& out) -> bool {
    if (!j.is_number_unsigned()) return false;
    const auto i = j.get<std::uint64_t>();
    // A blob has one owner: an index that is out of range or already taken is refused.
    if (i >= blobs.size() || used[i]) return false;
    used[i] = true;
    out = blobs[i];
    return true;
  };

  Message m;
  HeadReader r{head, {}};
  const json* kind = r.field("kind", true);
  auto k = kind ? kind_from(*kind) : std::nullopt;
  // why is still empty when the field exists but holds no known name.
  if (!k) return bad(r.why.empty() ? "an unknown message kind" : r.why);
  m.kind = *k;
  if (const json* s = r.field("sent_us", false); s && !r.count(*s, m.sent_us, "\"sent_us\"")) return bad(r.why);
  bool ok = true;
  switch (m.kind) {
    case MessageKind::Recording:
      ok = r.text("application_id", m.application_id) && r.text("recording_id", m.recording_id);
      break;
    case MessageKind::Activate:
      ok = r.text("layout", m.layout_id) && r.flag("active", m.make_active) && r.flag("default", m.make_default);
      break;
    case MessageKind::Layout:
      ok = r.text("layout", m.layout_id);
      [[fallthrough]];
    case MessageKind::Data:
      // A Layout message arrives here with its own result in ok, so a missing layout id stops the
      // reads below and stays the reported reason.
      ok = ok && r.text("entity", m.entity_path) && r.flag("static", m.is_static);
      if (ok && !m.is_static) {
        const json* times = r.field("times", true);
        if (!times || !times->is_array()) return bad(r.why.empty() ? "\"times\" is not a list" : r.why);
        for (const auto& t : *times) {
          if (!t.is_object() || !t.contains("timeline") || !t["timeline"].is_string()) return bad("a time point without a timeline");
          // value() supplies null for a missing key, and both parsers refuse null, so absent and
          // wrong fields end in the same error.
          auto tk = time_kind_from(t.value("type", json()));
          auto ns = parse_ns(t.value("ns", json()));
          if (!tk || !ns) return bad("a time point without a valid type and ns");
          m.times.push_back({t["timeline"].get<std::string>(), *tk, *ns});
        }
      }
      break;
    case MessageKind::Chunk: {
      ok = r.text("entity", m.entity_path);
      const json* rows = r.field("rows", true);
      ok = ok && rows && r.count(*rows, m.rows, "\"rows\"");
      if (const json* tc = r.field("time_column", false); ok && tc) {
        if (!tc->is_object() || !tc->contains("timeline") || !(*tc)["timeline"].is_string()) return bad("a time column without a timeline");
        auto tk = time_kind_from(tc->value("type", json()));
        std::span<const std::uint8_t> blob;
        if (!tk || !take_blob(tc->value("blob", json()), blob)) return bad("a time column without a valid type and blob");
        // The i64 values are eight bytes each, so 24 bytes hold three and 25 are refused.
        // check_message later compares the count with rows.
        if (blob.size() % 8 != 0) return bad("a time column blob that is not whole i64 values");
        Component tmp{"", ElementType::I64, {}, {blob.begin(), blob.end()}, {}};
        m.time_column = TimeColumn{(*tc)["timeline"].get<std::string>(), *tk, tmp.values<std::int64_t>()};
      }
      break;
    }
  }
  if (!ok) return bad(r.why);

  const json* comps = r.field("components", true);
  // The list is required for every kind, even when it is empty.
  if (!comps || !comps->is_array()) return bad("\"components\" is not a list");
  for (const auto& e : *comps) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) return bad("a component without a name");
    Component c;
    c.name = e["name"].get<std::string>();
    auto t = e.contains("type") && e["type"].is_string() ? element_type_from(e["type"].get_ref<const std::string&>()) : std::nullopt;
    if (!t) return bad("component " + c.name + " has no known type");
    c.type = *t;
    if (!e.contains("shape") || !e["shape"].is_array()) return bad("component " + c.name + " has no shape");
    for (const auto& d : e["shape"]) {
      if (!d.is_number_unsigned()) return bad("component " + c.name + " has no valid shape");
      c.shape.push_back(d.get<std::uint64_t>());
    }
    // Text components carry their values in the head; all other types take a blob.
    if (c.type == ElementType::Text) {
      if (!e.contains("texts") || !e["texts"].is_array()) return bad("component " + c.name + " has no texts");
      for (const auto& s : e["texts"]) {
        if (!s.is_string()) return bad("component " + c.name + " holds a value that is not a text");
        c.texts.push_back(s.get<std::string>());
      }
    } else {
      std::span<const std::uint8_t> blob;
      if (!take_blob(e.value("blob", json()), blob)) return bad("component " + c.name + " has no valid blob");
      c.bytes.assign(blob.begin(), blob.end());
    }
    m.components.push_back(std::move(c));
  }
  // Every blob must have been claimed by the time column or a component, so no bytes of the frame
  // go unnoticed.
  for (bool u : used) {
    if (!u) return bad("a blob that no component uses");
  }
  // encode_into applies the same check, so both directions accept messages under the same rules.
  if (auto why = check_message(m)) return bad(*why);
  return m;
}

void StreamReader::feed(std::span<const std::uint8_t> bytes) {
  if (error_) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    // Nothing unread is left, so the buffer can restart without moving bytes.
    pos_ = 0;
  } else if (pos_ > (1u << 20) && pos_ * 2 > buf_.size()) {
    // Past 1 MiB of read bytes that fill more than half the buffer, the unread tail moves to the
    // front. The tail is then shorter than the part dropped, which keeps the moving cheap.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// An empty result means either that more bytes are needed or that the stream has failed; error()
// tells the two apart.
std::optional<Message> StreamReader::next() {
  if (error_) return std::nullopt;
  if (!preamble_read_) {
    if (buffered() < 8) return std::nullopt;
    if (std::memcmp(buf_.data() + pos_, kMagic, 4) != 0) {
      error_ = Error{ErrorCode::MalformedData, "the stream does not open with the preamble"};
      return std::nullopt;
    }
    if (const auto v = get_u32(buf_.data() + pos_ + 4); v != kFormatVersion) {
      error_ = Error{ErrorCode::MalformedData, "format version " + std::to_string(v) + " is not supported"};
      return std::nullopt;
    }
    pos_ += 8;
    preamble_read_ = true;
  }
  if (buffered() < 4) return std::nullopt;
  const std::uint32_t total = get_u32(buf_.data() + pos_);
  // Checked before waiting for the body, so an oversized length fails at once instead of making
  // the buffer grow towards it.
  if (total > kMaxMessageBytes) {
    error_ = Error{ErrorCode::MalformedData, "a message length of " + std::to_string(total) + " bytes"};
    return std::nullopt;
  }
  if (buffered() < std::size_t{total} + 4) return std::nullopt;
  auto m = decode(std::span<const std::uint8_t>(buf_.data() + pos_, std::size_t{total} + 4));
  if (!m) {
    error_ = m.error();
    return std::nullopt;
  }
  // pos_ moves only after a successful decode.
  pos_ += std::size_t{total} + 4;
  return std::move(*m);
}

Result<std::vector<Message>> decode_stream(std::span<const std::uint8_t> bytes) {
  StreamReader r;
  r.feed(bytes);
  std::vector<Message> out;
  while (auto m = r.next()) out.push_back(std::move(*m));
  if (r.error()) return std::unexpected(*r.error());
  // Leftover bytes are normal for a live stream but an error here, since no more will come.
  if (r.buffered() != 0) return fail(ErrorCode::MalformedData, "the stream ends inside a message");
  return out;
}

}  // namespace zarn::velna

/*
 * Converts messages to and from their framed byte form, in both directions. A frame holds a total
 * length, a head length, a JSON head and length-prefixed blobs, and the head refers to the blobs
 * by index. encode_into writes the head by hand through HeadWriter, while decode parses it with
 * nlohmann::json and reads its fields through HeadReader; both run check_message, so they share
 * one set of rules. StreamReader buffers incoming pieces, checks the preamble once and passes each
 * complete frame to decode, and after its first error it yields nothing more.
 */
#include "zarn/velna/format.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace zarn::velna {

namespace {

using nlohmann::json;

// These four bytes open a stream: stream_preamble writes them and StreamReader::next compares
// them.
constexpr std::uint8_t kMagic[4] = {'Z', 'V', 'L', 'N'};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The lowest byte goes first whatever the machine's own byte order: 0x01020304 is written as 04
  // 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The inverse of put_u32. It reads four bytes without a bounds check, so callers test the length
// first.
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The element count a shape describes, or nullopt when it overflows.
std::optional<std::uint64_t> shape_product(const std::vector<std::uint64_t>& shape) {
  // An empty shape would give 1, which is why check_component refuses it separately.
  std::uint64_t n = 1;
  for (auto d : shape) {
    // Dividing first detects an overflow before it happens. A zero dimension skips the division
    // and makes the product 0, so a shape of [0, 3] describes no elements.
    if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d) return std::nullopt;
    n *= d;
  }
  return n;
}

// Returns the reason a component is invalid, or nullopt when it is valid. The shape must agree
// with the stored values, and only the storage that belongs to the type, texts or bytes, may be
// filled.
std::optional<std::string> check_component(const Component& c) {
  if (c.name.empty()) return "a component without a name";
  auto n = shape_product(c.shape);
  if (c.shape.empty() || !n) return "component " + c.name + " has no valid shape";
  if (c.type == ElementType::Text) {
    if (!c.bytes.empty() || c.texts.size() != *n) return "component " + c.name + " does not match its shape";
  } else if (!c.texts.empty() || *n > c.bytes.size() || c.bytes.size() != *n * element_size(c.type)) {
    return "component " + c.name + " does not match its shape";
  }
  return std::nullopt;
}

// Shared by encode_into and decode. It returns the first broken rule as text, and each caller
// wraps that in its own error code.
std::optional<std::string> check_message(const Message& m) {
  const bool needs_entity = m.kind == MessageKind::Data || m.kind == MessageKind::Chunk || m.kind == MessageKind::Layout;
  if (needs_entity && m.entity_path.empty()) return "a message without an entity path";
  for (const auto& c : m.components) {
    if (auto why = check_component(c)) return why;
    // check_component has already refused an empty shape, so front() has an element to return. In
    // a chunk of 10 rows, a column shaped [10, 3] fits and one shaped [3, 10] does not.
    if (m.kind == MessageKind::Chunk && c.shape.front() != m.rows) return "chunk column " + c.name + " does not have one row per chunk row";
  }
  // This rule is tied to the time column and not to the kind, so a message of another kind that
  // carries one is held to it too.
  if (m.time_column && m.time_column->values.size() != m.rows) return "chunk time column does not have one value per row";
  for (const auto& t : m.times) {
    if (t.timeline.empty()) return "a time point without a timeline";
  }
  if (m.time_column && m.time_column->timeline.empty()) return "a time column without a timeline";
  return std::nullopt;
}

// Accepts exactly the two names that to_string gives, and treats a null or any other non-text
// value as unknown.
std::optional<TimelineKind> time_kind_from(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  if (s == "duration") return TimelineKind::Duration;
  if (s == "timestamp") return TimelineKind::Timestamp;
  return std::nullopt;
}

// The position of a name is the value of its MessageKind: to_string uses the value as an index and
// kind_from casts the index back. A change in the order here or in the enum must be made in both.
constexpr std::array<std::string_view, 5> kKindNames = {"recording", "data", "chunk", "layout", "activate"};

std::optional<MessageKind> kind_from(const json& j) {
  if (!j.is_string()) return std::nullopt;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (j.get_ref<const std::string&>() == kKindNames[i]) return static_cast<MessageKind>(i);
  }
  return std::nullopt;
}

// Reading the head: each step either gives the value or records why not.
struct HeadReader {
  // Only a reference, so the parsed head must outlive the reader; the pointers that field returns
  // point into it as well.
  const json& head;
  std::string why;

  const json* field(const char* key, bool required) {
    auto it = head.find(key);
    if (it == head.end()) {
      // Only a required field that is missing leaves a reason, and only if none was recorded
      // before.
      if (required && why.empty()) why = std::string("the head has no \"") + key + "\"";
      return nullptr;
    }
    return &*it;
  }
  bool fail(std::string w) {
    // Keeps the earliest reason, so the error names the first thing that went wrong.
    if (why.empty()) why = std::move(w);
    return false;
  }
  bool text(const char* key, std::string& out, bool required = true) {
    const json* j = field(key, required);
    // Without a value the result depends on required: a missing optional field succeeds and out
    // keeps what it held.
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
    // nlohmann::json stores a non-negative whole number as unsigned. A negative number, a fraction
    // or a number too large for 64 bits has another type and is refused.
    if (!j.is_number_unsigned()) return fail(what + " is not a whole number");
    out = j.get<std::uint64_t>();
    return true;
  }
};

// Reads a time value that the head holds as decimal text, the form that encode_into writes with
// std::to_string.
std::optional<std::int64_t> parse_ns(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number in the int64 range. "-5" passes; "12x" leaves p before the
  // end, and "+5" and an empty text set ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Indexes the table without a range check, so k must be a named kind.
std::string_view to_string(MessageKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view to_string(TimelineKind k) { return k == TimelineKind::Duration ? "duration" : "timestamp"; }

// Finds the first component of that name, or returns nullptr. check_message does not forbid
// duplicate names. The pointer becomes invalid when components is changed or destroyed.
const Component* Message::component(std::string_view name) const {
  for (const auto& c : components) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Takes the chunk by value and moves its parts on, so a caller that passes a temporary avoids
// copying the columns. Row counts are not compared here; check_message does that when the message
// is encoded.
Message chunk_message(Chunk chunk) {
  Message m;
  m.kind = MessageKind::Chunk;
  m.entity_path = std::move(chunk.entity_path);
  m.rows = chunk.rows;
  m.time_column = std::move(chunk.time);
  m.components = std::move(chunk.columns);
  return m;
}

std::vector<std::uint8_t> stream_preamble() {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  // The version follows the four magic bytes, which makes the eight bytes that next() waits for.
  put_u32(out, kFormatVersion);
  return out;
}

namespace {

// The head written by hand: it is most of the cost of a small message, and its form is fixed.
class HeadWriter {
 public:
  // Keeps a reference and appends to the caller's string, which must outlive the writer.
  explicit HeadWriter(std::string& out) : out_(out) {}

  void key(std::string_view k) {
    // The name goes out unescaped, so it must not hold quotes, backslashes or control characters.
    out_ += first_ ? "\"" : ",\"";
    out_ += k;
    out_ += "\":";
    first_ = false;
  }
  void text(std::string_view v) {
    out_ += '"';
    escape(v);
    out_ += '"';
  }
  void number(std::uint64_t v) {
    // A uint64 has at most 20 digits, so to_chars cannot run out of room.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, p);
  }
  void flag(bool v) { out_ += v ? "true" : "false"; }
  void open(char c) {
    out_ += c;
    // The first key or element inside the new container must have no comma before it.
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    // No stack of flags is needed, because a container that held a nested value is no longer
    // empty. In {"a":[1],"b":2}, opening the list sets the flag, closing it clears it, and
    // key("b") therefore writes its comma.
    first_ = false;
  }
  // Call this before each element of a list. Members of an object get their comma from key
  // instead.
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }

 private:
  // JSON text: quotes, backslashes and control characters escaped; a byte that does not start a
  // valid UTF-8 sequence becomes U+FFFD.
  void escape(std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Unsigned bytes are needed for the range tests, since a plain char may be negative from 0x80
    // up.
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const auto* end = p + v.size();
    while (p < end) {
      const unsigned char c = *p;
      if (c < 0x80) {
        if (c == '"' || c == '\\') {
          out_ += '\\';
          out_ += static_cast<char>(c);
        } else if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
        } else {
          out_ += static_cast<char>(c);
        }
        ++p;
        continue;
      }
      const std::size_t n = utf8_length(p, end);
      if (n == 0) {
        // The parser in decode refuses invalid UTF-8, so a raw bad byte would make the whole head
        // unreadable. The replacement keeps the message readable but loses the original byte.
        out_ += "\xEF\xBF\xBD";
        // Moves on by one byte only. A surrogate written as ED A0 80 thus becomes three
        // replacement characters, as neither A0 nor 80 can start a sequence.
        ++p;
      } else {
        out_.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
  }
  // Returns the length of the valid sequence at p, from 2 to 4, or 0 if there is none. ASCII is
  // handled by the caller and would give 0 here.
  static std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong form.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // A smaller second byte would be an overlong form of a two-byte character.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      // The lower bound excludes overlong forms, and the upper bound below excludes values above
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // The remaining length is tested first, so a sequence cut off by the end of the text is
    // refused before p[1] is read.
    if (static_cast<std::size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return n;
  }

  std::string& out_;
  bool first_ = true;
};

void write_time_kind(HeadWriter& w, TimelineKind k) {
  w.key("type");
  w.text(to_string(k));
}

}  // namespace

// Appends one frame to out and keeps what is already there, so a stream can be built as the
// preamble followed by messages. Both failures return before out is touched.
Result<void> encode_into(const Message& m, std::vector<std::uint8_t>& out) {
  if (auto why = check_message(m)) return fail(ErrorCode::InvalidMessage, *why);
  std::string text;
  text.reserve(256);
  HeadWriter w(text);
  // Holds pointers and not copies, so the large data is copied once, into out. The order of this
  // list is the blob numbering that the head uses.
  std::vector<const std::vector<std::uint8_t>*> blobs;
  // Lives outside the switch because blobs keeps a pointer to it until the end.
  std::vector<std::uint8_t> time_blob;
  w.open('{');
  w.key("kind");
  w.text(to_string(m.kind));
  w.key("sent_us");
  w.number(m.sent_us);
  switch (m.kind) {
    case MessageKind::Recording:
      w.key("application_id");
      w.text(m.application_id);
      w.key("recording_id");
      w.text(m.recording_id);
      break;
    case MessageKind::Activate:
      w.key("layout");
      w.text(m.layout_id);
      w.key("active");
      w.flag(m.make_active);
      w.key("default");
      w.flag(m.make_default);
      break;
    case MessageKind::Layout:
      w.key("layout");
      w.text(m.layout_id);
      // A layout message carries its id and then the same fields as a data message.
      [[fallthrough]];
    case MessageKind::Data:
      w.key("entity");
      w.text(m.entity_path);
      w.key("static");
      w.flag(m.is_static);
      // A static message has no times in its head, and decode looks for them only when the flag is
      // false.
      if (!m.is_static) {
        w.key("times");
        w.open('[');
        for (const auto& t : m.times) {
          w.comma();
          w.open('{');
          w.key("timeline");
          w.text(t.timeline);
          write_time_kind(w, t.kind);
          w.key("ns");
          w.text(std::to_string(t.value));
          w.close('}');
        }
        w.close(']');
      }
      break;
    case MessageKind::Chunk:
      w.key("entity");
      w.text(m.entity_path);
      w.key("rows");
      w.number(m.rows);
      if (m.time_column) {
        detail::append_le(time_blob, m.time_column->values.data(), m.time_column->values.size(), sizeof(std::int64_t));
        w.key("time_column");
        w.open('{');
        w.key("timeline");
        w.text(m.time_column->timeline);
        write_time_kind(w, m.time_column->kind);
        w.key("blob");
        // No blob has been added yet at this point, so the time blob is number 0. It must stay
        // ahead of the components' blobs.
        w.number(0);
        w.close('}');
        blobs.push_back(&time_blob);
      }
      break;
  }
  // Written for every kind, even with an empty list, because decode requires the field.
  w.key("components");
  w.open('[');
  for (const auto& c : m.components) {
    w.comma();
    w.open('{');
    w.key("name");
    w.text(c.name);
    w.key("type");
    w.text(to_string(c.type));
    w.key("shape");
    w.open('[');
    for (auto d : c.shape) {
      w.comma();
      w.number(d);
    }
    w.close(']');
    if (c.type == ElementType::Text) {
      w.key("texts");
      w.open('[');
      for (const auto& t : c.texts) {
        w.comma();
        w.text(t);
      }
      w.close(']');
    } else {
      w.key("blob");
      // The number must be taken before the push. After a time blob, the first binary component
      // gets 1; text components take no number.
      w.number(blobs.size());
      blobs.push_back(&c.bytes);
    }
    w.close('}');
  }
  w.close(']');
  w.close('}');
  // The total excludes its own four bytes. For a head of 100 bytes and one blob of 24 it is 4 +
  // 100 + 4 + 24 = 132, and the frame takes 136 bytes in out.
  std::uint64_t total = 4 + text.size();
  for (const auto* b : blobs) total += 4 + b->size();
  // decode refuses larger totals too. The sum is held in 64 bits, so it is compared before it is
  // narrowed.
  if (total > kMaxMessageBytes) return fail(ErrorCode::InvalidMessage, "message of " + std::to_string(total) + " bytes is too large");
  out.reserve(out.size() + 4 + total);
  put_u32(out, static_cast<std::uint32_t>(total));
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  for (const auto* b : blobs) {
    put_u32(out, static_cast<std::uint32_t>(b->size()));
    out.insert(out.end(), b->begin(), b->end());
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode(const Message& m) {
  std::vector<std::uint8_t> out;
  if (auto r = encode_into(m, out); !r) return std::unexpected(r.error());
  return out;
}

// Expects exactly one frame, with no bytes missing or left over. Names, texts and component bytes
// are copied into the result.
Result<Message> decode(std::span<const std::uint8_t> bytes) {
  auto bad = [](std::string why) { return fail(ErrorCode::MalformedData, std::move(why)); };
  if (bytes.size() < 8) return bad("a message shorter than its length fields");
  const std::uint32_t total = get_u32(bytes.data());
  if (total > kMaxMessageBytes) return bad("a message length of " + std::to_string(total) + " bytes");
  // The buffer has at least 8 bytes, so equality also means that total is at least 4; the
  // subtraction in the head check relies on this.
  if (bytes.size() != std::size_t{total} + 4) return bad("a message length that disagrees with its bytes");
  const std::uint32_t head_len = get_u32(bytes.data() + 4);
  if (head_len > total - 4) return bad("a head longer than its message");
  const auto* head_begin = bytes.data() + 8;
  // No callback and no exceptions: a parse failure gives a discarded value, which the next line
  // turns into an error.
  json head = json::parse(head_begin, head_begin + head_len, nullptr, false);
  if (head.is_discarded() || !head.is_object()) return bad("a head that is not a JSON object");

  std::vector<std::span<const std::uint8_t>> blobs;
  // Walks from the end of the head to the end of the frame. A blob of length 0 is allowed and
  // still takes an index.
  for (std::size_t at = 8 + std::size_t{head_len}; at < bytes.size();) {
    if (bytes.size() - at < 4) return bad("a blob length cut short");
    const std::uint32_t n = get_u32(bytes.data() + at);
    at += 4;
    // Written as a comparison with the remaining bytes so that no sum can overflow.
    if (n > bytes.size() - at) return bad("a blob longer than its message");
    blobs.push_back(bytes.subspan(at, n));
    at += n;
  }
  std::vector<bool> used(blobs.size(), false);
  // Hands out a blob by its index, at most once. The view points into bytes, so callers must copy
  // what they keep.
  auto take_blob = [&](const json& j, std::span<const std::uint8_t>& out) -> bool {
    if (!j.is_number_unsigned()) return false;
    const auto i = j.get<std::uint64_t>();
    if (i >= blobs.size() || used[i]) return false;
    used[i] = true;
    out = blobs[i];
    return true;
  };

  Message m;
  HeadReader r{head, {}};
  const json* kind = r.field("kind", true);
  auto k = kind ? kind_from(*kind) : std::nullopt;
  // A missing field has already left its reason; a kind of the wrong type or with an unknown name
  // has not.
  if (!k) return bad(r.why.empty() ? "an unknown message kind" : r.why);
  m.kind = *k;
  // The time of sending is optional: without it m.sent_us keeps its default, but a value of the
  // wrong type is an error.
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
      // ok may already be false from the Layout case. Testing it first skips these reads and keeps
      // the first reason.
      ok = ok && r.text("entity", m.entity_path) && r.flag("static", m.is_static);
      if (ok && !m.is_static) {
        const json* times = r.field("times", true);
        if (!times || !times->is_array()) return bad(r.why.empty() ? "\"times\" is not a list" : r.why);
        for (const auto& t : *times) {
          if (!t.is_object() || !t.contains("timeline") || !t["timeline"].is_string()) return bad("a time point without a timeline");
          // A missing key becomes null here, which time_kind_from and parse_ns both refuse.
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
      // rows must be read before the final check, which compares it with the time column and with
      // each component's first dimension.
      ok = ok && rows && r.count(*rows, m.rows, "\"rows\"");
      if (const json* tc = r.field("time_column", false); ok && tc) {
        if (!tc->is_object() || !tc->contains("timeline") || !(*tc)["timeline"].is_string()) return bad("a time column without a timeline");
        auto tk = time_kind_from(tc->value("type", json()));
        std::span<const std::uint8_t> blob;
        if (!tk || !take_blob(tc->value("blob", json()), blob)) return bad("a time column without a valid type and blob");
        // A blob of 80 bytes holds ten values; a length such as 81 would leave a partial one.
        if (blob.size() % 8 != 0) return bad("a time column blob that is not whole i64 values");
        // A temporary component is built only to let values() turn the raw bytes into integers.
        Component tmp{"", ElementType::I64, {}, {blob.begin(), blob.end()}, {}};
        m.time_column = TimeColumn{(*tc)["timeline"].get<std::string>(), *tk, tmp.values<std::int64_t>()};
      }
      break;
    }
  }
  // Reports field failures from all the cases above, before any component is read.
  if (!ok) return bad(r.why);

  const json* comps = r.field("components", true);
  if (!comps || !comps->is_array()) return bad("\"components\" is not a list");
  for (const auto& e : *comps) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) return bad("a component without a name");
    Component c;
    c.name = e["name"].get<std::string>();
    // A missing type, a type that is not text and an unknown name all end as nullopt.
    auto t = e.contains("type") && e["type"].is_string() ? element_type_from(e["type"].get_ref<const std::string&>()) : std::nullopt;
    if (!t) return bad("component " + c.name + " has no known type");
    c.type = *t;
    if (!e.contains("shape") || !e["shape"].is_array()) return bad("component " + c.name + " has no shape");
    for (const auto& d : e["shape"]) {
      if (!d.is_number_unsigned()) return bad("component " + c.name + " has no valid shape");
      c.shape.push_back(d.get<std::uint64_t>());
    }
    if (c.type == ElementType::Text) {
      if (!e.contains("texts") || !e["texts"].is_array()) return bad("component " + c.name + " has no texts");
      for (const auto& s : e["texts"]) {
        if (!s.is_string()) return bad("component " + c.name + " holds a value that is not a text");
        c.texts.push_back(s.get<std::string>());
      }
    } else {
      std::span<const std::uint8_t> blob;
      // A missing blob field arrives as null, which take_blob refuses.
      if (!take_blob(e.value("blob", json()), blob)) return bad("component " + c.name + " has no valid blob");
      c.bytes.assign(blob.begin(), blob.end());
    }
    m.components.push_back(std::move(c));
  }
  // A blob that nothing refers to makes the frame malformed, which also catches a head whose
  // indices do not match its blobs.
  for (bool u : used) {
    if (!u) return bad("a blob that no component uses");
  }
  // The code above checks types and indices; this adds the rules that span fields, such as shape
  // against data size.
  if (auto why = check_message(m)) return bad(*why);
  return m;
}

// Adds bytes in pieces of any size, which need not match message borders. After an error the input
// is dropped.
void StreamReader::feed(std::span<const std::uint8_t> bytes) {
  if (error_) return;
  // When everything has been read, clearing resets the position without moving any data.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20) && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Returns one message per call, so call it until it gives nothing. That means either an incomplete
// frame, which a later feed can finish, or an error that stays.
std::optional<Message> StreamReader::next() {
  if (error_) return std::nullopt;
  if (!preamble_read_) {
    if (buffered() < 8) return std::nullopt;
    if (std::memcmp(buf_.data() + pos_, kMagic, 4) != 0) {
      error_ = Error{ErrorCode::MalformedData, "the stream does not open with the preamble"};
      return std::nullopt;
    }
    // The version must match exactly; older and newer ones are both refused.
    if (const auto v = get_u32(buf_.data() + pos_ + 4); v != kFormatVersion) {
      error_ = Error{ErrorCode::MalformedData, "format version " + std::to_string(v) + " is not supported"};
      return std::nullopt;
    }
    pos_ += 8;
    // Set only after both checks pass, so a preamble that arrives in pieces is tried again on the
    // next call.
    preamble_read_ = true;
  }
  if (buffered() < 4) return std::nullopt;
  const std::uint32_t total = get_u32(buf_.data() + pos_);
  // Refused as soon as the length is known, without waiting for a body of that size.
  if (total > kMaxMessageBytes) {
    error_ = Error{ErrorCode::MalformedData, "a message length of " + std::to_string(total) + " bytes"};
    return std::nullopt;
  }
  // pos_ has not moved, so the next call reads the same length again.
  if (buffered() < std::size_t{total} + 4) return std::nullopt;
  // The span points into buf_ and includes the length field, as decode expects.
  auto m = decode(std::span<const std::uint8_t>(buf_.data() + pos_, std::size_t{total} + 4));
  if (!m) {
    error_ = m.error();
    return std::nullopt;
  }
  // Skips the length field and the body only once the message has been decoded.
  pos_ += std::size_t{total} + 4;
  return std::move(*m);
}

Result<std::vector<Message>> decode_stream(std::span<const std::uint8_t> bytes) {
  StreamReader r;
  r.feed(bytes);
  std::vector<Message> out;
  while (auto m = r.next()) out.push_back(std::move(*m));
  // The loop ends in the same way for an error and for missing bytes, so the error is looked at
  // first.
  if (r.error()) return std::unexpected(*r.error());
  // Unread bytes mean an unfinished frame or preamble. Empty input leaves none and gives an empty
  // list.
  if (r.buffered() != 0) return fail(ErrorCode::MalformedData, "the stream ends inside a message");
  return out;
}

}  // namespace zarn::velna

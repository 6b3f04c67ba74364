/*
 * Turns a Message into the bytes of one frame and provides the small helpers around it, such as
 * the stream preamble and the names of the enums. encode_into checks the message, writes its JSON
 * head through HeadWriter and meanwhile collects pointers to the binary blobs that the head refers
 * to by index. Only when the full size is known and within the limit does it append lengths, head
 * and blobs to the output. encode wraps it for a fresh buffer.
 */
#include "zarn/velna/format.hpp"

#include <charconv>
#include <cstring>

#include "format_rules.hpp"

namespace zarn::velna {

using namespace detail;

// The enum value is used as an index without a range check, so k must be one of the named kinds.
std::string_view to_string(MessageKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view to_string(TimelineKind k) { return k == TimelineKind::Duration ? "duration" : "timestamp"; }

const Component* Message::component(std::string_view name) const {
  for (const auto& c : components) {
    // With duplicate names the first one wins. The pointer refers into components and lasts only
    // until that vector changes.
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Moves the chunk's contents without checking them; encode_into does that later.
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
  // Magic and version make eight bytes, which StreamReader reads before the first message.
  put_u32(out, kFormatVersion);
  return out;
}

namespace {

// The head written by hand: it is most of the cost of a small message, and its form is fixed.
class HeadWriter {
 public:
  explicit HeadWriter(std::string& out) : out_(out) {}

  void key(std::string_view k) {
    // k is not escaped, so it must be a plain name that needs no escaping.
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
    // The largest uint64 has 20 digits, so the conversion always fits.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, p);
  }
  void flag(bool v) { out_ += v ? "true" : "false"; }
  void open(char c) {
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    // One flag serves all nesting levels: once a nested value closes, the container around it has
    // an element, so the next key or element needs a comma.
    first_ = false;
  }
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }

 private:
  // JSON text: quotes, backslashes and control characters escaped; a byte that does not start a
  // valid UTF-8 sequence becomes U+FFFD.
  void escape(std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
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
        out_ += "\xEF\xBF\xBD";
        // Only one byte is skipped, so a valid character right after a bad byte survives.
        ++p;
      } else {
        out_.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
  }
  static std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the zero result.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // The length test comes first, so p[1] is not read past the end of a cut sequence.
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

// Appends to out, so several messages can follow one another in one buffer. A failure leaves out
// unchanged, because both error returns come before the first write.
Result<void> encode_into(const Message& m, std::vector<std::uint8_t>& out) {
  if (auto why = check_message(m)) return fail(ErrorCode::InvalidMessage, *why);
  std::string text;
  text.reserve(256);
  HeadWriter w(text);
  // These pointers refer to time_blob and to the bytes inside m, which must stay unchanged until
  // the copy at the end.
  std::vector<const std::vector<std::uint8_t>*> blobs;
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
      // A layout message is its id followed by all the fields of a data message.
      [[fallthrough]];
    case MessageKind::Data:
      w.key("entity");
      w.text(m.entity_path);
      w.key("static");
      w.flag(m.is_static);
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
          // The value is written as a JSON text, the only form that parse_ns accepts.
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
        // The time blob is pushed before any component's blob, so its index is 0.
        w.number(0);
        w.close('}');
        blobs.push_back(&time_blob);
      }
      break;
  }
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
      // The size before the push is the index this blob is about to get.
      w.number(blobs.size());
      blobs.push_back(&c.bytes);
    }
    w.close('}');
  }
  w.close(']');
  w.close('}');
  // Counts the head length field, the head and each blob with its length, but not the total field
  // itself. A 100-byte head and a 24-byte blob give 4 + 100 + 28 = 132.
  std::uint64_t total = 4 + text.size();
  for (const auto* b : blobs) total += 4 + b->size();
  // Checked in 64 bits, before the casts to 32 bits below.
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

}  // namespace zarn::velna

// PUT, DEL, QUERY, REPLY and ERR.
#include "parts.hpp"

namespace zarn::client::zenoh::proto::detail {
namespace {

// A flag bit has meaning only once the body's id is known: 0x20 is the timestamp of a PUT but the
// consolidation of a QUERY, and 0x40 is an encoding or parameters in the same way.
constexpr std::uint8_t kFlagT = 0x20;  // PUT, DEL: a timestamp follows
constexpr std::uint8_t kFlagE = 0x40;  // PUT, ERR: an encoding follows
constexpr std::uint8_t kFlagC = 0x20;  // QUERY, REPLY: a consolidation follows
constexpr std::uint8_t kFlagP = 0x40;  // QUERY: parameters follow

// Extension ids count per body too: 0x3 is the attachment in a PUT and the body in a QUERY, so a
// key may only be compared inside the reader of its own message.
constexpr std::uint8_t kSourceInfo = ext::key(0x1, false, ext::kZBuf);
constexpr std::uint8_t kPutAttachment = ext::key(0x3, false, ext::kZBuf);
constexpr std::uint8_t kDelAttachment = ext::key(0x2, false, ext::kZBuf);
constexpr std::uint8_t kQueryBody = ext::key(0x3, false, ext::kZBuf);
constexpr std::uint8_t kQueryAttachment = ext::key(0x5, false, ext::kZBuf);

std::uint8_t header(std::uint8_t id, bool exts) { return static_cast<std::uint8_t>(id | (exts ? kFlagZ : 0)); }

// Fills p without clearing it: an option absent from the wire keeps its former value, so
// read_push_body resets a reused Put first. The extension loop also stops on a failed reader,
// since the more bit of a broken extension means nothing.
void read_put(Reader& r, std::uint8_t h, Put& p) {
  r.set_message("PUT");
  if (has(h, kFlagT)) p.timestamp = read_timestamp(r);
  if (has(h, kFlagE)) p.encoding = read_encoding(r);
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    if (e.key == kSourceInfo) p.source = read_source_info(r, e.zbuf);
    else if (e.key == kPutAttachment) p.attachment = e.zbuf;
    else unknown_ext(r, e);
    more = e.more;
  }
  p.payload = r.zbytes("payload", 32);
}

void write_put(Writer& w, const Put& p) {
  // The header written here has no flag set, which is the exact byte that read_push looks for in
  // its short path.
  if (!p.timestamp && !p.encoding && !p.source && !p.attachment) {  // the usual sample: header, payload
    w.u8(body_id::kPut);
    w.zbytes(p.payload);
    return;
  }
  std::size_t n = (p.source ? 1 : 0) + (p.attachment ? 1 : 0);
  w.u8(static_cast<std::uint8_t>(header(body_id::kPut, n != 0) | (p.timestamp ? kFlagT : 0) |
                                 (p.encoding ? kFlagE : 0)));
  if (p.timestamp) write_timestamp(w, *p.timestamp);
  if (p.encoding) write_encoding(w, *p.encoding);
  // From here n counts the extensions still to write, so --n != 0 is the more bit. With source and
  // attachment both set, n goes from 2 to 1 (more follow) and then to 0 (the last). The header
  // needs n before the first decrement.
  if (p.source) write_source_info(w, kSourceInfo, *p.source, --n != 0);
  if (p.attachment) write_zbuf(w, kPutAttachment, *p.attachment, --n != 0);
  w.zbytes(p.payload);
}

Del read_del(Reader& r, std::uint8_t h) {
  r.set_message("DEL");
  Del d;
  if (has(h, kFlagT)) d.timestamp = read_timestamp(r);
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    if (e.key == kSourceInfo) d.source = read_source_info(r, e.zbuf);
    else if (e.key == kDelAttachment) d.attachment = e.zbuf;
    else unknown_ext(r, e);
    more = e.more;
  }
  return d;
}

// Same scheme as write_put, with an attachment key of its own and no payload at the end: a
// deletion is complete after its last extension.
void write_del(Writer& w, const Del& d) {
  std::size_t n = (d.source ? 1 : 0) + (d.attachment ? 1 : 0);
  w.u8(static_cast<std::uint8_t>(header(body_id::kDel, n != 0) | (d.timestamp ? kFlagT : 0)));
  if (d.timestamp) write_timestamp(w, *d.timestamp);
  if (d.source) write_source_info(w, kSourceInfo, *d.source, --n != 0);
  if (d.attachment) write_zbuf(w, kDelAttachment, *d.attachment, --n != 0);
}

}  // namespace

// Reads a PUT or DEL into out, keeping a Put that is already there instead of building a new one.
// On an unknown id out keeps what it held before, so the result counts only while r.ok().
void read_push_body(Reader& r, PushBody& out) {
  const std::uint8_t h = r.u8("body");
  switch (h & kMidMask) {
    case body_id::kPut: {
      Put* p = std::get_if<Put>(&out);
      if (p) {
        p->timestamp.reset();
        p->encoding.reset();
        p->source.reset();
        p->attachment.reset();
      } else {
        p = &out.emplace<Put>();
      }
      read_put(r, h, *p);
      return;
    }
    case body_id::kDel: out = read_del(r, h); return;
    default: r.fail(Fault::BadValue, "body"); return;
  }
}

void write_push_body(Writer& w, const PushBody& b) {
  if (const auto* p = std::get_if<Put>(&b)) write_put(w, *p);
  else write_del(w, std::get<Del>(b));
}

Query read_query(Reader& r) {
  const std::uint8_t h = r.u8("body");
  r.set_message("QUERY");
  Query q;
  // The header is consumed before the check, so on a wrong id the reader is failed and one byte
  // further on, and the empty query returned must not be used.
  if ((h & kMidMask) != body_id::kQuery) {
    r.fail(Fault::BadValue, "header");
    return q;
  }
  if (has(h, kFlagC)) q.consolidation = static_cast<std::uint8_t>(r.zint("consolidation", 8));
  if (has(h, kFlagP)) q.parameters = r.ztext("parameters", 16);
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    if (e.key == kSourceInfo) {
      q.source = read_source_info(r, e.zbuf);
    } else if (e.key == kQueryBody) {
      // The payload in this extension has no length of its own: it is whatever the extension holds
      // after the encoding.
      q.body = read_inside(r, e.zbuf, [](Reader& in) {
        QueryBody b;
        b.encoding = read_encoding(in);
        b.payload = in.rest();
        return b;
      });
    } else if (e.key == kQueryAttachment) {
      q.attachment = e.zbuf;
    } else {
      unknown_ext(r, e);
    }
    more = e.more;
  }
  return q;
}

void write_query(Writer& w, const Query& q) {
  std::size_t n = (q.source ? 1 : 0) + (q.body ? 1 : 0) + (q.attachment ? 1 : 0);
  w.u8(static_cast<std::uint8_t>(header(body_id::kQuery, n != 0) | (q.consolidation ? kFlagC : 0) |
                                 (q.parameters ? kFlagP : 0)));
  if (q.consolidation) w.zint(*q.consolidation);
  if (q.parameters) w.ztext(*q.parameters);
  if (q.source) write_source_info(w, kSourceInfo, *q.source, --n != 0);
  if (q.body) {
    write_unit(w, kQueryBody, --n != 0);
    // The extension's length goes out before its content, so this sum must equal what the next two
    // writes produce: an encoding of 1 byte and a payload of 10 give 11.
    w.zint(encoding_len(q.body->encoding) + q.body->payload.size());
    write_encoding(w, q.body->encoding);
    w.bytes(q.body->payload);
  }
  if (q.attachment) write_zbuf(w, kQueryAttachment, *q.attachment, --n != 0);
}

ResponseBody read_response_body(Reader& r) {
  const std::uint8_t h = r.u8("body");
  switch (h & kMidMask) {
    case body_id::kReply: {
      r.set_message("REPLY");
      Reply rep;
      if (has(h, kFlagC)) rep.consolidation = static_cast<std::uint8_t>(r.zint("consolidation", 8));
      // The reply's own extensions lie between its consolidation and the nested body. They must be
      // stepped over here, or read_push_body would take an extension's first byte for the body's
      // header.
      skip_exts(r, has(h, kFlagZ));
      read_push_body(r, rep.body);
      return rep;
    }
    case body_id::kErr: {
      r.set_message("ERR");
      Err e;
      if (has(h, kFlagE)) e.encoding = read_encoding(r);
      for (bool more = has(h, kFlagZ); more && r.ok();) {
        const Ext x = read_ext(r);
        if (x.key == kSourceInfo) e.source = read_source_info(r, x.zbuf);
        else unknown_ext(r, x);
        more = x.more;
      }
      e.payload = r.zbytes("payload", 32);
      return e;
    }
    // The empty Reply only satisfies the return type; the failed reader is what tells the caller.
    default: r.fail(Fault::BadValue, "body"); return Reply{};
  }
}

void write_response_body(Writer& w, const ResponseBody& b) {
  if (const auto* rep = std::get_if<Reply>(&b)) {
    // A reply is written without extensions, so kFlagZ stays clear; source and attachment travel
    // with the nested PUT or DEL, under that body's own header.
    w.u8(static_cast<std::uint8_t>(body_id::kReply | (rep->consolidation ? kFlagC : 0)));
    if (rep->consolidation) w.zint(*rep->consolidation);
    write_push_body(w, rep->body);
    return;
  }
  const auto& e = std::get<Err>(b);
  std::size_t n = e.source ? 1 : 0;
  w.u8(static_cast<std::uint8_t>(header(body_id::kErr, n != 0) | (e.encoding ? kFlagE : 0)));
  if (e.encoding) write_encoding(w, *e.encoding);
  if (e.source) write_source_info(w, kSourceInfo, *e.source, --n != 0);
  w.zbytes(e.payload);
}

}  // namespace zarn::client::zenoh::proto::detail

// DECLARE, PUSH, REQUEST, RESPONSE, RESPONSE_FINAL, INTEREST and OAM.
#include "parts.hpp"

namespace zarn::client::zenoh::proto {
namespace {

using namespace detail;

// The upper header bits are shared between messages: 0x20 means a suffix in a PUSH but an interest
// id in a DECLARE, and an INTEREST keeps its mode there. Test them only after the id has been
// matched.
constexpr std::uint8_t kFlagN = 0x20;  // the key expression has a suffix
constexpr std::uint8_t kFlagM = 0x40;  // the key scope is the sender's
constexpr std::uint8_t kFlagI = 0x20;  // DECLARE: answers an interest

constexpr std::uint8_t kTarget = ext::key(0x4, true, ext::kZ64);
constexpr std::uint8_t kBudget = ext::key(0x5, false, ext::kZ64);
constexpr std::uint8_t kTimeout = ext::key(0x6, false, ext::kZ64);
constexpr std::uint8_t kResponderId = ext::key(0x3, false, ext::kZBuf);
constexpr std::uint8_t kQueryableInfo = ext::key(0x1, false, ext::kZ64);
constexpr std::uint8_t kWireExprExt = ext::key(0xf, true, ext::kZBuf);

namespace decl_id {
// These ids belong to the second header, the one inside a DECLARE, and are matched after kMidMask
// has taken the flag bits off.
constexpr std::uint8_t kKeyExpr = 0x00;
constexpr std::uint8_t kUndeclareKeyExpr = 0x01;
constexpr std::uint8_t kSubscriber = 0x02;
constexpr std::uint8_t kUndeclareSubscriber = 0x03;
constexpr std::uint8_t kQueryable = 0x04;
constexpr std::uint8_t kUndeclareQueryable = 0x05;
constexpr std::uint8_t kToken = 0x06;
constexpr std::uint8_t kUndeclareToken = 0x07;
constexpr std::uint8_t kFinal = 0x1a;
}  // namespace decl_id

// The suffix flag follows the presence of the suffix, not its length: an empty but present suffix
// still sets kFlagN, and the reader then expects a length. read_key is the inverse.
std::uint8_t key_flags(const WireExpr& k) {
  return static_cast<std::uint8_t>((k.suffix ? kFlagN : 0) | (k.sender_mapping ? kFlagM : 0));
}
WireExpr read_key(Reader& r, std::uint8_t h) { return read_wire_expr(r, has(h, kFlagN), has(h, kFlagM)); }

// The key expression an undeclaration may carry, inside its extension: |x|x|x|x|x|x|M|N|, scope, suffix.
std::optional<WireExpr> read_undeclared_key(Reader& r, bool present) {
  std::optional<WireExpr> key;
  // present starts as the header's extension flag and then takes over each extension's more bit.
  // If the key extension comes twice, the later one wins.
  while (present && r.ok()) {
    const Ext e = read_ext(r);
    if (e.key == kWireExprExt) {
      key = read_inside(r, e.zbuf, [](Reader& in) {
        const std::uint8_t f = in.u8("key_flags");
        return read_wire_expr(in, has(f, 0x01), has(f, 0x02));
      });
    } else {
      unknown_ext(r, e);
    }
    present = e.more;
  }
  return key;
}

// Writes nothing without a key, so the header must have kFlagZ set exactly when there is one;
// DeclarationWriter::undeclared sees to that.
void write_undeclared_key(Writer& w, const std::optional<WireExpr>& key) {
  if (!key) return;
  write_unit(w, kWireExprExt, false);
  // The length precedes the content and must match it byte for byte: the flags, the scope and,
  // with a suffix, its length and text. Scope 5 with the suffix "ab/c" gives 1 + 1 + 1 + 4 = 7.
  const std::size_t len = 1 + zint_len(key->scope) + (key->suffix ? zint_len(key->suffix->size()) + key->suffix->size() : 0);
  w.zint(len);
  w.u8(static_cast<std::uint8_t>((key->suffix ? 0x01 : 0) | (key->sender_mapping ? 0x02 : 0)));
  write_wire_expr(w, *key);
}

// A subscriber's or a token's declaration: its id and key expression.
template <class D>
Declaration declared(Reader& r, std::uint8_t h, const char* message, const char* id_field) {
  // Names the inner declaration in place of DECLARE, so that an error in the fields below is
  // reported against it.
  r.set_message(message);
  D d;
  d.id = static_cast<std::uint32_t>(r.zint(id_field, 32));
  d.key = read_key(r, h);
  skip_exts(r, has(h, kFlagZ));
  return d;
}

// An undeclaration: the id, and the key expression it may carry.
template <class D>
Declaration undeclared(Reader& r, bool exts, const char* message, const char* id_field) {
  r.set_message(message);
  D d;
  d.id = static_cast<std::uint32_t>(r.zint(id_field, 32));
  d.key = read_undeclared_key(r, exts);
  return d;
}

// Reads the declaration nested in a DECLARE. It has a header of its own, whose suffix, mapping and
// extension flags are independent of those in the outer header.
Declaration read_declaration(Reader& r) {
  const std::uint8_t h = r.u8("declaration");
  const bool exts = has(h, kFlagZ);
  switch (h & kMidMask) {
    case decl_id::kKeyExpr: {
      r.set_message("DECLARE_KEYEXPR");
      DeclareKeyExpr d;
      d.id = static_cast<std::uint16_t>(r.zint("expr_id", 16));
      // The mapping bit is not looked at here, and the writer never sets it: ExprTable::declare
      // resolves the key on the side it is called with and ignores sender_mapping.
      d.key = read_wire_expr(r, has(h, kFlagN), false);
      skip_exts(r, exts);
      return d;
    }
    case decl_id::kUndeclareKeyExpr: {
      r.set_message("UNDECLARE_KEYEXPR");
      UndeclareKeyExpr d;
      d.id = static_cast<std::uint16_t>(r.zint("expr_id", 16));
      skip_exts(r, exts);
      return d;
    }
    case decl_id::kSubscriber: return declared<DeclareSubscriber>(r, h, "DECLARE_SUBSCRIBER", "subscriber_id");
    case decl_id::kUndeclareSubscriber:
      return undeclared<UndeclareSubscriber>(r, exts, "UNDECLARE_SUBSCRIBER", "subscriber_id");
    case decl_id::kQueryable: {
      r.set_message("DECLARE_QUERYABLE");
      DeclareQueryable d;
      d.id = static_cast<std::uint32_t>(r.zint("queryable_id", 32));
      d.key = read_key(r, h);
      for (bool more = exts; more && r.ok();) {
        const Ext e = read_ext(r);
        if (e.key == kQueryableInfo) {
          // One integer packs both values: bit 0 is complete and the 16 bits from bit 8 are the
          // distance. 0x0301 reads as complete at distance 3, and the writer builds the same
          // number back.
          d.info = QueryableInfo{(e.z64 & 0x01) != 0, static_cast<std::uint16_t>(e.z64 >> 8)};
        } else {
          unknown_ext(r, e);
        }
        more = e.more;
      }
      return d;
    }
    case decl_id::kUndeclareQueryable:
      return undeclared<UndeclareQueryable>(r, exts, "UNDECLARE_QUERYABLE", "queryable_id");
    case decl_id::kToken: return declared<DeclareToken>(r, h, "DECLARE_TOKEN", "token_id");
    case decl_id::kUndeclareToken: return undeclared<UndeclareToken>(r, exts, "UNDECLARE_TOKEN", "token_id");
    case decl_id::kFinal:
      r.set_message("DECLARE_FINAL");
      skip_exts(r, exts);
      return DeclareFinal{};
    // The DeclareFinal returned here is a filler for an unknown id, equal to a real one; only
    // r.ok() tells them apart.
    default: r.fail(Fault::BadValue, "declaration"); return DeclareFinal{};
  }
}

// Visitor over the declaration variant, with one overload for each alternative. Each overload must
// write its fields in the order read_declaration takes them, and may set kFlagZ only when an
// extension really follows.
struct DeclarationWriter {
  Writer& w;
  void operator()(const DeclareKeyExpr& d) {
    w.u8(static_cast<std::uint8_t>(decl_id::kKeyExpr | (d.key.suffix ? kFlagN : 0)));
    w.zint(d.id);
    write_wire_expr(w, d.key);
  }
  void operator()(const UndeclareKeyExpr& d) {
    w.u8(decl_id::kUndeclareKeyExpr);
    w.zint(d.id);
  }
  void declared(std::uint8_t id, std::uint32_t entity, const WireExpr& k) {
    w.u8(static_cast<std::uint8_t>(id | key_flags(k)));
    w.zint(entity);
    write_wire_expr(w, k);
  }
  void undeclared(std::uint8_t id, std::uint32_t entity, const std::optional<WireExpr>& k) {
    // kFlagZ stands for the key extension alone, the only extension an undeclaration is written
    // with.
    w.u8(static_cast<std::uint8_t>(id | (k ? kFlagZ : 0)));
    w.zint(entity);
    write_undeclared_key(w, k);
  }
  void operator()(const DeclareSubscriber& d) { declared(decl_id::kSubscriber, d.id, d.key); }
  void operator()(const UndeclareSubscriber& d) { undeclared(decl_id::kUndeclareSubscriber, d.id, d.key); }
  void operator()(const DeclareQueryable& d) {
    w.u8(static_cast<std::uint8_t>(decl_id::kQueryable | key_flags(d.key) | (d.info ? kFlagZ : 0)));
    w.zint(d.id);
    write_wire_expr(w, d.key);
    if (d.info) write_z64(w, kQueryableInfo, (d.info->complete ? 1u : 0u) | (std::uint64_t{d.info->distance} << 8), false);
  }
  void operator()(const UndeclareQueryable& d) { undeclared(decl_id::kUndeclareQueryable, d.id, d.key); }
  void operator()(const DeclareToken& d) { declared(decl_id::kToken, d.id, d.key); }
  void operator()(const UndeclareToken& d) { undeclared(decl_id::kUndeclareToken, d.id, d.key); }
  void operator()(const DeclareFinal&) { w.u8(decl_id::kFinal); }
};

Declare read_declare(Reader& r, std::uint8_t h) {
  Declare d;
  // The interest id and the extensions of the DECLARE itself come before the nested declaration,
  // whose extensions are read separately by read_declaration.
  if (has(h, kFlagI)) d.interest_id = static_cast<std::uint32_t>(r.zint("interest_id", 32));
  d.ext = read_network_exts(r, has(h, kFlagZ));
  d.body = read_declaration(r);
  return d;
}

// Fills out's PUSH in place: a message that held one already is only reset, not built anew (the
// stream of samples decodes one PUSH after the other into the same message).
void read_push(Reader& r, std::uint8_t h, NetworkMessage& out) {
  Push* p = std::get_if<Push>(&out);
  if (p) {
    // ext is assigned below only when the header has kFlagZ. Without these resets a plain sample
    // would inherit the qos or timestamp of the one decoded before it.
    p->ext.qos.reset();
    p->ext.timestamp.reset();
    p->ext.node_id.reset();
  } else {
    p = &out.emplace<Push>();
  }
  // The key read here rather than returned: this is the hottest path of a subscriber.
  p->key.scope = static_cast<std::uint16_t>(r.zint("key_scope", 16));
  if (has(h, kFlagN)) {
    p->key.suffix = r.ztext("key_suffix", 16);
  } else {
    p->key.suffix.reset();
  }
  p->key.sender_mapping = has(h, kFlagM);
  if (has(h, kFlagZ)) p->ext = read_network_exts(r, true);
  Put* put = std::get_if<Put>(&p->body);
  // Comparing the whole byte, not the masked id, proves that no flag is set, so the payload
  // follows at once. A DEL, or a PUT with a timestamp, encoding or extension, goes on to
  // read_push_body. The empty check must come before the peek.
  if (put && !r.empty() && r.peek() == body_id::kPut) {  // a PUT without options, as samples are
    r.u8("body");
    r.set_message("PUT");
    put->timestamp.reset();
    put->encoding.reset();
    put->source.reset();
    put->attachment.reset();
    // The four resets above matter for the same reason as those of ext: the Put may still hold the
    // options of an earlier sample.
    put->payload = r.zbytes("payload", 32);
    return;
  }
  read_push_body(r, p->body);
}

Request read_request(Reader& r, std::uint8_t h) {
  Request q;
  q.id = static_cast<std::uint32_t>(r.zint("request_id", 32));
  q.key = read_key(r, h);
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    // The empty branch is deliberate: take_network_ext has then already stored the extension in
    // q.ext. What it declines is tried against the request's own keys, and the rest goes to
    // unknown_ext.
    if (take_network_ext(r, e, q.ext)) {
    } else if (e.key == kTarget) {
      // A target past the last known value fails the reader, which also ends the loop; the value
      // is stored all the same, so the request is of use only while r.ok().
      if (e.z64 > query_target::kAllComplete) r.fail(Fault::BadValue, "target");
      q.target = e.z64;
    } else if (e.key == kBudget) {
      q.budget = e.z64;
    } else if (e.key == kTimeout) {
      q.timeout_ms = e.z64;
    } else {
      unknown_ext(r, e);
    }
    more = e.more;
  }
  // The query has its own header and extensions, and starts right after the request's last
  // extension.
  q.body = read_query(r);
  return q;
}

Response read_response(Reader& r, std::uint8_t h) {
  Response s;
  s.request_id = static_cast<std::uint32_t>(r.zint("request_id", 32));
  s.key = read_key(r, h);
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    // Starts empty for each extension, so that x holds just what this one carried. A Response has
    // no field for a node id, so an extension that sets one is treated as unknown rather than
    // silently taken.
    NetworkExts x;
    if (e.key == kResponderId) {
      s.responder = read_entity_id(r, e.zbuf);
    } else if (take_network_ext(r, e, x) && !x.node_id) {
      if (x.qos) s.qos = x.qos;
      if (x.timestamp) s.timestamp = x.timestamp;
    } else {
      unknown_ext(r, e);
    }
    more = e.more;
  }
  s.body = read_response_body(r);
  return s;
}

ResponseFinal read_response_final(Reader& r, std::uint8_t h) {
  ResponseFinal f;
  f.request_id = static_cast<std::uint32_t>(r.zint("request_id", 32));
  // Reads the common extensions but keeps only qos and timestamp; a node id is dropped, as
  // ResponseFinal has no field for it.
  const NetworkExts x = read_network_exts(r, has(h, kFlagZ));
  f.qos = x.qos;
  f.timestamp = x.timestamp;
  return f;
}

Interest read_interest(Reader& r, std::uint8_t h) {
  Interest i;
  i.id = static_cast<std::uint32_t>(r.zint("interest_id", 32));
  // The mode sits in bits 5 and 6 of the header, where other messages have flags. The writer
  // shifts it back unmasked, so a mode above 3 would spill into the next bit.
  i.mode = (h >> 5) & 0x03;
  if (i.mode != interest_mode::kFinal) {
    const std::uint8_t o = r.u8("options");
    // Bits 4 to 6 of the options byte describe the key (present, with suffix, sender's mapping)
    // and are kept out of options. 0x31 gives options 0x01 and a key with a suffix in the
    // receiver's mapping.
    i.options = o & static_cast<std::uint8_t>(~0x70);
    if (has(o, 0x10)) i.key = read_wire_expr(r, has(o, 0x20), has(o, 0x40));
  }
  i.ext = read_network_exts(r, has(h, kFlagZ));
  return i;
}

NetworkOam read_oam(Reader& r, std::uint8_t h) {
  NetworkOam o;
  o.id = static_cast<std::uint16_t>(r.zint("id", 16));
  switch (h & ext::kEncMask) {
    case ext::kUnit: break;
    case ext::kZ64: r.zint("body"); break;
    case ext::kZBuf: r.zbytes("body"); break;
    default: r.fail(Fault::BadValue, "encoding"); break;
  }
  read_network_exts(r, has(h, kFlagZ));
  return o;
}

// Visitor over the network messages, the counterpart of the readers above. The header goes out
// first, so each overload has to know before its first byte whether an extension will follow.
struct NetworkWriter {
  Writer& w;
  void operator()(const Declare& d) {
    const std::size_t n = network_ext_count(d.ext);
    w.u8(static_cast<std::uint8_t>(network_id::kDeclare | (d.interest_id ? kFlagI : 0) | (n ? kFlagZ : 0)));
    if (d.interest_id) w.zint(*d.interest_id);
    // The last argument is the number of extensions the caller will add after these; with 0 the
    // last one written here closes the chain.
    write_network_exts(w, d.ext, 0);
    std::visit(DeclarationWriter{w}, d.body);
  }
  void operator()(const Push& p) {
    const std::size_t n = network_ext_count(p.ext);
    w.u8(static_cast<std::uint8_t>(network_id::kPush | key_flags(p.key) | (n ? kFlagZ : 0)));
    write_wire_expr(w, p.key);
    write_network_exts(w, p.ext, 0);
    write_push_body(w, p.body);
  }
  void operator()(const Request& q) {
    // more counts the request's own extensions. It goes to write_network_exts, so that the common
    // ones announce what follows, and is then counted down: with target and timeout set it is 2,
    // target is written with more set, and timeout, at 0, closes the chain.
    std::size_t more = (q.target ? 1 : 0) + (q.budget ? 1 : 0) + (q.timeout_ms ? 1 : 0);
    const std::size_t n = network_ext_count(q.ext) + more;
    w.u8(static_cast<std::uint8_t>(network_id::kRequest | key_flags(q.key) | (n ? kFlagZ : 0)));
    w.zint(q.id);
    write_wire_expr(w, q.key);
    write_network_exts(w, q.ext, more);
    if (q.target) write_z64(w, kTarget, *q.target, --more != 0);
    if (q.budget) write_z64(w, kBudget, *q.budget, --more != 0);
    if (q.timeout_ms) write_z64(w, kTimeout, *q.timeout_ms, --more != 0);
    write_query(w, q.body);
  }
  void operator()(const Response& s) {
    std::size_t more = s.responder ? 1 : 0;
    // Builds the common extensions from the two fields a Response has; the node id stays unset, in
    // line with read_response.
    const NetworkExts x{s.qos, s.timestamp, std::nullopt};
    const std::size_t n = network_ext_count(x) + more;
    w.u8(static_cast<std::uint8_t>(network_id::kResponse | key_flags(s.key) | (n ? kFlagZ : 0)));
    w.zint(s.request_id);
    write_wire_expr(w, s.key);
    write_network_exts(w, x, more);
    if (s.responder) write_entity_id(w, kResponderId, *s.responder, --more != 0);
    write_response_body(w, s.body);
  }
  void operator()(const ResponseFinal& f) {
    const NetworkExts x{f.qos, f.timestamp, std::nullopt};
    w.u8(static_cast<std::uint8_t>(network_id::kResponseFinal | (network_ext_count(x) ? kFlagZ : 0)));
    w.zint(f.request_id);
    write_network_exts(w, x, 0);
  }
  void operator()(const Interest& i) {
    w.u8(static_cast<std::uint8_t>(network_id::kInterest | (i.mode << 5) | (network_ext_count(i.ext) ? kFlagZ : 0)));
    w.zint(i.id);
    // A final interest ends after its id and extensions. Reader and writer must both leave out the
    // options byte here, or everything after it would shift by one.
    if (i.mode != interest_mode::kFinal) {
      // Clears the key bits from the caller's options, so that they are set only from i.key and
      // cannot announce a key that is not written.
      std::uint8_t o = i.options & static_cast<std::uint8_t>(~0x70);
      if (i.key) o |= static_cast<std::uint8_t>(0x10 | (i.key->suffix ? 0x20 : 0) | (i.key->sender_mapping ? 0x40 : 0));
      w.u8(o);
      if (i.key) write_wire_expr(w, *i.key);
    }
    write_network_exts(w, i.ext, 0);
  }
  void operator()(const NetworkOam& o) {
    w.u8(network_id::kOam);
    w.zint(o.id);
  }
};

}  // namespace

// Decodes one message into out. Only a PUSH reuses what out already holds; the other kinds are
// built anew and assigned. An unknown id fails the reader and leaves an empty NetworkOam in out.
void decode_network(Reader& r, NetworkMessage& out) {
  const std::uint8_t h = r.u8("header");
  switch (h & kMidMask) {
    case network_id::kPush:
      r.set_message("PUSH");
      read_push(r, h, out);
      return;
    case network_id::kDeclare: r.set_message("DECLARE"); out = read_declare(r, h); return;
    case network_id::kRequest: r.set_message("REQUEST"); out = read_request(r, h); return;
    case network_id::kResponse: r.set_message("RESPONSE"); out = read_response(r, h); return;
    case network_id::kResponseFinal: r.set_message("RESPONSE_FINAL"); out = read_response_final(r, h); return;
    case network_id::kInterest: r.set_message("INTEREST"); out = read_interest(r, h); return;
    case network_id::kOam: r.set_message("OAM"); out = read_oam(r, h); return;
    default: r.set_message("NETWORK"); r.fail(Fault::BadValue, "header"); out = NetworkOam{}; return;
  }
}

NetworkMessage decode_network(Reader& r) {
  NetworkMessage m;
  decode_network(r, m);
  return m;
}

// Takes the next message of a batch, if there is one. The id is only peeked at, so a byte that
// starts something else stays unread for the caller. False means either the end or a failure, told
// apart by r.ok(); after a failure out may be half filled.
bool detail::next_network_any(Reader& r, NetworkMessage& out) {
  if (r.empty() || !r.ok() || !is_network_id(r.peek())) return false;
  decode_network(r, out);
  return r.ok();
}

// The same walk for callers that want a fresh message each time: a message that fails midway is
// discarded rather than returned in part.
std::optional<NetworkMessage> next_network(Reader& r) {
  if (r.empty() || !r.ok() || !is_network_id(r.peek())) return std::nullopt;
  auto m = decode_network(r);
  if (!r.ok()) return std::nullopt;
  return m;
}

void detail::encode_network_any(Writer& w, const NetworkMessage& m) { std::visit(NetworkWriter{w}, m); }
void encode(Writer& w, const WireExpr& k) { write_wire_expr(w, k); }

const char* name_of(const NetworkMessage& m) {
  // Indexed by the variant's position, so the names must stay in the order of NetworkMessage's
  // alternatives; a new alternative needs its name at the same place.
  static constexpr const char* kNames[] = {"DECLARE", "PUSH", "REQUEST", "RESPONSE", "RESPONSE_FINAL", "INTEREST", "OAM"};
  return kNames[m.index()];
}

}  // namespace zarn::client::zenoh::proto

// Every message type through the encoder and back, and malformed bytes refused with the message,
// the field and the fault.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/client/zenoh/proto/expr_table.hpp"
#include "zarn/client/zenoh/proto/reassembler.hpp"

namespace zarn::client::zenoh::proto {
namespace {

using test::hex;
using test::to_hex;

View v(std::string_view s) { return View::of(s); }
// Builds a distinguishable id whose bytes count up from the seed: zid(0x10, 4) holds 10 11 12 13.
// Sizes under 16 exercise ids shorter than the full length.
Zid zid(std::uint8_t seed, std::uint8_t size = 16) {
  Zid z;
  z.size = size;
  for (std::uint8_t i = 0; i < size; ++i) z.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return z;
}
const Timestamp kStamp{0x1234567890abcdefULL, zid(0x40, 8)};
const SourceInfo kSource{zid(0x10, 4), 7, 300};

// Encodes m, decodes it and encodes the result again. Equality shows that no compared field was
// lost, an empty reader that no byte was left over, and the second encoding that the bytes are
// stable. The decoder is a parameter because network, transport and scouting messages each have
// their own. The first assertion returns from this helper alone, so a failing message does not
// stop the caller's remaining cases.
template <class M, class Decode>
void round_trip(const M& m, Decode decode) {
  Buffer bytes;
  Writer w(bytes);
  encode(w, m);
  Reader r(bytes);
  const M back = decode(r);
  ASSERT_TRUE(r.ok()) << r.error()->to_string() << " in " << to_hex(bytes);
  EXPECT_TRUE(r.empty()) << to_hex(bytes);
  EXPECT_EQ(back, m) << to_hex(bytes);
  Buffer again;
  Writer w2(again);
  encode(w2, back);
  EXPECT_EQ(to_hex(again), to_hex(bytes));
}

// Pairs messages that carry many optional parts with bare ones, so the encoder and decoder must
// agree both when a part is present and when it is absent.
TEST(ZenohCodec, NetworkMessagesRoundTrip) {
  const WireExpr named{1, "/**", true};
  const WireExpr global{0, "demo/example", false};
  const NetworkExts all_exts{0x0d, kStamp, 3};
  const std::vector<NetworkMessage> cases = {
      Push{WireExpr{1, std::nullopt, true}, {}, Put{{}, {}, {}, {}, v("[   0] hello")}},
      Push{global, all_exts,
           Put{kStamp, Encoding{7, v("schema")}, kSource, v("attached"), v("payload")}},
      Push{named, {}, Del{kStamp, kSource, v("a")}},
      Push{global, {0x0d, {}, {}}, Del{}},
      Request{1, global, {0x0d, {}, {}}, query_target::kAll, 5, 10000,
              Query{consolidation::kMonotonic, "a=1;b=2", kSource, QueryBody{Encoding{0, {}}, v("request body")},
                    v("att")}},
      Request{0xffffffff, named, {}, {}, {}, {}, Query{}},
      Response{1, global, 0x0d, kStamp, EntityGlobalId{zid(3), 4},
               Reply{consolidation::kNone, Put{{}, {}, {}, {}, v("Queryable from Pico!")}}},
      Response{2, named, {}, {}, {}, Err{Encoding{3, {}}, kSource, v("busy: try later")}},
      Response{3, global, {}, {}, {}, Reply{{}, Del{}}},
      ResponseFinal{1, {}, {}},
      ResponseFinal{9, 0x0d, kStamp},
      Interest{1, interest_mode::kCurrent, interest_option::kKeyExprs | interest_option::kTokens,
               WireExpr{0, "group1/**", true}, {}},
      Interest{2, interest_mode::kCurrentFuture, interest_option::kSubscribers | interest_option::kAggregate,
               std::nullopt, all_exts},
      Interest{3, interest_mode::kFinal, 0, std::nullopt, {}},
      Declare{0, {}, DeclareKeyExpr{1, WireExpr{0, "demo", false}}},
      Declare{{}, all_exts, UndeclareKeyExpr{1}},
      Declare{{}, {}, DeclareSubscriber{1, named}},
      Declare{{}, {}, UndeclareSubscriber{1, named}},
      Declare{{}, {}, UndeclareSubscriber{2, std::nullopt}},
      Declare{5, {}, DeclareQueryable{1, WireExpr{1, std::nullopt, true}, QueryableInfo{true, 2}}},
      Declare{{}, {}, DeclareQueryable{2, global, std::nullopt}},
      Declare{{}, {}, UndeclareQueryable{1, global}},
      Declare{{}, {}, DeclareToken{1, WireExpr{1, std::nullopt, true}}},
      Declare{{}, {}, UndeclareToken{1, WireExpr{1, "x", true}}},
      Declare{0, {}, DeclareFinal{}},
      NetworkOam{1},
  };
  for (const auto& m : cases) {
    // A failure is reported at a line inside round_trip, the same for every case; the trace adds
    // which message it was.
    SCOPED_TRACE(name_of(m));
    round_trip(m, [](Reader& r) { return decode_network(r); });
  }
}

TEST(ZenohCodec, TransportAndScoutingMessagesRoundTrip) {
  // Sets every INIT extension at once, so each has to be found after the ones before it. The INIT
  // cases in the list also cover a message with none.
  const InitExts every_init{true, 1, v("shm"), v("auth"), v("ml"), true, true, 1, v("region")};
  const std::vector<TransportMessage> cases = {
      Init{false, kProtocolVersion, WhatAmI::Peer, zid(0x61), InitSizes{Resolution{0x0a}, 2048}, {}, {false, {}, {}, {}, {}, false, false, 1, {}}},
      Init{false, kProtocolVersion, WhatAmI::Router, zid(1, 1), std::nullopt, {}, {}},
      Init{true, kProtocolVersion, WhatAmI::Client, zid(9, 5), InitSizes{Resolution{0x00}, 512}, v("cookie bytes"), every_init},
      Open{false, 10000, 0, v("cookie"), {}},
      Open{false, 2500, 0xfffffff0, {}, {true, 5, v("auth"), v("challenge"), true, true, 3}},
      Open{true, 3000, 17, {}, {true, {}, {}, View{}, true, false, {}}},
      Close{close_reason::kExpired, true},
      Close{close_reason::kInvalid, false},
      KeepAlive{},
      Fragment{true, true, 5, std::nullopt, true, false, v("first piece")},
      Fragment{false, false, 6, 0x0d, false, true, v("")},
      Join{kProtocolVersion, WhatAmI::Peer, zid(2), InitSizes{Resolution{0x05}, 8192}, 2000, 7, 9},
      TransportOam{1},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(name_of(m));
    round_trip(m, [](Reader& r) { return decode_transport(r); });
  }
  // Scouting messages have a decoder of their own and so do not fit in the list above. HELLO is
  // tried both without locators and with two, SCOUT both with and without a zid.
  for (const ScoutingMessage& m : {ScoutingMessage{Scout{}}, ScoutingMessage{Scout{kProtocolVersion, 0b100, zid(5, 3)}},
                                   ScoutingMessage{Hello{kProtocolVersion, WhatAmI::Router, zid(4), {}}},
                                   ScoutingMessage{Hello{kProtocolVersion, WhatAmI::Peer, zid(4, 2),
                                                         {"tcp/127.0.0.1:7447", "udp/127.0.0.1:7447"}}}}) {
    round_trip(m, [](Reader& r) { return decode_scouting(r); });
  }
}

// Decoding a frame yields its header fields and leaves the reader at the first carried message.
// The caller then pulls messages with next_network until it gives none, and goes back to
// decode_transport for whatever follows in the same batch.
TEST(ZenohCodec, FrameCarriesNetworkMessagesUpToTheNextTransportMessage) {
  Buffer b;
  Writer w(b);
  Buffer body;
  Writer bw(body);
  encode(bw, NetworkMessage{Push{WireExpr{1, {}, true}, {}, Put{{}, {}, {}, {}, v("one")}}});
  encode(bw, NetworkMessage{Declare{{}, {}, DeclareFinal{}}});
  // 0xffffffff is the largest 32-bit sequence number, so a narrower field or a signed conversion
  // would show.
  encode(w, TransportMessage{Frame{true, 0xffffffff, 0x0d, body}});
  encode(w, TransportMessage{KeepAlive{}});
  Reader r(b);
  const auto t = decode_transport(r);
  ASSERT_TRUE(r.ok());
  const auto& f = std::get<Frame>(t);
  EXPECT_EQ(f.sn, 0xffffffffu);
  EXPECT_EQ(f.qos, 0x0du);
  auto first = next_network(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Put>(std::get<Push>(*first).body).payload.text(), "one");
  ASSERT_TRUE(next_network(r));
  // No value here means that the next byte starts no network message. It must be left unread and
  // set no fault, or the KeepAlive below could not be decoded.
  EXPECT_FALSE(next_network(r));
  EXPECT_TRUE(std::holds_alternative<KeepAlive>(decode_transport(r)));
  EXPECT_TRUE(r.ok() && r.empty());
}

// Each byte gives seven bits, lowest group first, and its high bit says that another byte follows.
// 90 4e is 0x10 + (0x4e << 7) = 16 + 9984 = 10000. Eight such bytes cover 56 bits and the ninth
// gives all eight of its own, which makes 64.
TEST(ZenohCodec, IntegersTakeAtMostNineBytes) {
  struct Case {
    const char* bytes;
    std::uint64_t value;
  };
  for (const auto& c : {Case{"00", 0}, Case{"7f", 127}, Case{"80 01", 128}, Case{"90 4e", 10000},
                        Case{"ff ff ff ff ff ff ff ff ff", UINT64_MAX},
                        Case{"80 80 80 80 80 80 80 80 01", 1ULL << 56}}) {
    const Buffer b = hex(c.bytes);
    Reader r(b);
    EXPECT_EQ(r.zint("n"), c.value) << c.bytes;
    EXPECT_TRUE(r.ok() && r.empty()) << c.bytes;
    Buffer out;
    Writer w(out);
    w.zint(c.value);
    // zint_len has to agree with what the writer really emits, for each of these values.
    EXPECT_EQ(out.size(), zint_len(c.value));
    // For 2^56 only the length is compared, not the bytes.
    if (c.value != (1ULL << 56)) {
      EXPECT_EQ(to_hex(out), to_hex(b));
    }
  }
  // The ninth byte's high bit is a value bit: a tenth byte is the next field.
  const Buffer b = hex("ff ff ff ff ff ff ff ff ff 05");
  Reader r(b);
  EXPECT_EQ(r.zint("n"), UINT64_MAX);
  EXPECT_EQ(r.u8("next"), 5);
}

// Each case names the exact fault, message and field expected, so a decoder that refuses the bytes
// for some other reason also fails.
TEST(ZenohCodec, MalformedBytesAreRefusedWithMessageAndField) {
  struct Case {
    const char* what;
    const char* bytes;
    CodecError error;
  };
  // The bounds are tested one past the limit. 80 80 04 is 4 << 14 = 65536, the first value too
  // large for 16 bits, and 80 80 80 80 10 is 16 << 28 = 2^32, the first too large for 32. A length
  // is held against the bytes that remain: the PUT payload claims 0x10 = 16 with three left.
  // Truncated means that the bytes ran out inside a field, PastBatch that a length was read but
  // reaches beyond the end.
  const Case network[] = {
      {"truncated integer", "1d 80", {Fault::Truncated, "PUSH", "key_scope"}},
      {"integer past its 16-bit field", "1d 80 80 04 01 00", {Fault::PastBound, "PUSH", "key_scope"}},
      {"integer past its 32-bit field", "1c 80 80 80 80 10 00 03", {Fault::PastBound, "REQUEST", "request_id"}},
      {"payload length past the batch", "1d 01 01 10 61 62 63", {Fault::PastBatch, "PUT", "payload"}},
      {"suffix length past the batch", "3d 00 ff 01 61", {Fault::PastBatch, "PUSH", "key_suffix"}},
      {"extension length past the batch", "9d 01 42 09 00 01", {Fault::PastBatch, "PUSH", "extension"}},
      {"unknown mandatory extension", "9d 01 3e 05 01 00", {Fault::UnknownMandatoryExtension, "PUSH", "extension"}},
      {"unknown mandatory extension in a body", "1d 01 81 1e 01 00", {Fault::UnknownMandatoryExtension, "PUT", "extension"}},
      {"shared memory we do not map", "1d 01 81 12 00", {Fault::UnknownMandatoryExtension, "PUT", "extension"}},
      {"reserved extension encoding", "9d 01 61 01 00", {Fault::BadValue, "PUSH", "extension"}},
      {"unknown body", "1d 01 07", {Fault::BadValue, "PUSH", "body"}},
      {"unknown declaration", "1e 11 01", {Fault::BadValue, "DECLARE", "declaration"}},
      {"query target out of range", "9c 01 00 34 07 03", {Fault::BadValue, "REQUEST", "target"}},
      {"timestamp inside its extension cut short", "9d 01 42 02 05 07 01 00", {Fault::Truncated, "PUSH", "timestamp_id"}},
      {"source info cut short", "1d 01 81 41 02 f0 01 00", {Fault::Truncated, "PUT", "source_info"}},
      {"truncated declaration id", "1e 02", {Fault::Truncated, "DECLARE_SUBSCRIBER", "subscriber_id"}},
  };
  for (const auto& c : network) {
    const Buffer b = hex(c.bytes);
    Reader r(b);
    // The returned message is ignored: a fault is kept in the reader, so callers must ask the
    // reader before they use the result.
    decode_network(r);
    // Ends the whole test if a case decodes without fault, because the next line dereferences the
    // error.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(*r.error(), c.error) << c.what << ": " << r.error()->to_string();
  }
  // An OPEN can give its lease in seconds while a lease past 64 bits of milliseconds is refused:
  // the largest 64-bit count of seconds times 1000 does not fit, and must be reported instead of
  // wrapping to a short lease.
  const Case transport[] = {
      {"reserved whatami", "01 09 03 01", {Fault::BadValue, "INIT", "whatami"}},
      {"zid cut short", "01 09 f1 01 02", {Fault::Truncated, "INIT", "zid"}},
      {"cookie past the batch", "21 09 01 01 08 61", {Fault::PastBatch, "INIT", "cookie"}},
      {"unknown mandatory INIT extension", "81 09 01 01 19", {Fault::UnknownMandatoryExtension, "INIT", "extension"}},
      {"lease in seconds past 64 bits of milliseconds", "42 ff ff ff ff ff ff ff ff ff 00 00", {Fault::PastBound, "OPEN", "lease"}},
      {"truncated frame sequence number", "25 80 80", {Fault::Truncated, "FRAME", "sn"}},
      {"unknown transport message", "08", {Fault::BadValue, "TRANSPORT", "header"}},
  };
  for (const auto& c : transport) {
    const Buffer b = hex(c.bytes);
    Reader r(b);
    decode_transport(r);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(*r.error(), c.error) << c.what << ": " << r.error()->to_string();
  }
  // The text is message, dot, field, colon and then the wording of the fault.
  EXPECT_EQ((CodecError{Fault::PastBatch, "PUT", "payload"}.to_string()), "PUT.payload: length past the batch");
}

// A subscriber decodes each sample into the message that held the last one: whatever that held,
// the result and any fault are those of decoding the bytes afresh.
TEST(ZenohCodec, SamplesDecodedInPlaceMatchAFreshDecode) {
  // Has every optional part filled, so a part that decoding in place forgets to clear shows up as
  // a difference from the fresh result.
  const NetworkMessage full = Push{WireExpr{0, "demo/example", true}, {0x0d, kStamp, 3},
                                   Put{kStamp, Encoding{7, v("schema")}, kSource, v("attached"), v("old")}};
  // Has the same bare shape as most of the samples below, so here little but the key and the
  // payload has to change.
  const NetworkMessage plain = Push{WireExpr{1, std::nullopt, true}, {}, Put{{}, {}, {}, {}, v("old")}};
  // The length c8 01 is 0x48 + (1 << 7) = 200, a length of two bytes, matched by the 200 payload
  // bytes appended next.
  Buffer long_bytes = hex("1d 01 01 c8 01");
  long_bytes.resize(long_bytes.size() + 200, 0x61);
  // Mixes plain samples, scopes of one to three bytes, a key suffix, an extension, a delete, and
  // bytes that are cut short or refused. Good and bad input both matter, since the two decoders
  // must also agree on failure.
  const Buffer cases[] = {
      hex("1d 01 01 03 61 62 63"), hex("5d 01 01 03 61 62 63"), hex("1d 01 01 00"), hex("1d 80 00 01 00"),
      hex("1d 80 80 01 01 00"), long_bytes, hex("3d 00 03 61 62 63 01 01 7a"), hex("9d 01 11 0d 01 01 61"),
      hex("1d 01 02 00"), hex("1d 80"), hex("1d 80 80 04 01 00"), hex("1d 01 01 10 61 62 63"), hex("1d 01 01 80"),
      hex("1d 01 07"), hex("1d 01 81 12 00"), hex("1d 01"),
  };
  for (const NetworkMessage& held : {full, plain}) {
    for (const Buffer& b : cases) {
      Reader fresh(b);
      const NetworkMessage want = decode_network(fresh);
      // Copied anew for each case, so that every decode starts from the held message and not from
      // the previous case's result.
      NetworkMessage out = held;
      Reader r(b);
      // This overload reports by its return value whether a message was decoded. False alone does
      // not tell the end of the messages from a fault; the reader's error does.
      EXPECT_EQ(next_network(r, out), fresh.ok()) << to_hex(b);
      EXPECT_EQ(r.error(), fresh.error()) << to_hex(b);
      // Both decoders must stop at the same byte, or the next message of a frame would be read
      // from the wrong place.
      EXPECT_EQ(r.remaining(), fresh.remaining()) << to_hex(b);
      EXPECT_EQ(r.message(), std::string_view(fresh.message())) << to_hex(b);
      // After a fault the content of out is not compared, so nothing may rely on what it then
      // holds.
      if (fresh.ok()) {
        EXPECT_EQ(out, want) << to_hex(b);
      }
    }
  }
}

// The inline writer of the plain sample against the full encoder, into both kinds of buffer: the
// same bytes for every plain sample (scopes and lengths of one byte and more, suffixes, payloads
// around the sizes copied inline), and nothing written for any other message.
TEST(ZenohCodec, PlainSamplesWrittenInlineMatchTheFullEncoder) {
  // At 200 bytes the suffix needs a two-byte length.
  const std::string long_suffix(200, 'k');
  std::vector<std::string> payloads;
  // The sizes sit just below, at and above 16, 32 and 64. A length of 127 takes one byte and 128
  // takes two, while 20000 is past 16383 and takes three.
  for (const std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 127, 128, 300, 20000}) {
    std::string p(n, ' ');
    // The pattern repeats every 26 bytes, so a block copied from an offset wrong by 16, 32 or 64
    // gives different letters; one repeated letter would hide that.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
    payloads.push_back(p);
  }
  std::vector<NetworkMessage> plain;
  // Scopes 127 and 128 lie on either side of the step from one byte to two, and 65535 is the
  // largest 16-bit scope. An empty suffix and no suffix are both here, as they are different keys
  // to the encoder.
  for (const WireExpr& k : {WireExpr{1, std::nullopt, true}, WireExpr{0, "demo/example", false},
                            WireExpr{127, "", true}, WireExpr{128, std::nullopt, false},
                            WireExpr{65535, std::string_view(long_suffix), true}}) {
    // Five keys with sixteen payloads give 80 messages.
    for (const std::string& p : payloads) plain.push_back(Push{k, {}, Put{{}, {}, {}, {}, v(p)}});
  }
  const WireExpr key{1, std::nullopt, true};
  // The first seven each add one optional part to an otherwise plain sample, so each condition for
  // the inline path is tested alone. The last two have another body and another message type.
  const std::vector<NetworkMessage> others = {
      Push{key, {0x0d, {}, {}}, Put{{}, {}, {}, {}, v("qos")}},
      Push{key, {{}, kStamp, {}}, Put{{}, {}, {}, {}, v("stamped")}},
      Push{key, {{}, {}, 3}, Put{{}, {}, {}, {}, v("node")}},
      Push{key, {}, Put{kStamp, {}, {}, {}, v("put stamp")}},
      Push{key, {}, Put{{}, Encoding{7, {}}, {}, {}, v("encoded")}},
      Push{key, {}, Put{{}, {}, kSource, {}, v("sourced")}},
      Push{key, {}, Put{{}, {}, {}, v("att"), v("attached")}},
      Push{key, {}, Del{}},
      ResponseFinal{1, {}, {}},
  };
  for (const NetworkMessage& m : plain) {
    Buffer full;
    Writer fw(full);
    // Calls the full encoder by name, so the expected bytes do not come from the writer under
    // test.
    detail::encode_network_any(fw, m);
    Buffer fast;
    Writer w(fast);
    ASSERT_TRUE(detail::put_plain_push(w, m));
    EXPECT_EQ(to_hex(fast), to_hex(full));
    WriteBuffer raw;
    Writer rw(raw);
    raw.extend(3)[0] = 0xaa;  // behind bytes already there
    ASSERT_TRUE(detail::put_plain_push(rw, m));
    // Skips the three bytes reserved above; only the first of them was set, and none belongs to
    // the message.
    EXPECT_EQ(to_hex(Buffer(raw.data() + 3, raw.data() + raw.size())), to_hex(full));
    Reader r(fast);
    // Decoding back guards against both writers agreeing on the same wrong bytes.
    EXPECT_EQ(decode_network(r), m);
    EXPECT_TRUE(r.ok() && r.empty());
  }
  for (const NetworkMessage& m : others) {
    Buffer out;
    Writer w(out);
    EXPECT_FALSE(detail::put_plain_push(w, m)) << name_of(m);
    // A refusal has to leave the buffer untouched, so that a caller can turn to the full encoder
    // without first removing a half-written message.
    EXPECT_TRUE(out.empty()) << name_of(m);
  }
}

TEST(ZenohCodec, UnknownOptionalExtensionsAreSkipped) {
  // PUSH with an unknown optional integer extension and an unknown optional byte-string one.
  const Buffer b = hex("9d 01 ae 05 4d 02 61 62 01 02 68 69");
  // After the scope come an integer extension with the value 5 and a byte string of two bytes. The
  // reader does not know either one, yet must work out its length from its encoding to reach the
  // PUT body. A mandatory extension would instead be refused, as tested above.
  Reader r(b);
  const auto m = decode_network(r);
  ASSERT_TRUE(r.ok()) << r.error()->to_string();
  EXPECT_EQ(std::get<Put>(std::get<Push>(m).body).payload.text(), "hi");
}

// Each side numbers its own declarations, so id 1 can stand for two keys at once. The flag in a
// WireExpr picks the table: true means the sender's, false the receiver's. A received key with
// true is thus looked up among the remote ids, and a sent key with true among the local ones.
TEST(ZenohCodec, KeyTablesResolveEachDirectionsScopes) {
  ExprTable t;
  ASSERT_TRUE(t.declare(ExprTable::Side::Remote, 1, WireExpr{0, "demo", false}));
  // A declaration may build on an earlier one from the same side: id 2 becomes "demo" +
  // "/example", although its flag is false.
  ASSERT_TRUE(t.declare(ExprTable::Side::Remote, 2, WireExpr{1, "/example", false}));
  ASSERT_TRUE(t.declare(ExprTable::Side::Local, 1, WireExpr{0, "mine", false}));
  EXPECT_EQ(t.received(WireExpr{2, "/**", true}, "PUSH")->text(), "demo/example/**");
  EXPECT_EQ(t.received(WireExpr{1, std::nullopt, false}, "PUSH")->text(), "mine");
  EXPECT_EQ(t.sent(WireExpr{1, "/x", true}, "PUSH")->text(), "mine/x");
  EXPECT_EQ(t.sent(WireExpr{1, std::nullopt, false}, "PUSH")->text(), "demo");
  // Scope 0 refers to no declaration, so the suffix is the whole key.
  EXPECT_EQ(t.received(WireExpr{0, "a/b", true}, "PUSH")->text(), "a/b");
  // The message name passed in ends up in the error, which lets the caller report where an unknown
  // id was used.
  EXPECT_EQ(t.received(WireExpr{3, std::nullopt, true}, "PUSH").error(), (CodecError{Fault::BadValue, "PUSH", "key_scope"}));
  t.undeclare(ExprTable::Side::Remote, 1);
  EXPECT_FALSE(t.received(WireExpr{1, std::nullopt, true}, "PUSH"));
  EXPECT_TRUE(t.received(WireExpr{2, std::nullopt, true}, "PUSH"));  // resolved when declared
  // Id 0 cannot be declared, because as a scope it already means that there is no prefix.
  EXPECT_EQ(t.declare(ExprTable::Side::Remote, 0, WireExpr{0, "x", false}).error().field, std::string_view("expr_id"));
  // A peer cannot make the table grow without bound: in bytes, and in entries.
  const std::string big(ExprTable::kMaxRemoteBytes / 16, 'k');
  std::uint16_t id = 10;
  std::expected<void, CodecError> last;
  // The id advances only after a success, so it ends at the first one refused. The bound of 40
  // stops the loop if no limit takes effect, and the assertion below then fails.
  for (; id < 40 && (last = t.declare(ExprTable::Side::Remote, id, WireExpr{0, big, false})); ++id) {
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().fault, Fault::PastBound);
  // Sixteen keys of this size would use up the limit alone, but id 2 still holds "demo/example".
  // Ids 10 to 24 therefore fit, and 25 is refused.
  EXPECT_EQ(id, 10 + 15);  // what is declared already counts too
  ExprTable many;
  std::uint16_t n = 1;
  while (many.declare(ExprTable::Side::Remote, n, WireExpr{0, "k" + std::to_string(n), false})) ++n;
  // Counting starts at 1, so stopping one past the limit means that exactly kMaxRemoteExprs
  // entries were accepted.
  EXPECT_EQ(n, ExprTable::kMaxRemoteExprs + 1);
  // The table is full here, yet replacing an id that it holds adds no entry.
  EXPECT_TRUE(many.declare(ExprTable::Side::Remote, 1, WireExpr{0, "again", false})) << "a declared id may be declared anew";
}

TEST(ZenohCodec, ReassemblyJoinsPiecesAndRefusesAContinuationWithoutStart) {
  Reassembler marked;
  // All pieces carry sequence number 0 and still join, so push itself does not check the
  // numbering; it goes by the first, more and drop marks.
  auto piece = [](bool first, bool more, std::string_view s) {
    return Fragment{true, more, 0, std::nullopt, first, false, View::of(s)};
  };
  // The refused piece is not kept: the message started on the next line joins without it.
  EXPECT_EQ(marked.push(piece(false, true, "lost start")).error(),
            (CodecError{Fault::FragmentWithoutStart, "FRAGMENT", "sn"}));
  // The result has two layers: the outer one holds a fault, the inner one stays empty until the
  // last piece completes the message.
  EXPECT_FALSE(*marked.push(piece(true, true, "ab")));
  EXPECT_FALSE(*marked.push(piece(false, true, "cd")));
  EXPECT_EQ((*marked.push(piece(false, false, "e")))->text(), "abcde");
  // A new first piece abandons an unfinished message; a drop mark ends one.
  EXPECT_FALSE(*marked.push(piece(true, true, "old")));
  // A piece can be first and last at once. "old" is discarded without an error and does not appear
  // in the result.
  EXPECT_EQ((*marked.push(piece(true, false, "new")))->text(), "new");
  EXPECT_FALSE(*marked.push(piece(true, true, "x")));
  // A dropped message gives neither a fault nor a payload, and the reassembler is ready for the
  // next start.
  EXPECT_FALSE(*marked.push(Fragment{true, false, 0, std::nullopt, false, true, {}}));
  EXPECT_FALSE(marked.active());
  // Peers without marks start a message with whatever piece comes first.
  Reassembler unmarked(false);
  // With marks turned off, the same opening piece that was refused above as a continuation starts
  // a message.
  EXPECT_FALSE(*unmarked.push(piece(false, true, "a")));
  EXPECT_EQ((*unmarked.push(piece(false, false, "b")))->text(), "ab");
  // The cap.
  Reassembler capped(true, 4);
  EXPECT_FALSE(*capped.push(piece(true, true, "abc")));
  // Three bytes are held and two more would make five, over the cap of four. The pieces held so
  // far are let go too, so a refused message does not keep its memory.
  EXPECT_EQ(capped.push(piece(false, false, "de")).error().fault, Fault::PastReassemblyCap);
  EXPECT_FALSE(capped.active());
}

}  // namespace
}  // namespace zarn::client::zenoh::proto

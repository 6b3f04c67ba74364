// Whatever bytes a Zenoh peer sends, the decoder and the reassembler return messages or a fault,
// read nothing past their input, and every message they return goes through the encoder and back
// unchanged; both writers and the inline sample writer give the same bytes, and a batch's messages
// sent again through a transmit queue (batched, fragmented) come out of the receiving channels as
// they went in. Inputs are read three ways: as a stream link's bytes (a session's handshake, then its
// channels), as one batch, and as a scouting datagram.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/client/zenoh/proto/expr_table.hpp"
#include "zarn/client/zenoh/transport/channels.hpp"

namespace {

using namespace zarn::client::zenoh;
using namespace zarn::client::zenoh::proto;

template <class M, class Decode>
void same_after_encoding(const M& m, Decode decode) {
  Buffer b;
  Writer w(b);
  encode(w, m);
  Reader r(b);
  const M back = decode(r);
  if (!r.ok() || !(back == m)) std::abort();
}

void check(const NetworkMessage& m, ExprTable& keys) {
  same_after_encoding(m, [](Reader& r) { return decode_network(r); });
  Buffer full;
  Writer fw(full);
  detail::encode_network_any(fw, m);
  WriteBuffer fast;
  Writer w(fast);
  encode(w, m);
  if (!(fast.view() == View(full))) std::abort();
  if (const auto* d = std::get_if<Declare>(&m)) {
    if (const auto* k = std::get_if<DeclareKeyExpr>(&d->body)) (void)keys.declare(ExprTable::Side::Remote, k->id, k->key);
    if (const auto* u = std::get_if<UndeclareKeyExpr>(&d->body)) keys.undeclare(ExprTable::Side::Remote, u->id);
  } else if (const auto* p = std::get_if<Push>(&m)) {
    (void)keys.received(p->key, "PUSH");
  }
}

void as_stream(View in) {
  StreamBatches batches(in);
  ExprTable keys;
  transport::SnSpace space{32};
  std::optional<transport::RxChannels> rx;
  bool marks = false;
  const transport::RxChannels::Deliver deliver = [&keys](const NetworkMessage& m, bool) { check(m, keys); };
  while (auto b = batches.next()) {
    if (!rx) {
      // The handshake: INIT gives the resolution and the peer's patch, OPEN its first sequence number.
      Reader r(*b);
      const auto t = decode_transport(r);
      if (!r.ok()) return;
      if (const auto* init = std::get_if<Init>(&t)) {
        if (init->sizes) space = transport::SnSpace{init->sizes->resolution.frame_sn_bits()};
        marks = init->ext.patch.value_or(0) >= 1;
      } else if (const auto* open = std::get_if<Open>(&t)) {
        rx.emplace(space, open->initial_sn, marks);
      } else {
        rx.emplace(space, 0, marks);
      }
      if (!rx) continue;
      if (std::holds_alternative<Open>(t)) continue;
    }
    const auto r = rx->batch(*b, deliver);
    if (r.error || r.close) return;
  }
}

// The messages through a transmit queue of small batches, half of them on each channel, and back.
void through_queue(const std::vector<NetworkMessage>& sent) {
  transport::TxQueue tx(96, transport::SnSpace{8}, 250, true);
  for (std::size_t i = 0; i < sent.size(); ++i) tx.push(sent[i], i % 2 == 0);
  WriteBuffer out;
  tx.take(out);
  transport::RxChannels rx(transport::SnSpace{8}, 250, true);
  std::size_t got = 0;
  const transport::RxChannels::Deliver deliver = [&](const NetworkMessage& m, bool reliable) {
    if (got >= sent.size() || !(m == sent[got]) || reliable != (got % 2 == 0)) std::abort();
    ++got;
  };
  StreamBatches batches(out.view());
  while (auto b = batches.next()) {
    const auto r = rx.batch(*b, deliver);
    if (r.error || r.close) std::abort();
  }
  if (batches.truncated() || got != sent.size()) std::abort();
}

void as_batch(View in) {
  Reader r(in);
  ExprTable keys;
  std::vector<NetworkMessage> seen;
  while (r.ok() && !r.empty()) {
    const auto t = decode_transport(r);
    if (!r.ok()) break;
    same_after_encoding(t, [](Reader& x) { return decode_transport(x); });
    if (std::holds_alternative<Frame>(t)) {
      while (auto n = next_network(r)) {
        check(*n, keys);
        seen.push_back(std::move(*n));
      }
    }
  }
  through_queue(seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const View in(data, size);
  as_stream(in);
  as_batch(in);
  Reader r(in);
  const auto s = decode_scouting(r);
  if (r.ok()) same_after_encoding(s, [](Reader& x) { return decode_scouting(x); });
  return 0;
}

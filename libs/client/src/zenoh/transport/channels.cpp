#include "zarn/client/zenoh/transport/channels.hpp"

#include "zarn/client/zenoh/proto/batch.hpp"

namespace zarn::client::zenoh::transport {

using namespace proto;

namespace {
// The most a FRAGMENT header takes: the header, a 64-bit sn, the first mark.
constexpr std::size_t kFragmentHeaderMax = 1 + 9 + 1;
}  // namespace

TxQueue::TxQueue(std::uint16_t batch_size, SnSpace sn, std::uint64_t initial_sn, bool first_marks)
    : batch_size_(batch_size), space_(sn), sn_{initial_sn & sn.mask(), initial_sn & sn.mask()}, marks_(first_marks) {}

void TxQueue::open_batch() {
  start_ = begin_stream_batch(pending_);
  open_ = true;
  frame_.reset();
}

void TxQueue::close_batch() {
  if (!open_) return;
  end_stream_batch(pending_, start_);
  open_ = false;
  frame_.reset();
}

void TxQueue::push(const NetworkMessage& m, bool reliable) {
  scratch_.clear();
  Writer sw(scratch_);
  encode(sw, m);
  const std::size_t n = scratch_.size();
  if (frame_ == reliable && open_length() + n <= batch_size_) {
    pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
    return;
  }
  std::uint64_t& sn = sn_[reliable ? 1 : 0];
  const std::size_t header = 1 + zint_len(sn);
  if (header + n > batch_size_) {
    fragment(reliable);
    return;
  }
  if (!open_ || open_length() + header + n > batch_size_) {
    close_batch();
    open_batch();
  }
  Writer w(pending_);
  encode(w, TransportMessage{Frame{reliable, sn, std::nullopt, {}}});
  sn = space_.next(sn);
  pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
  frame_ = reliable;
}

// The message in scratch_, in pieces that each fill a batch of their own.
void TxQueue::fragment(bool reliable) {
  close_batch();
  std::uint64_t& sn = sn_[reliable ? 1 : 0];
  const std::size_t room = batch_size_ - kFragmentHeaderMax;
  for (std::size_t at = 0; at < scratch_.size();) {
    const std::size_t piece = std::min(room, scratch_.size() - at);
    open_batch();
    Writer w(pending_);
    const bool more = at + piece < scratch_.size();
    encode(w, TransportMessage{Fragment{reliable, more, sn, std::nullopt, marks_ && at == 0, false,
                                        View(scratch_.data() + at, piece)}});
    sn = space_.next(sn);
    close_batch();
    at += piece;
  }
}

void TxQueue::push(const TransportMessage& m) {
  scratch_.clear();
  Writer sw(scratch_);
  encode(sw, m);
  if (!open_ || open_length() + scratch_.size() > batch_size_) {
    close_batch();
    open_batch();
  }
  pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
  frame_.reset();
}

void TxQueue::take(Buffer& out) {
  close_batch();
  out.clear();
  out.swap(pending_);
}

RxChannels::RxChannels(SnSpace sn, std::uint64_t initial_sn, bool peer_marks)
    : space_(sn),
      expected_reliable_(initial_sn & sn.mask()),
      last_best_effort_((initial_sn - 1) & sn.mask()),
      joined_{Reassembler(peer_marks), Reassembler(peer_marks)} {}

bool RxChannels::accept(bool reliable, std::uint64_t sn, const char* message, std::optional<CodecError>& error) {
  if (sn > space_.mask()) {
    error = CodecError{Fault::PastBound, message, "sn"};
    return false;
  }
  if (reliable) {
    // Some peers number both channels from one counter: what the best-effort channel took is no gap.
    const bool continues = sn == expected_reliable_ ||
                           (best_effort_since_reliable_ && sn == space_.next(last_best_effort_) &&
                            space_.newer(sn, expected_reliable_));
    if (!continues) {
      error = CodecError{Fault::ReliableGap, message, "sn"};
      return false;
    }
    expected_reliable_ = space_.next(sn);
    best_effort_since_reliable_ = false;
    return true;
  }
  // Best effort: what is late or repeated is dropped, what was lost is lost.
  if (!space_.newer(sn, last_best_effort_)) return false;
  last_best_effort_ = sn;
  best_effort_since_reliable_ = true;
  return true;
}

RxResult RxChannels::batch(View b, const Deliver& deliver) {
  RxResult out;
  Reader r(b);
  while (r.ok() && !r.empty()) {
    const TransportMessage t = decode_transport(r);
    if (!r.ok()) break;
    if (const auto* f = std::get_if<Frame>(&t)) {
      if (!accept(f->reliable, f->sn, "FRAME", out.error)) {
        if (out.error) return out;
        while (next_network(r)) {
        }
        continue;
      }
      while (next_network(r, message_)) deliver(message_, f->reliable);
    } else if (const auto* g = std::get_if<Fragment>(&t)) {
      const int ch = g->reliable ? 1 : 0;
      if (!accept(g->reliable, g->sn, "FRAGMENT", out.error)) {
        if (out.error) return out;
        continue;
      }
      // A piece missing in between: what was joined so far cannot be completed.
      if (last_piece_[ch] && g->sn != space_.next(*last_piece_[ch])) joined_[ch].reset();
      last_piece_[ch] = g->sn;
      auto whole = joined_[ch].push(*g);
      if (!whole) {
        if (g->reliable || whole.error().fault == Fault::PastReassemblyCap) {
          out.error = whole.error();
          return out;
        }
        continue;  // a best-effort message whose start was lost
      }
      if (*whole) {
        Reader jr(**whole);
        decode_network(jr, message_);
        if (!jr.ok()) {
          out.error = *jr.error();
          return out;
        }
        deliver(message_, g->reliable);
      }
    } else if (const auto* c = std::get_if<Close>(&t)) {
      out.close = *c;
      return out;
    } else if (std::holds_alternative<Init>(t) || std::holds_alternative<Open>(t)) {
      out.error = CodecError{Fault::Unexpected, name_of(t), ""};
      return out;
    }
    // KEEP_ALIVE says only that the peer is there; JOIN and OAM are not for this transport.
  }
  if (!r.ok()) out.error = *r.error();
  return out;
}

}  // namespace zarn::client::zenoh::transport

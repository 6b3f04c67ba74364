#include "zarn/client/zenoh/transport/channels.hpp"

#include <cstring>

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
  pending_.extend(kStreamPrefix);
  start_ = pending_.size();
  open_ = true;
  frame_.reset();
}

void TxQueue::close_batch(std::size_t end) {
  if (!open_) return;
  put_stream_prefix(pending_.data() + start_ - kStreamPrefix, end - start_);
  open_ = false;
  frame_.reset();
}

// The bytes from `at` to the end are one message just written; head goes before it, in the open
// batch while both fit there, else at the start of a new batch.
void TxQueue::place_before(std::size_t at, View head) {
  const std::size_t n = pending_.size() - at;
  const bool fits = open_ && at - start_ + head.size() + n <= batch_size_;
  if (!fits) close_batch(at);
  std::uint8_t* gap = pending_.open_gap(at, head.size() + (fits ? 0 : kStreamPrefix));
  if (!fits) {
    gap += kStreamPrefix;
    start_ = at + kStreamPrefix;
    open_ = true;
  }
  if (!head.empty()) std::memcpy(gap, head.data(), head.size());
}

void TxQueue::push(const NetworkMessage& m, bool reliable) {
  // Written where it goes if it joins the open FRAME, which is what most samples do; otherwise
  // what must go before it (a FRAME's header, a new batch's length) is placed after.
  const std::size_t at = pending_.size();
  Writer w(pending_);
  encode(w, m);
  frame_from(at, reliable);
}

void TxQueue::push_encoded(View m, bool reliable) {
  const std::size_t at = pending_.size();
  if (!m.empty()) std::memcpy(pending_.extend(m.size()), m.data(), m.size());
  frame_from(at, reliable);
}

void TxQueue::frame_from(std::size_t at, bool reliable) {
  if (frame_ == reliable && pending_.size() - start_ <= batch_size_) return;
  std::uint64_t& sn = sn_[reliable ? 1 : 0];
  if (1 + zint_len(sn) + (pending_.size() - at) > batch_size_) {
    fragment(at, reliable);
    return;
  }
  head_.clear();
  Writer hw(head_);
  encode(hw, TransportMessage{Frame{reliable, sn, std::nullopt, {}}});
  place_before(at, head_.view());
  sn = space_.next(sn);
  frame_ = reliable;
}

// The message written at `at`, in pieces that each fill a batch of their own.
void TxQueue::fragment(std::size_t at, bool reliable) {
  scratch_.assign(pending_.data() + at, pending_.data() + pending_.size());
  pending_.truncate(at);
  close_batch(at);
  std::uint64_t& sn = sn_[reliable ? 1 : 0];
  const std::size_t room = batch_size_ - kFragmentHeaderMax;
  for (std::size_t from = 0; from < scratch_.size();) {
    const std::size_t piece = std::min(room, scratch_.size() - from);
    open_batch();
    Writer w(pending_);
    const bool more = from + piece < scratch_.size();
    encode(w, TransportMessage{Fragment{reliable, more, sn, std::nullopt, marks_ && from == 0, false,
                                        View(scratch_.data() + from, piece)}});
    sn = space_.next(sn);
    close_batch(pending_.size());
    from += piece;
  }
}

void TxQueue::push(const TransportMessage& m) {
  const std::size_t at = pending_.size();
  Writer w(pending_);
  encode(w, m);
  if (!open_ || pending_.size() - start_ > batch_size_) place_before(at, {});
  frame_.reset();
}

void TxQueue::take(WriteBuffer& out) {
  close_batch(pending_.size());
  out.clear();
  out.swap(pending_);
}

void TxQueue::take(Buffer& out) {
  close_batch(pending_.size());
  out.assign(pending_.data(), pending_.data() + pending_.size());
  pending_.clear();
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

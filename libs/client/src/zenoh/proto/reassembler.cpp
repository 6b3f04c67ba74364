/*
 * Joins fragment payloads in one buffer and returns a view of the whole message at the fragment
 * that says no more follow; until then push gives an empty optional.
 */
#include "zarn/client/zenoh/proto/reassembler.hpp"

namespace zarn::client::zenoh::proto {
namespace {
// A buffer grown for one large message goes back to this once it is delivered.
constexpr std::size_t kKeptCapacity = 1024 * 1024;
}  // namespace

std::expected<std::optional<View>, CodecError> Reassembler::push(const Fragment& f) {
  if (f.drop) {
    reset();
    return std::optional<View>{};
  }
  // Done here rather than on delivery, because the view returned below points into this buffer.
  if (!active_ && buf_.capacity() > kKeptCapacity) Buffer().swap(buf_);
  // Without marks, any fragment that arrives while idle starts a message.
  if (f.first || (!marks_ && !active_)) {
    buf_.clear();
    active_ = true;
  } else if (!active_) {
    return std::unexpected(CodecError{Fault::FragmentWithoutStart, "FRAGMENT", "sn"});
  }
  if (f.payload.size() > cap_ - buf_.size()) {
    reset();
    return std::unexpected(CodecError{Fault::PastReassemblyCap, "FRAGMENT", "payload"});
  }
  buf_.insert(buf_.end(), f.payload.begin(), f.payload.end());
  if (f.more) return std::optional<View>{};
  active_ = false;
  return std::optional<View>{View(buf_.data(), buf_.size())};
}

}  // namespace zarn::client::zenoh::proto

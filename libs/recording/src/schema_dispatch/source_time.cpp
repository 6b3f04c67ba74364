// The source time read in one pass of the pull reader: the header's timestamp_us is taken as it passes, and
// everything else is only checked for being well-formed JSON.
#include "zarn/recording/source_time.hpp"

#include <limits>
#include <string>

#include "../event.hpp"
#include "zarn/core/json/text.hpp"

namespace zarn::recording {
namespace {

using core::json::NumberToken;
using core::json::TextReader;

// Calls member(key) for each member of the object the reader stands at ('{' not yet taken); member reads
// or skips the value.
template <class Member>
bool each_member(TextReader& r, Member member) {
  if (!r.enter_container()) return false;
  r.eat();
  std::string key;
  bool more = true;
  for (bool first = true;; first = false) {
    if (!r.has_next_key(first, more)) return false;
    if (!more) break;
    if (!r.read_key(key) || !r.object_colon() || !member(key)) return false;
  }
  r.leave_container();
  return r.end_map();
}

// The number when the value is plain unsigned decimal digits that fit 64 bits; any other value is skipped.
bool read_unsigned(TextReader& r, std::optional<std::uint64_t>& out) {
  const int c = r.peek_after_whitespace();
  if (c != '-' && (c < '0' || c > '9')) return r.skip_value();
  NumberToken tok;
  if (!r.read_number_token(tok)) return false;
  if (tok.kind == NumberToken::Kind::Unsigned) out = tok.u;
  return true;
}

// The first `timestamp_us` and the first `seq` of the header; later repeats are skipped.
bool read_header(TextReader& r, std::optional<std::uint64_t>& us, std::optional<std::uint64_t>& seq) {
  if (r.peek_after_whitespace() != '{') return r.skip_value();
  bool seen_time = false;
  bool seen_seq = false;
  return each_member(r, [&](const std::string& key) {
    if (key == "timestamp_us" && !seen_time) {
      seen_time = true;
      return read_unsigned(r, us);
    }
    if (key == "seq" && !seen_seq) {
      seen_seq = true;
      return read_unsigned(r, seq);
    }
    return r.skip_value();
  });
}

}  // namespace

std::optional<std::uint64_t> source_timestamp_ns(std::string_view json, std::uint16_t schema_id) {
  return read_source_header(json, schema_id).time_ns;
}

SourceHeader read_source_header(std::string_view json, std::uint16_t schema_id) {
  TextReader r(json);
  std::optional<std::uint64_t> us;
  std::optional<std::uint64_t> seq;
  bool ok;
  if (r.peek_after_whitespace() == '{') {
    bool seen = false;
    ok = each_member(r, [&](const std::string& key) {
      if (key != "header" || seen) return r.skip_value();
      seen = true;
      return read_header(r, us, seq);
    });
  } else {
    ok = r.skip_value();
  }
  if (!ok || !r.end_of_document()) {
    r.fix_position();
    log_event(rt::log::Level::Error, kDispatchTarget,
              "Serialized topic payload could not be inspected for source timestamp",
              {{"schema_id", std::to_string(schema_id)}, {"error", r.error().to_string()}});
    return {};
  }
  SourceHeader out;
  if (seq && *seq <= std::numeric_limits<std::uint32_t>::max()) out.seq = static_cast<std::uint32_t>(*seq);
  if (!us || *us == 0) return out;
  if (*us > std::numeric_limits<std::uint64_t>::max() / 1000) {
    log_event(rt::log::Level::Warn, kDispatchTarget, "Source timestamp overflows MCAP nanoseconds; using receive time",
              {{"schema_id", std::to_string(schema_id)}, {"timestamp_us", std::to_string(*us)}});
    return out;
  }
  out.time_ns = *us * 1000;
  return out;
}

}  // namespace zarn::recording

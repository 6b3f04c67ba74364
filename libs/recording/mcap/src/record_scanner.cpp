/*
 * Reads whole records from a file descriptor, front to back, and decodes their little-endian
 * fields. next() fetches the nine-byte prefix first, tests its length against what the file still
 * holds, then reads the whole record through read(). FieldReader walks such bytes with one cursor
 * and a failure flag that stays set, so a caller can read several fields and test ok() once.
 */
#include "record_scanner.hpp"

#include <unistd.h>

#include <cerrno>

#include "output_file.hpp"
#include "records.hpp"

namespace zarn::recording::mcap {

std::expected<ByteBuffer, Error> RecordScanner::read(std::uint64_t offset, std::uint64_t n) const {
  ByteBuffer out;
  if (offset >= size_) return out;
  n = std::min(n, size_ - offset);
  auto room = out.spare(n);
  std::uint64_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own position alone, and the loop is needed because it may
    // return fewer bytes than asked.
    const ssize_t got = ::pread(fd_, room.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error{ErrorCode::ReadFailed, path_, last_os_error(), {}});
    if (got == 0) break;  // the file shrank under us: what is there is all there is
    done += static_cast<std::uint64_t>(got);
  }
  out.advance(done);
  return out;
}

std::expected<std::optional<ScannedRecord>, Error> RecordScanner::next() {
  if (size_ - offset_ < kRecordPrefix) return std::nullopt;
  auto prefix = read(offset_, kRecordPrefix);
  if (!prefix) return std::unexpected(prefix.error());
  if (prefix->size() < kRecordPrefix) return std::nullopt;
  FieldReader f(prefix->bytes());
  const std::uint8_t op = f.u8();
  const std::uint64_t length = f.u64();
  // Compared by subtraction, since adding to a damaged length near 2^64 could wrap. offset_ stays
  // put when nothing is returned.
  if (length > size_ - offset_ - kRecordPrefix) return std::nullopt;
  auto raw = read(offset_, kRecordPrefix + length);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != kRecordPrefix + length) return std::nullopt;
  ScannedRecord record{op, offset_, std::move(*raw)};
  offset_ += kRecordPrefix + length;
  return record;
}

std::uint64_t FieldReader::take(std::size_t n) {
  // at_ never passes the end, so the subtraction cannot wrap; a failed read leaves at_ where it
  // was.
  if (!ok_ || bytes_.size() - at_ < n) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
  at_ += n;
  return v;
}

std::span<const std::uint8_t> FieldReader::bytes(std::uint64_t n) {
  if (!ok_ || bytes_.size() - at_ < n) {
    ok_ = false;
    return {};
  }
  auto out = bytes_.subspan(at_, n);
  at_ += n;
  return out;
}

std::string_view FieldReader::str() {
  const auto b = bytes(u32());
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool FieldReader::skip_string_map() {
  // When the count overruns the body, pairs is empty and ok_ already false, so the loop is skipped
  // and the result is false.
  FieldReader pairs(bytes(u32()));
  while (ok_ && pairs.left() != 0) {
    pairs.str();
    pairs.str();
    if (!pairs.ok()) return false;
  }
  return ok_;
}

}  // namespace zarn::recording::mcap

/*
 * Turns a recording whose writing was cut off into a finished one, in place. recover() opens the
 * file and returns early when finished() finds a complete ending. Otherwise scan() walks the
 * records from the start, keeps the longest run it can verify and collects what the summary needs;
 * complete() then writes a new ending behind that run, cuts the file to length and syncs it. The
 * kept bytes are only read, while replacement bytes gather in written_. scan() has to come before
 * complete(), which builds on its running CRC, kept_end_ and collected records.
 */
#include "zarn/recording/mcap/recover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "byte_buffer.hpp"
#include "chunk_compressor.hpp"
#include "crc32.hpp"
#include "output_file.hpp"
#include "record_scanner.hpp"
#include "records.hpp"
#include "summary.hpp"

namespace zarn::recording::mcap {
namespace {

// A chunk claiming more records than this is not taken as one of ours (it would only be read to be
// checked, and a damaged length must not decide how much memory recovery takes).
constexpr std::uint64_t kMaxChunkRecords = std::uint64_t{1} << 30;
// Footer prefix 9, footer body 20 and closing magic 8: the last 37 bytes of a finished file, with
// the magic at offset 29 of them.
constexpr std::uint64_t kFooterTail = kRecordPrefix + 20 + kMagic.size();
// Blocks that a writer had reserved past its end are released up to this far beyond the new end.
constexpr std::uint64_t kReleaseSpan = std::uint64_t{1} << 36;

// The compression names this writer stores, as the long-lived views that chunk indexes keep.
std::optional<std::string_view> known_compression(std::string_view name) {
  // The view returned is that of the literal, not of the argument, which points into a chunk's
  // buffer and would dangle once that record is gone.
  for (std::string_view known : {"", "lz4", "zstd"}) {
    if (name == known) return known;
  }
  return std::nullopt;
}

// The state of one recovery run. The descriptor and the hooks are borrowed, so both must outlive
// the object.
class Recovery {
 public:
  // scanner_ is built from the member path_, which works because path_ is declared, and so
  // initialised, before it.
  Recovery(int fd, std::string path, std::uint64_t size, const FileHooks* hooks)
      : fd_(fd), path_(std::move(path)), size_(size), hooks_(hooks), scanner_(fd, path_, size, 0) {}

  std::expected<bool, Error> finished() const;
  std::expected<void, Error> scan();
  std::expected<RecoveryReport, Error> complete();

 private:
  // Only Kept lets the scan go on. After KeptIndexesRebuilt the chunk stays but is the last thing
  // kept, and after Damaged it is dropped with everything behind it.
  enum class ChunkVerdict { Kept, KeptIndexesRebuilt, Damaged };

  std::expected<void, Error> scan_start();
  std::expected<ChunkVerdict, Error> take_chunk(const ScannedRecord& chunk);
  bool take_schema(const ScannedRecord& record);
  bool take_channel(const ScannedRecord& record);
  bool take_metadata(const ScannedRecord& record);
  // Moves the CRC and the end of the kept part together. Calls must follow file order without
  // gaps, since the CRC is that of bytes 0 to kept_end_.
  void keep(std::span<const std::uint8_t> bytes) {
    crc_ = crc32_update(crc_, bytes);
    kept_end_ += bytes.size();
  }
  std::unexpected<Error> failure(ErrorCode code, std::error_code cause = {}) const {
    return std::unexpected(Error{code, path_, cause, {}});
  }

  int fd_;
  std::string path_;
  std::uint64_t size_;
  const FileHooks* hooks_;
  // Replaced by a new scanner whenever the scan has to jump, as there is no seek.
  RecordScanner scanner_;

  std::uint32_t crc_ = kCrc32Init;
  std::uint64_t kept_end_ = 0;
  ByteBuffer written_;  // bytes put in place of the file's own after the kept part, before Data End

  std::set<std::uint16_t> schema_ids_;
  std::set<std::uint16_t> channel_ids_;
  // Copies of the records for the summary, taken in the order they were met; a repeated id is not
  // copied again.
  ByteBuffer schema_records_;
  ByteBuffer channel_records_;
  ByteBuffer chunk_index_records_;
  std::vector<MetadataIndexFields> metadata_indexes_;
  Statistics stats_;
  RecoveryReport report_;
};

// A finished file: magic at both ends, a footer whose summary CRC holds, Data End before the summary.
std::expected<bool, Error> Recovery::finished() const {
  // The least possible size: opening magic 8, Data End 13 and the 37-byte tail, 58 in all. It also
  // keeps the tail's offset below from wrapping.
  if (size_ < 2 * kMagic.size() + kRecordPrefix + 4 + kFooterTail - kMagic.size()) return false;
  auto head = scanner_.read(0, kMagic.size());
  auto tail = scanner_.read(size_ - kFooterTail, kFooterTail);
  if (!head) return std::unexpected(head.error());
  if (!tail) return std::unexpected(tail.error());
  if (!std::ranges::equal(head->bytes(), kMagic) || !std::ranges::equal(tail->bytes().subspan(29), kMagic)) return false;
  FieldReader footer(tail->bytes());
  if (footer.u8() != opcode::kFooter || footer.u64() != 20) return false;
  const std::uint64_t summary_start = footer.u64();
  (void)footer.u64();
  const std::uint32_t summary_crc = footer.u32();
  const std::uint64_t footer_at = size_ - kFooterTail;
  // Data End is 13 bytes long and ends where the summary starts, or where the footer starts when
  // there is no summary: a summary at 1000 puts it at 987. A start below 13 wraps to a huge value,
  // which the next line rejects.
  const std::uint64_t data_end_at = (summary_start == 0 ? footer_at : summary_start) - (kRecordPrefix + 4);
  if (summary_start > footer_at || data_end_at < kMagic.size() || data_end_at > footer_at) return false;
  auto data_end = scanner_.read(data_end_at, kRecordPrefix);
  if (!data_end) return std::unexpected(data_end.error());
  FieldReader d(data_end->bytes());
  if (d.u8() != opcode::kDataEnd || d.u64() != 4) return false;
  // A CRC of 0 means that none was stored, and without a summary there is nothing to check, so the
  // ending found so far is enough.
  if (summary_crc == 0 || summary_start == 0) return true;
  // The CRC covers the summary and the first 25 bytes of the footer (prefix 9 and two u64),
  // stopping just before the CRC field itself. This is the span that put_footer_start completes.
  auto summary = scanner_.read(summary_start, footer_at + kRecordPrefix + 16 - summary_start);
  if (!summary) return std::unexpected(summary.error());
  return crc32(summary->bytes()) == summary_crc;
}

// The magic and the Header. A file cut within them gets both anew; one that starts otherwise is not ours.
std::expected<void, Error> Recovery::scan_start() {
  auto head = scanner_.read(0, kMagic.size());
  if (!head) return std::unexpected(head.error());
  // Only as many bytes as the file has are compared, so an empty file or one cut within the magic
  // passes and is given a new start below.
  if (!std::ranges::equal(head->bytes(), std::span(kMagic).first(head->size()))) return failure(ErrorCode::NotMcap);
  if (head->size() == kMagic.size()) {
    scanner_ = RecordScanner(fd_, path_, size_, kMagic.size());
    auto header = scanner_.next();
    if (!header) return std::unexpected(header.error());
    if (*header) {
      FieldReader f((*header)->body());
      f.str();
      f.str();
      if ((*header)->op != opcode::kHeader || !f.ok()) return failure(ErrorCode::NotMcap);
      keep(kMagic);
      keep((*header)->raw.bytes());
      return {};
    }
    // No whole Header was found. If a byte follows the magic it must at least be the Header
    // opcode, otherwise the file is refused rather than overwritten.
    const auto op = scanner_.read(kMagic.size(), 1);
    if (!op) return std::unexpected(op.error());
    if (op->size() == 1 && op->bytes()[0] != opcode::kHeader) return failure(ErrorCode::NotMcap);
  }
  // kept_end_ is still 0 here, so complete() writes this new start over the file from offset 0.
  written_.append(kMagic.data(), kMagic.size());
  put_header(written_, "", kLibrary);
  return {};
}

bool Recovery::take_schema(const ScannedRecord& record) {
  FieldReader f(record.body());
  const std::uint16_t id = f.u16();
  f.str();
  f.str();
  f.bytes(f.u32());
  // Id 0 is refused because a channel uses schema id 0 to say that it has no schema.
  if (!f.ok() || id == 0) return false;
  // A repeated schema still returns true, so its record stays in the data section, but it is
  // counted and copied to the summary once.
  if (schema_ids_.insert(id).second) {
    schema_records_.append(record.raw.bytes());
    ++stats_.schema_count;
  }
  return true;
}

bool Recovery::take_channel(const ScannedRecord& record) {
  FieldReader f(record.body());
  const std::uint16_t id = f.u16();
  const std::uint16_t schema_id = f.u16();
  f.str();
  f.str();
  // A channel naming a schema not met earlier in the file ends the scan, so the kept part never
  // refers to a schema it lacks.
  if (!f.skip_string_map() || (schema_id != 0 && !schema_ids_.contains(schema_id))) return false;
  if (channel_ids_.insert(id).second) {
    channel_records_.append(record.raw.bytes());
    ++stats_.channel_count;
  }
  return true;
}

bool Recovery::take_metadata(const ScannedRecord& record) {
  FieldReader f(record.body());
  const std::string_view name = f.str();
  if (!f.skip_string_map() || f.left() != 0) return false;
  // The name is copied into a string because the view points into the record's buffer. Offset and
  // length are those of the whole record, prefix included.
  metadata_indexes_.push_back({record.offset, record.raw.size(), std::string(name)});
  ++stats_.metadata_count;
  return true;
}

// A chunk counts when its records decompress to the stated size and CRC, are whole Message records
// of known channels and agree with its time range. Its message indexes are then compared with those
// the writer would have written; when the file ends (or is damaged) within them they are written anew.
std::expected<Recovery::ChunkVerdict, Error> Recovery::take_chunk(const ScannedRecord& chunk) {
  FieldReader f(chunk.body());
  const std::uint64_t start_time = f.u64();
  const std::uint64_t end_time = f.u64();
  const std::uint64_t records_size = f.u64();
  const std::uint32_t records_crc = f.u32();
  const auto compression = known_compression(f.str());
  const std::uint64_t stored_size = f.u64();
  const auto stored = f.bytes(stored_size);
  // The size limit is tested before decompressing, so a damaged size field is caught before it is
  // used.
  if (!f.ok() || f.left() != 0 || !compression || records_size > kMaxChunkRecords) return ChunkVerdict::Damaged;
  const auto records = decompress_chunk(*compression, stored, records_size);
  // A stored CRC of 0 means not computed, and the chunk is then judged by its contents alone.
  if (!records || (records_crc != 0 && crc32(records->bytes()) != records_crc)) return ChunkVerdict::Damaged;

  // Ordered by channel id, which fixes the order of the index records built below and so the bytes
  // they are compared with.
  std::map<std::uint16_t, std::vector<MessageIndexEntry>> entries;
  std::uint64_t messages = 0, least = 0, greatest = 0;
  FieldReader walk(records->bytes());
  while (walk.left() != 0) {
    // Taken before the opcode is read, so that it is the offset of the record's start within the
    // uncompressed records, as the index needs.
    const std::uint64_t at = records->size() - walk.left();
    const std::uint8_t op = walk.u8();
    // A reader of its own for the body, so fields cannot run into the next record. A bad length
    // gives it an empty span; the flags of both readers are tested once, after the reads.
    FieldReader body(walk.bytes(walk.u64()));
    const std::uint16_t channel = body.u16();
    body.u32();
    const std::uint64_t log_time = body.u64();
    body.u64();
    if (!walk.ok() || !body.ok() || op != opcode::kMessage || !channel_ids_.contains(channel)) {
      return ChunkVerdict::Damaged;
    }
    entries[channel].emplace_back(log_time, at);
    least = messages == 0 ? log_time : std::min(least, log_time);
    greatest = messages == 0 ? log_time : std::max(greatest, log_time);
    ++messages;
  }
  // A chunk without messages is refused too, as it has no times to compare with the stated range.
  if (messages == 0 || least != start_time || greatest != end_time) return ChunkVerdict::Damaged;

  const std::uint64_t chunk_end = chunk.offset + chunk.raw.size();
  ByteBuffer indexes;
  ChunkIndexFields index{.message_start_time = start_time,
                         .message_end_time = end_time,
                         .chunk_start_offset = chunk.offset,
                         .chunk_length = chunk.raw.size(),
                         .message_index_offsets = {},
                         .message_index_length = 0,
                         .compression = *compression,
                         .compressed_size = stored_size,
                         .uncompressed_size = records_size};
  for (const auto& [channel, list] : entries) {
    // The offset is noted before the record is appended. With chunk_end at 600 and one entry for
    // the first channel, that record takes 9 + 2 + 4 + 16 = 31 bytes, so the second channel gets
    // 631.
    index.message_index_offsets.emplace_back(channel, chunk_end + indexes.size());
    put_message_index(indexes, channel, list);
  }
  index.message_index_length = indexes.size();
  auto on_disk = scanner_.read(chunk_end, indexes.size());
  if (!on_disk) return std::unexpected(on_disk.error());
  // Near the end of the file the read comes back short, and then the ranges differ in length and
  // count as not whole.
  const bool indexes_whole = std::ranges::equal(on_disk->bytes(), indexes.bytes());

  keep(chunk.raw.bytes());
  if (indexes_whole) {
    keep(indexes.bytes());
  } else {
    // complete() writes these at kept_end_, which is now the end of the chunk, so the offsets
    // already put in the index hold in this case too.
    written_.append(indexes.bytes());
  }
  for (const auto& [channel, list] : entries) {
    stats_.channel_message_counts[channel] += list.size();
    report_.messages_kept[channel] += list.size();
  }
  // The first chunk sets the start time outright, because a minimum with the initial 0 would stay
  // 0. message_count must therefore be raised only afterwards.
  stats_.message_start_time = stats_.message_count == 0 ? least : std::min(stats_.message_start_time, least);
  stats_.message_end_time = std::max(stats_.message_end_time, greatest);
  stats_.message_count += messages;
  ++stats_.chunk_count;
  ++report_.chunks_kept;
  report_.last_log_time = stats_.message_end_time;
  put_chunk_index(chunk_index_records_, index);
  return indexes_whole ? ChunkVerdict::Kept : ChunkVerdict::KeptIndexesRebuilt;
}

std::expected<void, Error> Recovery::scan() {
  // A start written anew means that no records can follow it, so there is nothing to scan.
  if (auto ok = scan_start(); !ok || !written_.empty()) return ok;
  for (;;) {
    auto next = scanner_.next();
    if (!next) return std::unexpected(next.error());
    // The file ends, or stops making sense, before a whole record. That ends the scan normally;
    // only a failed read is an error.
    if (!*next) return {};
    const ScannedRecord& record = **next;
    bool taken = false;
    switch (record.op) {
      case opcode::kSchema: taken = take_schema(record); break;
      case opcode::kChannel: taken = take_channel(record); break;
      case opcode::kMetadata: taken = take_metadata(record); break;
      case opcode::kChunk: {
        auto verdict = take_chunk(record);
        if (!verdict) return std::unexpected(verdict.error());
        if (*verdict != ChunkVerdict::Kept) return {};
        // Past the chunk and its indexes.
        scanner_ = RecordScanner(fd_, path_, size_, kept_end_);
        // Skips the keep() below, since take_chunk has already kept the chunk and its indexes; a
        // second call would count them twice.
        continue;
      }
      default: break;  // Data End of an unfinished summary, or bytes that are no record of ours
    }
    if (!taken) return {};
    keep(record.raw.bytes());
  }
}

std::expected<RecoveryReport, Error> Recovery::complete() {
  // Position and CRC are taken before put_file_end adds to written_, because they describe the
  // data section up to Data End, not the ending itself. Any rebuilt indexes or new start are
  // already in written_ and so are included.
  const std::uint64_t data_end = kept_end_ + written_.size();
  const std::uint32_t data_crc = crc32_final(crc32_update(crc_, written_.bytes()));
  put_file_end(written_, data_end, data_crc,
               {schema_records_.bytes(), channel_records_.bytes(), chunk_index_records_.bytes(), metadata_indexes_, stats_});

  // Written over what follows the kept part, then cut to length: a crash at any point leaves a file
  // whose kept part is unchanged, which recovery completes the same way again.
  if (hooks_ != nullptr && hooks_->write) {
    if (const int e = hooks_->write(kept_end_, written_.size()); e != 0) {
      return failure(e == ENOSPC || e == EDQUOT ? ErrorCode::NoSpace : ErrorCode::WriteFailed, {e, std::system_category()});
    }
  }
  // pwrite may write only a part, so the loop goes on from done. A result of 0 is treated as a
  // full disk, as retrying it could loop forever.
  for (std::uint64_t done = 0; done < written_.size();) {
    const ssize_t n = ::pwrite(fd_, written_.data() + done, written_.size() - done, static_cast<off_t>(kept_end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code cause = n < 0 ? last_os_error() : std::make_error_code(std::errc::no_space_on_device);
      return failure(is_no_space(cause) ? ErrorCode::NoSpace : ErrorCode::WriteFailed, cause);
    }
    done += static_cast<std::uint64_t>(n);
  }
  const std::uint64_t end = kept_end_ + written_.size();
  if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) return failure(ErrorCode::WriteFailed, last_os_error());
  release_past(fd_, end, kReleaseSpan);
  if (const auto cause = sync_fd(fd_, SyncKind::File, hooks_)) return failure(ErrorCode::SyncFailed, cause);

  // Counts all old bytes behind the kept part, even where new ones took their place: size 1000
  // with 900 kept gives 100, whatever the length of the new ending.
  report_.bytes_cut = size_ - kept_end_;
  return report_;
}

}  // namespace

std::expected<RecoveryReport, Error> recover(const std::filesystem::path& path, std::shared_ptr<const FileHooks> hooks) {
  // Opened for writing from the start, so even a finished file needs write permission. O_NOFOLLOW
  // makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{ErrorCode::ReadFailed, path.string(), last_os_error(), {}});
  // Closes the descriptor on every return below. It is declared before recovery, so it is
  // destroyed after it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the open descriptor rather than the path, so size and type belong to the very file
  // that will be changed.
  if (::fstat(fd, &st) != 0) return std::unexpected(Error{ErrorCode::ReadFailed, path.string(), last_os_error(), {}});
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{ErrorCode::NotMcap, path.string(), {}, {}});

  Recovery recovery(fd, path.string(), static_cast<std::uint64_t>(st.st_size), hooks.get());
  auto finished = recovery.finished();
  if (!finished) return std::unexpected(finished.error());
  if (*finished) {
    RecoveryReport report;
    report.already_finished = true;
    return report;
  }
  if (auto ok = recovery.scan(); !ok) return std::unexpected(ok.error());
  return recovery.complete();
}

}  // namespace zarn::recording::mcap

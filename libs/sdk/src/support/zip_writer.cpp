// The ZIP writer: local headers patched once an entry's CRC and sizes are known, raw DEFLATE through zlib, the
// central directory at the end.
#include "zarn/sdk/support/zip_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>

#include "support/errno_text.hpp"

namespace zarn::sdk {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kZipVersion = 20;  // 2.0: DEFLATE; made by MS-DOS, so that external attributes 0 mean none
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kZipDosTime = 0;                           // 00:00:00
// The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day in the low five
// bits, here 0 + 32 + 1 = 33. Month and day count from 1, so a plain 0 would not be a valid date.
// A fixed stamp also keeps the clock out of the archive's bytes.
constexpr std::uint16_t kZipDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
// The classic form's fields hold at most these; the values themselves mark the large-file form.
constexpr std::uint64_t kZipMax32 = 0xFFFFFFFFu;
// A count of 65,535 is the large-file marker, so the last usable count is 65,534.
constexpr std::size_t kZipMaxEntries = 0xFFFFu - 1;
constexpr std::size_t kZipOutChunk = 64 * 1024;

// Builds records byte by byte in the little-endian order ZIP requires, whatever the machine's own
// order: u32(0x04034b50) appends 50 4b 03 04. The calls chain, so their order is the field order
// on disk.
class ZipBytes {
 public:
  ZipBytes& u16(std::uint16_t v) {
    data_.push_back(static_cast<unsigned char>(v & 0xFF));
    data_.push_back(static_cast<unsigned char>(v >> 8));
    return *this;
  }
  ZipBytes& u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    return u16(static_cast<std::uint16_t>(v >> 16));
  }
  ZipBytes& text(std::string_view s) {
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  std::span<const unsigned char> span() const { return data_; }

 private:
  std::vector<unsigned char> data_;
};

ZipError zip_error(ZipErrorKind kind, std::string message) { return ZipError{kind, std::move(message)}; }

// The flag tells readers that the name is UTF-8. Pure ASCII names read the same either way and go
// without it. The local header and the central directory both take the flag from here, so they
// agree.
std::uint16_t zip_flags_for(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return kFlagUtf8;
  return 0;
}

// Loops because pwrite may take only part of the bytes, and retries when a signal interrupts it.
// It writes at an explicit offset and leaves the descriptor's position alone, which lets
// finish_entry go back and patch a header. On false, errno still holds the cause for the caller's
// message.
bool zip_pwrite_all(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// Owns one entry's compressor state and output buffer. It lives behind a pointer because zlib's
// internal state points back at its z_stream, so the stream must stay at one address. ready is set
// only once deflateInit2 has succeeded, so the destructor ends only a stream that was started.
struct ZipWriter::Deflater {
  z_stream stream{};
  std::array<unsigned char, kZipOutChunk> out{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(int fd) : fd_(fd) {}
ZipWriter::~ZipWriter() = default;

// Reduces a name to a relative path with forward slashes and drops "." components: "a\.\b" becomes
// "a/b". A trailing slash, as in "dir/", leaves an empty last component and is refused, and "."
// alone is refused because nothing remains.
std::expected<std::string, ZipError> ZipWriter::entry_name(std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(zip_error(ZipErrorKind::InvalidName, fmt::format("zip entry name {:?} {}", name, why)));
  };
  if (name.empty()) return refuse("is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("contains NUL");
  std::string text(name);
  // Must come before the checks below, so that "..\x" is split at its backslash and refused like
  // "../x".
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.front() == '/') return refuse("is absolute");
  if (text.size() >= 2 && text[1] == ':' && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
    return refuse("has a drive prefix");
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    const std::string_view part =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return refuse("has an empty component");
    if (part == "..") return refuse("has a \"..\" component");
    if (part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (out.empty()) return refuse("names no file");
  return out;
}

// Appends at the archive's end. offset_ moves only after all the bytes are written, so after a
// failure the next append starts at the same place and overwrites any partial output.
std::expected<void, ZipError> ZipWriter::put(std::span<const unsigned char> bytes) {
  if (!zip_pwrite_all(fd_, bytes, offset_))
    return std::unexpected(
        zip_error(ZipErrorKind::Io, fmt::format("failed to write the zip archive: {}", errno_text(errno))));
  offset_ += bytes.size();
  return {};
}

std::expected<void, ZipError> ZipWriter::begin_entry(std::string_view name, int level) {
  // An open deflater_ means an entry is in progress. Entries cannot nest, and none can follow the
  // central directory.
  if (finished_ || deflater_) return std::unexpected(zip_error(ZipErrorKind::State, "zip entry begun out of order"));
  auto stored = entry_name(name);
  if (!stored) return std::unexpected(stored.error());
  // Compares cleaned names, so "a/./b" clashes with an earlier "a/b".
  if (names_.contains(*stored))
    return std::unexpected(
        zip_error(ZipErrorKind::InvalidName, fmt::format("zip entry name {:?} is a duplicate", *stored)));
  if (entries_.size() >= kZipMaxEntries)
    return std::unexpected(zip_error(ZipErrorKind::TooLarge, "zip archive would hold more than 65,534 entries"));
  // The local header's offset and the name length must fit their 32-bit and 16-bit fields in the
  // directory.
  if (offset_ >= kZipMax32 || stored->size() > 0xFFFF)
    return std::unexpected(zip_error(ZipErrorKind::TooLarge, "zip archive would exceed 4 GiB"));

  auto deflater = std::make_unique<Deflater>();
  // Negative window bits select raw DEFLATE without zlib's own header and checksum, since the ZIP
  // records carry the CRC and sizes themselves.
  if (deflateInit2(&deflater->stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(zip_error(ZipErrorKind::Io, "failed to start the zip compressor"));
  deflater->ready = true;

  Entry entry;
  entry.name = *stored;
  entry.header_offset = offset_;
  ZipBytes header;
  header.u32(kLocalSignature).u16(kZipVersion).u16(zip_flags_for(entry.name)).u16(kMethodDeflate).u16(kZipDosTime);
  header.u16(kZipDosDate).u32(0).u32(0).u32(0);  // CRC and sizes follow once the data is written
  header.u16(static_cast<std::uint16_t>(entry.name.size())).u16(0).text(entry.name);
  // The name, the entry and the compressor are recorded only after the header is written. If the
  // write fails, the writer's state is as before and the directory will not list a half-begun
  // entry.
  if (auto r = put(header.span()); !r) return r;
  names_.insert(entry.name);
  entries_.push_back(std::move(entry));
  deflater_ = std::move(deflater);
  return {};
}

// Runs the compressor over the input set in the stream and appends what it produces, one output
// buffer at a time. write passes false and lets zlib hold data back for better compression;
// finish_entry passes true to drain it.
std::expected<void, ZipError> ZipWriter::deflate_into_file(bool flush_all) {
  Entry& entry = entries_.back();
  z_stream& z = deflater_->stream;
  for (;;) {
    z.next_out = deflater_->out.data();
    z.avail_out = static_cast<uInt>(deflater_->out.size());
    const int rc = deflate(&z, flush_all ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through on purpose: it only means that no progress was possible, as when
    // the previous round filled the buffer exactly and nothing is left to do. The exit test below
    // then ends the loop.
    if (rc == Z_STREAM_ERROR) return std::unexpected(zip_error(ZipErrorKind::Io, "the zip compressor failed"));
    const std::size_t produced = deflater_->out.size() - z.avail_out;
    entry.compressed += produced;
    if (entry.compressed >= kZipMax32)
      return std::unexpected(zip_error(ZipErrorKind::TooLarge, "zip entry would exceed 4 GiB"));
    if (auto r = put(std::span<const unsigned char>(deflater_->out.data(), produced)); !r) return r;
    // While data is still arriving, spare room in the output buffer shows that zlib has consumed
    // all the input. When finishing, only Z_STREAM_END proves that the final block is out.
    if (flush_all ? rc == Z_STREAM_END : z.avail_out != 0) return {};
  }
}

// May be called many times per entry; the sizes, the CRC and the compressor state carry over from
// call to call. Empty input does nothing.
std::expected<void, ZipError> ZipWriter::write(std::span<const char> bytes) {
  if (!deflater_) return std::unexpected(zip_error(ZipErrorKind::State, "zip data written outside an entry"));
  Entry& entry = entries_.back();
  while (!bytes.empty()) {
    // zlib counts in 32 bits; feed it in pieces it can take.
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    // Counted and checked before compressing, so an entry whose size would not fit the 32-bit
    // field stops before the piece that crosses the limit is written.
    entry.uncompressed += n;
    if (entry.uncompressed >= kZipMax32)
      return std::unexpected(zip_error(ZipErrorKind::TooLarge, "zip entry would exceed 4 GiB"));
    // The CRC covers the uncompressed bytes and continues from the value of the previous piece.
    entry.crc = static_cast<std::uint32_t>(
        crc32_z(entry.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(n)));
    z_stream& z = deflater_->stream;
    // zlib declares its input pointer non-const but does not write through it, so the cast is only
    // for the type.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(n);
    if (auto r = deflate_into_file(false); !r) return r;
    bytes = bytes.subspan(n);
  }
  return {};
}

std::expected<void, ZipError> ZipWriter::finish_entry() {
  if (!deflater_) return std::unexpected(zip_error(ZipErrorKind::State, "zip entry finished out of order"));
  // The last write's buffer belongs to its caller and may be gone by now, so the stream must not
  // keep pointing at it.
  deflater_->stream.next_in = nullptr;
  deflater_->stream.avail_in = 0;
  if (auto r = deflate_into_file(true); !r) return r;
  // Dropping the compressor closes the entry, which lets begin_entry or finish run next.
  deflater_.reset();
  const Entry& entry = entries_.back();
  ZipBytes sizes;
  sizes.u32(entry.crc)
      .u32(static_cast<std::uint32_t>(entry.compressed))
      .u32(static_cast<std::uint32_t>(entry.uncompressed));
  // The CRC field starts 14 bytes into the local header: signature 4, then version, flags, method,
  // time and date at 2 each. The write bypasses put so that offset_ stays at the archive's end.
  if (!zip_pwrite_all(fd_, sizes.span(), entry.header_offset + 14))
    return std::unexpected(
        zip_error(ZipErrorKind::Io, fmt::format("failed to write the zip archive: {}", errno_text(errno))));
  return {};
}

// Writes one directory record per entry and then the end record, which readers use to find the
// directory. Call it once, after the last finish_entry. With no entries the archive is just the
// 22-byte end record.
std::expected<void, ZipError> ZipWriter::finish() {
  if (finished_ || deflater_)
    return std::unexpected(zip_error(ZipErrorKind::State, "zip archive finished out of order"));
  const std::uint64_t directory_offset = offset_;
  ZipBytes directory;
  for (const Entry& e : entries_) {
    directory.u32(kCentralSignature).u16(kZipVersion).u16(kZipVersion).u16(zip_flags_for(e.name)).u16(kMethodDeflate);
    directory.u16(kZipDosTime).u16(kZipDosDate).u32(e.crc).u32(static_cast<std::uint32_t>(e.compressed));
    directory.u32(static_cast<std::uint32_t>(e.uncompressed)).u16(static_cast<std::uint16_t>(e.name.size()));
    directory.u16(0).u16(0).u16(0).u16(0).u32(0);  // extra, comment, disk, internal and external attributes
    directory.u32(static_cast<std::uint32_t>(e.header_offset)).text(e.name);
  }
  // Measured before the end record joins the same buffer, because that record states the size of
  // the directory without itself.
  const std::uint64_t directory_size = directory.span().size();
  if (directory_offset >= kZipMax32 || directory_offset + directory_size >= kZipMax32)
    return std::unexpected(zip_error(ZipErrorKind::TooLarge, "zip archive would exceed 4 GiB"));
  // The cast cannot truncate: begin_entry stops at 65,534 entries.
  const auto count = static_cast<std::uint16_t>(entries_.size());
  // The zeros are the disk numbers of a single-part archive. The count appears twice, for this
  // disk and for the whole archive, and the closing zero on the next line is the comment length.
  directory.u32(kEndSignature).u16(0).u16(0).u16(count).u16(count);
  directory.u32(static_cast<std::uint32_t>(directory_size)).u32(static_cast<std::uint32_t>(directory_offset)).u16(0);
  if (auto r = put(directory.span()); !r) return r;
  finished_ = true;
  return {};
}

}  // namespace zarn::sdk

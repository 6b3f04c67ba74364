/*
 * Builds ZIP archives of uncompressed .npy members by hand and reads such archives back through
 * libzip. The writer keeps one growing byte buffer: add appends a member's header and data and
 * remembers its checksum, size and offset, then finish turns those notes into the directory at the
 * end and hands the buffer over. On the reading side, open copies the archive and has libzip check
 * it, after which member extracts one array by name. Both sides append ".npy" to the array name,
 * so callers use bare names. The fixed time and date make equal input give equal bytes.
 */
#include "zarn/tactile_calibrator/npz.hpp"

#include <zip.h>

#include <array>
#include <limits>

#include "bytes.hpp"

namespace zarn::tactile_calibrator::npz {
namespace {

constexpr std::uint16_t kVersion = 20;        // 2.0: plain stored members
constexpr std::uint16_t kDosTime = 0;         // 00:00:00
// Month and day count from 1 in this format, so 0x0021 is year 0 (1980), month 1, day 1; a plain
// zero would be no valid date.
constexpr std::uint16_t kDosDate = 0x0021;    // 1980-01-01
// Length of the end record that finish writes, 4+2+2+2+2+4+4+2 bytes. Even an empty ZIP has one,
// so open uses it as the minimum input size.
constexpr std::size_t kEocdLen = 22;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One step per bit, lowest first. For i = 128, seven shifts bring c to 1 and the eighth yields
    // 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// Starting from all ones lets leading zero bytes change the result. Empty input gives 0, since the
// two inversions cancel.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (auto b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

// Returns a copy because the text belongs to the error object; callers must take it before
// zip_error_fini.
std::string libzip_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

// All checks come before the first append, so a refused member leaves the archive as it was and
// the writer usable.
std::expected<void, std::string> Writer::add(std::string_view array_name, std::span<const std::uint8_t> npy_file) {
  std::string name = std::string(array_name) + ".npy";
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  // The 30 is the fixed part of the member header written below. Testing the payload alone first
  // keeps a huge size out of the sum.
  if (npy_file.size() >= kLimit || out_.size() + 30 + name.size() + npy_file.size() >= kLimit) {
    return std::unexpected("archive above 4 GiB needs ZIP64, which this writer does not produce");
  }
  if (entries_.size() == 0xFFFF) return std::unexpected("archive holds the most members a ZIP without ZIP64 can");
  if (name.size() > 0xFFFF) return std::unexpected("member name too long");

  // The offset must be taken before the header is appended. A first member "a.npy" of 100 bytes
  // gets offset 0 and takes 30 + 5 + 100 bytes, so the next one gets 135.
  CentralEntry entry{name, crc32(npy_file), static_cast<std::uint32_t>(npy_file.size()),
                     static_cast<std::uint32_t>(out_.size())};
  detail::put_le(out_, 0x04034b50, 4);
  detail::put_le(out_, kVersion, 2);
  detail::put_le(out_, 0, 2);  // flags
  detail::put_le(out_, 0, 2);  // method: stored
  detail::put_le(out_, kDosTime, 2);
  detail::put_le(out_, kDosDate, 2);
  detail::put_le(out_, entry.crc, 4);
  // Compressed and uncompressed size, equal because the data is stored as is.
  detail::put_le(out_, entry.size, 4);
  detail::put_le(out_, entry.size, 4);
  detail::put_le(out_, name.size(), 2);
  detail::put_le(out_, 0, 2);  // extra length
  out_.insert(out_.end(), name.begin(), name.end());
  detail::append(out_, npy_file);
  entries_.push_back(std::move(entry));
  return {};
}

// Repeats each member's header fields, which must agree with what add wrote, and adds its offset.
// For the single 100-byte "a.npy", the directory starts at 135 and takes 46 + 5 bytes, and the end
// record brings the total to 208.
Bytes Writer::finish() {
  const std::size_t cd_offset = out_.size();
  for (const auto& e : entries_) {
    detail::put_le(out_, 0x02014b50, 4);
    detail::put_le(out_, kVersion, 2);  // made by
    detail::put_le(out_, kVersion, 2);  // needed
    detail::put_le(out_, 0, 2);
    detail::put_le(out_, 0, 2);
    detail::put_le(out_, kDosTime, 2);
    detail::put_le(out_, kDosDate, 2);
    detail::put_le(out_, e.crc, 4);
    detail::put_le(out_, e.size, 4);
    detail::put_le(out_, e.size, 4);
    detail::put_le(out_, e.name.size(), 2);
    detail::put_le(out_, 0, 2);  // extra
    detail::put_le(out_, 0, 2);  // comment
    detail::put_le(out_, 0, 2);  // disk
    detail::put_le(out_, 0, 2);  // internal attributes
    detail::put_le(out_, 0, 4);  // external attributes
    detail::put_le(out_, e.offset, 4);
    out_.insert(out_.end(), e.name.begin(), e.name.end());
  }
  // Measured before the end record is appended, which does not count as part of the directory.
  const std::size_t cd_size = out_.size() - cd_offset;
  detail::put_le(out_, 0x06054b50, 4);
  detail::put_le(out_, 0, 2);
  detail::put_le(out_, 0, 2);
  // Entries on this disk, then entries in total; the archive is a single disk.
  detail::put_le(out_, entries_.size(), 2);
  detail::put_le(out_, entries_.size(), 2);
  detail::put_le(out_, cd_size, 4);
  detail::put_le(out_, cd_offset, 4);
  detail::put_le(out_, 0, 2);
  entries_.clear();
  return std::move(out_);
}

// The destructor body runs before the members are destroyed, so libzip lets go of the archive
// while bytes still exists. Living behind a pointer, the struct stays put when a Reader is moved.
struct Reader::Impl {
  Bytes bytes;  // what the libzip source reads from
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<Reader, std::string> Reader::open(std::span<const std::uint8_t> archive) {
  // libzip treats empty input as a new, empty archive; for a reader that is simply not a ZIP.
  if (archive.size() < kEocdLen) return std::unexpected("Not a zip archive");
  auto impl = std::make_unique<Impl>();
  impl->bytes.assign(archive.begin(), archive.end());
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with impl, so bytes must not be resized or reassigned
  // while the archive is open.
  zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (za == nullptr) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    // A failed open leaves the source with the caller; after a successful one the archive owns it,
    // so only this path frees it.
    zip_source_free(source);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  impl->archive = za;
  return Reader(std::move(impl));
}

// Three outcomes: the bytes, an empty optional when no such member exists, or an error when it
// exists but cannot be read whole. Must not be called on a moved-from Reader, whose impl_ is null.
std::expected<std::optional<Bytes>, std::string> Reader::member(std::string_view array_name) const {
  const std::string name = std::string(array_name) + ".npy";
  zip_t* za = impl_->archive;
  const zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
  if (index < 0) return std::optional<Bytes>{};

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return std::unexpected(std::string(zip_strerror(za)));
  }
  // The size is the archive's own claim, so it is bounded before memory is allocated for it.
  if (st.size > kMaxMemberBytes) {
    return std::unexpected("member is " + std::to_string(st.size) + " bytes, above the " +
                           std::to_string(kMaxMemberBytes) + "-byte limit");
  }
  zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(za)));

  Bytes out(static_cast<std::size_t>(st.size));
  std::size_t got = 0;
  std::string failure;
  for (;;) {
    // One read past the declared size reaches the end, where the CRC is checked.
    std::uint8_t spare = 0;
    // For a 10-byte member, the first pass may read all 10; the next asks for 1 byte into spare
    // and expects 0. An empty member goes straight to spare.
    std::uint8_t* dst = got < out.size() ? out.data() + got : &spare;
    const zip_uint64_t want = got < out.size() ? out.size() - got : 1;
    const zip_int64_t n = zip_fread(file, dst, want);
    if (n < 0) {
      failure = zip_file_strerror(file);
      break;
    }
    if (n == 0) break;
    if (got >= out.size()) {
      failure = "member is longer than its declared size";
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  zip_fclose(file);
  if (!failure.empty()) return std::unexpected(failure);
  if (got != out.size()) return std::unexpected("member is shorter than its declared size");
  return std::optional<Bytes>(std::move(out));
}

}  // namespace zarn::tactile_calibrator::npz

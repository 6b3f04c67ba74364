#pragma once
// A ZIP archive written entry by entry to an open, seekable file: every entry DEFLATE-compressed, dated
// 1980-01-01 00:00:00, without attributes or extra fields, in the classic (not large-file) form. The support
// bundle and the user data bundle both pack through it, so that their archives follow one set of rules.
//
//   ZipWriter zip(fd);
//   zip.begin_entry("logs/2024-05-01/cli_2024-05-01.jsonl", 6);   // refused names write nothing
//   zip.write(bytes); ...; zip.finish_entry();
//   zip.finish();                                                  // the central directory

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zarn::sdk {

enum class ZipErrorKind : std::uint8_t {
  InvalidName,  // an entry name that could escape the extraction directory, or a duplicate
  TooLarge,     // the archive would need the large-file form (4 GiB, 65,535 entries)
  Io,           // writing the file, or the compressor
  State,        // a call out of order (an entry begun twice, data outside an entry, a finished archive)
};

struct ZipError {
  ZipErrorKind kind;
  std::string message;
};

class ZipWriter {
 public:
  // The writer does not own the descriptor; it writes from the file's start.
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // The name as it is stored: "\" becomes "/" and "." components are dropped. Refused: empty names, absolute
  // ones, a drive prefix ("C:"), empty or ".." components, NUL.
  static std::expected<std::string, ZipError> entry_name(std::string_view name);

  // Starts an entry; a refused or repeated name writes nothing. level: zlib's 0 to 9.
  std::expected<void, ZipError> begin_entry(std::string_view name, int level);
  std::expected<void, ZipError> write(std::span<const char> bytes);
  std::expected<void, ZipError> finish_entry();
  // Writes the central directory; the archive is then complete (the caller syncs and closes the file).
  std::expected<void, ZipError> finish();

  std::size_t entry_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t header_offset = 0;
  };
  struct Deflater;

  std::expected<void, ZipError> put(std::span<const unsigned char> bytes);
  std::expected<void, ZipError> deflate_into_file(bool flush_all);

  int fd_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
  std::unique_ptr<Deflater> deflater_;  // present while an entry is open
  bool finished_ = false;
};

}  // namespace zarn::sdk

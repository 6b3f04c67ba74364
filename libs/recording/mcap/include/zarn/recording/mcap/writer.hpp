#pragma once
// The MCAP writer: a chunked file with message indexes, a summary (schemas, channels, chunk and
// metadata indexes, statistics), summary offsets and both CRCs.
//
// The file is written under a temporary name beside the target and moved over it by finish(), so a
// reader never finds a half-written file at the target path. Every closed chunk goes to the operating
// system at once: if the process dies, the temporary file stays readable by a streaming reader up to
// its last complete chunk. A failed write is cut back off the file, which stays well-formed.
// A writer is used from one thread at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "zarn/recording/mcap/error.hpp"
#include "zarn/recording/mcap/types.hpp"

namespace zarn::recording::mcap {

class Writer {
 public:
  // Creates the temporary file beside `path` and writes the file's start; `path` itself is untouched
  // until finish().
  static std::expected<Writer, Error> create(const std::filesystem::path& path, const Options& options = {});

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // An unfinished writer finishes its file here; a failure is ignored (the temporary file stays).
  ~Writer();

  // Ids count up from 1 in registration order. Registering a schema or channel identical to an
  // earlier one returns the earlier id.
  std::expected<std::uint16_t, Error> add_schema(std::string_view name, std::string_view encoding,
                                                 std::span<const std::uint8_t> data);
  // schema_id 0 means "no schema"; any other id must have been returned by add_schema.
  std::expected<std::uint16_t, Error> add_channel(std::uint16_t schema_id, std::string_view topic,
                                                  std::string_view message_encoding, const StringMap& metadata = {});
  // The channel must have been returned by add_channel. When this message fills the chunk, the chunk
  // is written, and an error then means that the chunk's messages (this one included) are not in the file.
  std::expected<void, Error> write_message(const Message& message);
  std::expected<void, Error> write_metadata(std::string_view name, const StringMap& entries);

  // Writes the last chunk, the summary and the footer, syncs the file and moves it to the target path.
  // The writer is finished afterwards whatever the outcome; on failure the temporary file is left in place.
  std::expected<Statistics, Error> finish();

  const std::filesystem::path& path() const;            // the target
  const std::filesystem::path& temporary_path() const;  // where the bytes go until finish()
  std::span<const Channel> channels() const;            // in id order
  bool finished() const;

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::recording::mcap

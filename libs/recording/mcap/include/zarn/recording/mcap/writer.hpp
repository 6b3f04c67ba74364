#pragma once
// The MCAP writer: a chunked file with message indexes, a summary (schemas, channels, chunk and
// metadata indexes, statistics), summary offsets and both CRCs.
//
// The file is written either under a temporary name that finish() moves over the target, or in place
// (see Placement). Every closed chunk goes to the operating system at once: if the process dies, the
// file stays readable by a streaming reader up to its last complete chunk, and recover() completes
// it. A failed write is cut back off the file, which stays well-formed.
//
// Space that finish() needs is kept reserved past the end of the file. When the file system is full
// the call that finds it so fails with NoSpace; from then on records are refused with NoSpace, and
// finish() still writes the open chunk and the summary into the reserve, then releases what is left.
// A writer is used from one thread at a time; it compresses its chunks on a thread of its own.

#include <chrono>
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
  // Creates the file (see Placement) and writes its start. Under a temporary name, `path` itself is
  // untouched until finish().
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
  // The channel must have been returned by add_channel. When this message fills the chunk (or the
  // chunk is older than max_chunk_age), the chunk is written. On any error this message is not in the
  // file; a chunk that could not be written also takes the earlier messages it held, which the
  // error's `lost` counts.
  std::expected<void, Error> write_message(const Message& message);
  std::expected<void, Error> write_metadata(std::string_view name, const StringMap& entries);

  // Writes the open chunk if its first message is max_chunk_age old at `now`; an error is as for a
  // chunk that write_message writes.
  std::expected<void, Error> flush_due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Writes the last chunk, the summary and the footer, syncs and closes the file, moves it to the
  // target path (temporary name) and syncs the directory. The writer is finished afterwards whatever
  // the outcome; on failure the file is left where it was written, for recover().
  std::expected<Statistics, Error> finish();

  const std::filesystem::path& path() const;          // the target
  const std::filesystem::path& written_path() const;  // where the bytes go until finish()
  std::span<const Channel> channels() const;            // in id order
  bool finished() const;

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::recording::mcap

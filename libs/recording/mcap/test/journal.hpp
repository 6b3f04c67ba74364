#pragma once
// Test helpers: a journal of what was handed to the writer and accepted, and the check that the
// outside reader finds exactly that in the file.

#include <cstdint>
#include <expected>
#include <span>
#include <filesystem>
#include <string>
#include <vector>

#include "zarn/recording/mcap/writer.hpp"

namespace zarn::recording::mcap::testing {

using Bytes = std::vector<std::uint8_t>;

struct Journal {
  struct Schema {
    std::uint16_t id;
    std::string name;
    std::string encoding;
    Bytes data;
  };
  struct Metadata {
    std::string name;
    StringMap entries;
    std::size_t messages_before;
  };
  struct Record {
    std::uint16_t channel_id;
    std::uint32_t sequence;  // counts the accepted messages, as a recorder numbers them
    std::uint64_t log_time;
    std::uint64_t publish_time;
    Bytes data;
  };

  explicit Journal(Writer& w) : writer(w) {}

  // These fail the test when the writer refuses.
  std::uint16_t schema(std::string_view name, std::string_view encoding, std::string_view data);
  std::uint16_t channel(std::uint16_t schema_id, std::string_view topic, const StringMap& metadata = {});
  // These return the writer's verdict and remember only what it accepted.
  std::expected<void, Error> message(std::uint16_t channel_id, std::uint64_t log_time, std::uint64_t publish_time,
                                     std::string_view data);
  std::expected<void, Error> metadata(std::string_view name, const StringMap& entries);

  // The Statistics record the file must hold (chunk count aside).
  Statistics statistics() const;

  Writer& writer;
  std::vector<Schema> schemas;
  std::vector<Channel> channels;
  std::vector<Record> messages;
  std::vector<Metadata> metadata_records;
};

// Reads the finished file with the outside reader (indexed and streaming) and expects exactly the
// journal's content, the statistics finish() returned, and a layout without problems.
void expect_file_holds(const std::filesystem::path& file, const Journal& journal, const Statistics& finished);

// A JSON-like payload of `size` bytes that compresses the way device records do.
std::string payload(std::uint64_t n, std::size_t size);
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir);
Bytes read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// A fresh directory for one test, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarn::recording::mcap::testing

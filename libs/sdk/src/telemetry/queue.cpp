#include "telemetry/queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "support/errno_text.hpp"
#include "telemetry/gzip.hpp"
#include "telemetry/log.hpp"
#include "telemetry/text.hpp"
#include "zarn/core/uuid.hpp"

namespace zarn::sdk::telemetry {
namespace {

constexpr int kGzipLevel = 1;
constexpr int kNameAttempts = 100;
constexpr std::size_t kFieldsPerRecord = 4;
// Records reserved in advance whatever the count says (about 1 MiB of record structures).
constexpr std::size_t kMaxReservedRecords = 10'922;
constexpr std::string_view kPendingPrefix = ".tmp-";

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The four texts of a record in their stored order.
template <class Event>
auto fields_of(Event& e) {
  return std::array{&e.event, &e.distinct_id, &e.properties, &e.timestamp};
}

// Moves the finished file to `target` unless that name exists.
bool publish_no_replace(const std::filesystem::path& from, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: a hard link fails just the same when the name exists.
  if (::link(from.c_str(), target.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// The compressed content into the open file, which is closed either way.
std::expected<void, QueueError> write_content(int fd, std::span<const std::uint8_t> content,
                                              const std::filesystem::path& shown) {
  auto written = gzip_to_file(fd, content, kGzipLevel);
  if (::close(fd) != 0 && written) written = std::unexpected(errno_text(errno));
  if (!written) return std::unexpected(QueueError{QueueErrc::Write, shown.string() + ": " + written.error()});
  return {};
}

// What one try to give the finished file a name came to.
enum class Published { Done, Taken, Unavailable };

// Gives the finished file the millisecond name, or that name with "_1" ... "_99" when taken; nothing when
// `publish` finds its way of naming unavailable.
template <class Publish>
std::optional<std::expected<std::filesystem::path, QueueError>> publish_under_free_name(
    const std::filesystem::path& dir, std::uint64_t millis, Publish publish) {
  const std::string base = std::to_string(millis);
  for (int n = 0; n < kNameAttempts; ++n) {
    auto target = dir / (n == 0 ? base : base + "_" + std::to_string(n));
    switch (publish(target)) {
      case Published::Done: return target;
      case Published::Taken: continue;
      case Published::Unavailable: return std::nullopt;
    }
  }
  return std::unexpected(QueueError{QueueErrc::NoUniqueName, {}});
}

// Whether the kernel links an open file by its descriptor alone for this process (it asks for a capability that
// most users lack, before 6.10); until a refusal says otherwise it is tried first.
std::atomic<bool> links_by_descriptor{true};

// Gives the unnamed open file the name `target`; errno tells why not. By its descriptor where the kernel allows it,
// which spares the walk through /proc that the other way takes (about a tenth of each file's system time).
bool link_unnamed(int fd, const std::filesystem::path& target) {
  if (links_by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    links_by_descriptor.store(false, std::memory_order_relaxed);
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Written as a file without a name in the directory, then linked under its queue name: a reader never sees a part
// of it, a writer that dies leaves nothing behind, and the link fails as an exclusive creation does when the name
// is taken. Cheaper than a temporary name and a rename (about a fifth of each file's system time on ext4).
// Nothing when the file system or the kernel has no unnamed files, or /proc is not there to link one.
std::optional<std::expected<std::filesystem::path, QueueError>> write_unnamed_then_link(
    const std::filesystem::path& dir, std::span<const std::uint8_t> content, std::uint64_t millis) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  if (auto gzipped = gzip_to_file(fd, content, kGzipLevel); !gzipped) {
    ::close(fd);
    return std::unexpected(QueueError{QueueErrc::Write, dir.string() + ": " + gzipped.error()});
  }
  auto named = publish_under_free_name(dir, millis, [&](const std::filesystem::path& target) {
    if (link_unnamed(fd, target)) return Published::Done;
    return errno == EEXIST ? Published::Taken : Published::Unavailable;
  });
  const int closed = ::close(fd);
  if (named && *named && closed != 0) {
    const int error = errno;
    ::unlink((*named)->c_str());
    return std::unexpected(QueueError{QueueErrc::Write, (*named)->string() + ": " + errno_text(error)});
  }
  return named;
}

bool is_pending_name(const std::filesystem::path& path) { return path.filename().string().starts_with('.'); }

void remove_stale_pending_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  const auto cutoff = std::filesystem::file_time_type::clock::now() - kStalePendingAge;
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with(kPendingPrefix)) continue;
    std::error_code e;
    if (entry.is_regular_file(e) && entry.last_write_time(e) < cutoff && !e) std::filesystem::remove(entry.path(), e);
  }
}

}  // namespace

std::string QueueError::text() const {
  switch (code) {
    case QueueErrc::CreateDirectory: return "cannot create queue directory " + detail;
    case QueueErrc::CreateFile: return "cannot create queue file " + detail;
    case QueueErrc::NoUniqueName: return "failed to create unique queue file";
    case QueueErrc::Write: return "cannot write queue file " + detail;
    case QueueErrc::Read: return "cannot read queue file: " + detail;
    case QueueErrc::Decode: return "malformed queue file: " + detail;
    case QueueErrc::List: return "cannot list queue directory " + detail;
  }
  return detail;
}

std::vector<std::uint8_t> encode_queue_records(std::span<const AnalyticsEvent> records) {
  std::size_t size = 8;
  for (const auto& r : records) {
    size += 8 * kFieldsPerRecord;
    for (const auto* f : fields_of(r)) size += f->size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  put_u64(out, records.size());
  for (const auto& r : records) {
    for (const auto* f : fields_of(r)) {
      put_u64(out, f->size());
      out.insert(out.end(), f->begin(), f->end());
    }
  }
  return out;
}

std::expected<std::vector<AnalyticsEvent>, QueueError> decode_queue_records(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  const auto take_u64 = [&]() -> std::optional<std::uint64_t> {
    if (bytes.size() - pos < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[pos + i]) << (8 * i);
    pos += 8;
    return v;
  };
  const auto fail = [](std::string what) { return std::unexpected(QueueError{QueueErrc::Decode, std::move(what)}); };
  const auto count = take_u64();
  if (!count) return fail("record count missing");
  std::vector<AnalyticsEvent> records;
  records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxReservedRecords)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    AnalyticsEvent record;
    for (auto* f : fields_of(record)) {
      const auto len = take_u64();
      if (!len || *len > bytes.size() - pos) return fail("record " + std::to_string(i) + " is truncated");
      std::string text(reinterpret_cast<const char*>(bytes.data() + pos), static_cast<std::size_t>(*len));
      pos += static_cast<std::size_t>(*len);
      if (!valid_utf8(text)) return fail("record " + std::to_string(i) + " holds text that is not UTF-8");
      *f = std::move(text);
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::uint64_t queue_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<std::filesystem::path, QueueError> write_queue_file(const std::filesystem::path& dir,
                                                                  std::span<const AnalyticsEvent> records) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(QueueError{QueueErrc::CreateDirectory, dir.string() + ": " + ec.message()});
  return write_queue_file_at(dir, records, queue_clock_ms());
}

std::expected<std::filesystem::path, QueueError> write_queue_file_at(const std::filesystem::path& dir,
                                                                     std::span<const AnalyticsEvent> records,
                                                                     std::uint64_t millis) {
  const auto content = encode_queue_records(records);
  if (auto written = write_unnamed_then_link(dir, content, millis)) return std::move(*written);
  const auto pending = dir / (std::string(kPendingPrefix) + core::random_uuid());
  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(QueueError{QueueErrc::CreateFile, pending.string() + ": " + errno_text(errno)});
  if (auto written = write_content(fd, content, pending); !written) {
    ::unlink(pending.c_str());
    return std::unexpected(written.error());
  }
  // Any failure to rename counts as a name that is taken.
  auto named = *publish_under_free_name(dir, millis, [&](const std::filesystem::path& target) {
    return publish_no_replace(pending, target) ? Published::Done : Published::Taken;
  });
  if (!named) ::unlink(pending.c_str());
  return named;
}

void enqueue_event(const QueueHandle& queue, const AnalyticsEvent& event) {
  if (auto written = write_queue_file(queue.dir(), std::span(&event, 1)); !written) {
    log::debug(log::kQueueTarget, "Telemetry: failed to write sync event to disk: " + written.error().text());
  }
}

std::expected<std::vector<std::filesystem::path>, QueueError> list_queue_files(const std::filesystem::path& dir) {
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  if (ec) return std::vector<std::filesystem::path>{};
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(QueueError{QueueErrc::List, dir.string() + ": " + ec.message()});
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_pending_name(it->path())) continue;
    std::error_code e;
    if (std::filesystem::is_regular_file(it->path(), e)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return files;
}

std::expected<std::vector<AnalyticsEvent>, QueueError> read_queue_file(const std::filesystem::path& path) {
  auto content = gunzip_file(path);
  if (!content) return std::unexpected(QueueError{QueueErrc::Read, content.error()});
  return decode_queue_records(*content);
}

std::expected<void, QueueError> enforce_queue_size_limit(const std::filesystem::path& dir, std::uint64_t limit) {
  remove_stale_pending_files(dir);
  auto files = list_queue_files(dir);
  if (!files) return std::unexpected(files.error());
  std::uint64_t total = 0;
  for (const auto& f : *files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f, ec);
    if (!ec) total += size;
  }
  if (total <= limit) return {};
  const std::uint64_t excess = total - limit;
  std::uint64_t deleted = 0;
  for (const auto& f : *files) {
    if (deleted >= excess) break;
    std::error_code ec;
    const auto size = std::filesystem::file_size(f, ec);
    if (ec) continue;
    if (!std::filesystem::remove(f, ec) || ec) {
      log::debug(log::kStoreTarget, "Telemetry: failed to remove queue file " + f.string() + ": " +
                                        (ec ? ec.message() : std::string("no such file")));
      continue;
    }
    deleted += size;
  }
  return {};
}

}  // namespace zarn::sdk::telemetry

// Publication and bounded reading of the files of a contact-model directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "contact_files.hpp"

namespace zarn::tactile_calibrator {
namespace fs = std::filesystem;

namespace detail {
// Reads errno at the moment of the call, so it must run before any other call that could overwrite
// it.
std::error_code errno_code() { return {errno, std::system_category()}; }
}  // namespace detail

namespace {

using detail::errno_code;

constexpr std::string_view kSentinelContent = "publishing";

// Shared by all threads of the process. Together with the process id it keeps temporary names
// apart; relaxed order is enough because only the uniqueness of the number matters.
std::atomic<std::uint64_t> g_write_counter{0};

TactileCalibratorError failure(const std::string& text) { return TactileCalibratorError::model_parse("contact_info: " + text); }
TactileCalibratorError failure(const std::string& text, std::error_code ec) { return failure(text + ": " + ec.message()); }

// Sole owner of a descriptor, closed on scope exit. A negative value stands for a failed open and
// is never passed to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Clearing the number makes a second close harmless. Otherwise the destructor could close a
    // descriptor that another thread has since been given under the same number.
    fd_ = -1;
  }

 private:
  int fd_;
};

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (c < 0x80) extra = 0;
    else if ((c >> 5) == 0x6) extra = 1;
    else if ((c >> 4) == 0xE) extra = 2;
    else if ((c >> 3) == 0x1E) extra = 3;
    else return false;
    // The subtraction cannot wrap because i is below the size. With 0xE2 0x82 at the end of the
    // string, one byte remains but two are needed, so the text is refused.
    if (s.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// write may accept only part of the data, so the loop resumes after what was taken: if 5 of 8
// bytes go through, the next call offers the last 3. An interrupted call is repeated, and on
// failure errno is left for the caller to report.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Readers of the target see either the old or the new contents, never a half-written file. The
// bytes go to a temporary file and are synced before the rename; renaming first could leave a name
// pointing at data lost in a crash.
Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  if (target.empty() || target == target.root_path()) return std::unexpected(failure(target.string() + " has no parent"));
  // A bare file name has no parent part, so the current directory is used for both the temporary
  // file and the directory sync.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) {
    return std::unexpected(failure("invalid file name " + target.string()));
  }
  const std::uint64_t counter = g_write_counter.fetch_add(1, std::memory_order_relaxed);
  // The temporary sits beside the target because rename cannot cross file systems. For target
  // a.npz, process 1234 and counter 0 the name is .a.npz.write.1234.0.tmp.
  const fs::path temporary =
      parent / ("." + name + ".write." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp");

  // O_EXCL makes the open fail if the name already exists, so a leftover file or a link is never
  // written through. The umask narrows the 0666 mode.
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.ok()) return std::unexpected(failure("create " + temporary.string(), errno_code()));
  // A failed write leaves no temporary behind; the target is untouched either way.
  auto abandon = [&](const std::string& text) {
    // The code is saved first because close and unlink may replace errno.
    const auto ec = errno_code();
    file.close();
    ::unlink(temporary.c_str());
    return std::unexpected(failure(text, ec));
  };
  if (!write_all(file.get(), bytes)) return abandon("write " + temporary.string());
  if (::fsync(file.get()) != 0) return abandon("sync " + temporary.string());
  // The data is already synced at this point. If the rename then fails, the close inside abandon
  // does nothing.
  file.close();
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return abandon("rename " + temporary.string() + " -> " + target.string());
  }
  // The rename itself is made durable by syncing the directory. An error here comes after the
  // target was replaced, so the caller cannot assume that the old contents are still there.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok() || ::fsync(dir.get()) != 0) {
    return std::unexpected(failure("sync directory " + parent.string(), errno_code()));
  }
  return {};
}

// The order carries the meaning: the sentinel goes in first, then the two data files, then the
// manifest that describes them, and the sentinel is removed last. An early return after the
// sentinel is written leaves it in place, which marks the directory as incompletely published.
Result<void> publish_contact_model(const fs::path& dir, std::span<const std::uint8_t> safetensors,
                                   std::span<const std::uint8_t> npz, const Provenance& provenance) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(failure("mkdir " + dir.string(), ec));

  const fs::path sentinel = dir / kPublishSentinel;
  if (auto r = write_file_atomic(sentinel, text_bytes(kSentinelContent)); !r) return r;
  if (auto r = write_file_atomic(dir / kContactNpz, npz); !r) return r;
  if (auto r = write_file_atomic(dir / kContactSafetensors, safetensors); !r) return r;

  ContactInfo info;
  // Digests and sizes come from the buffers in memory and not from the files just written, so the
  // manifest records what was meant to be stored.
  info.entries[std::string(kContactNpz)] = {sha256_hex(npz), npz.size()};
  info.entries[std::string(kContactSafetensors)] = {sha256_hex(safetensors), safetensors.size()};
  info.provenance = provenance;
  auto text = contact_info_to_json(info);
  if (!text) return std::unexpected(failure("serialize: " + text.error()));
  if (auto r = write_file_atomic(dir / kContactJson, text_bytes(*text)); !r) return r;

  if (::unlink(sentinel.c_str()) != 0) return std::unexpected(failure("remove publish sentinel", errno_code()));
  return {};
}

// The limit is enforced three times: on the path before opening, on the open descriptor, and while
// reading. Each later check covers a change that could happen after the one before it.
Result<Bytes> read_artifact_bounded(const fs::path& path, std::uint64_t limit) {
  const std::string shown = path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(failure("inspect " + shown, errno_code()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(failure(shown + " must be a regular file (symlinks and special files are rejected)"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(failure(shown + " is " + std::to_string(st.st_size) + " bytes, above " + std::to_string(limit) +
                                   "-byte limit"));
  }
  // No-follow and non-blocking: a link or a pipe swapped in after the check can neither redirect
  // nor stall the open; the check below then refuses it.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.ok()) return std::unexpected(failure("open " + shown, errno_code()));
  if (::fstat(file.get(), &st) != 0) return std::unexpected(failure("stat " + shown, errno_code()));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(failure(shown + " changed to an unsafe file while opening"));
  }

  // The size was just checked against the limit, so this allocation is bounded by it.
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got <= limit) {
    // Past the size seen at open, read in small steps so that at most limit + 1 bytes ever arrive.
    std::uint8_t spill[4096];
    const bool full = got == out.size();
    std::uint8_t* dst = full ? spill : out.data() + got;
    // Once the expected bytes are in, one more read looks for growth. With limit 10 and a 10-byte
    // file, room is min(4096, 1) = 1; if a byte arrives, got becomes 11, the loop ends and the
    // file is refused.
    const std::size_t room = full ? std::min<std::uint64_t>(sizeof spill, limit + 1 - got) : out.size() - got;
    const ssize_t n = ::read(file.get(), dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("read " + shown, errno_code()));
    }
    if (n == 0) break;
    // Appending the spill keeps out.size() equal to got, so every later pass takes the spill path
    // too.
    if (full) out.insert(out.end(), spill, spill + n);
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    return std::unexpected(failure(shown + " grew above " + std::to_string(limit) + "-byte limit while reading"));
  }
  out.resize(got);  // the file may have shrunk since it was opened
  return out;
}

Result<std::optional<ContactInfo>> read_contact_info(const fs::path& dir) {
  const fs::path path = dir / kContactJson;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing manifest is a normal answer and gives an empty optional; other failures are
    // errors. Since lstat does not follow links, a dangling symlink counts as present and is then
    // refused by the bounded read.
    if (errno == ENOENT) return std::optional<ContactInfo>{};
    return std::unexpected(failure("inspect " + path.string(), errno_code()));
  }
  auto bytes = read_artifact_bounded(path, kContactJsonLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto info = parse_contact_info({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  if (!info) return std::unexpected(failure("parse " + path.string() + ": " + info.error()));
  // Older version numbers are accepted. The test comes after parsing, so a newer manifest whose
  // required fields differ is reported as a parse error instead of as unsupported.
  if (info->format_version > kContactFormatVersion) {
    return std::unexpected(TactileCalibratorError::unsupported(
        "contact_info: " + path.string() + " declares format_version " + std::to_string(info->format_version) +
        " > supported " + std::to_string(kContactFormatVersion)));
  }
  return std::optional<ContactInfo>(std::move(*info));
}

// Mismatches are ordinary results, while a file that cannot be read is an error. The checks that
// need no file access come first.
Result<EntryCheck> detail::verify_contact_entries(const ContactInfo& info, const fs::path& dir, DataFiles* keep) {
  if (info.contract != ContactContract{}) return EntryCheck::WrongContract;
  // With exactly two entries and both names looked up below, an additional or renamed entry cannot
  // pass.
  if (info.entries.size() != 2) return EntryCheck::FingerprintMismatch;
  for (std::string_view name : {kContactSafetensors, kContactNpz}) {
    const auto entry = info.entries.find(std::string(name));
    if (entry == info.entries.end()) return EntryCheck::FingerprintMismatch;
    auto bytes = read_artifact_bounded(dir / name, kContactDataLimit);
    if (!bytes) return std::unexpected(bytes.error());
    // Comparing sizes first avoids hashing a file that is already known to differ. The digest is
    // compared as text, so upper-case hex in the manifest does not match.
    if (bytes->size() != entry->second.bytes || sha256_hex(*bytes) != entry->second.sha256) {
      return EntryCheck::FingerprintMismatch;
    }
    // The bytes are handed over only after they matched. If the second file fails, keep already
    // holds the first one, so callers should use it only when the result is Verified.
    if (keep != nullptr) (name == kContactNpz ? keep->npz : keep->safetensors) = std::move(*bytes);
  }
  return EntryCheck::Verified;
}

Result<EntryCheck> verify_contact_entries(const ContactInfo& info, const fs::path& dir) {
  return detail::verify_contact_entries(info, dir, nullptr);
}

}  // namespace zarn::tactile_calibrator

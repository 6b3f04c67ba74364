#include "output_file.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crc32.hpp"
#include "sync_thread.hpp"

namespace zarn::recording::mcap {
namespace {

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string s(8, '\0');
  for (auto& c : s) c = kAlphabet[pick(device)];
  return s;
}

std::filesystem::path directory_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::error_code last_os_error() { return {errno, std::system_category()}; }

bool is_no_space(const std::error_code& cause) {
  return cause == std::errc::no_space_on_device || cause.value() == EDQUOT;
}

std::error_code sync_fd(int fd, SyncKind kind, const FileHooks* hooks) {
  if (hooks != nullptr && hooks->sync) {
    if (const int e = hooks->sync(kind); e != 0) return {e, std::system_category()};
  }
  const int rc = kind == SyncKind::Data ? ::fdatasync(fd) : ::fsync(fd);
  return rc == 0 ? std::error_code() : last_os_error();
}

std::error_code sync_directory(const std::filesystem::path& dir, const FileHooks* hooks) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  const std::error_code cause = sync_fd(fd, SyncKind::Directory, hooks);
  ::close(fd);
  return cause;
}

void release_past(int fd, std::uint64_t end, std::uint64_t length) {
  if (length == 0) return;
  (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(length));
}

std::expected<OutputFile, Error> OutputFile::create(const std::filesystem::path& target, const Options& options) {
  if (const auto* in_place = std::get_if<InPlace>(&options.placement)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(in_place->mode));
    if (fd < 0) return std::unexpected(Error{ErrorCode::CreateFailed, target.string(), last_os_error(), {}});
    OutputFile file(fd, target, target, options);
    if (const auto cause = sync_directory(directory_of(target), options.hooks.get())) {
      file.discard();  // nothing is in it yet
      return std::unexpected(Error{ErrorCode::SyncFailed, directory_of(target).string(), cause, {}});
    }
    return file;
  }
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temporary = target;
    temporary += "." + random_suffix() + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return OutputFile(fd, target, std::move(temporary), options);
    if (errno != EEXIST || attempt == 16) {
      return std::unexpected(Error{ErrorCode::CreateFailed, temporary.string(), last_os_error(), {}});
    }
  }
}

OutputFile::OutputFile(int fd, std::filesystem::path target, std::filesystem::path written, const Options& options)
    : fd_(fd),
      target_(std::move(target)),
      written_(std::move(written)),
      in_place_(std::holds_alternative<InPlace>(options.placement)),
      hooks_(options.hooks),
      crc_state_(kCrc32Init),
      sync_interval_(options.sync_interval),
      last_sync_(std::chrono::steady_clock::now()) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      written_(std::move(other.written_)),
      in_place_(other.in_place_),
      hooks_(std::move(other.hooks_)),
      position_(other.position_),
      crc_state_(other.crc_state_),
      damaged_(other.damaged_),
      can_reserve_(other.can_reserve_),
      reserved_end_(other.reserved_end_),
      reserve_high_(other.reserve_high_),
      sync_interval_(other.sync_interval_),
      last_sync_(other.last_sync_),
      sync_thread_(std::move(other.sync_thread_)) {}

OutputFile::~OutputFile() {
  sync_thread_.reset();  // before the descriptor goes
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t OutputFile::crc() const { return crc32_final(crc_state_); }

std::unexpected<Error> OutputFile::failure(ErrorCode code, std::error_code cause) const {
  if (is_no_space(cause) && (code == ErrorCode::WriteFailed || code == ErrorCode::SyncFailed)) code = ErrorCode::NoSpace;
  return std::unexpected(Error{code, written_.string(), cause, {}});
}

std::expected<void, Error> OutputFile::append(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  if (fd_ < 0 || damaged_) return failure(ErrorCode::Damaged, {});
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  std::uint32_t crc = crc_state_;
  std::uint64_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    iov.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
    crc = crc32_update(crc, piece);
    total += piece.size();
  }
  if (hooks_ && hooks_->write) {
    if (const int e = hooks_->write(position_, total); e != 0) return failure(ErrorCode::WriteFailed, {e, std::system_category()});
  }

  std::uint64_t done = 0;
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd_, iov.data() + first, count, static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code cause = n < 0 ? last_os_error() : std::make_error_code(std::errc::no_space_on_device);
      if (done != 0) {
        if (::ftruncate(fd_, static_cast<off_t>(position_)) != 0) damaged_ = true;
        reserved_end_ = position_;  // the cut may have taken the reserve with it
      }
      return failure(ErrorCode::WriteFailed, cause);
    }
    done += static_cast<std::uint64_t>(n);
    // Step over what went out; a partial write leaves the rest of a piece for the next round.
    std::size_t left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left != 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  position_ += total;
  crc_state_ = crc;
  return {};
}

std::expected<void, Error> OutputFile::reserve(std::uint64_t bytes, std::uint64_t ahead) {
  if (!can_reserve_ || reserved_end_ >= position_ + bytes) return {};
  if (fd_ < 0 || damaged_) return failure(ErrorCode::Damaged, {});
  auto allocate = [&](std::uint64_t length) -> int {
    if (hooks_ && hooks_->reserve) {
      if (const int e = hooks_->reserve(position_, length); e != 0) return e;
    }
    reserve_high_ = std::max(reserve_high_, position_ + length);
    // Up to reserved_end_ the blocks are held already: asking for them again costs a walk over them.
    const std::uint64_t from = std::max(position_, reserved_end_);
    const std::uint64_t to = position_ + length;
    while (from < to &&
           ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
      if (errno != EINTR) return errno;
    }
    reserved_end_ = std::max(reserved_end_, to);
    return 0;
  };
  int e = allocate(std::max(ahead, bytes));
  if ((e == ENOSPC || e == EDQUOT) && ahead > bytes) e = allocate(bytes);  // what is left may still be enough
  if (e == 0) return {};
  if (e == EOPNOTSUPP || e == ENOSYS) {
    can_reserve_ = false;  // this file system writes without a reserve
    return {};
  }
  return failure(ErrorCode::WriteFailed, {e, std::system_category()});
}

void OutputFile::chunk_written() {
  if (sync_interval_.count() <= 0 || fd_ < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_sync_ < sync_interval_) return;
  last_sync_ = now;
  if (!sync_thread_) sync_thread_ = std::make_unique<SyncThread>(fd_, hooks_);
  sync_thread_->request();
}

std::expected<void, Error> OutputFile::commit() {
  if (fd_ < 0 || damaged_) return failure(ErrorCode::Damaged, {});
  std::error_code background;
  if (sync_thread_) {
    background = sync_thread_->drain();
    sync_thread_.reset();
  }
  if (can_reserve_ && reserve_high_ > position_) release_past(fd_, position_, reserve_high_ - position_);
  if (const auto cause = sync_fd(fd_, SyncKind::File, hooks_.get())) return failure(ErrorCode::SyncFailed, cause);
  // An earlier data sync that failed may have lost pages that this sync no longer reports.
  if (background) return failure(ErrorCode::SyncFailed, background);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failure(ErrorCode::WriteFailed, last_os_error());
  if (!in_place_ && ::rename(written_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(Error{ErrorCode::RenameFailed, target_.string(), last_os_error(), {}});
  }
  const auto dir = directory_of(target_);
  if (const auto cause = sync_directory(dir, hooks_.get())) {
    return std::unexpected(Error{ErrorCode::SyncFailed, dir.string(), cause, {}});
  }
  return {};
}

void OutputFile::discard() {
  sync_thread_.reset();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ignored;
  std::filesystem::remove(written_, ignored);
}

}  // namespace zarn::recording::mcap

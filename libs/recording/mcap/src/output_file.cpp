#include "output_file.hpp"

#include <fcntl.h>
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

namespace zarn::recording::mcap {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string s(8, '\0');
  for (auto& c : s) c = kAlphabet[pick(device)];
  return s;
}

// Makes the rename itself durable; a failure here does not undo a file that is already in place.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<OutputFile, Error> OutputFile::create(const std::filesystem::path& target) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temporary = target;
    temporary += "." + random_suffix() + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return OutputFile(fd, target, std::move(temporary));
    if (errno != EEXIST || attempt == 16) {
      return std::unexpected(Error{ErrorCode::CreateFailed, temporary.string(), last_os_error()});
    }
  }
}

OutputFile::OutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)), crc_state_(kCrc32Init) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      position_(other.position_),
      crc_state_(other.crc_state_),
      damaged_(other.damaged_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t OutputFile::crc() const { return crc32_final(crc_state_); }

std::expected<void, Error> OutputFile::append(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  if (fd_ < 0 || damaged_) {
    return std::unexpected(Error{ErrorCode::Damaged, temporary_.string(), {}});
  }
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

  std::uint64_t done = 0;
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd_, iov.data() + first, count, static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code cause = n < 0 ? last_os_error() : std::make_error_code(std::errc::no_space_on_device);
      if (done != 0 && ::ftruncate(fd_, static_cast<off_t>(position_)) != 0) damaged_ = true;
      return std::unexpected(Error{ErrorCode::WriteFailed, temporary_.string(), cause});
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

std::expected<void, Error> OutputFile::commit() {
  if (fd_ < 0 || damaged_) return std::unexpected(Error{ErrorCode::Damaged, temporary_.string(), {}});
  if (::fsync(fd_) != 0) return std::unexpected(Error{ErrorCode::SyncFailed, temporary_.string(), last_os_error()});
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(Error{ErrorCode::WriteFailed, temporary_.string(), last_os_error()});
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(Error{ErrorCode::RenameFailed, target_.string(), last_os_error()});
  }
  sync_directory(target_.parent_path());
  return {};
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

}  // namespace zarn::recording::mcap

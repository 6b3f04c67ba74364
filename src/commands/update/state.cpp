#include "commands/update/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "zarn/core/schemas/codec_impl.hpp"
#include "zarn/runtime/file_lock.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::cli::update::UpdateState)

namespace zarn::cli::update {
namespace {

namespace fs = std::filesystem;

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<fs::path> home_from_env() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> update_state_path() {
  auto home = home_from_env();
  if (!home) return std::nullopt;
  return *home / ".zarn" / "cli" / "state.json";
}

std::optional<UpdateState> load_update_state() {
  const auto path = update_state_path();
  return path ? load_update_state(*path) : std::nullopt;
}

std::optional<UpdateState> load_update_state(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto state = core::schemas::from_json_text<UpdateState>(text.str());
  if (!state) return std::nullopt;
  return std::move(*state);
}

void save_update_state(const UpdateState& state) {
  if (const auto path = update_state_path()) save_update_state(*path, state);
}

void save_update_state(const fs::path& path, const UpdateState& state) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  // A stray file from an abandoned refresh is simply replaced; a link in its place is not followed.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, core::schemas::serialize_json(state, true)) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void update_state_locked(const fs::path& path,
                         const std::function<std::optional<UpdateState>(std::optional<UpdateState>)>& change) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  // The directory itself is the lock: no file of its own to leave behind.
  const auto lock = rt::FileLock::acquire(path.parent_path(), {.wait = true, .create = false});
  if (!lock) return;
  if (auto next = change(load_update_state(path))) save_update_state(path, *next);
}

bool update_state_is_stale(const UpdateState& state, std::uint64_t now) {
  return state.checked_at > now || now - state.checked_at > kDaySeconds - 1;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace zarn::cli::update

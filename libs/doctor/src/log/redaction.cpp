// The redaction pipeline: a UTF-8 check, then one stage per rule, each feeding the next.
#include "zarn/doctor/log/redaction.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "log/redaction_rules.hpp"
#include "support/file_io.hpp"
#include "support/path_rules.hpp"
#include "zarn/sdk/home_dir.hpp"
#include "zarn/sdk/support/install_salt.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::doctor {
namespace fs = std::filesystem;

// Holds what must survive between blocks: the stages, the cut character and the byte count. check
// leaves the valid text in a, and run takes it from there, so the two go together.
struct RedactionStream::Impl {
  // The stages are given this string's address, so it must be declared before them and Impl must
  // not move. The stream owns Impl through a unique_ptr, so moving the stream leaves the address
  // unchanged.
  std::string salt;
  std::vector<detail::RuleStage> stages;
  std::string pending;       // the start of a character cut by the block's end
  std::uint64_t offset = 0;  // bytes of input checked so far
  std::string a, b;          // the text between stages

  explicit Impl(const RedactionOptions& options) : salt(options.salt.empty() ? sdk::install_salt() : options.salt) {
    for (auto& rule : detail::redaction_rules(options)) stages.emplace_back(std::move(rule), &salt, kMaxHeldMatch);
  }

  // The valid text of pending + bytes, up to a character cut at the end.
  std::expected<void, IoError> check(std::string_view bytes) {
    // The cut character from the last block goes in front of the new bytes. If a block ends with
    // C3, the first byte of "é", that byte waits in pending and is checked together with the A9
    // that opens the next block.
    a.assign(pending);
    a.append(bytes);
    pending.clear();
    std::size_t i = 0;
    while (i < a.size()) {
      const auto ch = detail::utf8_char(std::string_view(a).substr(i));
      if (ch.state == detail::Utf8Char::Invalid)
        return std::unexpected(IoError{IoErrorKind::InvalidInput,
                                       fmt::format("stream did not contain valid UTF-8 (byte {})", offset + i)});
      if (ch.state == detail::Utf8Char::Incomplete) {
        pending = a.substr(i);
        a.resize(i);
        break;
      }
      i += ch.length;
    }
    // Bytes held in pending have been cut from a and are counted when they return with the next
    // block. This keeps error positions relative to the whole input: 100 bytes checked earlier and
    // a bad byte at index 5 give byte 105.
    offset += a.size();
    return {};
  }

  // Each stage reads a and writes b, and the swap makes its output the next stage's input. In the
  // final run a stage first receives the last text of the one before it and is then finished, so
  // text released late still passes through all later rules.
  void run(bool final, std::string& out) {
    for (auto& stage : stages) {
      b.clear();
      if (final) {
        stage.feed(a, b);
        stage.finish(b);
      } else {
        stage.feed(a, b);
      }
      std::swap(a, b);
    }
    out.append(a);
  }
};

RedactionStream::RedactionStream(const RedactionOptions& options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
RedactionStream::~RedactionStream() = default;
RedactionStream::RedactionStream(RedactionStream&&) noexcept = default;
RedactionStream& RedactionStream::operator=(RedactionStream&&) noexcept = default;

// Appends to out without clearing it. The whole block is checked before any stage runs, so an
// invalid block adds nothing.
std::expected<void, IoError> RedactionStream::feed(std::string_view bytes, std::string& out) {
  if (auto r = impl_->check(bytes); !r) return r;
  impl_->run(false, out);
  return {};
}

// Must be called once after the last block: it releases text the stages still hold, and a
// character left incomplete at the end of the input is an error.
std::expected<void, IoError> RedactionStream::finish(std::string& out) {
  if (!impl_->pending.empty())
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, fmt::format("stream did not contain valid UTF-8 (byte {})", impl_->offset)});
  // After a run, a still holds the text already handed out; without clearing, it would be fed
  // through the stages and written a second time.
  impl_->a.clear();
  impl_->run(true, out);
  return {};
}

RedactionOptions RedactionOptions::for_this_host(bool hash_identifiers) {
  // The host's facts do not change while the process runs.
  static const RedactionOptions facts = [] {
    RedactionOptions o;
    for (const char* var : {"USER", "LOGNAME"})
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') o.login_names.emplace_back(v);
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr)
      o.login_names.emplace_back(pw->pw_name);
    // The zeroed buffer and the size reduced by one keep the name terminated even if gethostname
    // cuts it short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) o.host_name = host;
    if (auto home = sdk::home_dir()) o.home_dir = home->string();
    return o;
  }();
  // Each call changes its own copy, so the shared facts are never modified after their
  // initialization.
  RedactionOptions o = facts;
  o.hash_identifiers = hash_identifiers;
  return o;
}

std::string redact_text(std::string_view text, const RedactionOptions& options) {
  RedactionStream stream(options);
  std::string out;
  // Valid by construction, so neither call can fail.
  (void)stream.feed(detail::valid_utf8(text), out);
  (void)stream.finish(out);
  return out;
}

std::string redact_text(std::string_view text, bool hash_identifiers) {
  return redact_text(text, RedactionOptions::for_this_host(hash_identifiers));
}

std::optional<std::string> secret_key_placeholder(std::string_view key) {
  if (auto placeholder = detail::secret_key_placeholder(key)) return std::string(*placeholder);
  return std::nullopt;
}

// Equal values under the same salt give equal hashes, so repeated occurrences of an identifier can
// still be matched.
std::string hash_identifier(std::string_view value, std::string_view salt) {
  std::string input(salt);
  input.append(value);
  return sdk::telemetry::sha256_hex(input);
}

std::string hash_identifier(std::string_view value) { return hash_identifier(value, sdk::install_salt()); }

std::expected<void, IoError> redact_file(const fs::path& source, const fs::path& destination,
                                         const RedactionOptions& options, const StopCheck& stop,
                                         const ByteCount& count) {
  auto in = detail::open_read(source);
  if (!in) return std::unexpected(in.error());
  const fs::path dir = detail::parent_or_dot(destination);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(detail::fs_error(ec, fmt::format("failed to create directory {}", dir.string())));
  return detail::write_replacing(destination, ".tmp", [&](int fd, const fs::path& tmp) {
    RedactionStream stream(options);
    std::string out;
    // Shared by every chunk and the final flush: an error gets the source path in front, otherwise
    // the redacted text is written and out is emptied so that nothing is written twice.
    const auto pass_on = [&](std::expected<void, IoError> redacted) -> std::expected<void, IoError> {
      if (!redacted)
        return std::unexpected(
            IoError{redacted.error().kind, fmt::format("{}: {}", source.string(), redacted.error().message)});
      auto written = detail::write_all(fd, out, tmp);
      out.clear();
      return written;
    };
    auto copied = detail::read_chunks(
        in->get(), source,
        [&](std::span<const char> chunk) { return pass_on(stream.feed(std::string_view(chunk.data(), chunk.size()), out)); },
        stop, count);
    // The stream is finished only after a complete read; a failed or stopped read returns its own
    // error.
    if (copied) copied = pass_on(stream.finish(out));
    return copied;
  });
}

std::expected<void, IoError> redact_file(const fs::path& source, const fs::path& destination, bool hash_identifiers) {
  return redact_file(source, destination, RedactionOptions::for_this_host(hash_identifiers));
}

}  // namespace zarn::doctor

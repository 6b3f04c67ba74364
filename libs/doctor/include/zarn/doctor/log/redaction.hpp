#pragma once
// Redaction of texts that leave the host: a fixed list of regular-expression rules, applied in order, turns
// secrets into placeholders ("<password>") and, when identifier hashing is on, names of users, hosts and networks
// into salted tokens ("<user:1a2b3c>") and addresses into placeholders. Files are redacted as a stream, in bounded
// memory.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/doctor/error.hpp"

namespace zarn::doctor {

struct RedactionOptions {
  bool hash_identifiers = false;
  // The salt of the tokens (bytes); empty: this install's (sdk::install_salt).
  std::string salt;
  // With hashing on, also hashed wherever they stand as whole words (3 characters or more, never "root"): the
  // login names as users, the host name as a host; then the home directory's text becomes "~".
  std::vector<std::string> login_names;
  std::string host_name;
  std::string home_dir;

  // This install's salt, and this account's login names (USER, LOGNAME, the password database), host name and
  // home directory.
  static RedactionOptions for_this_host(bool hash_identifiers);
};

// Invalid UTF-8 in the text is first replaced by U+FFFD. Never fails.
std::string redact_text(std::string_view text, bool hash_identifiers);
std::string redact_text(std::string_view text, const RedactionOptions& options);

// The placeholder that replaces a value stored under this name (a JSON member's key) when the name is a secret's
// key: one that holds "secret", "password", "passwd", "token", "session" or "credential", or ends in "key", in
// any case. The same keys as the text's rules.
std::optional<std::string> secret_key_placeholder(std::string_view key);

// 64 lower-case hexadecimal digits of SHA-256 over the salt followed by the value (the host snapshot's form).
std::string hash_identifier(std::string_view value);
std::string hash_identifier(std::string_view value, std::string_view salt);

// Reads the source as UTF-8 text, redacts it and replaces the destination with the result (through a temporary
// file beside it). A read error or invalid UTF-8 fails and leaves the destination as it was.
std::expected<void, IoError> redact_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         bool hash_identifiers);
std::expected<void, IoError> redact_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         const RedactionOptions& options, const StopCheck& stop = {},
                                         const ByteCount& count = {});

// The redaction as a stream: text in blocks of any size (split anywhere, inside a character too), redacted text
// out. Each rule holds back only the text from the start of a match that more input could still complete, at most
// kMaxHeldMatch bytes; past that the match is decided on the text held. The output equals redact_text of the whole
// input whenever every match is shorter than that.
class RedactionStream {
 public:
  static constexpr std::size_t kMaxHeldMatch = 1024 * 1024;

  explicit RedactionStream(const RedactionOptions& options);
  ~RedactionStream();
  RedactionStream(RedactionStream&&) noexcept;
  RedactionStream& operator=(RedactionStream&&) noexcept;

  // Appends what is decided to out. Fails on a byte that cannot be UTF-8 (offset counted from the stream's start).
  std::expected<void, IoError> feed(std::string_view bytes, std::string& out);
  // The rest; fails when the input ended inside a character.
  std::expected<void, IoError> finish(std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::doctor

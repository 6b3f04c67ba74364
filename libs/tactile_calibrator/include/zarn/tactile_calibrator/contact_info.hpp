#pragma once
// A contact-model directory: its manifest (contact.json), the crash-safe publication of its three
// files and the bounded, verified reads that refuse half-written or substituted files.
// All operations are blocking file-system calls.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/tactile_calibrator/contract.hpp"
#include "zarn/tactile_calibrator/error.hpp"

namespace zarn::tactile_calibrator {

inline constexpr std::string_view kContactJson = "contact.json";
inline constexpr std::string_view kContactNpz = "contact.npz";
inline constexpr std::string_view kContactSafetensors = "contact.safetensors";
// Exists for the whole time a publication replaces files; readers refuse the directory meanwhile.
inline constexpr std::string_view kPublishSentinel = "contact.json.tmp";

inline constexpr std::uint32_t kContactFormatVersion = 1;
inline constexpr std::uint64_t kContactJsonLimit = 65'536;
inline constexpr std::uint64_t kContactDataLimit = 67'108'864;

struct FileEntry {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Provenance {
  std::optional<std::string> device_sn;
  std::optional<std::string> run_id;
  std::optional<std::string> trained_at;

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct ContactInfo {
  std::uint32_t format_version = kContactFormatVersion;
  ContactContract contract;
  std::map<std::string, FileEntry> entries;  // byte order of names
  Provenance provenance;

  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

enum class EntryCheck : std::uint8_t { Verified, FingerprintMismatch, WrongContract };

// The size limit of a canonical file name ("contact.json", "contact.npz", "contact.safetensors").
std::uint64_t contact_artifact_limit(std::string_view file_name);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The pretty form: two blanks per level, no newline after the closing brace.
std::expected<std::string, std::string> contact_info_to_json(const ContactInfo& info);
// Keys in any order, unknown keys ignored, repeated record fields refused (a repeated file name in
// `entries` keeps its last value), integers written as non-negative integers within their width.
std::expected<ContactInfo, std::string> parse_contact_info(std::string_view text);

// Temporary ".{name}.write.{pid}.{counter}.tmp" beside the target, synced, renamed over it, then the
// directory synced.
Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Sentinel, contact.npz, contact.safetensors, contact.json, then the sentinel removed.
Result<void> publish_contact_model(const std::filesystem::path& dir, std::span<const std::uint8_t> safetensors,
                                   std::span<const std::uint8_t> npz, const Provenance& provenance);

// Regular files only (no symbolic links or special files), never more than `limit` bytes.
Result<Bytes> read_artifact_bounded(const std::filesystem::path& path, std::uint64_t limit);

// nullopt when the directory has no contact.json.
Result<std::optional<ContactInfo>> read_contact_info(const std::filesystem::path& dir);

// Compares the manifest's contract, entries, sizes and digests with the data files.
Result<EntryCheck> verify_contact_entries(const ContactInfo& info, const std::filesystem::path& dir);

}  // namespace zarn::tactile_calibrator

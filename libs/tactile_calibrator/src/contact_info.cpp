// The manifest record, its JSON forms and the file digests.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <zarn/nlohmann_json.hpp>

#include "json_reader.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"

namespace zarn::tactile_calibrator {
namespace {

using nlohmann::json;
using Fail = std::unexpected<std::string>;

// Names the fields of one JSON object. The parser uses the field list to decide which repeated
// keys are errors, and some of the names in its messages.
struct Record {
  std::string_view name;
  std::vector<std::string_view> fields;
};

const Record kInfoRecord{"ContactInfo", {"format_version", "contract", "entries", "provenance"}};
const Record kContractRecord{"ContactContract", {"tactile_pixels", "state_dim"}};
const Record kProvenanceRecord{"Provenance", {"device_sn", "run_id", "trained_at"}};
const Record kEntryRecord{"FileEntry", {"sha256", "bytes"}};

// The record an object path names, if any; `entries` itself is a map and may repeat names.
const Record* record_at(const std::vector<std::string>& path) {
  // An empty path is the root object. The path entries, a.npz has two steps and so selects the
  // file entry record, whatever the second name is.
  if (path.empty()) return &kInfoRecord;
  if (path.size() == 1 && path[0] == "contract") return &kContractRecord;
  if (path.size() == 1 && path[0] == "provenance") return &kProvenanceRecord;
  if (path.size() == 2 && path[0] == "entries") return &kEntryRecord;
  // No record means that repeated keys in that object are not rejected.
  return nullptr;
}

std::string type_name(const json& v) {
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  // This test is also true for unsigned numbers, so both integer kinds print their value.
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  return std::string(v.type_name());
}

// The pointer refers into obj, so the parsed document must outlive it.
std::expected<const json*, std::string> field(const json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return Fail("missing field `" + std::string(key) + "`");
  return &*it;
}

// Separates a wrong type from a value out of range. For a u32 field, -1 and 1.0 are invalid types,
// while 4294967296 is an integer above the maximum and so an invalid value.
std::expected<std::uint64_t, std::string> unsigned_field(const json& obj, std::string_view key, std::uint64_t max,
                                                         std::string_view type) {
  auto v = field(obj, key);
  if (!v) return Fail(v.error());
  const json& value = **v;
  std::uint64_t n = 0;
  bool ok = false;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
    ok = true;
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {  // "-0"
    n = static_cast<std::uint64_t>(value.get<std::int64_t>());
    ok = true;
  }
  if (!ok) return Fail("invalid type: " + type_name(value) + ", expected " + std::string(type) + " at `" + std::string(key) + "`");
  if (n > max) return Fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type) + " at `" + std::string(key) + "`");
  return n;
}

std::expected<const json*, std::string> object_field(const json& obj, std::string_view key, std::string_view record) {
  auto v = field(obj, key);
  if (!v) return v;
  if (!(*v)->is_object()) {
    return Fail("invalid type: " + type_name(**v) + ", expected struct " + std::string(record) + " at `" + std::string(key) + "`");
  }
  return v;
}

// An absent key and an explicit null both give an empty optional; any other type that is not a
// string is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Fail("invalid type: " + type_name(*it) + ", expected a string or null at `" + std::string(key) + "`");
  return std::optional<std::string>(it->get<std::string>());
}

// Empty values are written as null, so the provenance keys are present in every manifest written.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Any name other than the manifest gets the data limit, unknown names included.
std::uint64_t contact_artifact_limit(std::string_view file_name) {
  return file_name == kContactJson ? kContactJsonLimit : kContactDataLimit;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // There is no error return for a failed digest, so the process stops rather than handing out a
  // wrong one.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half goes first, so byte 0xAF becomes "af". SHA-256 has 32 bytes, which gives 64
    // lower-case characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::expected<std::string, std::string> contact_info_to_json(const ContactInfo& info) {
  // The ordered type keeps keys in the order they are assigned here, where plain json would sort
  // them.
  nlohmann::ordered_json j;
  j["format_version"] = info.format_version;
  // A braced list of pairs that each begin with a string is turned into an object by the library,
  // not into an array.
  j["contract"] = {{"tactile_pixels", info.contract.tactile_pixels}, {"state_dim", info.contract.state_dim}};
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : info.entries) entries[name] = {{"sha256", entry.sha256}, {"bytes", entry.bytes}};
  j["entries"] = std::move(entries);
  j["provenance"] = {{"device_sn", optional_json(info.provenance.device_sn)},
                     {"run_id", optional_json(info.provenance.run_id)},
                     {"trained_at", optional_json(info.provenance.trained_at)}};
  // dump throws when a string is not valid UTF-8, for example a bad serial number. The catch turns
  // that into the error result that callers expect.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Fail(detail::json_error_text(e));
  }
}

// Goes from text to record and returns the first problem found. Unknown keys are ignored, so a
// manifest may carry additional fields.
std::expected<ContactInfo, std::string> parse_contact_info(std::string_view text) {
  auto doc = detail::parse_json(text);
  if (!doc) return Fail(doc.error());
  // Repeats are checked before any field is read, since a repeated known field leaves it unclear
  // which value counts. Repeated names inside entries, and repeated unknown keys, pass.
  for (const auto& dup : doc->duplicates) {
    const Record* record = record_at(dup.object_path);
    if (record != nullptr && std::find(record->fields.begin(), record->fields.end(), dup.key) != record->fields.end()) {
      return Fail("duplicate field `" + dup.key + "`");
    }
  }
  const json& root = doc->value;
  if (!root.is_object()) return Fail("invalid type: " + type_name(root) + ", expected struct ContactInfo");

  ContactInfo info;
  // The u32 maximum passed here is what makes the narrowing cast below lossless.
  auto version = unsigned_field(root, "format_version", std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!version) return Fail(version.error());
  info.format_version = static_cast<std::uint32_t>(*version);

  auto contract = object_field(root, "contract", kContractRecord.name);
  if (!contract) return Fail(contract.error());
  // With the full 64-bit range as maximum, the range test cannot fail and only the type is
  // checked.
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  auto pixels = unsigned_field(**contract, "tactile_pixels", kU64, "u64");
  if (!pixels) return Fail(pixels.error());
  auto state = unsigned_field(**contract, "state_dim", kU64, "u64");
  if (!state) return Fail(state.error());
  info.contract = {*pixels, *state};

  auto entries = field(root, "entries");
  if (!entries) return Fail(entries.error());
  if (!(*entries)->is_object()) return Fail("invalid type: " + type_name(**entries) + ", expected a map at `entries`");
  // File names and digest text are taken as they are. Whether they are the expected two files is
  // left to verify_contact_entries.
  for (const auto& [name, value] : (*entries)->items()) {
    if (!value.is_object()) return Fail("invalid type: " + type_name(value) + ", expected struct FileEntry at `" + name + "`");
    auto sha = field(value, "sha256");
    if (!sha) return Fail(sha.error());
    if (!(*sha)->is_string()) return Fail("invalid type: " + type_name(**sha) + ", expected a string at `sha256`");
    auto bytes = unsigned_field(value, "bytes", kU64, "u64");
    if (!bytes) return Fail(bytes.error());
    info.entries[name] = FileEntry{(*sha)->get<std::string>(), *bytes};
  }

  // The whole object may be missing, which leaves the default provenance. If the key is present it
  // must be an object, so null is refused here although it is allowed for the fields inside.
  if (root.contains("provenance")) {
    auto prov = object_field(root, "provenance", kProvenanceRecord.name);
    if (!prov) return Fail(prov.error());
    auto sn = optional_text(**prov, "device_sn");
    auto run = optional_text(**prov, "run_id");
    auto at = optional_text(**prov, "trained_at");
    // Errors are looked at in this order, so device_sn is reported first when several fields are
    // bad. The dereferences below rely on this loop having passed.
    for (const auto* r : {&sn, &run, &at}) {
      if (!*r) return Fail(r->error());
    }
    info.provenance = {*sn, *run, *at};
  }
  return info;
}

}  // namespace zarn::tactile_calibrator

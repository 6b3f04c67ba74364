// Reading the defmt table from an ELF image: the strings are symbol names (JSON) in the ".defmt" section, and the
// symbol value is the index that frames carry.
#include <gelf.h>
#include <libelf.h>

#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "zarn/sdk/log/defmt/table.hpp"

namespace zarn::sdk::log::defmt {
namespace {

constexpr std::string_view kVersionPrefix = "_defmt_version_ = ";
constexpr std::string_view kEncodingPrefix = "_defmt_encoding_ = ";
constexpr std::string_view kHexPrefix = "__defmt_hex_";

// The argument -1 asks libelf for its most recent error, so call this right after the failing
// call, before another libelf call replaces it.
std::string elf_error() {
  const char* text = elf_errmsg(-1);
  return text != nullptr ? text : "unknown libelf error";
}

struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) elf_end(elf);
  }
};

// Strips one pair of quotes at most. The size check keeps a lone quote character from counting as
// both ends.
std::string_view unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// The value after "_defmt_version_ = " (or the encoding's prefix), also when a linker kept the quotes.
std::optional<std::string> metadata_value(std::string_view name, std::string_view prefix) {
  // Quotes may surround the whole name or just the value, so both are tried: "_defmt_version_ = 4"
  // in quotes and _defmt_version_ = "4" both give 4.
  name = unquote(name);
  if (!name.starts_with(prefix)) return std::nullopt;
  return std::string(unquote(name.substr(prefix.size())));
}

// The separator after .defmt is required, so a section called .defmtx does not match.
bool is_defmt_section(std::string_view name) {
  return name == ".defmt" || name.starts_with(".defmt.") || name.starts_with(".defmt,");
}

// Names in a defmt section that are not table entries and would fail the JSON check in read_entry.
// Names with the hex prefix get through, because they start with two underscores and "_defmt" has
// one. $d is the ARM mapping symbol that marks data.
bool is_skipped_name(std::string_view name) {
  return name.empty() || name.starts_with("_defmt") || name.starts_with("__DEFMT_MARKER") || name == "$d" ||
         name.starts_with("$d.");
}

// Two digits per byte, lower case only: 7b7d gives {}. An odd length or another character gives
// nothing, which read_entry reports as an error.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// data belongs to the libelf handle and is null for a section that has no bytes in the file.
struct Section {
  GElf_Shdr header{};
  Elf_Data* data = nullptr;
};

// Optional fields: a missing key or a value that is not a string reads as empty and does not fail
// the table.
std::string json_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One symbol of a defmt section; nothing for a custom tag.
std::expected<std::optional<Entry>, std::string> read_entry(std::string_view name, const GElf_Sym& sym,
                                                            const Section& section) {
  std::string text(name);
  if (name.starts_with(kHexPrefix)) {
    auto decoded = decode_hex(name.substr(kHexPrefix.size()));
    if (!decoded) return std::unexpected("malformed hex symbol name in .defmt: " + text);
    text = std::move(*decoded);
  }
  // Parsing with exceptions off reports bad input through is_discarded. The contains checks must
  // come before the lookups, because operator[] on a const object requires the key to exist.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("tag") || !json["tag"].is_string() ||
      !json.contains("data") || !json["data"].is_string()) {
    return std::unexpected("defmt symbol name is not the expected JSON: " + text);
  }
  const auto tag = tag_from_name(json["tag"].get<std::string>());
  // An unknown tag is a success without an entry, so from_elf passes over it, while a malformed
  // name fails the whole table.
  if (!tag) return std::optional<Entry>{};
  Entry e;
  // Frames carry a 16-bit index, so only the low half-word of the symbol value counts: 0x10005
  // becomes 5.
  e.index = static_cast<std::uint16_t>(sym.st_value & 0xFFFF);
  e.tag = *tag;
  e.data = json["data"].get<std::string>();
  e.package = json_text(json, "package");
  e.disambiguator = json_text(json, "disambiguator");
  e.crate_name = json_text(json, "crate_name");
  if (e.tag == Tag::BitflagsValue) {
    // If the symbol lies below the section, this wraps to a huge number; the test below catches
    // that case before the offset is used. The remaining size is computed only once offset is
    // known to be within d_size: with 32 bytes, offset 16 passes and 17 fails.
    const std::uint64_t offset = sym.st_value - section.header.sh_addr;
    if (section.data == nullptr || section.data->d_buf == nullptr || sym.st_value < section.header.sh_addr ||
        offset > section.data->d_size || section.data->d_size - offset < 16) {
      return std::unexpected("bitflags value outside its section: " + text);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(section.data->d_buf) + offset;
    // The flag's value is stored as 16 little-endian bytes, so the loop starts at the highest one
    // and shifts the rest in below it.
    for (int i = 15; i >= 0; --i) e.flag_value = (e.flag_value << 8) | bytes[i];
  }
  return std::optional<Entry>(std::move(e));
}

// Many symbols may repeat the same encoding, and the set folds them into one. Two different ones
// leave no way to tell how frames are encoded.
std::expected<Encoding, std::string> pick_encoding(const std::set<std::string>& encodings) {
  if (encodings.empty()) return std::unexpected(std::string("the ELF has no defmt encoding symbol"));
  if (encodings.size() > 1) return std::unexpected(std::string("the ELF has more than one defmt encoding"));
  const auto& e = *encodings.begin();
  if (e == "rzcobs") return Encoding::Rzcobs;
  if (e == "raw") return Encoding::Raw;
  return std::unexpected("unknown defmt encoding \"" + e + "\"");
}

}  // namespace

std::expected<std::optional<Table>, std::string> Table::from_elf(std::span<const std::uint8_t> image) {
  // libelf requires elf_version before its other calls. The once_flag runs it a single time, even
  // when several threads load tables.
  static std::once_flag once;
  std::call_once(once, [] { (void)elf_version(EV_CURRENT); });

  std::vector<char> copy(image.begin(), image.end());  // libelf wants a writable image
  // Declared after the copy so that it is destroyed first: elf_end then runs while the buffer
  // libelf points into still exists.
  ElfHandle h;
  h.elf = elf_memory(copy.data(), copy.size());
  if (h.elf == nullptr) return std::unexpected(elf_error());
  if (elf_kind(h.elf) != ELF_K_ELF) return std::unexpected(std::string("not an ELF file"));
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(h.elf, &shstrndx) != 0) return std::unexpected(elf_error());

  std::unordered_map<std::size_t, Section> defmt_sections;
  Elf_Scn* symtab = nullptr;
  GElf_Shdr symtab_header{};
  for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn != nullptr; scn = elf_nextscn(h.elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) return std::unexpected(elf_error());
    // The first symbol table wins if there are several.
    if (sh.sh_type == SHT_SYMTAB && symtab == nullptr) {
      symtab = scn;
      symtab_header = sh;
    }
    const char* name = elf_strptr(h.elf, shstrndx, sh.sh_name);
    if (name != nullptr && is_defmt_section(name)) {
      // A NOBITS section occupies no space in the file, so there is nothing to fetch. Its symbols
      // still become entries, except for bitflags values, which need the bytes.
      Section s{sh, sh.sh_type == SHT_NOBITS ? nullptr : elf_getdata(scn, nullptr)};
      defmt_sections.emplace(elf_ndxscn(scn), s);
    }
  }

  std::set<std::string> versions;
  std::set<std::string> encodings;
  std::vector<Entry> entries;
  // The entry size is a divisor below, so zero is treated like a missing symbol table.
  if (symtab != nullptr && symtab_header.sh_entsize != 0) {
    Elf_Data* syms = elf_getdata(symtab, nullptr);
    if (syms == nullptr) return std::unexpected(elf_error());
    const std::size_t count = syms->d_size / symtab_header.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(syms, static_cast<int>(i), &sym) == nullptr) return std::unexpected(elf_error());
      // The sh_link field of a symbol table holds the index of the string table with its names.
      const char* raw = elf_strptr(h.elf, symtab_header.sh_link, sym.st_name);
      const std::string_view name = raw != nullptr ? raw : "";
      // Version and encoding are looked for before the section filter, so they count whichever
      // section their symbol is in.
      if (auto v = metadata_value(name, kVersionPrefix)) versions.insert(std::move(*v));
      if (auto e = metadata_value(name, kEncodingPrefix)) encodings.insert(std::move(*e));
      const auto section = defmt_sections.find(sym.st_shndx);
      if (section == defmt_sections.end() || is_skipped_name(name)) continue;
      auto entry = read_entry(name, sym, section->second);
      if (!entry) return std::unexpected(entry.error());
      if (*entry) entries.push_back(std::move(**entry));
    }
  }

  // No section and no version means that the program doesn't use defmt, which is an empty result
  // and no error. Having just one of the two is an error. This test must stay first, or plain ELF
  // files would be reported as broken.
  if (defmt_sections.empty() && versions.empty()) return std::optional<Table>{};
  if (defmt_sections.empty()) return std::unexpected(std::string("the ELF has a defmt version but no .defmt section"));
  if (versions.empty()) return std::unexpected(std::string("the ELF has a .defmt section but no defmt version"));
  if (versions.size() > 1) return std::unexpected(std::string("the ELF has more than one defmt version"));
  if (const auto& v = *versions.begin(); v != "3" && v != "4") {
    return std::unexpected("unsupported defmt version \"" + v + "\"");
  }
  const auto encoding = pick_encoding(encodings);
  if (!encoding) return std::unexpected(encoding.error());
  auto table = create(*encoding, std::move(entries));
  if (!table) return std::unexpected(table.error());
  return std::optional<Table>(std::move(*table));
}

}  // namespace zarn::sdk::log::defmt

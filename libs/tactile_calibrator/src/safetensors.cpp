/*
 * Parses and writes the safetensors layout: an 8-byte little-endian header length, a JSON header,
 * then the tensor data back to back. parse works on a caller's buffer and returns views into it,
 * admitting them only once the tensors are shown to cover the data exactly. encode goes the other
 * way, choosing the data order first and deriving both the header offsets and the payload from it.
 * Both take element sizes from one dtype table and report bad input as an error string.
 */
#include "zarn/tactile_calibrator/safetensors.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <zarn/nlohmann_json.hpp>
#include <numeric>
#include <set>

#include "bytes.hpp"
#include "json_reader.hpp"

namespace zarn::tactile_calibrator::safetensors {
namespace {

struct DtypeInfo {
  Dtype dtype;
  std::string_view name;
  std::size_t size;
};

// info() indexes this table by enumerator value, so the rows must stand in the order of the Dtype
// enumerators; a new type goes at the matching place. parse searches it by name instead.
constexpr std::array<DtypeInfo, 15> kDtypes = {{
    {Dtype::BOOL, "BOOL", 1}, {Dtype::U8, "U8", 1},     {Dtype::I8, "I8", 1},       {Dtype::F8_E5M2, "F8_E5M2", 1},
    {Dtype::F8_E4M3, "F8_E4M3", 1}, {Dtype::I16, "I16", 2}, {Dtype::U16, "U16", 2}, {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2}, {Dtype::I32, "I32", 4},   {Dtype::U32, "U32", 4},     {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},   {Dtype::I64, "I64", 8},   {Dtype::U64, "U64", 8},
}};

const DtypeInfo& info(Dtype d) { return kDtypes[static_cast<std::size_t>(d)]; }

// JSON integers may be held as signed or unsigned, so both forms are accepted as long as the value
// is not negative. A number such as 4.0 is a float and is refused. On false, out is left
// untouched.
bool unsigned_value(const nlohmann::json& v, std::uint64_t& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  const auto s = v.get<std::int64_t>();
  if (s < 0) return false;
  out = static_cast<std::uint64_t>(s);
  return true;
}

// The error texts are sentence endings; parse puts the tensor and field name in front.
std::expected<std::vector<std::uint64_t>, std::string> unsigned_list(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected("is not an array");
  std::vector<std::uint64_t> out;
  for (const auto& item : v) {
    std::uint64_t n = 0;
    if (!unsigned_value(item, n)) return std::unexpected("holds a value that is not an unsigned integer");
    out.push_back(n);
  }
  return out;
}

// A tensor's byte range relative to the start of the data buffer, end exclusive, kept aside for
// the packing check.
struct Placed {
  std::string name;
  std::uint64_t begin, end;
};

}  // namespace

std::string_view dtype_name(Dtype dtype) { return info(dtype).name; }
std::size_t dtype_size(Dtype dtype) { return info(dtype).size; }

// The tensors in the returned File point into bytes, so the caller must keep that buffer alive and
// unchanged for as long as they are used.
std::expected<File, std::string> parse(std::span<const std::uint8_t> bytes) {
  using std::to_string;
  if (bytes.size() < 8) return std::unexpected("file of " + to_string(bytes.size()) + " bytes has no header length");
  const std::uint64_t n = detail::get_le(bytes.data(), 8);
  if (n > kMaxHeaderBytes) return std::unexpected("header length " + to_string(n) + " is above the limit");
  // The first check guarantees at least 8 bytes, so the subtraction cannot wrap; adding 8 to n
  // instead would not be needed.
  if (n > bytes.size() - 8) {
    return std::unexpected("header length " + to_string(n) + " runs past the end of the " + to_string(bytes.size()) +
                           "-byte file");
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 8), n);
  if (text.empty() || text.front() != '{') return std::unexpected("header does not begin with '{'");
  auto doc = detail::parse_json(text);
  if (!doc) return std::unexpected("header: " + doc.error());
  // A JSON object would hold just one value per key, so repeated keys are reported by the parser
  // separately and refused here.
  if (!doc->duplicates.empty()) return std::unexpected("header repeats the key '" + doc->duplicates.front().key + "'");

  const auto buffer = bytes.subspan(8 + n);
  File file;
  std::vector<Placed> placed;
  for (const auto& [name, entry] : doc->value.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) return std::unexpected("__metadata__ is not an object");
      std::map<std::string, std::string> metadata;
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) return std::unexpected("__metadata__ value of '" + key + "' is not a string");
        metadata.emplace(key, value.get<std::string>());
      }
      file.metadata = std::move(metadata);
      continue;
    }
    const std::string where = "tensor '" + name + "'";
    if (!entry.is_object()) return std::unexpected(where + " is not an object");
    for (const char* field : {"dtype", "shape", "data_offsets"}) {
      if (!entry.contains(field)) return std::unexpected(where + " lacks " + field);
    }
    const auto& dtype_json = entry["dtype"];
    const auto known = std::find_if(kDtypes.begin(), kDtypes.end(), [&](const DtypeInfo& d) {
      return dtype_json.is_string() && dtype_json.get<std::string>() == d.name;
    });
    // A dtype that is not a string matches no row and ends up here too; dump() prints whatever the
    // value was.
    if (known == kDtypes.end()) return std::unexpected(where + " has an unknown dtype " + dtype_json.dump());
    auto shape = unsigned_list(entry["shape"]);
    if (!shape) return std::unexpected(where + " shape " + shape.error());
    auto offsets = unsigned_list(entry["data_offsets"]);
    if (!offsets) return std::unexpected(where + " data_offsets " + offsets.error());
    if (offsets->size() != 2) return std::unexpected(where + " data_offsets must hold two values");
    const auto [begin, end] = std::pair{(*offsets)[0], (*offsets)[1]};
    if (end < begin) return std::unexpected(where + " data_offsets end before they begin");

    std::uint64_t size = known->size;
    for (auto dim : *shape) {
      // Dividing tests the product before it can wrap. For F64 and a dimension of 2^61, max / dim
      // is 7 and size is 8, so the shape is refused. A zero dimension skips the division and makes
      // the size 0; an empty shape leaves one element.
      if (dim != 0 && size > std::numeric_limits<std::uint64_t>::max() / dim) {
        return std::unexpected(where + " shape overflows");
      }
      size *= dim;
    }
    if (end - begin != size) {
      return std::unexpected(where + " data_offsets span " + to_string(end - begin) + " bytes, its shape and dtype need " +
                             to_string(size));
    }
    placed.push_back({name, begin, end});
    // The data view stays empty for now, since begin and end have not yet been compared with the
    // buffer's length.
    file.tensors.emplace(name, TensorView{known->dtype, std::move(*shape), {}});
  }

  // In offset order, each tensor must begin where the previous one ended. Ranges 0-24 and 24-29
  // fill a 29-byte buffer; 0-24 and 28-33 stop with a gap at byte 24.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.begin < b.begin; });
  std::uint64_t covered = 0;
  for (const auto& p : placed) {
    if (p.begin != covered) {
      return std::unexpected("tensor data is not packed: a gap or overlap at byte " + to_string(covered));
    }
    covered = p.end;
  }
  if (covered != buffer.size()) {
    return std::unexpected("tensors cover " + to_string(covered) + " bytes of a " + to_string(buffer.size()) +
                           "-byte data buffer");
  }
  // Safe to slice only after the checks above: the ranges form an unbroken chain ending at the
  // buffer's size, so no end lies beyond it.
  for (const auto& p : placed) {
    file.tensors[p.name].data = buffer.subspan(static_cast<std::size_t>(p.begin), static_cast<std::size_t>(p.end - p.begin));
  }
  return file;
}

// metadata may be null, which leaves the "__metadata__" entry out. The tensor data is only
// referenced until the final append, so it must stay valid during the call.
std::expected<Bytes, std::string> encode(std::span<const TensorRef> tensors,
                                         const std::map<std::string, std::string>* metadata) {
  std::set<std::string_view> names;
  for (const auto& t : tensors) {
    // insert reports false for a name already in the set. The set holds views of the callers'
    // names, which do not change here.
    if (t.name == "__metadata__" || !names.insert(t.name).second) {
      return std::unexpected("tensor name '" + t.name + "' is repeated or reserved");
    }
    std::uint64_t size = dtype_size(t.dtype);
    for (auto dim : t.shape) size *= dim;
    if (size != t.data.size()) {
      return std::unexpected("tensor '" + t.name + "' has " + std::to_string(t.data.size()) + " bytes, its shape needs " +
                             std::to_string(size));
    }
  }
  // Widest elements first keeps every tensor aligned to its element size once the header is.
  std::vector<std::size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto sa = dtype_size(tensors[a].dtype), sb = dtype_size(tensors[b].dtype);
    // The name decides among equal sizes, so the layout does not depend on the order in which
    // tensors are passed.
    return sa != sb ? sa > sb : tensors[a].name < tensors[b].name;
  });

  // The ordered variant keeps insertion order, so header entries appear in the same order as the
  // data.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (metadata != nullptr) header["__metadata__"] = *metadata;
  std::uint64_t offset = 0;
  for (auto i : order) {
    const auto& t = tensors[i];
    // Pairs that begin with a string become object members, while the offsets begin with a number
    // and become an array. An F32 tensor of shape [2, 3] followed by a U8 tensor of shape [5] gets
    // [0, 24] and [24, 29].
    header[t.name] = {{"dtype", dtype_name(t.dtype)},
                      {"shape", t.shape},
                      {"data_offsets", {offset, offset + t.data.size()}}};
    offset += t.data.size();
  }
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, for instance in a tensor name; this becomes an
    // ordinary error result.
    text = header.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(detail::json_error_text(e));
  }
  // Spaces after the JSON are legal and bring the data start to a multiple of 8. A 61-byte header
  // gets 3; a 64-byte one gets none. The length written next includes them.
  text.append((8 - text.size() % 8) % 8, ' ');

  Bytes out;
  out.reserve(8 + text.size() + offset);
  detail::put_le(out, text.size(), 8);
  out.insert(out.end(), text.begin(), text.end());
  // Must follow the same order as the loop that assigned the offsets.
  for (auto i : order) detail::append(out, tensors[i].data);
  return out;
}

}  // namespace zarn::tactile_calibrator::safetensors

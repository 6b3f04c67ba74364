/*
 * Turns the bytes of an STL mesh into triangles, and those into a bounding box. read_stl picks the
 * reader: the binary one checks the declared size once and then works with fixed offsets, the
 * ASCII one pulls tokens one by one through a strict facet grammar. check_stl_mesh builds on
 * read_stl and turns away unusable coordinates and empty meshes before it computes the box.
 * Failures come back as Error values, and nothing is kept between calls.
 */
#include "viz/model/stl.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace zarn::cli::viz {
namespace {

constexpr std::size_t binary_header_size = 84;  // 80 bytes of header, then the triangle count
constexpr std::size_t binary_triangle_size = 50;  // normal, three corners, a 16-bit attribute

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Little-endian on any host. The caller must have checked that at + 3 is inside b. Bytes 01 02 00
// 00 give 513.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// The byte size a binary file of the count at byte 80 needs (none when the file has no room for the count).
std::optional<std::uint64_t> binary_size_needed(std::span<const std::uint8_t> b) {
  if (b.size() < binary_header_size) return std::nullopt;
  // The count is widened first: the largest one needs 214748364834 bytes, which would wrap in 32
  // bits. Two triangles need 184.
  return binary_header_size + std::uint64_t(u32_at(b, 80)) * binary_triangle_size;
}

std::expected<std::vector<StlTriangle>, Error> read_binary(std::span<const std::uint8_t> b) {
  const auto needed = binary_size_needed(b);
  if (!needed) {
    return fail("binary STL of " + std::to_string(b.size()) + " bytes is shorter than its 84-byte header");
  }
  const std::uint32_t count = u32_at(b, 80);
  // Only a shortfall fails. With two triangles declared, 183 bytes are refused, while 200 pass and
  // the last 16 are ignored.
  if (*needed > b.size()) {
    return fail("binary STL declares " + std::to_string(count) + " triangles in " + std::to_string(*needed) +
                " bytes but has " + std::to_string(b.size()));
  }
  std::vector<StlTriangle> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Triangle 1 starts at byte 134, so its corners start at 146.
    const std::size_t at = binary_header_size + i * binary_triangle_size + 12;  // past the normal
    for (std::size_t v = 0; v < 3; ++v) {
      // The bits are taken as they are, so NaN and infinity get through here and are left to
      // check_stl_mesh.
      for (std::size_t k = 0; k < 3; ++k) out[i].vertices[v][k] = std::bit_cast<float>(u32_at(b, at + 12 * v + 4 * k));
    }
  }
  return out;
}

// Whitespace-separated tokens of an ASCII file, with the offset of each for the messages.
class Tokens {
 public:
  explicit Tokens(std::span<const std::uint8_t> b) : text_(reinterpret_cast<const char*>(b.data()), b.size()) {}

  // At the end of the text this returns an empty token, and goes on doing so; callers take that as
  // end of file.
  std::string_view next() {
    while (at_ < text_.size() && is_blank(std::uint8_t(text_[at_]))) ++at_;
    start_ = at_;
    while (at_ < text_.size() && !is_blank(std::uint8_t(text_[at_]))) ++at_;
    return text_.substr(start_, at_ - start_);
  }
  // Stops on the newline itself, which the following next() skips as a blank.
  void skip_line() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }
  std::size_t offset() const { return start_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t start_ = 0;
};

std::string shown(std::string_view token) {
  if (token.empty()) return "end of file";
  return "'" + std::string(token.substr(0, 32)) + "'";
}

class AsciiReader {
 public:
  explicit AsciiReader(std::span<const std::uint8_t> b) : tokens_(b) {}

  std::expected<std::vector<StlTriangle>, Error> read() {
    tokens_.next();  // "solid"; the rest of its line is the solid's name
    // The name may hold any words, even "facet", so the whole line has to go before the grammar
    // starts.
    tokens_.skip_line();
    std::vector<StlTriangle> out;
    for (;;) {
      const std::string_view word = tokens_.next();
      if (word == "endsolid") return out;
      // A file cut off before "endsolid" ends here with an empty word. The inner quotes pair with
      // the outer ones unexpected_token adds.
      if (word != "facet") return unexpected_token("facet' or 'endsolid", word);
      // Parsed only to check it and move past it.
      std::array<float, 3> normal{};
      StlTriangle t;
      if (auto bad = expect("normal")) return *bad;
      if (auto bad = numbers(normal)) return *bad;
      if (auto bad = expect("outer")) return *bad;
      if (auto bad = expect("loop")) return *bad;
      for (auto& vertex : t.vertices) {
        if (auto bad = expect("vertex")) return *bad;
        if (auto bad = numbers(vertex)) return *bad;
      }
      if (auto bad = expect("endloop")) return *bad;
      if (auto bad = expect("endfacet")) return *bad;
      out.push_back(t);
    }
  }

 private:
  std::unexpected<Error> unexpected_token(std::string_view wanted, std::string_view got) const {
    return fail("ASCII STL expects '" + std::string(wanted) + "' at byte " + std::to_string(tokens_.offset()) +
                ", found " + shown(got));
  }

  std::optional<std::unexpected<Error>> expect(std::string_view word) {
    const std::string_view got = tokens_.next();
    if (got != word) return unexpected_token(word, got);
    return std::nullopt;
  }

  std::optional<std::unexpected<Error>> numbers(std::array<float, 3>& out) {
    for (float& v : out) {
      std::string_view token = tokens_.next();
      // std::from_chars takes no leading plus, so "+1.5" is passed on as "1.5".
      std::string_view digits = token.starts_with('+') ? token.substr(1) : token;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The end test refuses trailing characters as in "1.5abc"; the error code covers values
      // outside float's range.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return fail("ASCII STL has a malformed number " + shown(token) + " at byte " + std::to_string(tokens_.offset()));
      }
    }
    return std::nullopt;
  }

  Tokens tokens_;
};

bool starts_as_ascii(std::span<const std::uint8_t> b) {
  constexpr std::string_view solid = "solid";
  if (b.size() <= solid.size() || !is_blank(b[solid.size()])) return false;
  return std::string_view(reinterpret_cast<const char*>(b.data()), solid.size()) == solid;
}

}  // namespace

std::expected<std::vector<StlTriangle>, Error> read_stl(std::span<const std::uint8_t> bytes) {
  // An ASCII file too short for a count compares unequal and stays ASCII. In a longer one, bytes
  // 80 to 83 are text: four spaces would mean 538976288 triangles, so an accidental size match is
  // unlikely.
  if (starts_as_ascii(bytes) && binary_size_needed(bytes) != bytes.size()) return AsciiReader(bytes).read();
  return read_binary(bytes);
}

std::expected<MeshBounds, Error> check_stl_mesh(std::string_view name, std::span<const std::uint8_t> bytes) {
  auto triangles = with_context(read_stl(bytes), [&] { return "invalid STL mesh " + std::string(name); });
  if (!triangles) return std::unexpected(std::move(triangles).error());
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::array<float, 3> lo{inf, inf, inf};
  std::array<float, 3> hi{-inf, -inf, -inf};
  for (const StlTriangle& t : *triangles) {
    for (const auto& v : t.vertices) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Must come before the min and max: a NaN compares false and would drop out of the box
        // unnoticed.
        if (!std::isfinite(v[k])) return fail("STL mesh " + std::string(name) + " contains non-finite vertices");
        lo[k] = std::min(lo[k], v[k]);
        hi[k] = std::max(hi[k], v[k]);
      }
    }
  }
  // Without a vertex the bounds are still infinite, and the centre below would be NaN.
  if (triangles->empty()) return fail("STL mesh " + std::string(name) + " contains no triangles");
  MeshBounds out;
  for (std::size_t k = 0; k < 3; ++k) {
    // In double: the sum of two large coordinates would overflow single precision.
    out.center[k] = float((double(lo[k]) + double(hi[k])) / 2);
    out.half_extents[k] = float((double(hi[k]) - double(lo[k])) / 2);
  }
  return out;
}

}  // namespace zarn::cli::viz

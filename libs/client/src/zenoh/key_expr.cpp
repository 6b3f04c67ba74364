#include "zarn/client/zenoh/key_expr.hpp"

#include <vector>

#include "key_index.hpp"

namespace zarn::client::zenoh {

std::vector<std::string_view> detail::key_chunks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

namespace {

using detail::key_chunks;

bool is_verbatim(std::string_view chunk) { return chunk.starts_with('@'); }

bool chunk_intersects(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a == "*") return !is_verbatim(b);
  if (b == "*") return !is_verbatim(a);
  return false;
}

// memo[i][j]: 0 unknown, 1 no, 2 yes, for the suffixes a[i..] and b[j..].
bool suffixes_intersect(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, std::size_t i,
                        std::size_t j, std::vector<unsigned char>& memo) {
  auto& m = memo[i * (b.size() + 1) + j];
  if (m != 0) return m == 2;
  bool r;
  if (i == a.size() && j == b.size()) {
    r = true;
  } else if (i < a.size() && a[i] == "**") {
    // "**" takes no chunk, or one more chunk of the other side that is not verbatim.
    r = suffixes_intersect(a, b, i + 1, j, memo) ||
        (j < b.size() && !is_verbatim(b[j]) && suffixes_intersect(a, b, i, j + 1, memo));
  } else if (j < b.size() && b[j] == "**") {
    r = suffixes_intersect(a, b, i, j + 1, memo) ||
        (i < a.size() && !is_verbatim(a[i]) && suffixes_intersect(a, b, i + 1, j, memo));
  } else if (i < a.size() && j < b.size()) {
    r = chunk_intersects(a[i], b[j]) && suffixes_intersect(a, b, i + 1, j + 1, memo);
  } else {
    r = false;
  }
  m = r ? 2 : 1;
  return r;
}

}  // namespace

std::expected<void, Error> validate_key_expr(std::string_view text) {
  auto bad = [&] { return std::unexpected(Error::of(Error::Kind::InvalidKeyExpr, std::string(text))); };
  if (text.empty()) return bad();
  std::string_view previous;
  for (auto chunk : key_chunks(text)) {
    if (chunk.empty()) return bad();
    if (chunk.find_first_of("?#$") != std::string_view::npos) return bad();
    if (chunk.find('*') != std::string_view::npos && chunk != "*" && chunk != "**") return bad();
    if (chunk == "**" && previous == "**") return bad();
    previous = chunk;
  }
  return {};
}

bool intersects(std::string_view a, std::string_view b) {
  auto ca = key_chunks(a);
  auto cb = key_chunks(b);
  std::vector<unsigned char> memo((ca.size() + 1) * (cb.size() + 1), 0);
  return suffixes_intersect(ca, cb, 0, 0, memo);
}

std::expected<Selector, Error> parse_selector(std::string_view text) {
  auto q = text.find('?');
  Selector s{std::string(text.substr(0, q)), q == std::string_view::npos ? std::string() : std::string(text.substr(q + 1))};
  if (auto ok = validate_key_expr(s.key_expr); !ok) return std::unexpected(ok.error());
  return s;
}

}  // namespace zarn::client::zenoh

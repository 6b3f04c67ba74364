/*
 * Reads and writes NPY arrays in memory. Reading has two stages: parse checks the preamble, has
 * HeaderParser turn the dictionary text into dtype, order and shape, and proves that the payload
 * has exactly the size they imply; the typed readers then copy the payload out and fix its byte
 * order. Later steps rely on those size checks and do not repeat them. Writing goes the other way,
 * with the typed encoders supplying a descr to encode, which builds the padded header.
 */
#include "zarn/tactile_calibrator/npy.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

#include "bytes.hpp"

namespace zarn::tactile_calibrator::npy {
namespace {

constexpr std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

std::unexpected<ParseError> invalid(std::string message) {
  return std::unexpected(ParseError{Fault::Invalid, std::move(message)});
}

// The subset of Python literals an .npy header uses: strings, True/False and tuples of integers.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : text_(text) {}

  // Accepts the three keys in any order, each exactly once, with an optional trailing comma. It
  // fills in only dtype, order and shape; count and data are left to the caller. The position is
  // not reset, so a parser serves for one call.
  std::expected<Array, ParseError> parse() {
    Array array;
    bool have_descr = false, have_order = false, have_shape = false;
    skip_space();
    if (!eat('{')) return invalid("header is not a dictionary");
    for (;;) {
      skip_space();
      if (eat('}')) break;
      auto key = string_literal();
      if (!key) return invalid("header key is not a string");
      skip_space();
      if (!eat(':')) return invalid("expected ':' after header key '" + *key + "'");
      skip_space();
      if (*key == "descr") {
        if (have_descr) return invalid("duplicate header key 'descr'");
        have_descr = true;
        if (peek() == '[') return invalid("structured dtypes are not supported");
        auto descr = string_literal();
        if (!descr) return invalid("descr is not a string");
        auto dtype = parse_descr(*descr);
        if (!dtype) return invalid("unsupported descr '" + *descr + "'");
        array.dtype = *dtype;
      } else if (*key == "fortran_order") {
        if (have_order) return invalid("duplicate header key 'fortran_order'");
        have_order = true;
        if (word("True")) array.fortran_order = true;
        else if (word("False")) array.fortran_order = false;
        else return invalid("fortran_order is not True or False");
      } else if (*key == "shape") {
        if (have_shape) return invalid("duplicate header key 'shape'");
        have_shape = true;
        auto shape = tuple();
        if (!shape) return std::unexpected(shape.error());
        array.shape = std::move(*shape);
      } else {
        return invalid("unexpected header key '" + *key + "'");
      }
      skip_space();
      // Going round again after a comma lets a closing brace follow it, as in "'shape': (3,), }".
      if (eat(',')) continue;
      skip_space();
      if (eat('}')) break;
      return invalid("expected ',' or '}' in header");
    }
    skip_space();
    if (pos_ != text_.size()) return invalid("trailing characters after the header dictionary");
    if (!have_descr || !have_order || !have_shape) return invalid("header lacks descr, fortran_order or shape");
    return array;
  }

 private:
  // The end of the text reads as '\0', which none of the expected characters equals, so eat fails
  // there without a bounds check of its own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // Accepts either quote character and needs the same one to close. A backslash is dropped and the
  // next character taken literally, so "\n" yields the letter n. An unterminated string gives
  // nullopt.
  std::optional<std::string> string_literal() {
    const char quote = peek();
    if (quote != '\'' && quote != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      out += text_[pos_++];
    }
    if (!eat(quote)) return std::nullopt;
    return out;
  }

  // "()" gives no dimensions, meaning a scalar, while "(3,)" and "(2, 3)" give one and two. Signs
  // are rejected, as a dimension must start with a digit.
  std::expected<std::vector<std::uint64_t>, ParseError> tuple() {
    std::vector<std::uint64_t> dims;
    if (!eat('(')) return invalid("shape is not a tuple");
    bool need_comma = false;  // "(5)" is an int in Python, not a tuple
    for (;;) {
      skip_space();
      if (eat(')')) break;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return invalid("shape holds a non-integer");
      std::uint64_t v = 0;
      bool overflow = false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        const auto digit = static_cast<std::uint64_t>(text_[pos_++] - '0');
        // Tests v * 10 + digit <= max without computing it. For 18446744073709551616 the last
        // digit 6 meets v = 1844674407370955161 against a limit of 1844674407370955160, so it is
        // flagged. The loop still consumes the remaining digits; the wrapped value is discarded.
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        v = v * 10 + digit;
      }
      if (overflow) return std::unexpected(ParseError{Fault::ShapeOverflow, "shape dimension overflows"});
      dims.push_back(v);
      skip_space();
      if (eat(',')) {
        need_comma = false;
        continue;
      }
      need_comma = true;
      skip_space();
      if (eat(')')) break;
      return invalid("shape is not a tuple of integers");
    }
    if (need_comma && dims.size() == 1) return invalid("shape is not valid (a 1-d shape needs a trailing comma)");
    return dims;
  }

  // Splits a descr into byte order, kind and size: "<f4" is little-endian, 'f', 4 bytes, and "<U3"
  // is 12 bytes. '=' means native order and is taken as little-endian.
  static std::optional<Dtype> parse_descr(const std::string& descr) {
    if (descr.size() < 2) return std::nullopt;
    Dtype d;
    d.descr = descr;
    switch (descr[0]) {
      case '<':
      case '=': d.order = ByteOrder::Little; break;
      case '>': d.order = ByteOrder::Big; break;
      case '|': d.order = ByteOrder::NotApplicable; break;
      default: return std::nullopt;
    }
    d.kind = descr[1];
    if (std::string_view("biufcSUV").find(d.kind) == std::string_view::npos) return std::nullopt;
    if (descr.size() < 3) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 2; i < descr.size(); ++i) {
      // Stopping once n passes a million keeps the multiplications here and for 'U' far from
      // overflow.
      if (!std::isdigit(static_cast<unsigned char>(descr[i])) || n > 1'000'000) return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(descr[i] - '0');
    }
    if (d.kind == 'U') n *= 4;  // the count is in UCS-4 characters
    // Besides having no content, a zero size would make parse divide by zero in its overflow
    // check.
    if (n == 0) return std::nullopt;
    d.itemsize = n;
    return d;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Needs an array that went through parse, whose size check guarantees count * sizeof(T) bytes of
// data. Kind and size must match exactly, with no conversion. Values keep their file order, so a
// caller has to take fortran_order into account itself.
template <class T>
std::expected<std::vector<T>, std::string> read_as(const Array& array, char kind, const char* type_name) {
  if (array.dtype.kind != kind || array.dtype.itemsize != sizeof(T)) {
    return std::unexpected("dtype '" + array.dtype.descr + "' is not " + type_name);
  }
  std::vector<T> values(array.count);
  if (array.count != 0) std::memcpy(values.data(), array.data.data(), array.count * sizeof(T));
  // Reverses each element in place, so the big-endian bytes 3F 80 00 00 become 00 00 80 3F, which
  // is 1.0F on a little-endian host.
  if (array.dtype.order == ByteOrder::Big && sizeof(T) > 1) {
    auto* p = reinterpret_cast<std::uint8_t*>(values.data());
    for (std::size_t i = 0; i < array.count; ++i) std::reverse(p + i * sizeof(T), p + (i + 1) * sizeof(T));
  }
  return values;
}

std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ',';
  return s + ")";
}

}  // namespace

// The file size is checked before each part is read: ten bytes cover the magic, the version and a
// two-byte header length.
std::expected<Array, ParseError> parse(std::span<const std::uint8_t> file) {
  if (file.size() < 10 || !std::equal(std::begin(kMagic), std::end(kMagic), file.begin())) {
    return invalid("not an NPY file (bad magic)");
  }
  const std::uint8_t major = file[6];
  if (major < 1 || major > 3 || file[7] != 0) {
    return invalid("unsupported NPY version " + std::to_string(major) + "." + std::to_string(file[7]));
  }
  // Version 1 stores the header length in two bytes, versions 2 and 3 in four.
  const std::size_t len_width = major == 1 ? 2 : 4;
  if (file.size() < 8 + len_width) return invalid("truncated NPY header");
  const std::uint64_t header_len = detail::get_le(file.data() + 8, static_cast<int>(len_width));
  const std::size_t header_start = 8 + len_width;
  // Compared by subtraction, because header_start + header_len could wrap for a huge length; the
  // check above keeps the difference from going negative.
  if (header_len > file.size() - header_start) return invalid("truncated NPY header");

  const std::string_view text(reinterpret_cast<const char*>(file.data() + header_start), header_len);
  auto array = HeaderParser(text).parse();
  if (!array) return array;

  // The product starts at 1, so an empty shape counts as one element. A zero dimension skips the
  // division and makes the count zero.
  std::size_t count = 1;
  for (auto dim : array->shape) {
    if (dim != 0 && count > std::numeric_limits<std::size_t>::max() / dim) {
      return std::unexpected(ParseError{Fault::ShapeOverflow, "shape overflows usize"});
    }
    count *= static_cast<std::size_t>(dim);
  }
  if (count > std::numeric_limits<std::size_t>::max() / array->dtype.itemsize) {
    return std::unexpected(ParseError{Fault::ShapeOverflow, "shape overflows usize"});
  }
  const std::size_t data_start = header_start + header_len;
  const std::size_t want = count * array->dtype.itemsize;
  // Must match exactly: trailing bytes are refused as well as missing ones. A float32 array of
  // shape (2, 3) needs 24.
  if (file.size() - data_start != want) {
    return invalid("data is " + std::to_string(file.size() - data_start) + " bytes, shape and dtype need " +
                   std::to_string(want));
  }
  array->count = count;
  array->data = file.subspan(data_start, want);
  return array;
}

std::expected<std::vector<float>, std::string> as_f32(const Array& array) { return read_as<float>(array, 'f', "f32"); }
std::expected<std::vector<double>, std::string> as_f64(const Array& array) { return read_as<double>(array, 'f', "f64"); }
std::expected<std::vector<std::uint8_t>, std::string> as_u8(const Array& array) {
  return read_as<std::uint8_t>(array, 'u', "u8");
}

// The data is appended as given, so its length and byte order must already agree with shape and
// descr. The descr goes between quotes without escaping.
Bytes encode(std::string_view descr, std::span<const std::uint64_t> shape, std::span<const std::uint8_t> data) {
  std::string dict = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  // Pads so that preamble, dictionary and newline end on a multiple of 64. A "<f4" array of shape
  // (3,) has a 57-byte dictionary: 10 + 57 + 1 = 68, so 60 spaces bring the data to offset 128.
  auto padding = [&](std::size_t prefix) { return (64 - (prefix + dict.size() + 1) % 64) % 64; };
  // Version 1 is used while the padded header fits its two-byte length. Version 2's longer field
  // moves the prefix from 10 to 12, so the padding is worked out again for it.
  const bool v1 = dict.size() + padding(10) + 1 <= 0xFFFF;
  dict.append(padding(v1 ? 10 : 12), ' ');
  dict += '\n';

  Bytes out(std::begin(kMagic), std::end(kMagic));
  out.push_back(v1 ? 1 : 2);
  out.push_back(0);
  detail::put_le(out, dict.size(), v1 ? 2 : 4);
  out.insert(out.end(), dict.begin(), dict.end());
  detail::append(out, data);
  return out;
}

Bytes encode_f32(std::span<const std::uint64_t> shape, std::span<const float> values) {
  return encode("<f4", shape, detail::as_bytes_of(values));
}
Bytes encode_f64(std::span<const std::uint64_t> shape, std::span<const double> values) {
  return encode("<f8", shape, detail::as_bytes_of(values));
}
Bytes encode_u8(std::span<const std::uint64_t> shape, std::span<const std::uint8_t> values) {
  return encode("|u1", shape, values);
}

}  // namespace zarn::tactile_calibrator::npy

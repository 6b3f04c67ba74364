#include "telemetry/gzip.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace zarn::sdk::telemetry {
namespace {

constexpr int kGzipWrapper = 16;  // added to the window bits: a gzip header and trailer, not zlib's
constexpr int kMinWindowBits = 9;  // zlib's least for deflate
constexpr std::size_t kMinLookahead = 262;  // zlib keeps this much of its window ahead of every match
constexpr int kGzipWindowBits = kMaxWindowBits + kGzipWrapper;
constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr std::size_t kWriteBuffer = 64 * 1024;

std::string zlib_error(const z_stream& zs, int code) {
  if (zs.msg != nullptr) return zs.msg;
  return "zlib error " + std::to_string(code);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

using Sink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

// A deflate state, set up once and reset for each stream, which then comes out byte for byte as from a fresh one.
struct Deflater {
  z_stream zs{};
  int level = 0;
  DeflateShape shape;
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&zs); }
};

// The one kept between streams. A stream that finds it taken (another thread is writing) sets up its own.
struct SpareDeflater {
  std::mutex m;
  std::unique_ptr<Deflater> kept;
};
SpareDeflater& spare_deflater() {
  static auto* spare = new SpareDeflater;  // never destroyed: a telemetry thread may still write during exit
  return *spare;
}

std::expected<std::unique_ptr<Deflater>, std::string> take_deflater(int level, DeflateShape shape) {
  std::unique_ptr<Deflater> d;
  {
    auto& spare = spare_deflater();
    std::lock_guard lock(spare.m);
    if (spare.kept && spare.kept->level == level && spare.kept->shape == shape) d = std::move(spare.kept);
  }
  if (d) {
    const int rc = deflateReset(&d->zs);
    if (rc == Z_OK) return d;
    d.reset();
  }
  d = std::make_unique<Deflater>();
  const int rc = deflateInit2(&d->zs, level, Z_DEFLATED, shape.window_bits + kGzipWrapper, shape.mem_level,
                              Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    std::string error = zlib_error(d->zs, rc);
    return std::unexpected(std::move(error));
  }
  d->level = level;
  d->shape = shape;
  return d;
}

void keep_deflater(std::unique_ptr<Deflater> d) {
  auto& spare = spare_deflater();
  std::lock_guard lock(spare.m);
  if (!spare.kept) spare.kept = std::move(d);
}

// One gzip stream handed to the sink piece by piece as zlib produces it.
std::expected<void, std::string> gzip_to_sink(std::span<const std::uint8_t> bytes, int level, const Sink& sink) {
  auto deflater = take_deflater(level, deflate_shape_for(bytes.size()));
  if (!deflater) return std::unexpected(deflater.error());
  z_stream& zs = (*deflater)->zs;
  int rc = Z_OK;
  std::array<std::uint8_t, kWriteBuffer> chunk;  // zlib fills what it writes: nothing to clear
  std::expected<void, std::string> result;
  std::span<const std::uint8_t> left = bytes;
  do {
    // zlib counts its input in 32-bit units.
    const std::size_t step = std::min<std::size_t>(left.size(), 1u << 30);
    zs.next_in = const_cast<Bytef*>(left.data());
    zs.avail_in = static_cast<uInt>(step);
    const int flush = step == left.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        result = std::unexpected(zlib_error(zs, rc));
        break;
      }
      result = sink(std::span<const std::uint8_t>(chunk.data(), chunk.size() - zs.avail_out));
    } while (result && zs.avail_out == 0 && rc != Z_STREAM_END);
    left = left.subspan(step);
    if (flush == Z_FINISH) break;
  } while (result);
  if (result) keep_deflater(std::move(*deflater));
  return result;
}

}  // namespace

DeflateShape deflate_shape_for(std::size_t input_size) {
  DeflateShape shape{kMinWindowBits, 1};
  while (shape.window_bits < kMaxWindowBits && (std::size_t{1} << shape.window_bits) - kMinLookahead < input_size) {
    ++shape.window_bits;
  }
  shape.mem_level = std::max(1, shape.window_bits - 7);  // 8 for the full window, as zlib's default
  return shape;
}

std::expected<void, std::string> gzip_to_file(int fd, std::span<const std::uint8_t> bytes, int level) {
  return gzip_to_sink(bytes, level, [fd](std::span<const std::uint8_t> piece) { return write_all(fd, piece); });
}

std::expected<std::vector<std::uint8_t>, std::string> gzip_bytes(std::span<const std::uint8_t> bytes, int level) {
  std::vector<std::uint8_t> out;
  auto ok = gzip_to_sink(bytes, level, [&out](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> gunzip_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return std::unexpected(zlib_error(zs, rc));
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, kReadBuffer> in{};
  std::array<std::uint8_t, kReadBuffer> chunk{};
  std::string error;
  bool ended = false;
  while (!ended && error.empty()) {
    const std::size_t n = std::fread(in.data(), 1, in.size(), file.get());
    if (n == 0) {
      error = std::ferror(file.get()) ? "read error" : "unexpected end of file";
      break;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    // inflate stops when the input is used up or the output is full; a full output may hold back more.
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        error = zlib_error(zs, rc);
        break;
      }
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
      ended = rc == Z_STREAM_END;
    } while (!ended && zs.avail_out == 0);
  }
  inflateEnd(&zs);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

}  // namespace zarn::sdk::telemetry

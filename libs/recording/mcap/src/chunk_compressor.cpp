/*
 * Compresses the records of one chunk into a buffer that is reused from chunk to chunk, and turns
 * stored chunks back into records. A chunk goes through begin, then add for each run of records,
 * then end, which gives the finished bytes. Zstandard streams through one context that is kept
 * between chunks, while uncompressed records are simply appended. LZ4 is refused in all three
 * steps, though its name, size bound and decompression are handled here.
 */
#include "chunk_compressor.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <string>

namespace zarn::recording::mcap {
namespace {

std::unexpected<Error> failure(std::string_view library, std::string_view what) {
  return std::unexpected(Error{ErrorCode::CompressionFailed, std::string(library) + ": " + std::string(what), {}, {}});
}

// LZ4 frames are made on several threads (Lz4Workers), not here.
std::unexpected<Error> not_here() { return failure("lz4", "frames are made by the LZ4 workers"); }

// Runs one streaming step of Zstandard (at its default level) until it has taken all input (or, at the
// end, written the frame out).
std::expected<void, Error> zstd_step(ZSTD_CCtx* cctx, ByteBuffer& out, std::span<const std::uint8_t> in,
                                     ZSTD_EndDirective mode) {
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    auto room = out.spare(ZSTD_CStreamOutSize());
    ZSTD_outBuffer output{room.data(), room.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, mode);
    if (ZSTD_isError(left)) return failure("zstd", ZSTD_getErrorName(left));
    out.advance(output.pos);
    // With ZSTD_e_continue the return value is only a hint, so the step is done once the input is
    // taken, and compressed bytes may stay inside the context. With ZSTD_e_end, 0 means the frame
    // is fully flushed; a result of 10 means at least 10 bytes remain, so the loop goes round with
    // new room.
    const bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
    if (done) return {};
  }
}

}  // namespace

ChunkCompressor::~ChunkCompressor() {
  if (zstd_ != nullptr) ZSTD_freeCCtx(zstd_);
}

std::string_view ChunkCompressor::name() const {
  switch (kind_) {
    case Compression::Lz4: return "lz4";
    case Compression::Zstd: return "zstd";
    case Compression::None: break;
  }
  return "";
}

std::expected<void, Error> ChunkCompressor::begin() {
  out_.clear();
  switch (kind_) {
    case Compression::Lz4: return not_here();
    case Compression::Zstd:
      if (zstd_ == nullptr) {
        zstd_ = ZSTD_createCCtx();
        if (zstd_ == nullptr) return failure("zstd", "cannot allocate a compression context");
      }
      // Drops a frame that an earlier failure left half made, so that this chunk starts a new one;
      // the context's parameters stay.
      ZSTD_CCtx_reset(zstd_, ZSTD_reset_session_only);
      return {};
    case Compression::None: return {};
  }
  return {};
}

std::expected<void, Error> ChunkCompressor::add(std::span<const std::uint8_t> records) {
  if (records.empty()) return {};
  switch (kind_) {
    case Compression::Lz4: return not_here();
    case Compression::Zstd: return zstd_step(zstd_, out_, records, ZSTD_e_continue);
    case Compression::None: out_.append(records); return {};
  }
  return {};
}

std::expected<std::span<const std::uint8_t>, Error> ChunkCompressor::end() {
  switch (kind_) {
    case Compression::Lz4: return not_here();
    case Compression::Zstd:
      if (auto ok = zstd_step(zstd_, out_, {}, ZSTD_e_end); !ok) return std::unexpected(ok.error());
      break;
    case Compression::None: break;
  }
  // The span points into out_, so it holds only until the next begin or add.
  return out_.bytes();
}

}  // namespace zarn::recording::mcap

namespace zarn::recording::mcap {

std::uint64_t ChunkCompressor::bound(std::uint64_t size) const {
  switch (kind_) {
    case Compression::Lz4:
      // Each run of records handed over may end in a short block of its own: a block header and
      // end mark per run on top of the frame's bound.
      return LZ4F_compressFrameBound(size, nullptr) + 8 * (size / (32 * 1024) + 4);
    case Compression::Zstd: return ZSTD_compressBound(size) + 64;
    case Compression::None: return size;
  }
  return size;
}

std::optional<ByteBuffer> decompress_chunk(std::string_view compression, std::span<const std::uint8_t> stored,
                                           std::uint64_t size) {
  ByteBuffer out;
  if (compression.empty()) {
    if (stored.size() != size) return std::nullopt;
    out.append(stored);
    return out;
  }
  auto room = out.spare(size);
  if (compression == "lz4") {
    LZ4F_dctx* dctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return std::nullopt;
    std::size_t in_done = 0, out_done = 0;
    std::size_t hint = 1;
    while (hint != 0 && in_done < stored.size()) {
      std::size_t in_n = stored.size() - in_done, out_n = size - out_done;
      hint = LZ4F_decompress(dctx, room.data() + out_done, &out_n, stored.data() + in_done, &in_n, nullptr);
      // A call that neither reads nor writes would repeat for ever, for example when the room is
      // full but the frame holds more. An error code is not 0, so the check after the loop rejects
      // it too, once the context is freed.
      if (LZ4F_isError(hint) || (in_n == 0 && out_n == 0)) break;
      in_done += in_n;
      out_done += out_n;
    }
    LZ4F_freeDecompressionContext(dctx);
    // The frame must have ended, with no bytes after it, and given exactly `size` bytes: 90 where
    // 100 were announced is a failure.
    if (hint != 0 || in_done != stored.size() || out_done != size) return std::nullopt;
  } else if (compression == "zstd") {
    const std::size_t n = ZSTD_decompress(room.data(), size, stored.data(), stored.size());
    if (ZSTD_isError(n) || n != size) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The decoders wrote straight into the spare room, so the buffer's size is still 0 until here.
  out.advance(size);
  return out;
}

}  // namespace zarn::recording::mcap

#pragma once
// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, init and final XOR 0xFFFFFFFF).

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarn::recording::mcap {

// Running form: start from kCrc32Init, feed pieces in order, finish with crc32_final.
inline constexpr std::uint32_t kCrc32Init = 0xFFFFFFFFu;
std::uint32_t crc32_update(std::uint32_t state, std::span<const std::uint8_t> data);
inline std::uint32_t crc32_final(std::uint32_t state) { return state ^ 0xFFFFFFFFu; }

inline std::uint32_t crc32(std::span<const std::uint8_t> data) { return crc32_final(crc32_update(kCrc32Init, data)); }

// The CRC of a followed by b, from the CRCs of both (finished) and the length of b: pieces CRC'd on
// different threads are joined without reading them again.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

// The portable table form alone, so that tests can hold the fast path against it.
std::uint32_t crc32_update_portable(std::uint32_t state, std::span<const std::uint8_t> data);

}  // namespace zarn::recording::mcap

#pragma once
// The source time of a record: the member `timestamp_us` of the top-level `header` object of its JSON,
// times 1000, in nanoseconds.
//
//   source_timestamp_ns(R"({"header":{"seq":7,"timestamp_us":1,"frame_id":""}})", 256)   // 1000
//
// None, without a record, when there is no header object, no `timestamp_us` in it, a value that is not
// plain unsigned decimal digits fitting 64 bits, or 0. None with a WARN when the product does not fit 64
// bits, with an ERROR when the bytes are not one JSON document. `schema_id` names the type in those records.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::recording {

std::optional<std::uint64_t> source_timestamp_ns(std::string_view json, std::uint16_t schema_id);

// The same pass, also giving the header's `seq` when it is plain unsigned decimal digits that fit 32 bits.
struct SourceHeader {
  std::optional<std::uint64_t> time_ns;
  std::optional<std::uint32_t> seq;
};
SourceHeader read_source_header(std::string_view json, std::uint16_t schema_id);

}  // namespace zarn::recording

#pragma once
// Stream-rate control: the streams whose rate a device can change (resource "rate/capabilities")
// and a request to set one stream's rate (resource "rate/request"). A stream is named by its
// resource path; rates are whole hertz.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

struct RateCapability {
  std::string path;
  std::uint16_t native_hz = 0;

  friend bool operator==(const RateCapability&, const RateCapability&) = default;
};

template <>
struct Schema<RateCapability> {
  static constexpr TypeInfo info{.name = "RateCapability", .module = "rate_capability"};
  static constexpr auto fields = FieldList{
      field("path", &RateCapability::path),
      field("native_hz", &RateCapability::native_hz),
  };
};

// An empty list: no stream's rate can be changed.
struct RateCapabilities {
  std::vector<RateCapability> entries;

  friend bool operator==(const RateCapabilities&, const RateCapabilities&) = default;
};

template <>
struct Schema<RateCapabilities> {
  static constexpr TypeInfo info{.name = "RateCapabilities", .module = "rate_capabilities", .id = 0x0223};
  static constexpr auto fields = FieldList{field("entries", &RateCapabilities::entries)};
};

struct RateRequest {
  std::string path;
  std::uint16_t hz = 0;

  friend bool operator==(const RateRequest&, const RateRequest&) = default;
};

template <>
struct Schema<RateRequest> {
  static constexpr TypeInfo info{.name = "RateRequest", .module = "rate_request", .id = 0x0224};
  static constexpr auto fields = FieldList{
      field("path", &RateRequest::path),
      field("hz", &RateRequest::hz),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::RateCapability)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::RateCapabilities)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::RateRequest)

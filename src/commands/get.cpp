/*
 * Reads one resource of one device and emits it as a report. run_get opens the device and hands it
 * to get_resource, which checks the path against the device's lists, then whether a get is
 * allowed, and last branches to a typed read for virtual resources or a raw read and decode for
 * the others. Failures travel up as std::expected, so nothing is emitted after a failed read.
 */
#include "commands/get.hpp"

#include <array>
#include <string>

#include "commands/device_lists.hpp"
#include "commands/device_session.hpp"
#include "report/emit.hpp"
#include "commands/resource_values.hpp"

namespace zarn::cli {
namespace {

using Kind = sdk::SdkErrorKind;

std::expected<report::GetReport, Error> get_virtual(const sdk::Device& device, const DeviceLists& lists,
                                                    std::string_view path) {
  const auto schema = public_schema_id(lists, path);
  // Not in the public list: the device lacks the inputs it is computed from.
  if (!schema) {
    return std::unexpected(Error("virtual resource '" + std::string(path) +
                                 "' is not available on this device (it lacks the resources it is computed from)"));
  }
  auto read = read_virtual_by_schema(device, path, *schema);
  if (!read) {
    // The path has already been found in the public list here, so these two kinds are reported as
    // a missing value and not as an unknown path.
    if (read.error().kind == Kind::PathNotFound || read.error().kind == Kind::ParamNotSet) {
      return std::unexpected(Error("virtual parameter '" + std::string(path) +
                                   "' currently has no value (no default, and the stateless CLI does not persist "
                                   "set writes)"));
    }
    return std::unexpected(Error(read.error().to_string()));
  }
  report::GetReport out{.path = std::string(path)};
  // If the read holds another alternative than a JSON value, the report goes out with the path and
  // an untouched value.
  if (auto* value = std::get_if<core::json::Value>(&*read)) out.value = report_value(*value);
  return out;
}

std::expected<report::GetReport, Error> get_device_resource(const sdk::Device& device, const DeviceLists& lists,
                                                            std::string_view path, std::string_view slash) {
  if (!check_resource_known(lists.view(), slash)) return std::unexpected(unrecognized_path_error(path));
  auto payload = device.get_raw(path);
  if (!payload) {
    // A listed path can still be refused by the device itself; the user then gets the same message
    // as for an unlisted one.
    if (payload.error().kind == Kind::PathNotFound) return std::unexpected(unrecognized_path_error(path));
    return std::unexpected(device::sdk_error(payload.error()));
  }
  const auto schema = public_schema_id(lists, path);
  if (!schema) return std::unexpected(unrecognized_path_error(path));
  auto value = client::decode_frame_by_schema(*schema, *payload, payload_encoding(lists, path));
  report::GetReport out{.path = std::string(path)};
  if (value) {
    out.value = report_value(*value);
  } else if (value.error().kind != client::ValueCodecError::Kind::NoSchema) {
    return std::unexpected(Error::caused_by("failed to decode '" + std::string(path) + "'", to_error(value.error())));
  }
  return out;
}

}  // namespace

std::expected<report::GetReport, Error> get_resource(const sdk::Device& device, std::string_view path) {
  const DeviceLists lists = device_lists(device);
  if (!check_resource_known(lists.view(), path)) return std::unexpected(unrecognized_path_error(path));
  const std::string slash = normalise_param_path(path);
  // The permission check receives both spellings, as typed and normalised.
  const std::array<std::string, 2> candidates{std::string(path), slash};
  if (auto allowed = check_operation_allowed(lists.view(), candidates, path, PathOperation::Get); !allowed) {
    return std::unexpected(Error(std::move(allowed.error())));
  }
  // Virtual paths leave before the second list check, which tests the normalised spelling for
  // device resources.
  if (is_virtual_resource(device, path)) return get_virtual(device, lists, path);
  return get_device_resource(device, lists, path, slash);
}

}  // namespace zarn::cli

namespace zarn::cli {

CommandResult run_get(CommandEnv& env, const GetArgs& args) {
  auto got = with_device(env, args.target, [&](const sdk::Device& device) { return get_resource(device, args.path); });
  if (!got) return std::unexpected(std::move(got.error()));
  if (auto emitted = report::emit(env.output_mode, *got); !emitted) return std::unexpected(emitted.error());
  return ExitCode{0};
}

}  // namespace zarn::cli

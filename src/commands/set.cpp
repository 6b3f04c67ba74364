/*
 * Writes one value, given as text, to one resource. run_set opens the device and calls
 * set_resource, which checks the path against one set of device lists and then picks a route. A
 * virtual resource is converted and written through typed access, then flushed and compared with
 * the parameter file; any other is encoded to bytes and sent raw. Each step returns at its first
 * error, so the reboot hint follows only a successful write.
 */
#include "commands/set.hpp"

#include <array>

#include "commands/device_lists.hpp"
#include "commands/device_session.hpp"
#include "console/lines.hpp"
#include "zarn/sdk/params/store.hpp"
#include "commands/resource_values.hpp"

namespace zarn::cli {
namespace {

Error unrecognized_virtual_error(std::string_view path) {
  return Error("virtual parameter '" + std::string(path) + "' is not recognized by this CLI, cannot write");
}

// Flushes the parameter store and reads the value back from the parameter file.
std::expected<void, Error> store_parameter(const sdk::Device& device, std::string_view path) {
  const auto& store = device.param_store();
  if (!store) return std::unexpected(Error("the device has no parameter store"));
  auto user = store->user();
  if (!user) return std::unexpected(Error(user.error().to_string()));
  // The flush has to precede the read below: otherwise the file could still hold the previous
  // value, and a good write would be reported as not stored.
  if (auto flushed = store->flush(*user); !flushed) return std::unexpected(Error(flushed.error().to_string()));
  auto file = sdk::read_param_file(*user, store->serial());
  if (!file) return std::unexpected(Error(file.error().to_string()));
  const auto saved = sdk::param_table_get_path(*file, path);
  // A path absent from the file fails by itself; a path that is present must also equal the
  // store's current value.
  if (!saved || saved != store->get(path)) {
    return std::unexpected(Error("the parameter file does not hold it: it would last only as long as this process"));
  }
  return {};
}

std::expected<void, Error> set_virtual(const sdk::Device& device, const DeviceLists& lists, std::string_view path,
                                       std::string_view value) {
  const auto schema = public_schema_id(lists, path);
  if (!schema) return std::unexpected(unrecognized_virtual_error(path));
  auto written = write_virtual_by_schema(device, path, *schema, value);
  if (!written) return std::unexpected(std::move(written.error()));
  // NoConversion arrives as a success, so without this test an id with no conversion would go on
  // to the store check as if it had been written.
  if (std::holds_alternative<NoConversion>(*written)) return std::unexpected(unrecognized_virtual_error(path));
  // This process ends after the write: a value that is not in the parameter file is gone with it.
  if (auto stored = store_parameter(device, path); !stored) {
    // The typed write has already gone through at this point and is not undone; the error covers
    // only the storing.
    return std::unexpected(
        Error::caused_by("virtual parameter '" + std::string(path) + "' was not stored", std::move(stored.error())));
  }
  return {};
}

// The text as a JSON document, else (no JSON, or JSON that does not fit) the text itself as a JSON string. The
// reason reported is the first reading's when it got that far.
std::expected<std::vector<std::uint8_t>, Error> encode_text(std::string_view path, std::string_view text,
                                                            core::schemas::SchemaId schema,
                                                            core::schemas::PayloadEncoding encoding) {
  // Holds the error of the JSON reading while the string reading is tried. For example, the text 5
  // parses as a number; if the schema rejects it, "5" is tried as a string, and if that fails too,
  // the number's error is reported. The text hello is not JSON, so this stays empty and the
  // string's error is used.
  std::optional<client::ValueCodecError> first;
  if (auto document = core::json::parse(text)) {
    auto bytes = client::encode_value_by_schema(schema, *document, encoding);
    if (bytes) return std::move(*bytes);
    // A missing schema does not depend on the value, so a second reading could not help. The same
    // test is repeated below for text that never parsed as JSON.
    if (bytes.error().kind == client::ValueCodecError::Kind::NoSchema) {
      return std::unexpected(unrecognized_write_error(path));
    }
    first = std::move(bytes.error());
  }
  auto bytes = client::encode_value_by_schema(schema, core::json::Value(std::string(text)), encoding);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == client::ValueCodecError::Kind::NoSchema) return std::unexpected(unrecognized_write_error(path));
  return std::unexpected(Error::caused_by("cannot encode value '" + std::string(text) + "' for '" + std::string(path) + "'",
                                          to_error(first ? *first : bytes.error())));
}

std::expected<void, Error> set_device_resource(const sdk::Device& device, const DeviceLists& lists,
                                               std::string_view path, std::string_view value) {
  const auto schema = public_schema_id(lists, path);
  if (!schema) return std::unexpected(unrecognized_write_error(path));
  // Encoding finishes before set_raw is called, so a value that fails to encode leaves the device
  // untouched.
  auto bytes = encode_text(path, value, *schema, payload_encoding(lists, path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = device.set_raw(path, *bytes); !written) return std::unexpected(device::sdk_error(written.error()));
  return {};
}

}  // namespace

Error unrecognized_write_error(std::string_view path) {
  return Error("'" + std::string(path) + "' is not recognized by this CLI, cannot write");
}

std::optional<std::string> reboot_hint(std::string_view path) {
  if (path != "ip_address" && path != "data_port") return std::nullopt;
  return "\U0001F4A1 '" + std::string(path) +
         "' is saved but takes effect after device reboot (power-cycle the device); until then the running value "
         "stays unchanged\n";
}

std::expected<void, Error> set_resource(const sdk::Device& device, std::string_view path, std::string_view value) {
  const DeviceLists lists = device_lists(device);
  const std::string slash = normalise_param_path(path);
  // Both the path as typed and its normalised form must pass; either one failing rejects the
  // write.
  if (!check_resource_known(lists.view(), path) || !check_resource_known(lists.view(), slash)) {
    return std::unexpected(unrecognized_write_error(path));
  }
  // The normalised spelling serves only the checks: the routing and the write below use the path
  // as the caller gave it.
  const std::array<std::string, 2> candidates{std::string(path), slash};
  if (auto allowed = check_operation_allowed(lists.view(), candidates, path, PathOperation::Set); !allowed) {
    return std::unexpected(Error(std::move(allowed.error())));
  }
  if (is_virtual_resource(device, path)) return set_virtual(device, lists, path, value);
  return set_device_resource(device, lists, path, value);
}

}  // namespace zarn::cli

namespace zarn::cli {

CommandResult run_set(CommandEnv& env, const SetArgs& args) {
  auto written = with_device(env, args.target,
                             [&](const sdk::Device& device) { return set_resource(device, args.path, args.value); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto hint = reboot_hint(args.path)) console::write_stderr(*hint);
  return ExitCode{0};
}

}  // namespace zarn::cli

#include "report/host_snapshot.hpp"

#include <type_traits>

#include "report/json_writer.hpp"
#include "zarn/sdk/log/atomic_write.hpp"

// The field lists of the doctor's records sit beside the type they describe, where the JSON writer's look-up
// finds them; the two tagged records (a collected list, a software version) are written by hand.
namespace zarn::doctor {

using cli::report::field;
using cli::report::Rule;
using Json = cli::report::json_writer::Json;

constexpr auto fields_of(std::type_identity<SystemFacts>) {
  using enum Rule;
  using R = SystemFacts;
  return core::FieldList{field("os_name", &R::os_name, NullWhenAbsent),
                         field("os_version", &R::os_version, NullWhenAbsent),
                         field("kernel_version", &R::kernel_version, NullWhenAbsent),
                         field("architecture", &R::architecture),
                         field("cpu_model", &R::cpu_model, NullWhenAbsent),
                         field("physical_core_count", &R::physical_core_count, NullWhenAbsent),
                         field("total_memory_bytes", &R::total_memory_bytes),
                         field("available_memory_bytes", &R::available_memory_bytes),
                         field("uptime_seconds", &R::uptime_seconds),
                         field("host_name", &R::host_name, NullWhenAbsent),
                         field("machine_id", &R::machine_id, NullWhenAbsent)};
}

constexpr auto fields_of(std::type_identity<NetFact>) {
  using R = NetFact;
  return core::FieldList{field("interface", &R::interface),         field("mac_address", &R::mac_address),
                         field("addresses", &R::addresses),         field("received_bytes", &R::received_bytes),
                         field("transmitted_bytes", &R::transmitted_bytes), field("mtu", &R::mtu)};
}

constexpr auto fields_of(std::type_identity<UsbInterfaceFact>) {
  using enum Rule;
  using R = UsbInterfaceFact;
  return core::FieldList{field("interface_number", &R::interface_number), field("class", &R::interface_class),
                         field("subclass", &R::subclass), field("protocol", &R::protocol),
                         field("interface_name", &R::interface_name, NullWhenAbsent)};
}

constexpr auto fields_of(std::type_identity<UsbDeviceFact>) {
  using enum Rule;
  using R = UsbDeviceFact;
  return core::FieldList{field("bus_id", &R::bus_id),
                         field("port_chain", &R::port_chain),
                         field("vendor_id", &R::vendor_id),
                         field("product_id", &R::product_id),
                         field("device_class", &R::device_class),
                         field("device_subclass", &R::device_subclass),
                         field("device_protocol", &R::device_protocol),
                         field("manufacturer", &R::manufacturer, NullWhenAbsent),
                         field("product", &R::product, NullWhenAbsent),
                         field("serial_present", &R::serial_present),
                         field("speed", &R::speed, NullWhenAbsent),
                         field("interfaces", &R::interfaces)};
}

constexpr auto fields_of(std::type_identity<SerialPortFact>) {
  using enum Rule;
  using R = SerialPortFact;
  return core::FieldList{field("port_name", &R::port_name),
                         field("port_type", &R::port_type),
                         field("vendor_id", &R::vendor_id, NullWhenAbsent),
                         field("product_id", &R::product_id, NullWhenAbsent),
                         field("manufacturer", &R::manufacturer, NullWhenAbsent),
                         field("product", &R::product, NullWhenAbsent),
                         field("serial_present", &R::serial_present)};
}

constexpr auto fields_of(std::type_identity<CollectionFailure>) {
  return core::FieldList{field("source", &CollectionFailure::source), field("error", &CollectionFailure::error)};
}

constexpr auto fields_of(std::type_identity<CollectionMetadata>) {
  using R = CollectionMetadata;
  return core::FieldList{field("schema_version", &R::schema_version), field("collected_at", &R::collected_at),
                         field("redacted", &R::redacted), field("sources", &R::sources),
                         field("failures", &R::failures)};
}

constexpr auto fields_of(std::type_identity<HostSnapshot>) {
  using R = HostSnapshot;
  return core::FieldList{field("metadata", &R::metadata),         field("system", &R::system),
                         field("networks", &R::networks),         field("usb_devices", &R::usb_devices),
                         field("serial_ports", &R::serial_ports), field("cli_version", &R::cli_version),
                         field("sdk_version", &R::sdk_version),   field("verude_version", &R::verude_version)};
}

// Tagged by `status`: "collected" {value, source}, "unavailable" {reason}, "failed" {source, error}.
template <class T>
void write(Json& slot, const Collected<T>& c) {
  namespace jw = cli::report::json_writer;
  jw::make_object(slot);
  if (const auto* v = c.collected()) {
    jw::write(jw::add(slot, "status"), std::string_view("collected"));
    jw::write(jw::add(slot, "value"), v->items);
    jw::write(jw::add(slot, "source"), v->source);
  } else if (const auto* u = c.unavailable()) {
    jw::write(jw::add(slot, "status"), std::string_view("unavailable"));
    jw::write(jw::add(slot, "reason"), u->reason);
  } else if (const auto* f = c.failed()) {
    jw::write(jw::add(slot, "status"), std::string_view("failed"));
    jw::write(jw::add(slot, "source"), f->source);
    jw::write(jw::add(slot, "error"), f->error);
  }
}

// {software, current (tagged: "installed" {version}, "not_installed" or "failed" {reason}), latest or null,
// commit only when known}.
void write(Json& slot, const SoftwareVersion& v) {
  namespace jw = cli::report::json_writer;
  jw::make_object(slot);
  jw::write(jw::add(slot, "software"), v.software);
  Json& current = jw::add(slot, "current");
  jw::make_object(current);
  switch (v.state) {
    case SoftwareState::installed:
      jw::write(jw::add(current, "status"), std::string_view("installed"));
      jw::write(jw::add(current, "version"), v.version);
      break;
    case SoftwareState::not_installed:
    case SoftwareState::failed:
      jw::write(jw::add(current, "status"),
                std::string_view(v.state == SoftwareState::failed ? "failed" : "not_installed"));
      jw::write(jw::add(current, "reason"), v.reason);
      break;
  }
  Json& latest = jw::add(slot, "latest");
  if (v.latest) jw::write(latest, *v.latest);
  if (v.commit) jw::write(jw::add(slot, "commit"), *v.commit);
}

}  // namespace zarn::doctor

namespace zarn::cli::report {

std::expected<std::string, Error> host_snapshot_text(const zarn::doctor::HostSnapshot& snapshot) {
  // A fact read from the host (a USB product name) may hold bytes that are not UTF-8: replaced, never fatal.
  try {
    return json_writer::json_of(snapshot).dump(2, ' ', false, json_writer::Json::error_handler_t::replace);
  } catch (const json_writer::Json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

std::expected<void, Error> write_host_snapshot(const std::filesystem::path& path,
                                               const zarn::doctor::HostSnapshot& snapshot) {
  auto text = host_snapshot_text(snapshot);
  if (!text) return std::unexpected(std::move(text).error());
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(Error(ec.message()));
  if (auto written = sdk::log::write_file_atomically(path, *text); !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

}  // namespace zarn::cli::report

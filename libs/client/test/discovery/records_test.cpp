// The pure rules of discovery: the reply decoding, the records each reply makes, the merge per
// interface and the de-duplication over the routes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/client/discovery/discover_reply.hpp"
#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/serial_probe.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kTarget = "zarn_client::discovery";

// Zero-filled, so a shorter serial number ends in NUL padding. sn may have at most 16 bytes, the
// size of the array, since the copy does not check; exactly 16 leaves no padding.
std::array<std::uint8_t, 16> sn_bytes(std::string_view sn) {
  std::array<std::uint8_t, 16> out{};
  std::copy(sn.begin(), sn.end(), out.begin());
  return out;
}

// A whole DISCOVER_RESP frame with the given status and body.
Bytes reply_frame(const DiscoverReply& body, std::uint16_t status = 0, std::uint8_t type = msg::DISCOVER_RESP) {
  // The reply head: status low byte first, then 0x01, so status 3 gives 03 00 01. The body is
  // appended behind it.
  Bytes payload{static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8), 0x01};
  core::serialize_postcard(body, payload);
  core::WireFrame f;
  f.header.msg_type = type;
  f.header.seq = 1;
  EXPECT_TRUE(core::frame_set_payload(f, payload).has_value());
  // The encoder writes into a buffer of the largest frame size and returns the length used, to
  // which the buffer is then cut.
  Bytes out(core::kMaxFrameLen);
  out.resize(core::encode_frame(f, out).value());
  return out;
}

// Firmware 2.8.0 is too new for the Zenoh rule tested below, so records made from this reply stay
// Udp unless a test builds its own.
DiscoverReply zh2(std::string_view sn, std::array<std::uint8_t, 4> ip = {192, 168, 1, 40}, std::uint16_t port = 8888) {
  return DiscoverReply{2, {2, 8, 0}, port, sn_bytes(sn), ip};
}

TEST(DiscoverFrame, IsTheSeqOneDiscoverRequestNamingTheReplyPort) {
  auto f = build_discover_frame(0);
  ASSERT_TRUE(f);
  // The payload is only two bytes, so the other 20 are the frame around it.
  EXPECT_EQ(f->size(), 22u);
  auto decoded = core::decode_frame(*f).value();
  EXPECT_EQ(decoded.header.msg_type, msg::DISCOVER);
  EXPECT_EQ(decoded.header.seq, 1u);
  EXPECT_EQ(decoded.header.session_id, 0u);
  EXPECT_EQ(Bytes(decoded.payload.view().begin(), decoded.payload.view().end()), (Bytes{0x01, 0x00}));

  auto g = core::decode_frame(*build_discover_frame(50001)).value();
  // The port is a varint, lowest seven bits first: 50001 is 0xC351, which splits into 51, 06 and
  // 03 and is sent as D1 86 03. Port 0 above takes the single byte 00.
  EXPECT_EQ(Bytes(g.payload.view().begin(), g.payload.view().end()), (Bytes{0x01, 0xD1, 0x86, 0x03}));
}

TEST(DiscoverReplyParse, GivesSerialAddressTypeAndFirmware) {
  auto r = parse_discover_reply(reply_frame(zh2("ZH2-00012")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sn, "ZH2-00012");  // the seven NUL bytes of padding are gone
  EXPECT_EQ(r->address, "192.168.1.40:8888");
  // Still the number from the wire; device_type_of turns it into a DeviceType later.
  EXPECT_EQ(r->device_type, 2);
  EXPECT_EQ(r->firmware_version, (std::array<std::uint8_t, 3>{2, 8, 0}));

  // A data port of 0 means no address, even though the reply carries an IP.
  auto no_port = parse_discover_reply(reply_frame(zh2("A", {10, 0, 0, 1}, 0)));
  ASSERT_TRUE(no_port);
  EXPECT_FALSE(no_port->address);

  // Sixteen bytes without padding, and bytes that are not UTF-8.
  EXPECT_EQ(parse_discover_reply(reply_frame(zh2("0123456789ABCDEF")))->sn, "0123456789ABCDEF");
  auto bad = zh2("");
  // The literal is split because C is a hex digit and would otherwise be read as part of the \xFF
  // escape. The lone FF becomes U+FFFD, which is EF BF BD in UTF-8.
  bad.sn = sn_bytes("AB\xFF" "C");
  EXPECT_EQ(parse_discover_reply(reply_frame(bad))->sn, "AB\xEF\xBF\xBD" "C");
}

TEST(DiscoverReplyParse, RefusesWhatIsNoGoodReply) {
  const auto good = reply_frame(zh2("X"));
  ASSERT_GT(good.size(), 22u);
  Bytes bad_crc = good;
  // Changes one byte near the end and keeps the length, so the frame is refused for its content
  // and not its size.
  bad_crc[good.size() - 2] ^= 0xFF;
  // A frame whose body stops after the device type and firmware.
  core::WireFrame cut = core::decode_frame(good).value();
  // Seven bytes: three of the reply head, one for the device type (2 as a varint) and three of
  // firmware. Port, serial number and IP are missing.
  const Bytes head(cut.payload.view().begin(), cut.payload.view().begin() + 7);
  (void)core::frame_set_payload(cut, head);
  // Encoded anew so that the frame itself is valid and only the parsing of the body can refuse it.
  Bytes short_body(core::kMaxFrameLen);
  short_body.resize(core::encode_frame(cut, short_body).value());
  // In order: a non-zero status, another message type, a damaged byte, a short body, a frame cut
  // by its last byte and no bytes at all.
  const Bytes cases[] = {reply_frame(zh2("X"), 3), reply_frame(zh2("X"), 0, msg::HELLO_RESP), bad_crc, short_body,
                         Bytes(good.begin(), good.end() - 1), Bytes{}};
  for (const auto& c : cases) EXPECT_FALSE(parse_discover_reply(c)) << c.size();
}

TEST(DiscoverReplyParse, DeviceTypesAbove3AreUnknown) {
  // Unknown lies on both sides of the known range: 0 as well as everything tested above 3.
  EXPECT_EQ(device_type_of(0), DeviceType::Unknown);
  EXPECT_EQ(device_type_of(2), DeviceType::Zh2Hand);
  EXPECT_EQ(device_type_of(3), DeviceType::Zh1Hand);
  EXPECT_EQ(device_type_of(7), DeviceType::Unknown);
  EXPECT_EQ(device_type_of(300), DeviceType::Unknown);
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  const auto lossy = [](std::string_view s) {
    return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(lossy("plain"), "plain");
  EXPECT_EQ(lossy("\xC3\xA9"), "\xC3\xA9");                       // é kept
  // E2 opens a three-byte sequence and 82 may follow it, so the two bytes are one valid beginning
  // and give one mark.
  EXPECT_EQ(lossy("\xE2\x82"), "\xEF\xBF\xBD");                   // a cut sequence: one replacement
  // C0 starts no valid sequence and AF cannot stand alone, so each byte is an error of its own.
  EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");       // an overlong form: byte by byte
  // After ED only 80 to 9F may follow, so A0 already breaks the sequence and the three bytes are
  // replaced one by one.
  EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(lossy("a\xF0\x9F\x98\x80z"), "a\xF0\x9F\x98\x80z");
}

TEST(SameSubnet24, ComparesTheFirstThreeParts) {
  EXPECT_TRUE(same_subnet24("192.168.1.5", "192.168.1.20"));
  EXPECT_FALSE(same_subnet24("192.168.1.5", "192.168.2.5"));
  // Both texts must have exactly four parts; three or five are refused even when the first three
  // agree.
  EXPECT_FALSE(same_subnet24("192.168.1", "192.168.1.5"));
  EXPECT_FALSE(same_subnet24("192.168.1.5.6", "192.168.1.5"));
  // Equal texts are not enough: an empty one is no address.
  EXPECT_FALSE(same_subnet24("", ""));
}

TEST(AddressPort, ReadsTheTextAfterTheLastColon) {
  EXPECT_EQ(address_port("192.168.1.40:7447"), 7447);
  EXPECT_EQ(address_port("192.168.1.40:+7447"), 7447);
  // Without a colon the whole text is read as the port.
  EXPECT_EQ(address_port("7447"), 7447);
  // The last colon is the one that counts, so the colons inside an IPv6 address do no harm.
  EXPECT_EQ(address_port("[::1]:80"), 80);
  // 70000 is above 65535, the largest 16-bit port, and gives no value instead of wrapping round.
  EXPECT_FALSE(address_port("1.2.3.4:70000"));
  EXPECT_FALSE(address_port("1.2.3.4:-1"));
  EXPECT_FALSE(address_port("1.2.3.4:"));
  EXPECT_FALSE(address_port("1.2.3.4:80x"));
}

// Three things must hold for Zenoh: port 7447, firmware older than the limit and a type that is
// not exempt. For type 2, 2.6.9 is old and 2.7.0 is not; port 7448 fails on the port alone. Type 1
// stays Udp even with 2.6.9, while the unknown type 7 is marked.
TEST(UdpReplyRecord, MarksOldHandFirmwareOnTheZenohPortAsZenohReachable) {
  struct Case {
    std::uint16_t type;
    std::array<std::uint8_t, 3> fw;
    std::uint16_t port;
    TransportKind expect;
  } cases[] = {
      {2, {2, 6, 9}, 7447, TransportKind::Zenoh}, {3, {1, 9, 0}, 7447, TransportKind::Zenoh},
      {2, {2, 7, 0}, 7447, TransportKind::Udp},   {1, {2, 6, 9}, 7447, TransportKind::Udp},
      {2, {2, 6, 9}, 7448, TransportKind::Udp},   {7, {2, 6, 9}, 7447, TransportKind::Zenoh},
  };
  for (const auto& c : cases) {
    auto reply = *parse_discover_reply(reply_frame(DiscoverReply{c.type, c.fw, c.port, sn_bytes("ZH2-1"), {192, 168, 1, 40}}));
    // The reply came from port 50000, but the record takes the announced data port because the
    // announced host is the same as the source.
    auto rec = udp_reply_record(reply, "192.168.1.40:50000", "192.168.1.5");
    EXPECT_EQ(rec.transport, c.expect) << c.type << " " << int(c.fw[1]) << " " << c.port;
    EXPECT_EQ(rec.address, "192.168.1.40:" + std::to_string(c.port));
    EXPECT_EQ(rec.sn, "ZH2-1");
    EXPECT_EQ(rec.local_ip, "192.168.1.5");
    EXPECT_EQ(rec.device_type, device_type_of(c.type));
  }
}

TEST(UdpReplyRecord, AnAnnouncedAddressOfAnotherHostKeepsOnlyItsPort) {
  log::Capture cap;
  auto reply = *parse_discover_reply(reply_frame(zh2("ZH2-7", {203, 0, 113, 9}, 8888)));
  auto rec = udp_reply_record(reply, "192.168.1.40:50000", "192.168.1.5");
  EXPECT_EQ(rec.address, "192.168.1.40:8888");
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           "UDP scan: reply from 192.168.1.40:50000 announces 203.0.113.9:8888; using 192.168.1.40:8888"));
}

TEST(UdpReplyRecord, WithoutDataPortTheSourceIsTheAddressAndTheRecordIsLogged) {
  log::Capture cap;
  // With port 0 the parsed reply has no address, so the whole source text is used, its port 50000
  // included.
  auto reply = *parse_discover_reply(reply_frame(zh2("ZH2-9", {0, 0, 0, 0}, 0)));
  auto rec = udp_reply_record(reply, "192.168.1.40:50000", "192.168.1.5");
  EXPECT_EQ(rec, (DiscoveryRecord{"192.168.1.40:50000", "ZH2-9", "192.168.1.5", TransportKind::Udp, DeviceType::Zh2Hand}));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           "UDP scan: found device at 192.168.1.40:50000 - SN: ZH2-9 (local_ip: 192.168.1.5)"));

  // Firmware 2.6.9 on port 7447 takes the Zenoh branch, which has its own wording in the log.
  auto old = *parse_discover_reply(reply_frame(DiscoverReply{2, {2, 6, 9}, 7447, sn_bytes("ZH2-8"), {192, 168, 1, 40}}));
  udp_reply_record(old, "192.168.1.40:50000", "192.168.1.5");
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           "UDP scan: found ZENOH device at 192.168.1.40:7447 - SN: ZH2-8 (local_ip: 192.168.1.5)"));
}

// Takes the serial number first, whereas DiscoveryRecord itself starts with the address.
DiscoveryRecord udp(std::string sn, std::string address, std::optional<std::string> local_ip) {
  return {std::move(address), std::move(sn), std::move(local_ip), TransportKind::Udp, DeviceType::Zh2Hand};
}

TEST(MergeInterfaceRecords, PrefersTheInterfaceOnTheDevicesSubnet) {
  const auto far = udp("ZH2-1", "192.168.1.40:8888", "10.0.0.5");
  const auto near = udp("ZH2-1", "192.168.1.40:8888", "192.168.1.5");
  {
    log::Capture cap;
    std::vector<DiscoveryRecord> all;
    merge_interface_records(all, {far});
    merge_interface_records(all, {near});
    EXPECT_EQ(all, std::vector{near});
    // The replacement is the only thing logged.
    EXPECT_EQ(cap.records().size(), 1u);
    EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                             "Replacing device ZH2-1 local_addr: Some(\"10.0.0.5\") -> Some(\"192.168.1.5\") (same subnet preferred)"));
  }
  {
    log::Capture cap;
    std::vector<DiscoveryRecord> all;
    merge_interface_records(all, {near});
    merge_interface_records(all, {far});
    EXPECT_EQ(all, std::vector{near});
    // Dropping the farther record changes nothing in the list and is not logged.
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST(MergeInterfaceRecords, KeepsOrderAndLeavesRecordsWithoutSnAlone) {
  auto a = udp("A", "10.0.0.7:1", "10.0.0.5");
  auto b = udp("B", "10.0.0.8:1", "10.0.0.5");
  auto a_again = udp("A", "10.0.0.7:1", "10.0.1.5");  // not nearer: dropped
  DiscoveryRecord anon{"10.0.0.9:1", std::nullopt, "10.0.0.5", TransportKind::Udp, DeviceType::Unknown};
  std::vector<DiscoveryRecord> all;
  merge_interface_records(all, {a, anon});
  // b is appended, a_again meets an A that is already there, and the second anon is added although
  // it equals the first, since without a serial number nothing shows that they are one device.
  merge_interface_records(all, {b, a_again, anon});
  EXPECT_EQ(all, (std::vector{a, anon, b, anon}));
}

TEST(DedupeDiscovered, OneRecordPerSerialNumberDirectBeforeZenoh) {
  const auto usb = serial_port_record("/dev/ttyACM0", "ZH2.001");
  const auto udp_rec = udp("ZH2.001", "192.168.1.40:8888", "192.168.1.5");
  // Written with an underscore where the other routes have a dot; the two spellings must count as
  // one serial number.
  const auto zen = zenoh_record("ZH2_001");
  const auto other = udp("ZH2.002", "192.168.1.41:8888", "192.168.1.5");
  DiscoveryRecord anon1{"10.0.0.9:1", std::nullopt, std::nullopt, TransportKind::Udp, DeviceType::Unknown};
  struct Case {
    // A direct record takes over the place of the Zenoh record it replaces: zen, other, udp_rec
    // gives udp_rec, other. Between two Zenoh records the first stays, with its own spelling.
    std::vector<DiscoveryRecord> in, out;
  } cases[] = {
      {{usb, zen}, {usb}},
      {{zen, udp_rec}, {udp_rec}},
      {{udp_rec, zen}, {udp_rec}},
      {{zen, other, udp_rec}, {udp_rec, other}},
      {{usb, udp_rec}, {usb}},  // the earliest direct record wins
      {{zen, zenoh_record("ZH2.001")}, {zen}},
      {{anon1, anon1}, {anon1, anon1}},  // no sn: never merged
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_discovered(c.in), c.out);
}

TEST(RecordConstructors, FillTheirSourcesFields) {
  EXPECT_EQ(serial_port_record("/dev/ttyACM0", std::nullopt),
            (DiscoveryRecord{"/dev/ttyACM0", std::nullopt, std::nullopt, TransportKind::Usb, DeviceType::Unknown}));
  EXPECT_EQ(udp_record("1.2.3.4:5", "1.2.3.9"),
            (DiscoveryRecord{"1.2.3.4:5", std::nullopt, "1.2.3.9", TransportKind::Udp, DeviceType::Unknown}));
  // Keeps the host and port it is given, although the transport is Zenoh; zenoh_record below has
  // no host and builds its address from the serial number.
  EXPECT_EQ(zenoh_udp_record("1.2.3.4:7447", "S", "1.2.3.9"),
            (DiscoveryRecord{"1.2.3.4:7447", "S", "1.2.3.9", TransportKind::Zenoh, DeviceType::Unknown}));
  EXPECT_EQ(zenoh_record("ZH2_001"),
            (DiscoveryRecord{"zenoh://ZH2_001", "ZH2_001", std::nullopt, TransportKind::Zenoh, DeviceType::Unknown}));
}

// The lister owns its list and returns a copy on each call, so it can be called more than once.
SerialPortLister ports(std::vector<SerialPortInfo> list) {
  return [list = std::move(list)]() -> std::expected<std::vector<SerialPortInfo>, std::string> { return list; };
}

TEST(ListUsbPorts, KeepsFamilyPortsAndPrefersCuOverTty) {
  const UsbPortProperties device{0x0483, 0x5A00, "SN1", "maker", "hand"};
  // Same vendor id as device, so only the product id can keep this port out.
  const UsbPortProperties other_product{0x0483, 0x0001, "SN2", std::nullopt, std::nullopt};
  // The cu. name wins although its tty. twin is listed first, so the choice does not depend on the
  // order. The two names are matched by what follows the prefix.
  auto mac = list_device_ports(ports({{"/dev/tty.usbmodem1", device}, {"/dev/cu.usbmodem1", device},
                                      {"/dev/tty.usbmodem2", device}, {"/dev/cu.other", other_product}}));
  ASSERT_EQ(mac.size(), 2u);
  EXPECT_EQ(mac[0].address, "/dev/cu.usbmodem1");
  EXPECT_EQ(mac[1].address, "/dev/tty.usbmodem2");  // no cu. twin
  EXPECT_EQ(mac[0].sn, "SN1");

  // ttyS0 has no USB properties and ttyACM1 has another product id, which leaves one port.
  auto linux_ports = list_device_ports(ports({{"/dev/ttyS0", std::nullopt}, {"/dev/ttyACM0", device},
                                              {"/dev/ttyACM1", other_product}}));
  EXPECT_EQ(linux_ports, std::vector{serial_port_record("/dev/ttyACM0", "SN1")});

  // A failed listing gives an empty list; the error text does not reach the caller.
  auto failing = []() -> std::expected<std::vector<SerialPortInfo>, std::string> { return std::unexpected("no udev"); };
  EXPECT_TRUE(list_device_ports(failing).empty());
  // Here the caller names the vendor and product ids, so the port that the device filter drops is
  // found.
  EXPECT_EQ(list_usb_ports(0x0483, 0x0001, ports({{"/dev/ttyACM1", other_product}})).size(), 1u);
}

TEST(UsbSerialNumberOfPort, NamesOnlyAListedUsbPortExactly) {
  // Three kinds of port: USB with a serial number, USB without one and not USB. Only the first can
  // give a name.
  auto lister = ports({{"/dev/ttyACM0", UsbPortProperties{0x0483, 0x5A00, "SN1", {}, {}}},
                       {"/dev/ttyACM1", UsbPortProperties{0x0483, 0x5A00, std::nullopt, {}, {}}},
                       {"/dev/ttyS0", std::nullopt}});
  EXPECT_EQ(usb_serial_number_of_port("/dev/ttyACM0", lister), "SN1");
  EXPECT_FALSE(usb_serial_number_of_port("/dev/ttyACM1", lister));
  EXPECT_FALSE(usb_serial_number_of_port("/dev/ttyS0", lister));
  // A mere prefix of a listed name must not match.
  EXPECT_FALSE(usb_serial_number_of_port("/dev/ttyACM", lister));
}

TEST(ListSerialPorts, EachPortNamesItsBus) {
  EXPECT_EQ(to_string(SerialPortType::usb), "usb");
  EXPECT_EQ(to_string(SerialPortType::pci), "pci");
  EXPECT_EQ(to_string(SerialPortType::bluetooth), "bluetooth");
  EXPECT_EQ(to_string(SerialPortType::unknown), "unknown");
  // Asks the machine the test runs on, so the checks hold for whatever ports it has, none
  // included. The variable hides the ports helper above.
  const auto ports = list_serial_ports();
  // A host that cannot list its ports skips the test instead of failing it; the type names above
  // have been checked by then.
  if (!ports) GTEST_SKIP() << ports.error();
  for (const auto& p : *ports) {
    EXPECT_TRUE(p.name.starts_with("/dev/")) << p.name;
    // USB properties come only from a USB parent.
    if (p.usb) {
      // Holds in one direction only: a port of type usb without properties passes.
      EXPECT_EQ(p.type, SerialPortType::usb) << p.name;
    }
  }
}

}  // namespace
}  // namespace zarn::client
